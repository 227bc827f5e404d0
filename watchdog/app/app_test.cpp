#include "watchdog/app/app.h"

#include "common/error.h"
#include "common/file_io.h"
#include "common/log.h"
#include "watchdog/app/headless_ui.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

struct CountingUi : HeadlessUserInterface {
    int quits = 0;
    void quit() override {
        ++quits;
        HeadlessUserInterface::quit();
    }
};

// A monitoring loop that dies must never go unnoticed: a watchdog that watches nothing
// while it looks alive is the worst way for it to fail.
TEST(RunMonitoring, AFailureThatEscapesTheLoopIsLoggedAndEndsTheWatchdog) {
    const fs::path dir = fs::path(::testing::TempDir()) / "run_monitoring_test";
    fs::remove_all(dir);
    const fs::path log_file = setup_logging(dir, "_watchdog.log");
    struct Case {
        const char* name;
        std::function<void()> loop;
        const char* kind_line;  // the last detail line; nullptr: the loop ends normally
    } cases[] = {
        {"ends", [] {}, nullptr},
        {"Failure", [] { throw Failure("process table unreadable"); }, "Failure: process table unreadable"},
        {"std", [] { throw std::length_error("vector too long"); }, "std::length_error: vector too long"},
        {"other", [] { throw 42; }, "unknown: non-standard exception"},
    };
    for (const Case& c : cases) {
        CountingUi ui;
        const std::string before = read_file_bytes(log_file);
        const bool ok = run_monitoring(c.loop, ui);
        const std::string added = read_file_bytes(log_file).substr(before.size());
        EXPECT_EQ(ok, c.kind_line == nullptr) << c.name;
        EXPECT_EQ(ui.quits, c.kind_line == nullptr ? 0 : 1) << c.name;
        if (c.kind_line == nullptr) {
            EXPECT_EQ(added, "") << c.name;
            continue;
        }
        EXPECT_NE(added.find(" - CRITICAL - 監控執行緒發生未預期的錯誤並已停止，Watchdog 將結束: "), std::string::npos)
            << added;
        EXPECT_NE(added.find(c.kind_line), std::string::npos) << added;
    }
}

}  // namespace
}  // namespace tavro::watchdog
