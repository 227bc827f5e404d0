// POSIX systems: the tests make their processes with fork(); installation_win32_test.cpp
// covers Windows.
#ifndef _WIN32
#include "updater/install/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using tavro::updater::Installation;
using tavro::updater::recover_installation;

namespace {

class InstallationTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("installation_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        write("bin/app", "old app", 0755);
        write("config.ini", "old config", 0640);
        fs::create_symlink("bin", root / "current");
        ::mkfifo((root / "pipe").c_str(), 0600);
        root = fs::canonical(root);
    }
    void TearDown() override { fs::remove_all(root); }

    void write(const std::string& rel, const std::string& text, mode_t mode = 0644) {
        std::ofstream(root / rel, std::ios::binary | std::ios::trunc) << text;
        ::chmod((root / rel).c_str(), mode);
    }
    // Kind, mode and bytes (or link target) of every entry.
    std::map<std::string, std::string> state() const {
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st{};
            ::lstat(it->path().c_str(), &st);
            std::string what = std::to_string(st.st_mode);
            if (S_ISREG(st.st_mode)) {
                std::ostringstream bytes;
                bytes << std::ifstream(it->path(), std::ios::binary).rdbuf();
                what += " " + bytes.str();
            } else if (S_ISLNK(st.st_mode)) {
                what += " -> " + fs::read_symlink(it->path()).string();
            }
            out[fs::relative(it->path(), root).string()] = what;
        }
        return out;
    }
    // The changes an update makes, each announced first.
    void change_everything(Installation& in) {
        in.before_write(root / "bin/app", true);
        write("bin/app", "new app, longer than the old one", 0700);
        in.before_write(root / "config.ini", true);
        write("config.ini", "new");
        in.before_write(root / "pipe", true);  // a FIFO is replaced, never opened
        write("pipe", "a file now");
        in.before_write(root / "current", false);
        fs::create_symlink("config.ini", root / "current");
        in.add(root / "lib");
        fs::create_directory(root / "lib");
        in.before_write(root / "lib/new.so", true);
        write("lib/new.so", "added");
        in.keep_settings(root / "bin");
        ::chmod((root / "bin").c_str(), 0555);
    }

    fs::path root;
};

TEST_F(InstallationTest, RollBackRestoresEveryChangeAndOverwrittenFilesInPlace) {
    auto before = state();
    struct stat st{};
    ::stat((root / "bin/app").c_str(), &st);
    const ino_t inode = st.st_ino;
    {
        Installation in(root);
        change_everything(in);
        EXPECT_GT(in.saved_bytes(), 0u);
        in.roll_back();
    }
    EXPECT_EQ(state(), before);
    ::stat((root / "bin/app").c_str(), &st);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_FALSE(fs::exists(root / tavro::updater::INSTALL_FOLDER));
}

TEST_F(InstallationTest, CommitKeepsTheNewFilesAndDropsTheBackup) {
    std::map<std::string, std::string> after;
    {
        Installation in(root);
        change_everything(in);
        in.commit();
        after = state();
    }
    EXPECT_EQ(state(), after);
    EXPECT_FALSE(fs::exists(root / tavro::updater::INSTALL_FOLDER));
    EXPECT_FALSE(recover_installation(root));
}

TEST_F(InstallationTest, AnUpdateKilledAnywhereIsRolledBackAtTheNextStart) {
    auto before = state();
    // Killed after each number of steps of the update (and twice during the roll back).
    for (int steps = 0; steps <= 14; ++steps) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::alarm(10);
            int done = 0;
            auto step = [&] {
                if (++done > steps) ::_exit(0);
            };
            Installation in(root);
            step(); in.before_write(root / "bin/app", true);
            step(); write("bin/app", "new app", 0700);
            step(); in.before_write(root / "pipe", true);
            step(); write("pipe", "a file now");
            step(); in.before_write(root / "current", false);
            step(); fs::create_symlink("config.ini", root / "current");
            step(); in.add(root / "lib");
            step(); fs::create_directory(root / "lib");
            step(); in.before_write(root / "lib/new.so", true);
            step(); write("lib/new.so", "added");
            step(); in.keep_settings(root / "bin");
            step(); ::chmod((root / "bin").c_str(), 0555);
            ::_exit(0);  // never committed
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(recover_installation(root), steps > 0 || fs::exists(root / tavro::updater::INSTALL_FOLDER));
        EXPECT_EQ(state(), before) << "killed after " << steps << " steps";
        EXPECT_FALSE(recover_installation(root));
    }
}

TEST_F(InstallationTest, ARollBackKilledAfterASavedCopyTookBackItsNameIsCompletedLater) {
    // A file that cannot be written in place (a running program) gets its saved copy back by
    // a rename; a kill right after it leaves a journal whose copy is gone.
    auto before = state();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Installation in(root);
        in.before_write(root / "bin/app", true);
        write("bin/app", "new app", 0700);
        in.before_write(root / "config.ini", true);
        write("config.ini", "new");
        fs::rename(in.folder() / "1", root / "bin/app");
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(recover_installation(root));
    EXPECT_EQ(state(), before);
}

TEST_F(InstallationTest, ANewInstallationWaitsUntilTheOldOneIsRecovered) {
    fs::create_directory(root / tavro::updater::INSTALL_FOLDER);
    EXPECT_THROW(Installation in(root), tavro::updater::InstallError);
    EXPECT_TRUE(recover_installation(root));
    EXPECT_NO_THROW(Installation in(root));
}

TEST_F(InstallationTest, PathsOutsideTheDirectoryAreRefused) {
    Installation in(root);
    EXPECT_THROW(in.add(root.parent_path() / "elsewhere"), tavro::updater::InstallError);
    EXPECT_THROW(in.add(root), tavro::updater::InstallError);
}

}  // namespace
#endif  // _WIN32
