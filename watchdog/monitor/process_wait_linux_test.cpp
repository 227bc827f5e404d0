#include "watchdog/monitor/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// A child that ends by itself after `ms` milliseconds (never, for a negative value).
// Reaped by a thread of its own, as the program's children are.
int child_ending_after(int ms) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (ms < 0) {
            for (;;) ::pause();
        }
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        ::_exit(0);
    }
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return pid;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST(WaitForExitOrStop, TheProcessEndEndsTheWait) {
    StopEvent stop;
    Process child = Process::open(child_ending_after(50));
    const auto begin = Clock::now();
    EXPECT_FALSE(wait_for_exit_or_stop(&child, 30, stop));
    EXPECT_LT(seconds_since(begin), 10);  // not the 30 s interval (generous: a busy machine)
    EXPECT_FALSE(child.is_running());
    // An ended process ends the next wait at once.
    EXPECT_FALSE(wait_for_exit_or_stop(&child, 30, stop));
}

TEST(WaitForExitOrStop, TheStopEventEndsTheWaitAndTheIntervalStillHolds) {
    StopEvent stop;
    const int pid = child_ending_after(-1);
    Process child = Process::open(pid);
    auto begin = Clock::now();
    EXPECT_FALSE(wait_for_exit_or_stop(&child, 0.05, stop));  // the interval ran out
    EXPECT_GE(seconds_since(begin), 0.05);
    std::thread setter([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop.set();
    });
    begin = Clock::now();
    EXPECT_TRUE(wait_for_exit_or_stop(&child, 30, stop));
    EXPECT_LT(seconds_since(begin), 10);
    setter.join();
    EXPECT_TRUE(wait_for_exit_or_stop(nullptr, 30, stop));  // set stays set
    ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tavro::watchdog
