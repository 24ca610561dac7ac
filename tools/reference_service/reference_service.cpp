/*
 * Answers the binder calls by handing them to one SchedState: the two reporting calls store their
 * arguments with an arrival time, and the query and dump paths read the state back. A query that
 * SchedState does not know becomes an exception status, while a failed dump write returns a
 * negative errno.
 */
#include "reference_service.h"

#include <errno.h>
#include <unistd.h>

namespace hwsched::reference {
namespace {

/* A refused query is echoed back, cut to this many bytes so that the
 * message stays one readable line whatever the caller sent. */
constexpr std::size_t kEchoedQueryBytes = 64;

binder_status_t writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write() may take part of the text, so the loop resumes at done: of 100 bytes with 60
        // written, the next call offers the remaining 40.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        done += static_cast<std::size_t>(n);
    }
    return STATUS_OK;
}

}  // namespace

ndk::ScopedAStatus ReferenceService::cur_time(int64_t in_time, const std::string& in_name,
                                              int32_t in_source) {
    // The clock is read before SchedState takes its lock, so concurrent calls can be stored in a
    // different order than their arrival times.
    state_.recordTime(in_time, in_name, in_source, SchedState::Clock::now());
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::get_sched_data(const std::string& in_query,
                                                    std::string* _aidl_return) {
    std::optional<std::string> answer = state_.query(in_query);
    if (!answer) {
        std::string query = in_query.substr(0, kEchoedQueryBytes);
        for (char& c : query) {
            if (static_cast<unsigned char>(c) < 0x20) c = '?';
        }
        const std::string message =
                "unknown query \"" + query + "\"; known queries: " + SchedState::kKnownQueries;
        return ndk::ScopedAStatus::fromExceptionCodeWithMessage(EX_ILLEGAL_ARGUMENT,
                                                                message.c_str());
    }
    *_aidl_return = std::move(*answer);
    return ndk::ScopedAStatus::ok();
}

ndk::ScopedAStatus ReferenceService::sched_msg(int32_t in_kind, const std::string& in_text,
                                               int32_t in_value) {
    state_.recordMessage(in_kind, in_text, in_value, SchedState::Clock::now());
    return ndk::ScopedAStatus::ok();
}

binder_status_t ReferenceService::dump(int fd, const char** /*args*/, uint32_t /*numArgs*/) {
    return writeAll(fd, state_.describe());
}

}  // namespace hwsched::reference
