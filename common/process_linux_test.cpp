#include "common/process.h"

#include "common/lock_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tavro {
namespace {

// A private copy of the test application under a chosen name.
class ProcessTest : public ::testing::Test {
protected:
    fs::path dir = fs::path(::testing::TempDir()) /
                   (std::string("proc_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Handles, not bare PIDs: a PID of a child that ended long ago may by now belong to
    // another program, which a plain kill() would hit.
    std::vector<Process> started;

    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        for (const Process& p : started) {
            if (p.is_running()) {
                try {
                    p.kill();
                } catch (const ProcessFailure&) {
                }
            }
        }
        fs::remove_all(dir);
    }
    fs::path app(const std::string& name, const std::string& mode = "") {
        fs::path p = dir / name;
        if (!fs::exists(p)) fs::copy_file(TESTAPP_PATH, p);
        if (!mode.empty()) std::ofstream(dir / (name + ".mode")) << mode;
        return p;
    }
    int start(const fs::path& exe) {
        int pid = start_in_process_group(exe);
        try {
            started.push_back(Process::open(pid));
        } catch (const ProcessFailure&) {
        }
        // Wait until the program runs under its own name (after exec).
        for (int i = 0; i < 500; ++i) {
            std::ifstream starts(exe.string() + ".starts");
            std::string line;
            while (std::getline(starts, line)) {
                if (line == std::to_string(pid)) return pid;
            }
            std::this_thread::sleep_for(2ms);
        }
        ADD_FAILURE() << "the test application did not start";
        return pid;
    }
};

TEST_F(ProcessTest, FindsByExactNameInPidOrder) {
    auto exe = app("twin_app");
    int a = start(exe);
    int b = start(exe);
    auto all = find_processes_by_name("twin_app");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].pid(), std::min(a, b));
    EXPECT_EQ(all[1].pid(), std::max(a, b));
    EXPECT_EQ(find_process_by_name("twin_app")->pid(), std::min(a, b));
    EXPECT_TRUE(find_processes_by_name("Twin_app").empty());  // case matters
    EXPECT_TRUE(find_processes_by_name("twin_ap").empty());   // whole name only
    EXPECT_FALSE(find_process_by_name("TWIN_APP").has_value());
}

TEST_F(ProcessTest, NamesLongerThanTheKernelKeepsStillMatch) {
    const std::string name = "a_twenty_char_name_x";  // the kernel keeps 15 of these
    ASSERT_EQ(name.size(), 20u);
    int pid = start(app(name));
    auto found = find_process_by_name(name);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->pid(), pid);
    EXPECT_EQ(found->name(), name);
    EXPECT_FALSE(find_process_by_name(name.substr(0, 15)).has_value());
}

TEST_F(ProcessTest, HandleKeepsItsNameAfterTheProcessEnded) {
    int pid = start(app("named_app"));
    Process p = Process::open(pid);
    Process copy = p;
    EXPECT_EQ(p.name(), "named_app");
    p.kill();
    p.wait(3s);
    EXPECT_FALSE(copy.is_running());
    EXPECT_EQ(copy.name(), "named_app");  // kept, shared by copies
    EXPECT_THROW(copy.kill(), ProcessGone);
    EXPECT_THROW(Process::open(pid), ProcessGone);
}

TEST_F(ProcessTest, NameOfAProcessGoneBeforeReadingFails) {
    int pid = start(app("short_lived"));
    Process p = Process::open(pid);
    p.kill();
    p.wait(3s);
    EXPECT_THROW(p.name(), ProcessGone);
}

TEST_F(ProcessTest, EndedChildIsReapedAndNotRunning) {
    auto exe = app("quitter", "exit");
    int pid = start_in_process_group(exe);
    std::this_thread::sleep_for(200ms);
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", pid);
    EXPECT_FALSE(fs::exists(path)) << "the ended child was left as a zombie";
    EXPECT_THROW(Process::open(pid), ProcessGone);
}

TEST_F(ProcessTest, StartsInANewSessionWithCleanSignals) {
    int pid = start(app("session_app"));
    EXPECT_EQ(::getsid(pid), pid);
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, ignored, blocked;
    while (std::getline(status, line)) {
        if (line.starts_with("SigIgn:")) ignored = line;
        if (line.starts_with("SigBlk:")) blocked = line;
    }
    // Only the standard signals: the C library reserves some real-time ones for itself.
    auto standard = [](const std::string& l) { return std::stoull(l.substr(8), nullptr, 16) & 0x7FFFFFFFull; };  // signals 1 to 31
    EXPECT_EQ(standard(ignored), 0u) << ignored;
    EXPECT_EQ(standard(blocked), 0u) << blocked;
}

TEST_F(ProcessTest, ChildDoesNotInheritDescriptors) {
    auto lock = LockFile::open(dir / "held.lock");
    ASSERT_EQ(lock.try_lock(), LockResult::Taken);
    int pid = start(app("fd_app"));
    int count = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++count;
    }
    EXPECT_LE(count, 3);
}

TEST_F(ProcessTest, StartFailureIsReported) {
    std::ofstream(dir / "not_executable") << "data";
    EXPECT_THROW(start_in_process_group(dir / "not_executable"), Failure);
    EXPECT_THROW(start_detached(dir / "missing"), Failure);
    EXPECT_THROW(start_detached(dir), Failure);  // a directory
}

TEST_F(ProcessTest, DescendantsAndTreeKill) {
    int parent = start(app("tree_app", "children 2"));
    Process p = Process::open(parent);
    std::vector<Process> kids;
    for (int i = 0; i < 500 && kids.size() < 2; ++i) {
        kids = p.descendants();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(kids.size(), 2u);
    kill_process_tree(p);
    EXPECT_FALSE(p.is_running());
    for (const auto& k : kids) EXPECT_NO_THROW(k.wait(1s));  // killed, only the parent was waited for
}

TEST_F(ProcessTest, TreeKillOfAnEndedProcessFailsWithGone) {
    int pid = start(app("gone_app"));
    Process p = Process::open(pid);
    ::kill(pid, SIGKILL);
    p.wait(3s);
    EXPECT_THROW(kill_process_tree(p), ProcessGone);
}

TEST_F(ProcessTest, WaitTimesOut) {
    Process p = Process::open(start(app("stay_app")));
    EXPECT_THROW(p.wait(50ms), TimeoutExpired);
}

// PID reuse: as root, ns_last_pid lets the test hand an ended process's PID to a new one.
TEST_F(ProcessTest, ReusedPidIsNotTheSameProcess) {
    std::ofstream probe("/proc/sys/kernel/ns_last_pid");
    if (!probe) GTEST_SKIP() << "needs write access to /proc/sys/kernel/ns_last_pid";
    probe.close();
    int pid = start(app("reuse_app"));
    Process old = Process::open(pid);
    old.kill();
    old.wait(3s);
    std::this_thread::sleep_for(100ms);  // reaped
    pid_t reused = -1;
    for (int attempt = 0; attempt < 20 && reused != pid; ++attempt) {
        if (reused > 0) {  // another process took the PID first: try again
            ::kill(reused, SIGKILL);
            ::waitpid(reused, nullptr, 0);
        }
        std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
        reused = ::fork();
        if (reused == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    if (reused != pid) {
        ::kill(reused, SIGKILL);
        ::waitpid(reused, nullptr, 0);
        GTEST_SKIP() << "could not reuse the PID";
    }
    EXPECT_TRUE(Process::open(pid).is_running());
    EXPECT_FALSE(old.is_running());
    EXPECT_THROW(old.kill(), ProcessGone);
    ::kill(reused, SIGKILL);
    ::waitpid(reused, nullptr, 0);
}

}  // namespace
}  // namespace tavro
