#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace hwsched::log {
namespace {

// The application's callback. Writers hold the lock shared while they call
// it, so that AHwschedLog_setCallback, which takes it exclusively, returns
// only once no call of the callback it replaces is in progress.
struct Sink {
    std::shared_mutex mutex;
    AHwschedLog_Callback callback = nullptr;
    void* cookie = nullptr;
};

Sink& sink() {
    // Never destroyed: threads may still write lines while the process exits.
    static Sink* const theSink = new Sink;
    return *theSink;
}

// Set while this thread runs the callback: a line it writes then goes to
// standard error, and it may not replace the callback it is running in.
thread_local bool tInCallback = false;

const char* wordOf(Priority priority) {
    switch (priority) {
        case Priority::kCritical:
            return "fatal";
        case Priority::kError:
            return "error";
        case Priority::kWarning:
            return "warning";
        case Priority::kInfo:
            return "info";
        case Priority::kDebug:
            return "debug";
    }
    return "log";
}

// The length of `text` (`length` bytes, cut from a longer text) without the
// last UTF-8 sequence when the cut fell inside it.
size_t cutOnCharacter(char* text, size_t length) {
    size_t start = length;
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return length;  // no lead byte: not UTF-8, cut where it is
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    const size_t sequence = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (start - 1 + sequence > length) length = start - 1;
    text[length] = '\0';
    return length;
}

// Formats into `out` (kMaxMessage + 1 bytes): cut at the bound, never in the
// middle of a UTF-8 sequence, and each control character made '?', so a
// message is always exactly one line whatever bytes it was built from.
void format(char* out, const char* fmt, va_list args) {
    const int n = std::vsnprintf(out, kMaxMessage + 1, fmt, args);
    if (n < 0) {
        std::strcpy(out, "(unformattable log message)");
        return;
    }
    size_t length = std::strlen(out);
    if (static_cast<size_t>(n) > kMaxMessage) length = cutOnCharacter(out, length);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F) out[i] = '?';
    }
}

void writeToStderr(Priority priority, const char* message) {
    char line[kMaxLine];
    const size_t length = stderrLine(priority, message, stderrIsJournal(), line);
    // One write, so that lines of several threads do not mix. What cannot be
    // written is lost: there is nowhere else to say so.
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(STDERR_FILENO, line + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Marks this thread as running the callback for as long as it does.
class InCallback {
  public:
    InCallback() { tInCallback = true; }
    ~InCallback() { tInCallback = false; }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;
};

}  // namespace

size_t stderrLine(Priority priority, const char* message, bool journal, char* out) {
    const int n = journal ? std::snprintf(out, kMaxLine, "<%d>%s%s\n", static_cast<int>(priority),
                                          kPrefix, message)
                          : std::snprintf(out, kMaxLine, "%s%s: %s\n", kPrefix, wordOf(priority),
                                          message);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), kMaxLine - 1);
}

bool stderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    uintmax_t device = 0;
    uintmax_t inode = 0;
    int consumed = 0;
    if (std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
        stream[consumed] != '\0') {
        return false;
    }
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<uintmax_t>(st.st_dev) == device &&
           static_cast<uintmax_t>(st.st_ino) == inode;
}

void write(Priority priority, const char* fmt, ...) {
    char message[kMaxMessage + 1];
    va_list args;
    va_start(args, fmt);
    format(message, fmt, args);
    va_end(args);

    if (!tInCallback) {
        Sink& s = sink();
        std::shared_lock<std::shared_mutex> lock(s.mutex);
        if (s.callback != nullptr) {
            const InCallback running;
            s.callback(static_cast<int>(priority), message, s.cookie);
            return;
        }
    }
    writeToStderr(priority, message);
}

}  // namespace hwsched::log

// A copy of the log built into a program beside the library (the tool's
// policy code) leaves the C call to the library, so that the program's
// AHwschedLog_setCallback reaches the library's lines.
#ifndef HWSCHED_LOG_PRIVATE_COPY
binder_status_t AHwschedLog_setCallback(AHwschedLog_Callback callback, void* cookie) {
    using hwsched::log::tInCallback;
    if (tInCallback) return STATUS_INVALID_OPERATION;
    hwsched::log::Sink& s = hwsched::log::sink();
    std::unique_lock<std::shared_mutex> lock(s.mutex);
    s.callback = callback;
    s.cookie = cookie;
    return STATUS_OK;
}
#endif
