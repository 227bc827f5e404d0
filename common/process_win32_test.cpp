#include "common/process.h"

#include "common/child_win32_test.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>


namespace fs = std::filesystem;

namespace tavro {
namespace {

using test::eventually;

class ProcessWin32Test : public ::testing::Test {
protected:
    fs::path dir = test::temp_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A name no other process has: the test's own name and this run's PID.
    std::string exe_name = std::string("tavro_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                           "_" + std::to_string(current_pid()) + ".exe";
    fs::path exe = test::copy_of_this_program(dir, exe_name);
    std::vector<Process> started;

    Process start(const std::string& job) {
        Process p = Process::open(test::start_child(exe, job));
        started.push_back(p);
        return p;
    }
    void TearDown() override {
        for (const auto& p : started) {
            try {
                for (const auto& d : p.descendants()) d.kill();
                p.kill();
                p.wait(std::chrono::seconds(5));
            } catch (const ProcessFailure&) {
            }
        }
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

TEST_F(ProcessWin32Test, ChildInItsOwnGroupIsFoundByItsExeName) {
    Process child = start("sleep");
    EXPECT_TRUE(child.is_running());
    EXPECT_EQ(child.name(), exe_name);

    auto found = find_processes_by_name(exe_name);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid(), child.pid());
    auto first = find_process_by_name(exe_name);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pid(), child.pid());

    // Names compare with case here, although Windows file names do not.
    std::string upper = exe_name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(find_processes_by_name(upper).empty());
    EXPECT_FALSE(find_process_by_name(upper).has_value());
    EXPECT_TRUE(find_processes_by_name(exe_name.substr(0, exe_name.size() - 4)).empty());
}

TEST_F(ProcessWin32Test, EndedChildIsNotRunningAndKeepsItsName) {
    Process child = start("sleep");
    ASSERT_EQ(child.name(), exe_name);
    child.kill();
    child.wait(std::chrono::seconds(5));
    EXPECT_FALSE(child.is_running());
    EXPECT_EQ(child.name(), exe_name);  // kept from before
    EXPECT_THROW(child.kill(), ProcessGone);
    EXPECT_THROW(child.descendants(), ProcessGone);
    EXPECT_THROW(Process::open(child.pid()), ProcessGone);
    EXPECT_TRUE(find_processes_by_name(exe_name).empty());
    child.wait(std::chrono::milliseconds(0));  // at once: it has ended
}

TEST_F(ProcessWin32Test, ChildThatEndsByItselfIsNotRunning) {
    test::start_child(exe, "exit");
    // Too quick to open reliably; what matters is that nothing lingers under its name.
    EXPECT_TRUE(eventually([&] { return find_processes_by_name(exe_name).empty(); }));
}

TEST_F(ProcessWin32Test, HandleOfAnEndedChildStaysNotRunningWhenItsPidIsReused) {
    Process old = start("sleep");
    old.kill();
    old.wait(std::chrono::seconds(5));
    // PIDs are given out again, but only after the ones freed before (Wine: some hundred
    // starts, a few seconds). Start short-lived children one at a time until one of them
    // gets the old PID; children alive together would only lengthen the wait.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<Process> reused;
    int starts = 0;
    int refused = 0;
    while (!reused && starts < 2000 && std::chrono::steady_clock::now() < give_up) {
        ++starts;
        int pid = 0;
        try {
            pid = test::start_child(exe, "sleep");
        } catch (const Failure& e) {
            // Wine now and then refuses one of many quick starts ("Internal error").
            ASSERT_LT(++refused, 3) << e.what();
            continue;
        }
        Process p = Process::open(pid);
        if (p.pid() == old.pid()) {
            reused = p;
            started.push_back(p);
            break;
        }
        // Killed while Wine still sets it up, a child can make the next start fail.
        eventually([&] { return !find_processes_by_name(exe_name).empty(); }, std::chrono::seconds(2));
        p.kill();
        p.wait(std::chrono::seconds(5));
    }
    if (!reused) GTEST_SKIP() << "no PID was given out twice in " << starts << " starts";
    EXPECT_TRUE(reused->is_running());
    EXPECT_FALSE(old.is_running());
    EXPECT_THROW(old.kill(), ProcessGone);
    EXPECT_TRUE(reused->is_running());  // the kill did not reach the new process
}

TEST_F(ProcessWin32Test, TreeKillEndsTheChildAndItsDescendant) {
    Process parent = start("tree");
    std::vector<Process> below;
    // Wine lists a starting process for a moment before its name.
    ASSERT_TRUE(eventually([&] {
        below = parent.descendants();
        return below.size() == 1 && find_processes_by_name(exe_name).size() == 2;
    }));
    EXPECT_EQ(below[0].name(), exe_name);

    kill_process_tree(parent);
    EXPECT_FALSE(parent.is_running());
    EXPECT_TRUE(eventually([&] { return !below[0].is_running(); }, std::chrono::seconds(3)));
    EXPECT_TRUE(find_processes_by_name(exe_name).empty());
    // The handle kept its name, so a second call only warns that the process is gone.
    EXPECT_NO_THROW(kill_process_tree(parent));
}

TEST_F(ProcessWin32Test, WaitTimesOutWhileTheChildRuns) {
    Process child = start("sleep");
    EXPECT_THROW(child.wait(std::chrono::milliseconds(100)), TimeoutExpired);
    EXPECT_TRUE(child.is_running());
}

TEST_F(ProcessWin32Test, DetachedChildRuns) {
    Process child = Process::open(test::start_child(exe, "sleep", true));
    started.push_back(child);
    EXPECT_TRUE(child.is_running());
    EXPECT_EQ(child.name(), exe_name);
}

// The exit status of a child that has ended or ends within 10 s; -1 otherwise.
long exit_status(int pid) {
    HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (h == nullptr) return -1;
    DWORD code = 0;
    bool ended = WaitForSingleObject(h, 10000) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return ended ? static_cast<long>(code) : -1;
}

// The child writes to this process's standard output, and inherits no other handle.
TEST_F(ProcessWin32Test, ChildGetsTheStandardStreamsAndNoOtherHandle) {
    fs::path out = dir / "stdout.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE event = CreateEventW(&inherit, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);

    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, file);
    int printer = test::start_child(exe, "print|from the child");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    int prober = test::start_child(exe, "handle|" + std::to_string(reinterpret_cast<uintptr_t>(event)));

    EXPECT_EQ(exit_status(printer), 0);
    EXPECT_EQ(exit_status(prober), 0) << "the child inherited a handle it was not given";
    CloseHandle(event);
    CloseHandle(file);
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "from the child");
}

TEST_F(ProcessWin32Test, StartFailureNamesTheProgram) {
    try {
        start_in_process_group(dir / "missing.exe");
        FAIL() << "started a missing program";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("missing.exe"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tavro
