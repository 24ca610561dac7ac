/*
 * Builds an allow list from policy files and answers whether a client may call an instance.
 * BridgePolicy::read vets the directory, then passes each matching file through readFile to
 * addText, which parses the lines and merges them into the two grant tables. Problems become
 * entries in the error list instead of stopping the load, so one bad file costs only its own
 * grants. mayCall consults nothing but the merged tables, and grants only add up: no line can take
 * away what another gives.
 */
#include "bridge_policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace hwsched::bridge {
namespace {

// No administrator writes a megabyte of access lines; the exporter reads the
// files at each new link.
constexpr size_t kMaxFileBytes = 1 << 20;

// The words are views into the caller's text and are valid only while it lives. For example,
// "allow a/b every-client # note" gives three words, and a line that is blank or all comment gives
// none. Carriage returns count as blanks, so files with CRLF line ends parse alike.
std::vector<std::string_view> wordsOf(std::string_view line) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
        line = line.substr(0, hash);
    }
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
            ++end;
        }
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Owned by root or by us, and written by its owner alone.
std::string untrusted(const struct stat& st) {
    // The result is the reason for refusal, and an empty string means acceptance. With an accepted
    // owner, mode 0644 passes and 0664 does not.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return {};
}

bool readFile(int dir, const std::string& name, std::string* text, std::string* why) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps a FIFO with no
    // writer from hanging it before the file type can be checked.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    // The checks use the open descriptor, not the name, so they apply to the very file that is
    // read below even if the name is replaced meanwhile.
    struct stat st;
    bool good = ::fstat(fd, &st) == 0;
    if (!good) *why = std::strerror(errno);
    if (good && !S_ISREG(st.st_mode)) {
        good = false;
        *why = "not a regular file";
    }
    if (good && !(*why = untrusted(st)).empty()) good = false;
    if (good && static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        good = false;
        *why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    char buffer[4096];
    while (good) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) *why = std::strerror(errno);
            good = n == 0;
            break;
        }
        text->append(buffer, static_cast<size_t>(n));
        // The size is checked again here because the file may have grown since fstat. On failure
        // text may hold a partial read, which the caller must drop.
        if (text->size() > kMaxFileBytes) {
            *why = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
            good = false;
        }
    }
    ::close(fd);
    return good;
}

}  // namespace

BridgePolicy BridgePolicy::read(const std::string& dir) {
    BridgePolicy policy;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) policy.errors_.push_back(dir + ": " + std::strerror(errno));
        return policy;
    }
    struct stat st;
    const std::string refused = ::fstat(fd, &st) != 0 ? std::strerror(errno) : untrusted(st);
    if (!refused.empty()) {
        policy.errors_.push_back(dir + ": cannot use it: " + refused);
        ::close(fd);
        return policy;
    }
    // On success the stream owns fd, and closedir closes it; only the failure branch still has to
    // close it directly.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        policy.errors_.push_back(dir + ": " + std::strerror(errno));
        ::close(fd);
        return policy;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The name must be longer than the suffix, so a bare ".bridge" is skipped, as are other
        // hidden files.
        if (name.size() > kBridgePolicySuffix.size() && name[0] != '.' &&
            name.substr(name.size() - kBridgePolicySuffix.size()) == kBridgePolicySuffix) {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::string text, why;
        if (!readFile(::dirfd(listing), name, &text, &why)) {
            policy.errors_.push_back(dir + "/" + name + ": cannot use it: " + why);
            continue;
        }
        policy.addText(text, dir + "/" + name);
    }
    ::closedir(listing);
    return policy;
}

void BridgePolicy::addText(std::string_view text, const std::string& file) {
    // A file's lines count only when every one of them is good.
    std::vector<std::pair<std::string, std::string>> clients;
    std::vector<std::string> every;
    bool good = true;
    int number = 0;
    size_t at = 0;
    // Using <= lets the last line count without a newline. For "a\nb" the lines end at 1 and 3,
    // then at becomes 4 and the loop stops. Text that ends in a newline yields one more empty
    // line, which is skipped.
    while (at <= text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::vector<std::string_view> words = wordsOf(text.substr(at, end - at));
        at = end + 1;
        ++number;
        if (words.empty()) continue;
        const std::string where = file + ":" + std::to_string(number) + ": ";
        const bool named = words.size() == 4 && words[2] == "client";
        const bool anyone = words.size() == 3 && words[2] == "every-client";
        if (words[0] != "allow" || !(named || anyone)) {
            errors_.push_back(where +
                              "expected 'allow INSTANCE client NAME' or "
                              "'allow INSTANCE every-client'");
            good = false;
            // Parsing goes on after a bad line so that one pass reports every error in the file.
            continue;
        }
        const std::string instance(words[1]);
        if (instance.find('/') == std::string::npos || instance.front() == '/' ||
            instance.back() == '/') {
            errors_.push_back(where + "'" + instance +
                              "' is not a full instance name (INTERFACE/NAME)");
            good = false;
            continue;
        }
        if (named) {
            clients.emplace_back(instance, std::string(words[3]));
        } else {
            every.push_back(instance);
        }
    }
    if (!good) return;
    for (auto& [instance, client] : clients) clients_[instance].insert(client);
    for (std::string& instance : every) everyClient_.insert(instance);
}

bool BridgePolicy::mayCall(const std::string& instance, const std::string& client) const {
    // A caller without a name is refused before the every-client table is looked at, so even that
    // grant needs a client name.
    if (client.empty()) return false;
    if (everyClient_.count(instance) != 0) return true;
    const auto found = clients_.find(instance);
    return found != clients_.end() && found->second.count(client) != 0;
}

}  // namespace hwsched::bridge
