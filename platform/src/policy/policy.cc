/*
 * Turns the policy files of one directory into rules in memory and answers from them who may call
 * an instance and who it is given to. Policy::read() checks the directory, then has readFile()
 * check and load each file through the directory's descriptor and passes the text to addText().
 * That parses a whole file into local lists and merges them into the Policy only when no line
 * failed. Problems are collected as PolicyError entries instead of stopping the run, so one bad
 * file leaves the others in force. mayCall() and serviceOf() only look up what was merged, so the
 * files are to be read first.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/unique_fd.h"
#include "registry/instance_name.h"

namespace hwsched::policy {
namespace {

// getpwnam_r and getgrnam_r need room for the entry's strings; the C
// library's own suggestion is often missing or small, and groups with many
// members need more.
constexpr size_t kUserBufferBytes = 16 * 1024;
constexpr size_t kGroupBufferBytes = 256 * 1024;

// The words are views into line, so the text behind it must outlive them; addText() copies
// whatever it stores. A '#' cuts even inside a word: "allow a user bob#x" gives "allow", "a",
// "user", "bob". '\r' counts as a blank so that files with CRLF line ends parse alike.
std::vector<std::string_view> wordsOf(std::string_view line) {
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
        // Blanks at the end of the line leave end equal to at, which must not become an empty
        // word.
        if (end > at) words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// Ten digits are enough for every 32-bit id, and the limit keeps std::stoul from overflowing a
// 64-bit unsigned long. "4294967294" is accepted; "4294967295", "+5" and "" are not numbers here.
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

template <typename T>
void addOnce(std::vector<T>& list, T value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Rebuilds a line without its comment and with single blanks. addText() relies on this form when
// it recognises service lines by their "service " prefix.
std::string joined(const std::vector<std::string_view>& words) {
    std::string text;
    for (std::string_view word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// With kFileGivesNothing a link reads "not trusted: it is a symbolic link; none of its lines
// counts".
std::string untrusted(const std::string& why, const char* consequence) {
    return "not trusted: " + why + "; " + consequence;
}

constexpr const char* kFileGivesNothing = "none of its lines counts";
constexpr const char* kDirectoryGivesNothing = "no file in it counts";

// Reads a whole file of the checked directory `dir`, or says why not (the
// whole message).
std::optional<std::string> readFile(int dir, const std::string& name, uid_t owner, std::string* text) {
    // O_NOFOLLOW: a link is refused, not followed; O_NONBLOCK: a FIFO put
    // there cannot hang the reader in open().
    os::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) return untrusted("it is a symbolic link", kFileGivesNothing);
        return std::string("cannot read it: ") + std::strerror(errno);
    }
    struct stat st;
    // The checks use fstat() on the open descriptor, not the name, so they apply to the very file
    // that is read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string("cannot read it: not a regular file");
    if (std::optional<std::string> why = untrustedBecause(st, owner)) return untrusted(*why, kFileGivesNothing);
    const std::string tooLarge = "cannot read it: larger than " + std::to_string(kMaxPolicyFileBytes) + " bytes";
    // Spares reading a file that is already too large. The check inside the loop is still needed,
    // since the file may grow after fstat(). A file of exactly kMaxPolicyFileBytes passes both.
    if (static_cast<size_t>(st.st_size) > kMaxPolicyFileBytes) return tooLarge;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string("cannot read it: ") + std::strerror(errno);
        // End of file is the only success, and nothing returned means success. On an error text
        // may hold part of the file, so the caller must not use it.
        if (n == 0) return std::nullopt;
        text->append(buffer, static_cast<size_t>(n));
        if (text->size() > kMaxPolicyFileBytes) return tooLarge;
    }
}

}  // namespace

// The owner is checked before the mode, and only the first reason is returned. With owner 0 the
// message names root alone.
std::optional<std::string> untrustedBecause(const struct stat& st, uid_t owner) {
    // Whoever may write the file, or replace it in its directory, could
    // grant themselves access.
    if (st.st_uid != 0 && st.st_uid != owner) {
        return "it belongs to " + describeUser(st.st_uid) + ", not to root" +
               (owner != 0 ? " or " + describeUser(owner) : std::string());
    }
    // Mode 0644 passes; 0664 fails on the group bit and 0646 on the bit for others. Read
    // permission is no reason to refuse.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("group or others may write to it (mode ") + mode + ")";
    }
    return std::nullopt;
}

// Digits are taken as an id without asking the user database, so a uid needs no entry there, and
// "1000" is uid 1000 even if a user bears that name.
std::optional<uid_t> resolveUser(std::string_view word) {
    if (std::optional<unsigned long> id = numeric(word)) return static_cast<uid_t>(*id);
    std::vector<char> buffer(kUserBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    const std::string name(word);
    // getpwnam_r() returns 0 with found null when there is no such user, so both results are
    // tested. A failed lookup counts as an unknown user, which makes addText() reject the file.
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return found->pw_uid;
}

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

// Never fails: a uid that cannot be looked up is shown as its number. found->pw_name points into
// buffer, so it is copied into the result before the buffer goes.
std::string describeUser(uid_t uid) {
    std::vector<char> buffer(kUserBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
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

std::string Policy::directory() {
    const char* named = std::getenv(kPolicyDirVariable);
    // A relative path is ignored in favour of the default, so the policy never depends on the
    // working directory of the process.
    return named != nullptr && named[0] == '/' ? std::string(named) : std::string(kDefaultPolicyDir);
}

Policy Policy::read(const std::string& path, uid_t owner) {
    Policy policy;
    // A trailing '/' would make the last component followed even if it is a link.
    std::string dir = path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    os::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) {
        const int error = errno;
        // A missing directory leaves found_ false and adds no error. Every other failure sets
        // found_ and reports, so a caller can tell "no policy" from "policy not usable".
        if (error == ENOENT) return policy;
        policy.found_ = true;
        struct stat st;
        // Opening a link with both O_DIRECTORY and O_NOFOLLOW may fail with ENOTDIR instead of
        // ELOOP. lstat() only picks the message here; the directory gives nothing either way.
        const bool link = error == ELOOP || (error == ENOTDIR && ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        policy.errors_.push_back({dir, 0, link ? untrusted("it is a symbolic link", kDirectoryGivesNothing)
                                               : std::string(std::strerror(error))});
        return policy;
    }
    policy.found_ = true;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        policy.errors_.push_back({dir, 0, std::strerror(errno)});
        return policy;
    }
    if (std::optional<std::string> why = untrustedBecause(st, owner)) {
        policy.errors_.push_back({dir, 0, untrusted(*why, kDirectoryGivesNothing)});
        return policy;
    }
    // fdopendir() takes over the descriptor only on success. On failure fd still owns and closes
    // it; after success it must be released, or it would be closed a second time by closedir().
    DIR* listing = ::fdopendir(fd.get());
    if (listing == nullptr) {
        policy.errors_.push_back({dir, 0, std::strerror(errno)});
        return policy;
    }
    (void)fd.release();  // the listing owns it now
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The strict size comparison and the dot test leave out a file named just ".policy" and
        // hidden ones such as ".a.policy".
        if (name.size() > kPolicySuffix.size() && name[0] != '.' &&
            name.substr(name.size() - kPolicySuffix.size()) == kPolicySuffix) {
            names.emplace_back(name);
        }
    }
    // readdir() gives no set order. Sorting makes the order of errors and grant lines, and which
    // file a conflict message calls the earlier one, the same on each run.
    std::sort(names.begin(), names.end());
    // Counts the matching names, including files that readFile() then refuses.
    policy.file_count_ = names.size();
    for (const std::string& name : names) {
        const std::string file = dir + "/" + name;
        std::string text;
        if (std::optional<std::string> why = readFile(::dirfd(listing), name, owner, &text)) {
            policy.errors_.push_back({file, 0, *why});
            continue;
        }
        policy.addText(text, file);
    }
    ::closedir(listing);
    return policy;
}

// Works in two passes: the first parses every line into the local lists and reports each bad one,
// the second merges. Calls add up, so a later file extends the rules of earlier ones.
void Policy::addText(std::string_view text, const std::string& file) {
    // The file's lines are collected apart and count only when all are good.
    struct Service {
        std::string instance;
        uid_t uid;
        int line;
        std::string text;
    };
    std::vector<Service> services;
    std::map<std::string, InstanceRules> allows;
    std::vector<GrantLine> fileLines;  // what this file gives, once it counts
    const size_t errors_before = errors_.size();
    auto error = [&](int line, std::string message) { errors_.push_back({file, line, std::move(message)}); };

    int number = 0;
    size_t at = 0;
    // The comparison is <= so that a last line without '\n' ends the loop cleanly: end becomes
    // text.size() and at moves one past it. Text that ends in '\n' yields one more, empty line,
    // which is skipped.
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        // User and group names reach the C library as C strings, which end at the first NUL, so
        // "root\0x" would be looked up as "root". The test covers the whole line, comments
        // included.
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
            // Service lines are not added to fileLines yet, because whether they give anything
            // depends on what other lines say about the same name.
            services.push_back({instance, *uid, number, joined(words)});
            continue;
        }
        // A fourth word after "everyone" fails this test and then the next one, so it is reported
        // and not ignored.
        if (words.size() == 3 && words[2] == "everyone") {
            allows[instance].everyone = true;
            fileLines.push_back({file, number, instance, joined(words)});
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
        fileLines.push_back({file, number, instance, joined(words)});
    }
    // One bad line drops the local lists, and with them the file's good lines. Conflicts found
    // below are reported after this test, so they cost only the name in question and not the rest
    // of the file.
    if (errors_.size() != errors_before) return;

    for (const Service& service : services) {
        const std::string source = file + ":" + std::to_string(service.line);
        InstanceRules& rules = instances_[service.instance];
        // The conflict has reset rules.service, so without this test the next file to name the
        // instance would get it. If a.policy gives it to uid 10 and b.policy to uid 20, a line for
        // uid 10 in c.policy gives nothing.
        if (std::find(conflicting_.begin(), conflicting_.end(), service.instance) != conflicting_.end()) continue;
        if (rules.service && *rules.service != service.uid) {
            error(service.line, "'" + service.instance + "' is given to " + describeUser(service.uid) + " here and to " +
                                        describeUser(*rules.service) + " at " +
                                        service_sources_[service.instance] + ": it is given to neither");
            rules.service.reset();
            conflicting_.push_back(service.instance);
            // The name is given to neither: its service lines give nothing.
            const auto givesIt = [&](const GrantLine& l) {
                // Only service lines are withdrawn; allow lines for the same instance stay in
                // force.
                return l.instance == service.instance && l.text.rfind("service ", 0) == 0;
            };
            // The earlier line may come from a previous file, already in grant_lines_, or from
            // this one, still in fileLines.
            for (std::vector<GrantLine>* lines : {&grant_lines_, &fileLines}) {
                lines->erase(std::remove_if(lines->begin(), lines->end(), givesIt), lines->end());
            }
            continue;
        }
        rules.service = service.uid;
        // emplace() keeps the first source when the same user is given the name again, so a later
        // conflict points at the first line that gave it.
        service_sources_.emplace(service.instance, source);
        fileLines.push_back({file, service.line, service.instance, service.text});
    }
    // Allow lines were added while parsing and service lines only now, so sorting restores the
    // order of the file. A line adds at most one entry, so no two compare equal.
    std::sort(fileLines.begin(), fileLines.end(), [](const GrantLine& a, const GrantLine& b) { return a.line < b.line; });
    grant_lines_.insert(grant_lines_.end(), fileLines.begin(), fileLines.end());
    // Allow rules only add up, so neither the order of files nor a repeated line changes who may
    // call.
    for (auto& [instance, allowed] : allows) {
        InstanceRules& rules = instances_[instance];
        rules.everyone = rules.everyone || allowed.everyone;
        for (uid_t uid : allowed.users) addOnce(rules.users, uid);
        for (gid_t gid : allowed.groups) addOnce(rules.groups, gid);
    }
}

// The owner comes from the caller of this method and not from the service rule. Root and the owner
// pass before the lookup, so they may call an instance that has no rules at all; anyone else is
// refused there.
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

// Gives nothing for an unknown name, for one that has only allow lines, and for one given to two
// users.
std::optional<uid_t> Policy::serviceOf(std::string_view instance) const {
    const auto found = instances_.find(std::string(instance));
    if (found == instances_.end()) return std::nullopt;
    return found->second.service;
}

}  // namespace hwsched::policy
