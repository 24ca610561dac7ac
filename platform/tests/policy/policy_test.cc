// The access policy's files: what each line gives, and that an error in a
// file closes what that file would have opened and names its file and line.
#include "policy/policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace hwsched::policy {
namespace {

constexpr const char* kName = "vendor.test.IThing/default";
// Numeric ids need no user database; 0 is root.
constexpr uid_t kService = 4001, kAllowed = 4002, kStranger = 4003;
// Differs from the user ids above, so a match on the group cannot be a user id matched by
// accident.
constexpr gid_t kGroup = 5001;

// The primary group gets the same number as the user. None of the users here is numbered 5001, so
// such a caller is in kGroup only if groups says so.
Caller user(uid_t uid, std::vector<gid_t> groups = {}) { return Caller{uid, uid, std::move(groups)}; }

TEST(Policy, LinesGiveTheNameAndAllowUsersGroupsOrEveryone) {
    Policy policy;
    // Besides the three kinds of statement, the text holds a comment line, a comment after a
    // statement, a leading tab, doubled spaces and a blank line, and none of these may count as an
    // error.
    policy.addText(std::string("# the thing's service\n"
                               "service ") + kName + " 4001   # its account\n"
                   "allow " + kName + " user 4002\n"
                   "\tallow " + kName + "  group 5001\n\n",
                   "/etc/hwsched/thing.policy");
    ASSERT_TRUE(policy.errors().empty());
    EXPECT_EQ(policy.serviceOf(kName), kService);
    // The lookup takes the whole instance name; sharing the interface part before the slash is not
    // enough.
    EXPECT_EQ(policy.serviceOf("vendor.test.IThing/other"), std::nullopt);

    // The service's user is handed to mayCall as an argument, so the second case rests on that
    // argument and not on the service line.
    const struct {
        const char* what;
        Caller caller;
        bool may;
    } cases[] = {
            {"root", user(0), true},
            {"the service's own user", user(kService), true},
            {"an allowed user", user(kAllowed), true},
            {"a member of the group by primary group", Caller{kStranger, kGroup, {}}, true},
            {"a member of the group by supplementary group", user(kStranger, {77, kGroup}), true},
            {"anyone else", user(kStranger, {77}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(policy.mayCall(kName, kService, c.caller), c.may) << c.what;
    // Lines for one instance allow nothing on another.
    EXPECT_FALSE(policy.mayCall("vendor.test.IThing/other", kService, user(kAllowed)));

    Policy open;
    open.addText(std::string("allow ") + kName + " everyone\n", "open.policy");
    // The same stranger is refused by the first policy, so it is the everyone line that lets it
    // in.
    EXPECT_TRUE(open.mayCall(kName, kService, user(kStranger)));
}

TEST(Policy, WithNoLinesOnlyRootAndTheServicesOwnUserMayCall) {
    Policy policy;
    EXPECT_TRUE(policy.mayCall(kName, kService, user(0)));
    EXPECT_TRUE(policy.mayCall(kName, kService, user(kService)));
    // kAllowed is just a name in this file: without an allow line it is a stranger like any other.
    EXPECT_FALSE(policy.mayCall(kName, kService, user(kAllowed)));
}

TEST(Policy, AMalformedLineIsReportedWithFileAndLineAndClosesItsWholeFile) {
    const std::string allow = std::string("allow ") + kName + " user 4002\n";
    // 4294967295 is the largest 32-bit number, the same as (uid_t)-1, which system calls use for
    // "no user", so it is refused although it is numeric.
    const struct {
        const char* line;
        const char* says;
    } cases[] = {
            {"permit x/y user 1", "unknown word 'permit'"},
            {"allow", "no instance name"},
            {"allow ../etc user 1", "not a valid instance name"},
            {"allow x/y user", "expected 'allow INSTANCE user USER'"},
            {"allow x/y user 1 2", "expected 'allow INSTANCE user USER'"},
            {"allow x/y users 1", "expected 'allow INSTANCE user USER'"},
            {"allow x/y user no-such-user-hwsched", "unknown user 'no-such-user-hwsched'"},
            {"allow x/y group no-such-group-hwsched", "unknown group 'no-such-group-hwsched'"},
            {"service x/y", "expected 'service INSTANCE USER'"},
            {"service x/y 4294967295", "unknown user '4294967295'"},
    };
    for (const auto& c : cases) {
        Policy policy;
        policy.addText(allow + c.line + "\n" + allow, "/etc/hwsched/bad.policy");
        ASSERT_EQ(policy.errors().size(), 1u) << c.line;
        EXPECT_EQ(policy.errors()[0].file, "/etc/hwsched/bad.policy");
        EXPECT_EQ(policy.errors()[0].line, 2) << c.line;
        // Looks for a part of the message, so its wording around that part may change.
        EXPECT_NE(policy.errors()[0].message.find(c.says), std::string::npos)
                << c.line << ": " << policy.errors()[0].message;
        // The good lines around it count for nothing.
        EXPECT_FALSE(policy.mayCall(kName, kService, user(kAllowed))) << c.line;
        // Closing a file takes away what its lines would have given, but not the service's own
        // right to call, which needs no line.
        EXPECT_TRUE(policy.mayCall(kName, kService, user(kService))) << c.line;
    }
}

TEST(Policy, FilesAreReadInNameOrderAndOneBadFileLeavesTheOthersStanding) {
    const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("hwsched-policy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    std::ofstream(dir / "10-good.policy") << "allow " << kName << " user 4002\n";
    std::ofstream(dir / "20-bad.policy") << "allow " << kName << " user 4003\nallow " << kName << " frob\n";
    std::ofstream(dir / "30-ignored.conf") << "allow " << kName << " everyone\n";
    std::ofstream(dir / "40-service.policy") << "service " << kName << " 4001\n";
    std::ofstream(dir / "50-other.policy") << "service " << kName << " 4002\n";

    // Files of this user's own count, as for a per-user registry's policy.
    const Policy policy = Policy::read(dir.string(), ::geteuid());
    ASSERT_EQ(policy.errors().size(), 2u);
    EXPECT_EQ(policy.errors()[0].file, (dir / "20-bad.policy").string());
    EXPECT_EQ(policy.errors()[0].line, 2);
    // Two files give the name to two users: neither has it.
    EXPECT_EQ(policy.errors()[1].file, (dir / "50-other.policy").string());
    EXPECT_NE(policy.errors()[1].message.find("given to neither"), std::string::npos) << policy.errors()[1].message;
    EXPECT_EQ(policy.serviceOf(kName), std::nullopt);

    EXPECT_TRUE(policy.mayCall(kName, kService, user(kAllowed)));
    EXPECT_FALSE(policy.mayCall(kName, kService, user(kStranger)));  // only the bad file allowed it
    // What gives is the good file's line; the service lines of a name given
    // to two users give nothing.
    ASSERT_EQ(policy.grantLines().size(), 1u);
    EXPECT_EQ(policy.grantLines()[0].file, (dir / "10-good.policy").string());
    EXPECT_EQ(policy.grantLines()[0].text, std::string("allow ") + kName + " user 4002");
    EXPECT_EQ(policy.fileCount(), 4u);
    std::filesystem::remove_all(dir);

    // A directory that is not there gives nothing and is no error.
    const Policy none = Policy::read((dir / "none").string());
    EXPECT_TRUE(none.errors().empty());
    EXPECT_FALSE(none.found());
}

}  // namespace
}  // namespace hwsched::policy
