/*
 * Checks which instance names are legal and how they map to file names. Legal names must come back
 * unchanged from encodeInstanceName followed by decodeInstanceName, and file names that stand for
 * no legal name must decode to nothing.
 */
#include "registry/instance_name.h"

#include <gtest/gtest.h>

namespace hwsched::registry {
namespace {

TEST(InstanceName, WellFormedNamesAreAcceptedAndSurviveTheirFileName) {
    const std::string names[] = {
            "vendor.zelto.hardware.hwsched.ISchedAidlInterface/default",
            "a",
            "a/b/c",
            ".hidden/x",
            "a..b/-_.",
            std::string(kMaxInstanceNameLength, 'n'),
            std::string(kMaxInstanceNameLength - 2, 'n') + "/x",
    };
    for (const std::string& name : names) {
        EXPECT_EQ(checkInstanceName(name), STATUS_OK) << name;
        const std::string file = encodeInstanceName(name);
        // A slash left in would turn the name into a path of several components; 255 bytes is the
        // usual Linux limit for one component.
        EXPECT_EQ(file.find('/'), std::string::npos) << name;
        EXPECT_LE(file.size(), 255u) << name;
        EXPECT_EQ(decodeInstanceName(file), name);
    }
}

TEST(InstanceName, IllFormedNamesAreRefused) {
    // The explicit length 3 keeps the embedded NUL; without it the string would be "a", which is
    // legal.
    const std::string names[] = {
            "",
            std::string(kMaxInstanceNameLength + 1, 'n'),
            std::string("a\0b", 3),
            "/absolute",
            "a//b",
            "a/",
            ".",
            "..",
            "./a",
            "a/./b",
            "../escape",
            "a/..",
            "a/../../etc",
            "with space",
            "colon:inside",
            "at@sign",
            "back\\slash",
            "caf\xc3\xa9",
            "new\nline",
    };
    for (const std::string& name : names) EXPECT_EQ(checkInstanceName(name), STATUS_BAD_VALUE) << name;
}

TEST(InstanceName, FilesNoNameEncodesToAreNotTakenForInstances) {
    for (const char* file : {"svc@123.4", "proc@ab", ".", "..", "a::b", ":a", "x:", "tmp file"}) {
        EXPECT_FALSE(decodeInstanceName(file).has_value()) << file;
    }
    EXPECT_EQ(decodeInstanceName("pkg.IFoo:default"), "pkg.IFoo/default");
}

}  // namespace
}  // namespace hwsched::registry
