#include "common/own_file.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>

namespace fs = std::filesystem;

namespace tavro {
namespace {

class OwnFile : public ::testing::Test {
protected:
    fs::path dir = fs::path(::testing::TempDir()) /
                   (std::string("own_file_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path own = dir / "own";
    fs::path target = dir / "target";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(target) << "target bytes";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string target_bytes() {
        std::ifstream in(target);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Every kind of entry that is not a regular file, made at `own`.
const char* const KINDS[] = {"symlink", "fifo", "socket", "directory", "device"};

void make_entry(const std::string& kind, const fs::path& own, const fs::path& target) {
    if (kind == "symlink") fs::create_symlink(target, own);
    if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(own.c_str(), 0666), 0);
    }
    if (kind == "directory") fs::create_directory(own);
    if (kind == "device" && ::mknod(own.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "no right to make a device node";
    }
    if (kind == "socket") {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", own.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(s);
    }
}

TEST_F(OwnFile, NoOtherEntryIsReadOrWrittenAndNoneBlocks) {
    for (std::string kind : KINDS) {
        SCOPED_TRACE(kind);
        fs::remove_all(own);
        make_entry(kind, own, target);
        if (IsSkipped()) return;
        // Run apart: a call that waits on the FIFO fails the test instead of hanging it.
        auto read = std::async(std::launch::async, [&] { EXPECT_THROW(read_own_file(own), NotRegularFile); });
        ASSERT_EQ(read.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        for (const char* mode : {"wb", "ab"}) {
            auto write = std::async(std::launch::async, [&] { EXPECT_THROW(open_own_file(own, mode), NotRegularFile); });
            ASSERT_EQ(write.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        }
        EXPECT_EQ(target_bytes(), "target bytes");
        EXPECT_EQ(remove_if_not_regular(own), kind != "directory");
    }
}

TEST_F(OwnFile, RegularFilesAreReadWrittenAndAppended) {
    EXPECT_THROW(read_own_file(own), Failure);
    std::FILE* f = open_own_file(own, "wb");
    std::fputs("one", f);
    std::fclose(f);
    f = open_own_file(own, "ab");
    std::fputs(" two", f);
    std::fclose(f);
    EXPECT_EQ(read_own_file(own), "one two");
    std::fclose(open_own_file(own, "wb"));
    EXPECT_EQ(read_own_file(own), "");
    EXPECT_FALSE(remove_if_not_regular(own));
}

TEST_F(OwnFile, ReplacingNeverWritesThroughWhatStandsAtTheTemporaryName) {
    fs::create_symlink(target, dir / "own.tmp");
    replace_own_file(own, "new");
    EXPECT_EQ(read_own_file(own), "new");
    EXPECT_EQ(target_bytes(), "target bytes");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "own.tmp")));
    // A link at the name itself is replaced, not written through.
    fs::remove(own);
    fs::create_symlink(target, own);
    replace_own_file(own, "newer");
    EXPECT_FALSE(fs::is_symlink(own));
    EXPECT_EQ(read_own_file(own), "newer");
    EXPECT_EQ(target_bytes(), "target bytes");
    // A failed rename (a directory stands at the name) leaves no temporary file.
    fs::remove(own);
    fs::create_directories(own / "x");
    EXPECT_THROW(replace_own_file(own, "x"), Failure);
    EXPECT_FALSE(fs::exists(dir / "own.tmp"));
}

}  // namespace
}  // namespace tavro
