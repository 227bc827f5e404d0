#include "watchdog/alert/rollback_alert.h"

#include "watchdog/alert/streak_alert.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

using namespace std::chrono;

RollbackFacts facts() {
    return {"kiosk.exe", "2.0.0", "1.0.0", 3, "版本 2.0.0 在觀察期內連續啟動失敗 3 次: bad \"exe\"\n\xff",
            sys_days{2026y / 12 / 24} + 23h + 30min + 3s + 45ms};
}

TEST(RollbackWebhook, Documents) {
    // The reason as an adversary's release may shape it: quotes, a line break, a byte that
    // is not UTF-8. endsAt an hour on, across midnight.
    const std::string reason = "\"版本 2.0.0 在觀察期內連續啟動失敗 3 次: bad \\\"exe\\\"\\n\xef\xbf\xbd\"";
    struct Case {
        WebhookFormat format;
        std::string expected;
    } cases[] = {
        {WebhookFormat::Json,
         R"({"alert":"TavroReleaseRolledBack","event":"rollback","instance":"kiosk-7","app":"kiosk.exe",)"
         R"("bad_version":"2.0.0","previous_version":"1.0.0","failure_count":3,"reason":)" + reason +
             R"(,"time":"2026-12-24T23:30:03.045Z"})"},
        {WebhookFormat::Alertmanager,
         R"([{"labels":{"alertname":"TavroReleaseRolledBack","instance":"kiosk-7","app":"kiosk.exe",)"
         R"("severity":"warning","bad_version":"2.0.0","previous_version":"1.0.0"},)"
         R"("annotations":{"summary":"主程式 kiosk.exe 在 kiosk-7 的新版本 2.0.0 無法啟動，回復到 1.0.0",)"
         R"("description":"Watchdog 偵測到主程式 'kiosk.exe' 的新版本 2.0.0 在觀察期內連續啟動失敗 3 次，)"
         R"(將回復到版本 1.0.0。版本 2.0.0 不會再被安裝，直到發佈更新的版本。","reason":)" + reason +
             R"(,"failure_count":"3"},"startsAt":"2026-12-24T23:30:03.045Z","endsAt":"2026-12-25T00:30:03.045Z"}])"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rollback_document(c.format, "kiosk-7", facts()), c.expected);
    }
}

TEST(RollbackWebhook, FailuresAreCountedAndNothingWithoutAWebhook) {
    struct Case {
        const char* what;
        Json webhook;
        std::uint64_t failed;
    } cases[] = {
        {"no webhook", nullptr, 0},
        {"switched off", Json::object(), 0},
        {"wrong format", {{"url", "http://127.0.0.1:1/"}, {"format", "xml"}}, 1},
        {"no url", {{"format", "json"}}, 1},
        {"nobody listening", {{"url", "http://127.0.0.1:1/"}, {"format", "alertmanager"}}, 1},
    };
    for (const Case& c : cases) {
        const Settings settings(Json{{"alert_settings", {{"webhook", c.webhook}}}});
        const std::uint64_t sent_before = alert_counters().sent[1].load();
        const std::uint64_t failed_before = alert_counters().failed[1].load();
        send_rollback_webhook(settings, facts());
        EXPECT_EQ(alert_counters().failed[1].load() - failed_before, c.failed) << c.what;
        EXPECT_EQ(alert_counters().sent[1].load(), sent_before) << c.what;
    }
}

}  // namespace
}  // namespace tavro::watchdog
