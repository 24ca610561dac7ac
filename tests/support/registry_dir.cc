/*
 * Creates a temporary directory and sets an environment variable, each undone by the destructor of
 * the object that did it.
 */
#include "support/registry_dir.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace hwsched::testing {
namespace {

int removeEntry(const char* path, const struct stat*, int, FTW*) {
    ::remove(path);
    return 0;
}

}  // namespace

TempRegistryDir::TempRegistryDir(size_t extraLength) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/hwsched-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("hwsched test support: mkdtemp");
        std::abort();
    }
    root_ = pattern;
    path_ = root_;
    // Each turn adds a slash and 50 copies of one letter: with extraLength 100, a 30-character
    // root grows to 81, then 132.
    for (char c = 'a'; path_.size() < extraLength; c = c == 'z' ? 'a' : c + 1) {
        path_ += "/" + std::string(50, c);
        if (::mkdir(path_.c_str(), 0700) != 0) {
            std::perror("hwsched test support: mkdir");
            std::abort();
        }
    }
}

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed;
// FTW_PHYS keeps the walk from following symbolic links.
TempRegistryDir::~TempRegistryDir() {
    ::nftw(root_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace hwsched::testing
