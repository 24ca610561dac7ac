// A fresh registry directory per test, and the environment that names it.
#pragma once

#include <optional>
#include <string>

namespace hwsched::testing {

// The variable that names the service registry directory.
inline constexpr const char* kRegistryDirVariable = "HWSCHED_REGISTRY_DIR";

// A new, empty directory (mode 0700) under $TMPDIR or /tmp, removed with all
// it holds when the object goes. `extraLength` pads its path with nested
// directories until the path is at least that long (for long-path tests).
class TempRegistryDir {
public:
    explicit TempRegistryDir(size_t extraLength = 0);
    ~TempRegistryDir();
    TempRegistryDir(const TempRegistryDir&) = delete;
    TempRegistryDir& operator=(const TempRegistryDir&) = delete;

    // The directory to use as the registry.
    const std::string& path() const { return path_; }

private:
    std::string root_;
    std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
// setenv is not safe against threads that read the environment at the same
// moment: make these before starting threads in the test process.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace hwsched::testing
