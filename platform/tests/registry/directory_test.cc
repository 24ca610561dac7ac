/*
 * Checks where the registry directory is looked for and which directories are accepted as one. The
 * first test steers resolveRegistryDirectory through two environment variables and compares the
 * path it picks. The others hand openRegistryDirectory a path below a fresh TempRegistryDir and
 * judge the status it returns, the mode left on disk, or the text it writes to stderr when it
 * refuses. The environment and the umask belong to the whole process, so they are changed only
 * around the calls that need it.
 */
#include "registry/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/registry_dir.h"

namespace hwsched::registry {
namespace {

using hwsched::testing::ScopedEnv;
using hwsched::testing::TempRegistryDir;

// Uses lstat, so a symbolic link would show its own mode and not its target's. A path that cannot
// be read gives 0, which matches no mode expected here. The mask keeps the setuid, setgid and
// sticky bits, so comparing with 0700 also fails when one of those is set.
mode_t modeOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(RegistryDirectory, TheEnvironmentDecidesWhereItIs) {
    const std::string uidDefault = "/tmp/hwsched-binder-" + std::to_string(::geteuid());
    // An empty registryDir counts as unset, so the third row falls through to /run/user/7/binder.
    // A runtimeDir that is unset, empty or relative is passed over for the path in /tmp that ends
    // in the effective uid.
    struct Case {
        const char* registryDir;  // null: unset
        const char* runtimeDir;
        std::string expected;
        bool isDefault;
    } cases[] = {
            {"/srv/reg", "/run/user/7", "/srv/reg", false},
            {nullptr, "/run/user/7", "/run/user/7/binder", true},
            {"", "/run/user/7", "/run/user/7/binder", true},
            {nullptr, nullptr, uidDefault, true},
            {nullptr, "", uidDefault, true},
            {nullptr, "relative/xdg", uidDefault, true},
    };
    for (const Case& c : cases) {
        ScopedEnv registry(kRegistryDirVariable, c.registryDir ? c.registryDir : "");
        // ScopedEnv is given a string, so a null case is set to empty first and then removed. This
        // keeps unset and empty apart as two separate cases.
        if (!c.registryDir) ::unsetenv(kRegistryDirVariable);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir ? c.runtimeDir : "");
        if (!c.runtimeDir) ::unsetenv("XDG_RUNTIME_DIR");
        os::Result<DirectoryPath> where = resolveRegistryDirectory();
        ASSERT_TRUE(where.ok()) << c.expected;
        EXPECT_EQ(where->path, c.expected);
        EXPECT_EQ(where->isDefault, c.isDefault) << c.expected;
    }
    // A relative path is an error here, whereas a relative XDG_RUNTIME_DIR merely falls back to
    // the default.
    ScopedEnv relative(kRegistryDirVariable, "relative/dir");
    EXPECT_EQ(resolveRegistryDirectory().status(), STATUS_BAD_VALUE);
}

TEST(RegistryDirectory, MissingDirectoryIsCreatedOwnerOnly) {
    TempRegistryDir root;
    const std::string leaf = root.path() + "/registry";
    // With the umask at 0 the mode on disk is what the code asked for; a umask of 077 would turn
    // even 0777 into 0700 and hide a mistake. It is put back before the first ASSERT, which could
    // leave the test early.
    const mode_t previous = ::umask(0);
    os::Result<os::UniqueFd> made = openRegistryDirectory(leaf, false);
    ::umask(previous);
    ASSERT_TRUE(made.ok()) << made.status();
    EXPECT_EQ(modeOf(leaf), 0700u);

    const std::string nested = root.path() + "/x/y/z";
    // The second argument decides whether missing parents are made: without it the absent x ends
    // the call, with it x, y and z are created, parents as private as the leaf.
    EXPECT_EQ(openRegistryDirectory(nested, false).status(), -ENOENT);
    ASSERT_TRUE(openRegistryDirectory(nested, true).ok());
    EXPECT_EQ(modeOf(root.path() + "/x"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);
}

TEST(RegistryDirectory, UnsafeDirectoriesAreRefusedWithAMessage) {
    TempRegistryDir root;
    const std::string base = root.path();
    ASSERT_EQ(::mkdir((base + "/real").c_str(), 0700), 0);
    // The target is a private directory of the same user, so the link itself is the only ground
    // for refusal.
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/link").c_str()), 0);
    ASSERT_EQ(::close(::creat((base + "/file").c_str(), 0600)), 0);
    struct Case {
        const char* name;
        mode_t mode;  // 0: leave as made
        binder_status_t expected;
        const char* message;
    } cases[] = {
            {"link", 0, STATUS_PERMISSION_DENIED, "symbolic link"},
            {"file", 0, -ENOTDIR, "not a directory"},
            {"group-writable", 0770, STATUS_PERMISSION_DENIED, "0770"},
            {"other-writable", 0703, STATUS_PERMISSION_DENIED, "0703"},
            {"sticky-world", 01777, STATUS_PERMISSION_DENIED, "1777"},
            // A user's registry is nobody else's to read either: its names
            // say who serves what.
            {"group-readable", 0750, STATUS_PERMISSION_DENIED, "0750"},
            {"world-readable", 0755, STATUS_PERMISSION_DENIED, "0755"},
            {"world-searchable", 0701, STATUS_PERMISSION_DENIED, "0701"},
    };
    for (const Case& c : cases) {
        const std::string path = base + "/" + c.name;
        if (c.mode != 0) {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            // mkdir filters its mode through the umask, so 0770 could arrive as 0750. chmod sets
            // the exact bits, the sticky one included.
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        ::testing::internal::CaptureStderr();
        const binder_status_t status = openRegistryDirectory(path, false).status();
        const std::string message = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.expected) << c.name;
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(RegistryDirectory, ASharedRegistryMayBeReadByOthersButNotWritten) {
    TempRegistryDir root;
    const std::string shared = root.path() + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    EXPECT_TRUE(openRegistryDirectory(shared, false, DirectoryAccess::kReadableByOthers).ok());
    // Group write is the only bit added to the 0755 just accepted, so it alone causes the refusal.
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openRegistryDirectory(shared, false, DirectoryAccess::kReadableByOthers).status(),
              STATUS_PERMISSION_DENIED);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("0775"), std::string::npos);
}

TEST(RegistryDirectory, DirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
    TempRegistryDir root;
    const std::string path = root.path() + "/theirs";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // The mode stays 0700, so only the owner can be the reason for the refusal. Root could open
    // the directory regardless, which means the permission bits would not stop it.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(openRegistryDirectory(path, false).status(), STATUS_PERMISSION_DENIED);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("belongs to uid 65534"), std::string::npos) << message;
}

}  // namespace
}  // namespace hwsched::registry
