/*
 * Gives each test a registry directory, puts its path in the environment and keeps the children
 * the test starts. A child's environment is built when it is spawned, so the directory and the
 * variable must exist first; teardown undoes the three in reverse.
 */
#include "support/multiprocess_test.h"

namespace hwsched::testing {

void MultiProcessTest::SetUp() {
    dir_ = std::make_unique<TempRegistryDir>();
    env_ = std::make_unique<ScopedEnv>(kRegistryDirVariable, dir_->path());
}

void MultiProcessTest::TearDown() {
    children_.clear();
    env_.reset();
    dir_.reset();
}

ChildProcess& MultiProcessTest::spawn(const std::string& role, const std::vector<std::string>& args,
                                      const ChildProcess::Environment& env, const std::vector<std::string>& launcher) {
    // Adding at the end of a deque leaves references to its elements valid, so earlier children
    // stay usable.
    children_.push_back(ChildProcess::spawn(role, args, env, launcher));
    return children_.back();
}

ChildProcess* MultiProcessTest::spawnReady(const std::string& role, const std::vector<std::string>& args,
                                           const ChildProcess::Environment& env) {
    ChildProcess& child = spawn(role, args, env);
    if (!child.started()) {
        ADD_FAILURE() << "could not start role " << role;
        return nullptr;
    }
    if (!child.waitReady()) {
        // A zero bound collects the status of a child that has already exited, without waiting for
        // one that runs on.
        std::optional<int> status = child.waitExit(std::chrono::milliseconds(0));
        ADD_FAILURE() << "role " << role << " did not get ready ("
                      << (status ? ChildProcess::describe(*status) : std::string("still running")) << ")";
        return nullptr;
    }
    return &child;
}

}  // namespace hwsched::testing
