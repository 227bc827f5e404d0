#include "watchdog/monitor/monitor.h"

#include "watchdog/monitor/fake_processes_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace tavro::watchdog {
namespace {

namespace fs = std::filesystem;

struct Alerts {
    std::vector<std::string> bodies;
    AlertSender sender() {
        return [this](const Settings&, const std::string&, const std::string& body) { bodies.push_back(body); };
    }
};

// One state, one fake, one monitor, as the program has them.
struct Rig {
    explicit Rig(const char* settings_json = "{}") {
        state.settings = Settings(Json::parse(settings_json));
        monitor = std::make_unique<Monitor>(state, processes, fs::temp_directory_path(), alerts.sender());
    }
    std::optional<Process> app() { return state.snapshot().app_process; }
    int count() { return state.failure_count(); }
    // Ends the monitored process, if any, as a crash would.
    void end_app() {
        if (auto p = app()) processes.end(*p);
    }

    WatchdogState state;
    FakeProcesses processes;
    Alerts alerts;
    std::unique_ptr<Monitor> monitor;
};

TEST(Monitor, FailureStreakAndItsOneAlert) {
    // One letter per round: F a failed start, S a start that succeeds (its process ends
    // before the next round), M the executable missing, A a copy running elsewhere adopted
    // (it ends before the next round).
    struct Case {
        const char* rounds;
        std::vector<int> counts;  // startup_failure_count after each round
        int alerts;
        const char* settings;
    };
    const Case cases[] = {
        {"FFFF", {1, 2, 3, 4}, 1, "{}"},
        {"FFFSFFF", {1, 2, 3, 0, 1, 2, 3}, 2, "{}"},            // a success re-arms the alert
        {"FFMF", {1, 2, 2, 3}, 1, "{}"},                        // a missing executable neither grows nor ends it
        {"FFFAF", {1, 2, 3, 3, 4}, 1, "{}"},                    // adoption does not re-arm it
        {"FS", {1, 0}, 1, R"({"alert_settings": {"failure_threshold": 1}})"},
        {"FFFFF", {1, 2, 3, 4, 5}, 1, R"({"alert_settings": {"failure_threshold": 4.5}})"},
    };
    for (const auto& c : cases) {
        Rig rig(c.settings);
        for (size_t i = 0; c.rounds[i] != '\0'; ++i) {
            rig.end_app();
            rig.processes.executable_there = c.rounds[i] != 'M';
            rig.processes.failing_starts = c.rounds[i] == 'F' ? 1 : 0;
            rig.processes.copy_running_elsewhere = c.rounds[i] == 'A';
            ASSERT_TRUE(rig.monitor->round());
            EXPECT_EQ(rig.count(), c.counts[i]) << c.rounds << " round " << i;
        }
        EXPECT_EQ(static_cast<int>(rig.alerts.bodies.size()), c.alerts) << c.rounds;
    }
}

TEST(Monitor, TheAlertNamesTheCountAndTheLastError) {
    Rig rig;
    rig.processes.failing_starts = 3;
    for (int i = 0; i < 3; ++i) rig.monitor->round();
    ASSERT_EQ(rig.alerts.bodies.size(), 1u);
    EXPECT_NE(rig.alerts.bodies[0].find("已連續嘗試啟動 3 次失敗"), std::string::npos);
    EXPECT_NE(rig.alerts.bodies[0].find("最後一次錯誤訊息: Exec format error"), std::string::npos);
}

TEST(Monitor, RestartsAGoneProcessAndLeavesARunningOneAlone) {
    Rig rig;
    rig.monitor->round();
    auto first = rig.app();
    ASSERT_TRUE(first);
    EXPECT_TRUE(rig.state.snapshot().last_start_time);
    rig.monitor->round();
    EXPECT_EQ(rig.app()->pid(), first->pid());  // running: no second start
    rig.processes.end(*first);
    rig.monitor->round();
    ASSERT_TRUE(rig.app());
    EXPECT_NE(rig.app()->pid(), first->pid());
    EXPECT_EQ(rig.state.counters.starts, 2u);
    EXPECT_EQ(rig.state.counters.restarts_exited, 1u);
}

TEST(Monitor, AdoptsARunningCopyWithoutAStartTime) {
    Rig rig;
    rig.processes.copy_running_elsewhere = true;
    rig.monitor->round();
    ASSERT_TRUE(rig.app());
    EXPECT_FALSE(rig.state.snapshot().last_start_time);
    EXPECT_EQ(rig.state.counters.starts, 0u);
    // An adopted copy that ends is no crash loop, whatever its age.
    Rig looping(R"({"watchdog_settings": {"crash_loop_seconds": 100}})");
    looping.processes.copy_running_elsewhere = true;
    looping.monitor->round();
    looping.end_app();
    looping.monitor->round();
    EXPECT_EQ(looping.count(), 0);
    EXPECT_EQ(looping.state.counters.restarts_exited, 1u);
}

TEST(Monitor, RestartsAreCountedByWhoEndedTheProcess) {
    Rig rig;
    rig.monitor->round();
    rig.state.note_kill_reason(RestartReason::Api);
    kill_process(rig.state, rig.processes, rig.app());
    EXPECT_FALSE(rig.app());
    rig.monitor->round();
    rig.state.note_kill_reason(RestartReason::Tray);
    kill_process(rig.state, rig.processes, rig.app());
    rig.monitor->round();
    rig.end_app();
    rig.monitor->round();
    EXPECT_EQ(rig.state.counters.restarts_api, 1u);
    EXPECT_EQ(rig.state.counters.restarts_tray, 1u);
    EXPECT_EQ(rig.state.counters.restarts_exited, 1u);
    EXPECT_EQ(rig.state.counters.starts, 4u);
}

TEST(Monitor, CrashLoopCountsAsFailedStartsUntilAStartLivesLongEnough) {
    // Each step: how long the started process lives before it ends (0: it is still running
    // at the round after that time).
    Rig rig(R"({"watchdog_settings": {"crash_loop_seconds": 5}})");
    const double lives[] = {0.5, 1, 4.9, 2};
    int expected = 0;
    for (double seconds : lives) {
        rig.monitor->round();
        ASSERT_TRUE(rig.app());
        rig.processes.advance(seconds);
        rig.end_app();
        rig.monitor->round();  // counts the crash and starts again
        EXPECT_EQ(rig.count(), ++expected) << seconds;
        rig.end_app();         // this start ends at once as well: the next loop counts it
        rig.processes.advance(0.1);
        rig.monitor->round();
        EXPECT_EQ(rig.count(), ++expected) << seconds;
    }
    EXPECT_EQ(rig.alerts.bodies.size(), 1u);  // at the third, once for the streak
    EXPECT_NE(rig.alerts.bodies[0].find("啟動後僅執行 "), std::string::npos) << rig.alerts.bodies[0];
    EXPECT_EQ(rig.state.counters.restarts_crash_loop, 8u);
    EXPECT_EQ(rig.state.counters.failed_starts, 8u);

    // A start that is still running when the limit is up ends the streak, there and then.
    rig.processes.advance(4.9);
    rig.monitor->round();
    EXPECT_EQ(rig.count(), 8);
    rig.end_app();
    rig.monitor->round();
    EXPECT_EQ(rig.count(), 9);
    rig.processes.advance(5);
    rig.monitor->round();
    EXPECT_EQ(rig.count(), 0);
    EXPECT_EQ(rig.alerts.bodies.size(), 1u);
    // ... and one that ended after the limit, before any round saw it alive that long.
    Rig late(R"({"watchdog_settings": {"crash_loop_seconds": 5}})");
    late.processes.failing_starts = 2;
    late.monitor->round();
    late.monitor->round();
    late.monitor->round();
    EXPECT_EQ(late.count(), 2);
    late.processes.advance(6);
    late.end_app();
    late.monitor->round();
    EXPECT_EQ(late.count(), 0);
    EXPECT_EQ(late.state.counters.restarts_exited, 1u);
}

TEST(Monitor, TheRoundAfterAStartComesWhenItsCrashLoopLimitIsUp) {
    Rig rig(R"({"watchdog_settings": {"crash_loop_seconds": 2, "health_check_interval_seconds": 15}})");
    rig.monitor->round();
    rig.monitor->wait_for_next_round();
    ASSERT_EQ(rig.processes.stop_waits.size(), 1u);
    EXPECT_NEAR(rig.processes.stop_waits[0], 2, 0.01);
    rig.monitor->round();  // it lived 2 s: a success; back to the interval
    rig.monitor->wait_for_next_round();
    EXPECT_EQ(rig.processes.stop_waits.back(), 15);
}

TEST(Monitor, BackOffDoublesUpToTheCapAndASuccessResetsIt) {
    struct Case {
        const char* settings;
        std::vector<double> delays;  // restart delays waited before each of 6 starts (5 failing, 1 not)
    };
    const Case cases[] = {
        {R"({"watchdog_settings": {"max_restart_delay_seconds": 8}})", {1, 2, 4, 8, 8}},
        {R"({"watchdog_settings": {"max_restart_delay_seconds": 10, "restart_delay_seconds": 3}})",
         {3, 3, 6, 10, 10, 10}},
        {R"({"watchdog_settings": {"max_restart_delay_seconds": 0.5}})", {0.5, 0.5, 0.5, 0.5, 0.5}},
        // Without a cap the configured delay stays as it is.
        {R"({"watchdog_settings": {"restart_delay_seconds": 2}})", {2, 2, 2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        Rig rig(c.settings);
        rig.processes.failing_starts = 5;
        for (int i = 0; i < 6; ++i) rig.monitor->round();
        ASSERT_TRUE(rig.app()) << c.settings;
        EXPECT_EQ(rig.processes.stop_waits, c.delays) << c.settings;
        // After the success the next start waits the configured delay again.
        rig.processes.stop_waits.clear();
        rig.end_app();
        rig.monitor->round();
        const double configured = rig.state.settings.number_or("watchdog_settings", "restart_delay_seconds", 0).get<double>();
        EXPECT_EQ(rig.processes.stop_waits, configured > 0 ? std::vector<double>{configured} : std::vector<double>{})
            << c.settings;
    }
}

TEST(Monitor, StopDuringTheRestartDelayStartsNothing) {
    Rig rig(R"({"watchdog_settings": {"restart_delay_seconds": 30}})");
    rig.state.monitoring_thread_stop_event.set();
    EXPECT_FALSE(rig.monitor->round());
    EXPECT_FALSE(rig.app());
    EXPECT_EQ(rig.state.counters.starts, 0u);
}

TEST(Monitor, RestartOnExitWaitsForTheProcessItself) {
    for (bool on : {false, true}) {
        Rig rig(on ? R"({"watchdog_settings": {"restart_on_exit": true}})" : "{}");
        rig.monitor->round();
        rig.monitor->wait_for_next_round();
        EXPECT_EQ(rig.processes.exit_waits.size(), on ? 1u : 0u);
        EXPECT_EQ(rig.processes.stop_waits.size(), on ? 0u : 1u);
    }
}

// A process that ends before the monitor could open its handle is a failed start; with
// restart_on_exit its end is seen at once like any other, not at the next check.
TEST(Monitor, RestartOnExitSeesAnEndBeforeTheHandleWasOpened) {
    for (bool on : {false, true}) {
        Rig rig(on ? R"({"watchdog_settings": {"restart_on_exit": true}})" : "{}");
        rig.processes.gone_before_open = true;
        rig.monitor->round();
        EXPECT_FALSE(rig.app());
        EXPECT_EQ(rig.count(), 1);
        rig.monitor->wait_for_next_round();
        EXPECT_EQ(rig.processes.stop_waits.size(), on ? 0u : 1u);
        EXPECT_TRUE(rig.processes.exit_waits.empty());
        rig.monitor->round();
        EXPECT_TRUE(rig.app()) << "started again";
    }
}

TEST(Monitor, HungApplicationIsKilledAsATreeAndStartedAgain) {
    const fs::path beat = fs::temp_directory_path() / ("monitor_test_beat_" + std::to_string(::getpid()));
    fs::remove(beat);
    const std::string settings = R"({"watchdog_settings": {"liveness": {"heartbeat_file": ")" + beat.string() +
                                 R"(", "max_age_seconds": 60, "grace_seconds": 10, "failures_before_restart": 2}}})";
    Rig rig(settings.c_str());
    rig.monitor->round();
    auto first = rig.app();
    ASSERT_TRUE(first);
    rig.monitor->round();  // in its grace period: the missing heartbeat does not count
    rig.processes.advance(10);
    rig.monitor->round();  // first failure
    EXPECT_EQ(rig.processes.tree_kills, 0);
    rig.monitor->round();  // second: hung
    EXPECT_EQ(rig.processes.tree_kills, 1);
    ASSERT_TRUE(rig.app());
    EXPECT_NE(rig.app()->pid(), first->pid());
    EXPECT_EQ(rig.state.counters.restarts_hung, 1u);
    EXPECT_EQ(rig.state.counters.restarts_exited, 0u);
    EXPECT_EQ(rig.count(), 0);  // a hung restart is no failed start

    // The new start has its own grace period, and a heartbeat keeps it alive.
    std::ofstream(beat) << "beat";
    rig.processes.advance(60);
    for (int i = 0; i < 4; ++i) rig.monitor->round();
    EXPECT_EQ(rig.processes.tree_kills, 1);

    // A process that survives the kill stays monitored, and nothing is started beside it.
    fs::remove(beat);
    rig.processes.kill_refused = true;
    const int pid = rig.app()->pid();
    for (int i = 0; i < 2; ++i) rig.monitor->round();
    EXPECT_EQ(rig.processes.tree_kills, 2);
    EXPECT_EQ(rig.app()->pid(), pid);
    EXPECT_EQ(rig.state.counters.restarts_hung, 1u);
    fs::remove(beat);
}

}  // namespace
}  // namespace tavro::watchdog
