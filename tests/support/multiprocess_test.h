// A GoogleTest fixture for tests whose peers run in other processes.
//
// Each test gets its own fresh registry directory, named in this process's
// environment (HWSCHED_REGISTRY_DIR) from SetUp on and so in every child's.
// Children started with spawn() are killed and reaped in TearDown, before
// the directory is removed.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/registry_dir.h"

namespace hwsched::testing {

class MultiProcessTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a child in role `role`. The reference stays valid for the test.
    ChildProcess& spawn(const std::string& role, const std::vector<std::string>& args = {},
                        const ChildProcess::Environment& env = {}, const std::vector<std::string>& launcher = {});
    // Starts a child and waits for its reportReady(); a child that is not
    // ready within the bound fails the test (check with ASSERT_TRUE).
    ChildProcess* spawnReady(const std::string& role, const std::vector<std::string>& args = {},
                             const ChildProcess::Environment& env = {});

    const std::string& registryDir() const { return dir_->path(); }

private:
    std::unique_ptr<TempRegistryDir> dir_;
    std::unique_ptr<ScopedEnv> env_;
    std::deque<ChildProcess> children_;
};

}  // namespace hwsched::testing
