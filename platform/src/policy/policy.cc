/*
 * Turns policy text into rules per instance name and answers who may register or call an instance.
 * read() lists a directory, sorts the matching file names and hands each file's text to addText(),
 * which parses all lines into local lists and merges them into instances_ once none of them has
 * failed. Merging can widen who may call an instance, but a second, different service user takes
 * the name from both. Problems collect in errors_ and loading goes on, so errors() is where a
 * caller learns that something was dropped. mayCall() and serviceOf() read the merged map.
 */
#include "policy/policy.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "registry/instance_name.h"

namespace hwsched::policy {
namespace {

// getpwnam_r and getgrnam_r need room for the entry's strings; the C
// library's own suggestion is often missing or small, and groups with many
// members need more.
constexpr size_t kUserBufferBytes = 16 * 1024;
constexpr size_t kGroupBufferBytes = 256 * 1024;

// The words are views into the caller's text, not copies, so they are usable while that text
// lives. A carriage return counts as a blank, so files with CRLF line ends parse the same. "allow
// cam user 7 # lab" gives four words; a blank line or a bare comment gives none.
std::vector<std::string_view> wordsOf(std::string_view line) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
        // After trailing blanks end equals at, and no empty word is added.
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Takes decimal digits alone: a sign or a letter gives nullopt, and the callers then try the word
// as a name. Ten digits have room for every 32-bit id; "4294967294" is accepted and "4294967295"
// is not.
std::optional<unsigned long> numeric(std::string_view word) {
    if (word.empty() || word.size() > 10 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(std::string(word));
    // -1 is "no id" to every call that takes one.
    if (value >= 0xffffffffUL) return std::nullopt;
    return value;
}

// A repeated allow line, in one file or across files, leaves a single entry.
template <typename T>
void addOnce(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Reads a whole file, or says why not.
bool readFile(int dir, const std::string& name, std::string* text, std::string* why) {
    // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open of a FIFO from waiting for
    // a writer. The type is checked on the open descriptor afterwards, so the check is about the
    // very file that is read.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return false;
    }
    if (static_cast<size_t>(st.st_size) > kMaxPolicyFileBytes) {
        ::close(fd);
        *why = "larger than " + std::to_string(kMaxPolicyFileBytes) + " bytes";
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
        // The file can grow after fstat(), so the limit is also applied to the bytes really read;
        // text exceeds it by at most one buffer before reading stops.
        if (text->size() > kMaxPolicyFileBytes) {
            ::close(fd);
            *why = "larger than " + std::to_string(kMaxPolicyFileBytes) + " bytes";
            return false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

// Digits are read as an id first, without asking whether an account has it. A failed lookup and a
// user that does not exist both give nullopt: the second makes getpwnam_r return 0 with found left
// null.
std::optional<uid_t> resolveUser(std::string_view word) {
    if (std::optional<unsigned long> id = numeric(word)) return static_cast<uid_t>(*id);
    std::vector<char> buffer(kUserBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(word);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

// Same order as resolveUser(). getgrnam_r stores the member list in the buffer as well, although
// the gid is all that is used here.
std::optional<gid_t> resolveGroup(std::string_view word) {
    if (std::optional<unsigned long> id = numeric(word)) return static_cast<gid_t>(*id);
    std::vector<char> buffer(kGroupBufferBytes);
    group entry{};
    group* found = nullptr;
    const std::string name(word);
    if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->gr_gid;
}

std::string describeUser(uid_t uid) {
    std::vector<char> buffer(kUserBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        // pw_name points into buffer, so the text is built as a string of its own before buffer
        // goes away.
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

std::string describeGroup(gid_t gid) {
    std::vector<char> buffer(kGroupBufferBytes);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return std::string(found->gr_name) + " (gid " + std::to_string(gid) + ")";
    }
    return "gid " + std::to_string(gid);
}

// A relative or empty value counts as unset, so the choice does not depend on the working
// directory.
std::string Policy::directory() {
    const char* named = std::getenv(kPolicyDirVariable);
    return named != nullptr && named[0] == '/' ? std::string(named) : std::string(kDefaultPolicyDir);
}

Policy Policy::read(const std::string& dir) {
    Policy policy;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // A missing directory leaves errors_ empty and looks to the caller like one without policy
        // files.
        if (errno != ENOENT) policy.errors_.push_back({dir, 0, std::strerror(errno)});
        return policy;
    }
    // On success the listing takes over fd and closedir() closes it; on failure fd is still this
    // function's to close.
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        policy.errors_.push_back({dir, 0, std::strerror(errno)});
        ::close(fd);
        return policy;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The strict size test and the dot test leave out hidden files, among them one named just
        // ".policy".
        if (name.size() > kPolicySuffix.size() && name[0] != '.' &&
            name.substr(name.size() - kPolicySuffix.size()) == kPolicySuffix) {
            names.emplace_back(name);
        }
    }
    // readdir() promises no order. Sorting settles which service line counts as the first one in a
    // conflict, and the order of the errors.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        std::string text, why;
        // Names are opened relative to the open listing, so a directory swapped in at the same
        // path during the loop does not mix its files in.
        if (!readFile(::dirfd(listing), name, &text, &why)) {
            policy.errors_.push_back({path, 0, "cannot read it: " + why});
            continue;
        }
        policy.addText(text, path);
    }
    ::closedir(listing);
    return policy;
}

void Policy::addText(std::string_view text, const std::string& file) {
    // The file's lines are collected apart and count only when all are good.
    struct Service {
        std::string instance;
        uid_t uid;
        int line;
    };
    std::vector<Service> services;
    std::map<std::string, InstanceRules> allows;
    // errors_ is shared by all files added so far; the count at the start tells this file's errors
    // from earlier ones.
    const size_t errors_before = errors_.size();
    auto error = [&](int line, std::string message) { errors_.push_back({file, line, std::move(message)}); };

    int number = 0;
    size_t at = 0;
    // For "a\nb" the lines start at 0 and 2, then at becomes 4 and the loop ends. A text that ends
    // in a newline gives one more, empty line, which is skipped like any blank one.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // The name lookups pass C strings, which end at the first NUL: a word with one inside
        // would be looked up as its first part.
        if (line.find('\0') != std::string_view::npos) {
            error(number, "holds a NUL byte");
            continue;
        }
        const std::vector<std::string_view> words = wordsOf(line);
        if (words.empty()) continue;
        const std::string_view verb = words[0];
        if (verb != "service" && verb != "allow") {
            error(number, "unknown word '" + std::string(verb) + "' (a line starts with 'service' or 'allow')");
            continue;
        }
        if (words.size() < 2 || registry::checkInstanceName(words[1]) != STATUS_OK) {
            error(number, words.size() < 2 ? "no instance name"
                                           : "'" + std::string(words[1]) + "' is not a valid instance name");
            continue;
        }
        const std::string instance(words[1]);
        if (verb == "service") {
            if (words.size() != 3) {
                error(number, "expected 'service INSTANCE USER'");
                continue;
            }
            const std::optional<uid_t> uid = resolveUser(words[2]);
            if (!uid) {
                error(number, "unknown user '" + std::string(words[2]) + "'");
                continue;
            }
            services.push_back({instance, *uid, number});
            continue;
        }
        // This form has three words, so it has to be tested before the check for four.
        if (words.size() == 3 && words[2] == "everyone") {
            allows[instance].everyone = true;
            continue;
        }
        if (words.size() != 4 || (words[2] != "user" && words[2] != "group")) {
            error(number, "expected 'allow INSTANCE user USER', 'allow INSTANCE group GROUP' or "
                          "'allow INSTANCE everyone'");
            continue;
        }
        if (words[2] == "user") {
            const std::optional<uid_t> uid = resolveUser(words[3]);
            if (!uid) {
                error(number, "unknown user '" + std::string(words[3]) + "'");
                continue;
            }
            addOnce(allows[instance].users, *uid);
        } else {
            const std::optional<gid_t> gid = resolveGroup(words[3]);
            if (!gid) {
                error(number, "unknown group '" + std::string(words[3]) + "'");
                continue;
            }
            addOnce(allows[instance].groups, *gid);
        }
    }
    // Leaving here drops both local lists, while the rules of earlier files stay. Bad lines did
    // not stop the loop, so each has been reported by now.
    if (errors_.size() != errors_before) return;

    for (const Service& service : services) {
        const std::string source = file + ":" + std::to_string(service.line);
        InstanceRules& rules = instances_[service.instance];
        // Without this test a third service line would find rules.service empty after a conflict
        // and be given the name.
        if (std::find(conflicting_.begin(), conflicting_.end(), service.instance) != conflicting_.end()) continue;
        // Naming the same user again is no conflict. If one line gives "cam" to uid 5 and a later
        // one to uid 6, the name ends up with no service user. This error comes after the test of
        // the whole file, so the file's other lines still count.
        if (rules.service && *rules.service != service.uid) {
            error(service.line, "'" + service.instance + "' is given to " + describeUser(service.uid) + " here and to " +
                                        describeUser(*rules.service) + " at " +
                                        service_sources_[service.instance] + ": it is given to neither");
            rules.service.reset();
            conflicting_.push_back(service.instance);
            continue;
        }
        rules.service = service.uid;
        // emplace() keeps the first source when the same user is named again, so a conflict
        // message points to the first line.
        service_sources_.emplace(service.instance, source);
    }
    // These merge even for a name in conflict: the conflict settles who may register it, not who
    // may call it.
    for (auto& [instance, allowed] : allows) {
        InstanceRules& rules = instances_[instance];
        rules.everyone = rules.everyone || allowed.everyone;
        for (uid_t uid : allowed.users) addOnce(rules.users, uid);
        for (gid_t gid : allowed.groups) addOnce(rules.groups, gid);
    }
}

// owner comes from the caller of this method and is not compared with rules.service, so the
// serving user passes even for an instance without lines.
bool Policy::mayCall(std::string_view instance, uid_t owner, const Caller& caller) const {
    if (caller.uid == 0 || caller.uid == owner) return true;
    const auto found = instances_.find(std::string(instance));
    if (found == instances_.end()) return false;
    const InstanceRules& rules = found->second;
    if (rules.everyone) return true;
    if (std::find(rules.users.begin(), rules.users.end(), caller.uid) != rules.users.end()) return true;
    for (gid_t gid : rules.groups) {
        // The primary group is compared on its own because the supplementary list need not contain
        // it.
        if (gid == caller.gid) return true;
        if (std::find(caller.groups.begin(), caller.groups.end(), gid) != caller.groups.end()) return true;
    }
    return false;
}

// No value covers three cases: a name without lines, one with allow lines alone, and one in
// conflict.
std::optional<uid_t> Policy::serviceOf(std::string_view instance) const {
    const auto found = instances_.find(std::string(instance));
    if (found == instances_.end()) return std::nullopt;
    return found->second.service;
}

}  // namespace hwsched::policy
