#include "watchdog/monitor/monitor.h"

#include "watchdog/monitor/fake_processes_test.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

// What the webhook and the recovery mail hear of a streak, round by round.
TEST(StreakHooks, AlertThenEachLaterFailureThenTheEndOfAnAlertedStreak) {
    // One letter per round: F a failed start, S a start that succeeds (its process ends
    // before the next round), M the executable missing, A a running copy adopted.
    struct Case {
        const char* rounds;
        const char* heard;  // a: alerted, f: failed again, e: ended
        int threshold;
    } cases[] = {
        {"FFFFFS", "affe", 3},
        {"FFS", "", 3},          // no alert, so no end either
        {"FSFS", "aeae", 1},
        {"FFMFS", "afe", 2},     // a missing executable neither grows nor ends the streak
        {"FFAFS", "afe", 2},     // nor does adopting a copy
        {"SFS", "ae", 1},
    };
    for (const Case& c : cases) {
        WatchdogState state;
        state.settings = Settings(Json{{"alert_settings", {{"failure_threshold", c.threshold}}}});
        FakeProcesses processes;
        Monitor monitor(state, processes, std::filesystem::temp_directory_path(), nullptr);
        std::string heard;
        std::vector<int> counts;
        monitor.set_streak_hooks({
            [&](const std::string&, int count, const std::string&) { heard += 'a', counts.push_back(count); },
            [&](const std::string&, int count, const std::string&) { heard += 'f', counts.push_back(count); },
            [&](const std::string&, int count, SystemTime) { heard += 'e', counts.push_back(count); },
        });
        for (size_t i = 0; c.rounds[i] != '\0'; ++i) {
            if (auto p = state.snapshot().app_process) processes.end(*p);
            processes.executable_there = c.rounds[i] != 'M';
            processes.failing_starts = c.rounds[i] == 'F' ? 1 : 0;
            processes.copy_running_elsewhere = c.rounds[i] == 'A';
            ASSERT_TRUE(monitor.round());
        }
        EXPECT_EQ(heard, c.heard) << c.rounds;
        if (std::string(c.rounds) == "FFFFFS") {
            EXPECT_EQ(counts, (std::vector<int>{3, 4, 5, 5}));
        }
    }
}

}  // namespace
}  // namespace tavro::watchdog
