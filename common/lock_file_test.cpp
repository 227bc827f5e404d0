#include "common/lock_file.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tavro {
namespace {

TEST(LockFile, SecondHandleIsRefusedUntilReleased) {
    fs::path path = fs::path(::testing::TempDir()) / "lock_file_test.lock";
    auto first = LockFile::open(path);
    ASSERT_EQ(first.try_lock(), LockResult::Taken);
    first.write("1234");
    first.flush();

    auto second = LockFile::open(path);  // opening (and emptying) works while held
    EXPECT_EQ(second.try_lock(), LockResult::HeldByOther);
    EXPECT_EQ(fs::file_size(path), 0u);

    first.release();
    EXPECT_EQ(second.try_lock(), LockResult::Taken);
    second.release();
    second.release();  // harmless
    first.close();
    second.close();
    fs::remove(path);
}

TEST(LockFile, ClosingEndsTheLock) {
    fs::path path = fs::path(::testing::TempDir()) / "lock_file_close.lock";
    {
        auto held = LockFile::open(path);
        ASSERT_EQ(held.try_lock(), LockResult::Taken);
    }
    auto again = LockFile::open(path);
    EXPECT_EQ(again.try_lock(), LockResult::Taken);
    fs::remove(path);
}

TEST(LockFile, OpenFailureIsReported) {
    EXPECT_THROW(LockFile::open(fs::path(::testing::TempDir()) / "no_such_dir" / "x.lock"), Failure);
    LockFile closed;
    std::string error;
    EXPECT_EQ(closed.try_lock(&error), LockResult::Failed);
    EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tavro
