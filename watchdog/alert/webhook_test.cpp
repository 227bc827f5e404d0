#include "watchdog/alert/webhook.h"

#include "watchdog/alert/streak_alert.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

Settings with_webhook(Json webhook) { return Settings(Json{{"alert_settings", {{"webhook", std::move(webhook)}}}}); }

TEST(Webhook, TargetsFromTheSettings) {
    struct Case {
        const char* url;
        const char* format;
        const char* posted;  // nullptr: refused
        const char* origin;
    } cases[] = {
        {"http://am.example.net:9093", "alertmanager", "http://am.example.net:9093/api/v2/alerts",
         "http://am.example.net:9093"},
        {"http://am.example.net:9093/", "alertmanager", "http://am.example.net:9093/api/v2/alerts", nullptr},
        {"https://ops.example.net/am/", "alertmanager", "https://ops.example.net/am/api/v2/alerts",
         "https://ops.example.net"},
        {"http://am:9093/api/v2/alerts", "alertmanager", "http://am:9093/api/v2/alerts", nullptr},
        {"https://user:pw@hooks.example.net/x?key=abc", "json", "https://user:pw@hooks.example.net/x?key=abc",
         "https://hooks.example.net"},
        {"HTTP://[::1]:8080/h", "json", "http://[::1]:8080/h", "http://[::1]:8080"},
        {"ftp://example.net/", "json", nullptr, nullptr},
        {"file:///etc/passwd", "json", nullptr, nullptr},
        {"not a url", "json", nullptr, nullptr},
        {"http://example.net/", "xml", nullptr, nullptr},
        {"http://example.net/", "", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.format);
        Settings settings = with_webhook({{"url", c.url}, {"format", c.format}});
        if (c.posted == nullptr) {
            EXPECT_THROW(webhook_target(settings), ConfigError);
            continue;
        }
        auto target = webhook_target(settings);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->url, c.posted);
        if (c.origin != nullptr) EXPECT_EQ(target->origin, c.origin);
    }
    for (const Json& off : {Json(nullptr), Json::object(), Json("http://x/"), Json(false)}) {
        EXPECT_FALSE(webhook_target(with_webhook(off))) << off.dump();
    }
    EXPECT_THROW(webhook_target(with_webhook({{"format", "json"}})), ConfigError);
}

TEST(Webhook, Documents) {
    using namespace std::chrono;
    WebhookAlert alert{"kiosk-7", "kiosk.exe", 3, "bad \"exe\" \xff", sys_days{2026y / 12 / 24} + 1h + 2min + 3s + 45ms, {}};
    EXPECT_EQ(webhook_document(WebhookFormat::Json, alert),
              "{\"alert\":\"TavroAppStartFailures\",\"status\":\"firing\",\"instance\":\"kiosk-7\","
              "\"app\":\"kiosk.exe\",\"failure_count\":3,\"last_error\":\"bad \\\"exe\\\" \xef\xbf\xbd\","
              "\"starts_at\":\"2026-12-24T01:02:03.045Z\",\"ends_at\":null}");
    alert.ends_at = alert.starts_at + 90s;
    const Json am = Json::parse(webhook_document(WebhookFormat::Alertmanager, alert));
    ASSERT_TRUE(am.is_array() && am.size() == 1);
    EXPECT_EQ(am[0]["labels"], Json::parse(R"({"alertname":"TavroAppStartFailures","instance":"kiosk-7",
                                                "app":"kiosk.exe","severity":"critical"})"));
    EXPECT_EQ(am[0]["annotations"]["failure_count"], "3");
    EXPECT_EQ(am[0]["startsAt"], "2026-12-24T01:02:03.045Z");
    EXPECT_EQ(am[0]["endsAt"], "2026-12-24T01:03:33.045Z");
}

TEST(RecoveryMail, DownTimeText) {
    using namespace std::chrono_literals;
    EXPECT_EQ(format_down_time(0s), "0 秒");
    EXPECT_EQ(format_down_time(59s), "59 秒");
    EXPECT_EQ(format_down_time(185s), "3 分 5 秒");
    EXPECT_EQ(format_down_time(7207s), "2 小時 0 分 7 秒");
    EXPECT_EQ(format_down_time(-5s), "0 秒");
}

}  // namespace
}  // namespace tavro::watchdog
