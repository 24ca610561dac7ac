// The bridge's policy files: what a good file allows, that a file with any
// bad line allows nothing, and that a file anyone else could have written is
// not read.
#include "bridge_policy.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace hwsched::bridge {
namespace {

// Gives BridgePolicy its lines either as text through addText or as files through read, then
// checks mayCall for pairs of instance and client name. The errors count tells a policy that was
// refused from one that merely lacks a matching line.
const std::string kInstance = "vendor.example.IThing/default";

TEST(BridgePolicy, AllowsNamedClientsAndEveryClientOfTheLinesOnly) {
    BridgePolicy policy;
    policy.addText("# the board's callers\n"
                   "allow " + kInstance + " client host-a   # one\n"
                   "\n"
                   "allow vendor.example.IOther/x every-client\n",
                   "good.bridge");
    EXPECT_TRUE(policy.errors().empty());
    EXPECT_TRUE(policy.mayCall(kInstance, "host-a"));
    EXPECT_FALSE(policy.mayCall(kInstance, "host-b"));
    EXPECT_TRUE(policy.mayCall("vendor.example.IOther/x", "anyone"));
    // The empty name stands for a caller without a certificate, so every-client still requires
    // some name.
    EXPECT_FALSE(policy.mayCall("vendor.example.IOther/x", ""));  // no certificate
    EXPECT_FALSE(policy.mayCall("vendor.example.INone/x", "host-a"));
}

TEST(BridgePolicy, AFileWithABadLineGivesNothingAndNamesTheLine) {
    const char* const bad[] = {
            "deny x.I/y client a",
            "allow x.I/y client",
            "allow x.I/y client a extra",
            "allow x.I/y everyone",
            "allow no-slash client a",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        BridgePolicy policy;
        policy.addText("allow " + kInstance + " client host-a\n" + line + "\n", "f.bridge");
        ASSERT_EQ(policy.errors().size(), 1u);
        // rfind from position 0 can match only at the start, so this checks the prefix.
        EXPECT_EQ(policy.errors().front().rfind("f.bridge:2: ", 0), 0u) << policy.errors().front();
        EXPECT_FALSE(policy.mayCall(kInstance, "host-a"));
    }
}

TEST(BridgePolicy, FilesThatOthersMayWriteAreNotRead) {
    char pattern[] = "/tmp/hwsched-bridge-policy-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto write = [&](const std::string& name, mode_t mode) {
        const std::string path = dir + "/" + name;
        // Each file admits a client named after itself, so mayCall shows which files were read.
        std::ofstream(path) << "allow " << kInstance << " client " << name << "\n";
        // Set explicitly because the umask would otherwise narrow the mode, 0666 typically
        // becoming 0644.
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    write("kept.bridge", 0644);
    write("open.bridge", 0666);
    write("other.policy", 0644);  // not a bridge file
    // The target is acceptable by itself, so the second error comes from the link.
    ASSERT_EQ(::symlink((dir + "/kept.bridge").c_str(), (dir + "/link.bridge").c_str()), 0);

    const BridgePolicy policy = BridgePolicy::read(dir);
    EXPECT_TRUE(policy.mayCall(kInstance, "kept.bridge"));
    EXPECT_FALSE(policy.mayCall(kInstance, "open.bridge"));
    EXPECT_FALSE(policy.mayCall(kInstance, "other.policy"));
    EXPECT_EQ(policy.errors().size(), 2u);  // the open file and the link
    // kept.bridge stays 0644; only the directory's mode changes, so that alone must refuse it.
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(BridgePolicy::read(dir).mayCall(kInstance, "kept.bridge"));
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
}  // namespace hwsched::bridge
