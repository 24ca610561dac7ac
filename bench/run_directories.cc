#include "run_directories.h"

#include <memory>

#include "support/registry_dir.h"

namespace hwsched::bench {
namespace {

struct RunDirectories {
    testing::TempRegistryDir registry;
    testing::ScopedEnv registry_variable{testing::kRegistryDirVariable, registry.path()};
    testing::TempRegistryDir sockets;
};

// Destroyed at exit, after every peer has been stopped.
std::unique_ptr<RunDirectories> directories;

}  // namespace

void SetUpRunDirectories() {
    directories = std::make_unique<RunDirectories>();
}

const std::string& SocketDirectory() {
    return directories->sockets.path();
}

}  // namespace hwsched::bench
