#include "policy_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "policy/policy.h"

namespace hwsched::cli {

std::optional<PolicyDirectory> PolicyDirectory::open(const std::string& path, std::string* error) {
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot make " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st;
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        *error = path + ": " +
                 (errno == ELOOP ? std::string("not trusted: it is a symbolic link")
                                 : std::strerror(errno));
        return std::nullopt;
    }
    if (std::optional<std::string> why = policy::untrustedBecause(st)) {
        *error = path + ": not trusted: " + *why + "; mend it before the policy is changed";
        return std::nullopt;
    }
    return PolicyDirectory(path, std::move(fd));
}

std::vector<std::string> PolicyDirectory::files() const {
    std::vector<std::string> names;
    // A listing of its own: readdir moves the offset of the descriptor it reads.
    os::UniqueFd listed(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = listed.valid() ? ::fdopendir(listed.get()) : nullptr;
    if (listing == nullptr) return names;
    (void)listed.release();
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        const std::string_view suffix = policy::kPolicySuffix;
        if (name.size() > suffix.size() && name[0] != '.' &&
            name.substr(name.size() - suffix.size()) == suffix) {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> PolicyDirectory::read(const std::string& name,
                                                 std::string* error) const {
    const std::string file = path_ + "/" + name;
    os::UniqueFd fd(
            ::openat(fd_.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::string();
        *error = file + ": " +
                 (errno == ELOOP ? std::string("not trusted: it is a symbolic link")
                                 : std::strerror(errno));
        return std::nullopt;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = file + ": not a regular file";
        return std::nullopt;
    }
    if (std::optional<std::string> why = policy::untrustedBecause(st)) {
        *error = file + ": not trusted: " + *why + "; look at it, then mend or remove it";
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = file + ": " + std::strerror(errno);
            return std::nullopt;
        }
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > policy::kMaxPolicyFileBytes) {
            *error = file + ": larger than " + std::to_string(policy::kMaxPolicyFileBytes) +
                     " bytes";
            return std::nullopt;
        }
    }
}

bool PolicyDirectory::write(const std::string& name, const std::string& text,
                            std::string* error) const {
    const std::string file = path_ + "/" + name;
    // Not a policy file's name, so that the reader never takes a half-written one.
    const std::string temporary = name + ".new";
    (void)::unlinkat(fd_.get(), temporary.c_str(), 0);
    os::UniqueFd out(::openat(fd_.get(), temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    bool written = out.valid();
    for (size_t at = 0; written && at < text.size();) {
        const ssize_t n = ::write(out.get(), text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) at += static_cast<size_t>(n);
    }
    written = written && ::fchmod(out.get(), 0644) == 0 && ::fsync(out.get()) == 0 &&
              ::renameat(fd_.get(), temporary.c_str(), fd_.get(), name.c_str()) == 0;
    if (!written) {
        *error = "cannot write " + file + ": " + std::strerror(errno);
        if (out.valid()) (void)::unlinkat(fd_.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace hwsched::cli
