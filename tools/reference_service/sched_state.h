/*
 * What the reference service remembers, kept apart from binder so that it can
 * be read, tested and copied on its own.
 *
 *   - cur_time(time, name, source): the latest report of each source, with
 *     the time it arrived and how many reports the source sent;
 *   - sched_msg(kind, text, value): the last kMessageLogCapacity messages in
 *     order, and a count per kind over every message ever received.
 *
 * Everything a peer sends is bounded before it is kept (texts, distinct
 * sources, distinct kinds), so no sequence of calls can grow the state
 * without limit or make an answer too large to send back.
 *
 * Thread-safety: every member function may be called from any thread at any
 * time; one mutex guards the whole state.
 */
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace hwsched::reference {

class SchedState {
  public:
    using Clock = std::chrono::system_clock;

    /* The message log keeps this many of the latest messages; older ones
     * leave the log but stay in the counts. */
    static constexpr std::size_t kMessageLogCapacity = 1024;
    /* Texts and names are kept up to this many bytes: with a full log the
     * "messages" answer stays a few hundred KiB, well inside the largest
     * transaction, even when every text needs escaping. */
    static constexpr std::size_t kMaxKeptTextBytes = 256;
    /* Source ids and kinds are peer-chosen 32-bit values; past this many
     * distinct sources the one that reported least recently is forgotten. */
    static constexpr std::size_t kMaxSources = 1024;
    /* Past this many distinct kinds, further kinds are counted together as
     * "other". */
    static constexpr std::size_t kMaxKinds = 256;

    /* The queries that query() answers, as a caller would list them. */
    static constexpr const char kKnownQueries[] = "\"\" or \"summary\", \"messages\", \"time\"";

    void recordTime(int64_t time, const std::string& name, int32_t source,
                    Clock::time_point received);
    void recordMessage(int32_t kind, const std::string& text, int32_t value,
                       Clock::time_point received);

    /* The JSON answer to query, or nothing for a query that is not known. */
    std::optional<std::string> query(std::string_view query) const;

    /* The whole state as readable text, for dumps. */
    std::string describe() const;

  private:
    struct KeptText {
        std::string text;      // at most kMaxKeptTextBytes
        std::size_t size = 0;  // of the text as it was received
    };
    struct SourceReport {
        int64_t time = 0;
        KeptText name;
        Clock::time_point received;
        uint64_t reports = 0;
        uint64_t last_report = 0;  // sequence number over all time reports
    };
    struct Message {
        uint64_t seq = 0;  // 1 for the first message ever received
        int32_t kind = 0;
        KeptText text;
        int32_t value = 0;
        Clock::time_point received;
    };

    static KeptText keep(const std::string& text);

    std::string summaryLocked() const;
    std::string messagesLocked() const;
    std::string timeLocked() const;

    mutable std::mutex mutex_;
    std::map<int32_t, SourceReport> sources_;
    int32_t latest_source_ = 0;  // meaningful when time_reports_ > 0
    uint64_t time_reports_ = 0;
    uint64_t sources_forgotten_ = 0;
    std::deque<Message> messages_;
    uint64_t message_count_ = 0;
    std::map<int32_t, uint64_t> kind_counts_;
    uint64_t other_kind_count_ = 0;
};

}  // namespace hwsched::reference
