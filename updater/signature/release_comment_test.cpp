#include "updater/signature/release_comment.h"

#include <gtest/gtest.h>

namespace tavro::updater {
namespace {

TEST(ReleaseComment, NamesTheFileAndTheVersion) {
    struct Case {
        const char* comment;
        const char* file;
        const char* version;
        bool names_it;
    };
    const Case cases[] = {
        {"file:app.tar.gz version:2.0", "app.tar.gz", "2.0", true},
        {"version:2.0 file:app.tar.gz", "app.tar.gz", "2.0", true},              // any order
        {"timestamp:1798109940\tfile:app.tar.gz\tversion:2.0", "app.tar.gz", "2.0", true},
        {"file:my app.tar.gz version:2.0", "my app.tar.gz", "2.0", true},        // a name with a space
        {"file:app.tar.gz version:1.0", "app.tar.gz", "2.0", false},             // another release
        {"file:app.tar.gz version:2.0.1", "app.tar.gz", "2.0", false},
        {"file:app.tar.gz version:12.0", "app.tar.gz", "2.0", false},
        {"file:old-app.tar.gz version:2.0", "app.tar.gz", "2.0", false},
        {"file:app.tar.gz.bak version:2.0", "app.tar.gz", "2.0", false},
        {"file:version_info.json version:2.0", "app.tar.gz", "2.0", false},      // another file
        {"timestamp:1798109940\tfile:app.tar.gz\thashed", "app.tar.gz", "2.0", false},  // minisign's default
        {"xfile:app.tar.gz version:2.0", "app.tar.gz", "2.0", false},
        {"", "app.tar.gz", "2.0", false},
    };
    for (const auto& c : cases) {
        auto v = check_release_comment(c.comment, c.file, c.version);
        EXPECT_EQ(v.ok(), c.names_it) << c.comment;
        if (!c.names_it) {
            EXPECT_EQ(v.verdict, Verdict::OtherRelease);
            EXPECT_NE(v.error.find(release_comment(c.file, c.version)), std::string::npos) << v.error;
        }
    }
}

TEST(ReleaseComment, ControlCharactersCannotForgeRecords) {
    auto v = check_release_comment("x\n2026-12-24 01:02:03,045 - INFO - fake\r", "a\tb", "1");
    EXPECT_EQ(v.error.find('\n'), std::string::npos);
    EXPECT_EQ(v.error.find('\r'), std::string::npos);
    EXPECT_NE(v.error.find("x\\x0a2026"), std::string::npos) << v.error;
    EXPECT_NE(v.error.find("a\\x09b"), std::string::npos) << v.error;
}

}  // namespace
}  // namespace tavro::updater
