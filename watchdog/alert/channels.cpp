#include "watchdog/alert/channels.h"

#include "common/log.h"
#include "watchdog/alert/streak_alert.h"

namespace tavro::watchdog {

void count_notice(std::size_t channel, bool sent) noexcept {
    auto& counters = sent ? alert_counters().sent : alert_counters().failed;
    counters[channel].fetch_add(1);
}

void count_notice(std::size_t channel, NoticeOutcome outcome) noexcept {
    if (outcome != NoticeOutcome::NotConfigured) count_notice(channel, outcome == NoticeOutcome::Sent);
}

std::optional<WebhookTarget> configured_webhook(const Settings& settings, const std::string& what) {
    try {
        return webhook_target(settings);
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "發送 Webhook " + what + "失敗: " + describe(e));
        count_notice(WEBHOOK_CHANNEL, false);
    }
    return std::nullopt;
}

bool post_webhook_notice(const WebhookTarget& target, const std::string& body, const std::string& what, bool quiet) {
    try {
        if (!quiet) log_info("正在透過 " + target.origin + " 發送 Webhook " + what + "...");
        post_json(target.url, body, WEBHOOK_TIME_LIMIT);
        if (!quiet) log_info("Webhook " + what + "發送成功。");
        return true;
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "發送 Webhook " + what + "失敗: " + describe(e));
    }
    return false;
}

}  // namespace tavro::watchdog
