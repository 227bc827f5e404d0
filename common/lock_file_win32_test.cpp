#include "common/lock_file.h"

#include "common/child_win32_test.h"
#include "common/process.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tavro {
namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Windows locks are mandatory: the second watchdog must still open and empty the file
// while another process holds the lock, and then see the lock as held.
TEST(LockFileWin32, HeldByAnotherProcessUntilThatProcessDies) {
    fs::path dir = test::temp_folder("lock_file");
    fs::path exe = test::copy_of_this_program(dir, "tavro_lock_holder.exe");
    fs::path path = dir / LOCK_FILENAME;
    auto u8 = path.u8string();
    Process holder = Process::open(test::start_child(exe, "lock|" + std::string(u8.begin(), u8.end())));

    // The holder writes its PID once it has the lock.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(path) && fs::file_size(path) > 0; }));
    EXPECT_EQ(read(path), std::to_string(holder.pid()));

    auto second = LockFile::open(path);
    std::string error;
    EXPECT_EQ(second.try_lock(&error), LockResult::HeldByOther) << error;
    EXPECT_EQ(fs::file_size(path), 0u);  // emptied by the refused start
    EXPECT_EQ(second.try_lock(), LockResult::HeldByOther);

    second.close();
    second = LockFile::open(path);  // a second refused start in the same way
    EXPECT_EQ(second.try_lock(), LockResult::HeldByOther);

    holder.kill();
    holder.wait(std::chrono::seconds(5));
    EXPECT_TRUE(test::eventually([&] { return second.try_lock() == LockResult::Taken; }));
    EXPECT_EQ(second.try_lock(), LockResult::Taken);  // asking again keeps it
    second.write("42");  // the new owner writes over the locked file
    second.flush();
    EXPECT_EQ(read(path), "42");
    second.close();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tavro
