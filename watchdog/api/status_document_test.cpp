#include "watchdog/api/status_api.h"

#include "watchdog/monitor/fake_processes_test.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

std::vector<std::string> keys_of(const Json& doc) {
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    return keys;
}

const std::vector<std::string> DOCUMENT_KEYS = {
    "watchdog_status",   "monitored_app_name",    "monitored_app_status",          "monitored_app_pid",
    "last_start_time",   "startup_failure_count", "health_check_interval_seconds", "timestamp"};

TEST(StatusDocument, EachStateOfTheMonitoredApplication) {
    FakeProcesses processes;
    struct Case {
        const char* what;
        const char* settings;
        bool record_set;
        bool running;
        bool started;
        int failures;
        Json name, status, interval;
    };
    const Case cases[] = {
        {"never started, no name configured", "{}", false, false, false, 0, nullptr, "not_running", nullptr},
        {"not running: the configured name", R"({"main_app_path": "k.exe",
          "watchdog_settings": {"health_check_interval_seconds": 0.5}})", false, false, false, 2, "k.exe",
         "not_running", 0.5},
        {"ended, record still set", R"({"main_app_path": "k.exe",
          "watchdog_settings": {"health_check_interval_seconds": 15}})", true, false, true, 0, "k.exe",
         "not_running", 15},
        {"running: the process's own name", R"({"main_app_path": "k.exe"})", true, true, true, 0,
         "kiosk\xe7\x95\xab.exe", "running", nullptr},
        {"adopted: running without a start time", R"({"main_app_path": "k.exe"})", true, true, false, 3,
         "kiosk\xe7\x95\xab.exe", "running", nullptr},
    };
    for (const auto& c : cases) {
        WatchdogState st;
        st.settings = Settings(Json::parse(c.settings));
        st.streak.startup_failure_count = c.failures;
        int pid = 0;
        if (c.record_set) {
            processes.copy_running_elsewhere = true;
            st.record.app_process = processes.find_by_name("");
            pid = st.record.app_process->pid();
            if (!c.running) processes.end(*st.record.app_process);
        }
        if (c.started) st.record.last_start_time = std::chrono::system_clock::now();

        const Json doc = status_document(st, processes);
        EXPECT_EQ(keys_of(doc), DOCUMENT_KEYS) << c.what;
        EXPECT_EQ(doc["watchdog_status"], "running") << c.what;
        EXPECT_EQ(doc["monitored_app_name"], c.name) << c.what;
        EXPECT_EQ(doc["monitored_app_status"], c.status) << c.what;
        EXPECT_EQ(doc["monitored_app_pid"], c.running ? Json(pid) : Json(nullptr)) << c.what;
        EXPECT_EQ(doc["last_start_time"].is_string(), c.started) << c.what;
        EXPECT_EQ(doc["startup_failure_count"], c.failures) << c.what;
        EXPECT_EQ(doc["health_check_interval_seconds"], c.interval) << c.what;
    }
}

TEST(StatusDocument, NonAsciiNamesAreEscapedOnTheWire) {
    FakeProcesses processes;
    WatchdogState st;
    processes.copy_running_elsewhere = true;
    st.record.app_process = processes.find_by_name("");
    const std::string text = dump_pretty(status_document(st, processes), /*ascii_only=*/true);
    EXPECT_NE(text.find(R"("monitored_app_name": "kiosk\u756b.exe")"), std::string::npos) << text;
}

TEST(StatusDocument, HungRestartsAppearOnlyWithLivenessConfigured) {
    FakeProcesses processes;
    WatchdogState st;
    st.counters.restarts_hung = 4;
    EXPECT_FALSE(status_document(st, processes).contains("liveness"));
    st.settings = Settings(Json::parse(R"({"watchdog_settings": {"liveness": {"window_ping": true}}})"));
    const Json doc = status_document(st, processes);
    std::vector<std::string> keys = DOCUMENT_KEYS;
    keys.push_back("liveness");
    EXPECT_EQ(keys_of(doc), keys);
    EXPECT_EQ(doc["liveness"], Json::parse(R"({"hung_restart_count": 4})"));
    EXPECT_EQ(doc["startup_failure_count"], 0);
}

TEST(StatusApiHandler, RestartKillsTheRunningApplicationAndCountsItAsTheApis) {
    FakeProcesses processes;
    WatchdogState st;
    processes.copy_running_elsewhere = true;
    st.record.app_process = processes.find_by_name("");
    st.record.last_start_time = std::chrono::system_clock::now();
    Request request;
    request.request_line = "POST /restart HTTP/1.0";
    request.method = "POST";
    request.path = "/restart";
    for (const char* expected : {"success", "info"}) {
        Response response(request, "127.0.0.1");
        StatusAPIHandler(response, st, processes).handle();
        const std::string answer(response.committed());
        EXPECT_NE(answer.find(std::string("\"status\": \"") + expected + "\""), std::string::npos) << answer;
        EXPECT_EQ(answer.rfind("HTTP/1.0 200", 0), 0u) << answer;
    }
    EXPECT_EQ(processes.kills, 1);
    EXPECT_FALSE(st.snapshot().app_process);
    EXPECT_FALSE(st.snapshot().last_start_time);
    EXPECT_EQ(st.kill_reason.load(), static_cast<int>(RestartReason::Api));
}

}  // namespace
}  // namespace tavro::watchdog
