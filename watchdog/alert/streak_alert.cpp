#include "watchdog/alert/streak_alert.h"

#include "common/log.h"
#include "watchdog/alert/alert_mail.h"
#include "watchdog/alert/channels.h"
#include "watchdog/alert/host_name.h"
#include "watchdog/alert/webhook.h"

#include <mutex>
#include <optional>

namespace tavro::watchdog {
namespace {

constexpr std::chrono::seconds WEBHOOK_REFRESH{60};

// The webhook alert of the current streak, once it has been posted (or tried).
struct FiringAlert {
    WebhookAlert alert;
    std::chrono::steady_clock::time_point last_post;
};

std::mutex firing_mutex;
std::optional<FiringAlert> firing;  // under firing_mutex

bool post_notice(const WebhookTarget& target, const WebhookAlert& alert, const std::string& what, bool quiet) {
    return post_webhook_notice(target, webhook_document(target.format, alert), what, quiet);
}

}  // namespace

AlertCounters& alert_counters() {
    static AlertCounters* counters = new AlertCounters();  // read by request threads until the end
    return *counters;
}

void send_alert_mail(const Settings& settings, const std::string& subject, const std::string& body) noexcept {
    try {
        count_notice(MAIL_CHANNEL, send_email_notice(settings, subject, body, "警報"));
    } catch (...) {
    }
}

void send_streak_alert(const Settings& settings, const StreakFacts& facts) noexcept {
    try {
        const auto target = configured_webhook(settings, "警報");
        if (!target) return;
        WebhookAlert alert{host_name(), facts.app_name, facts.failure_count, facts.last_error, facts.time, {}};
        count_notice(WEBHOOK_CHANNEL, post_notice(*target, alert, "警報", false));
        std::lock_guard lock(firing_mutex);
        firing = FiringAlert{alert, std::chrono::steady_clock::now()};
    } catch (...) {
        // Out of memory while building a text: the monitoring goes on without the notice.
    }
}

void refresh_streak_alert(const Settings& settings, const StreakFacts& facts) noexcept {
    try {
        WebhookAlert alert;
        {
            std::lock_guard lock(firing_mutex);
            if (!firing || std::chrono::steady_clock::now() - firing->last_post < WEBHOOK_REFRESH) return;
            firing->alert.failure_count = facts.failure_count;
            firing->alert.last_error = facts.last_error;
            firing->last_post = std::chrono::steady_clock::now();
            alert = firing->alert;
        }
        const auto target = webhook_target(settings);
        if (!target || target->format != WebhookFormat::Alertmanager) return;
        if (!post_notice(*target, alert, "警報", true)) count_notice(WEBHOOK_CHANNEL, false);
    } catch (...) {
    }
}

void send_streak_recovery(const Settings& settings, const StreakEnd& end) noexcept {
    try {
        if (is_set(settings.get("alert_settings", "notify_recovery"))) {
            const auto down = std::chrono::floor<std::chrono::seconds>(end.back_at - end.down_since);
            log_info("主程式已恢復運行 (停止運行 " + format_down_time(down) + ")，準備發送恢復通知。");
            count_notice(MAIL_CHANNEL, send_email_notice(settings, recovery_subject(end.app_name), recovery_body(end), "恢復通知"));
        }
    } catch (...) {
    }
    try {
        std::optional<FiringAlert> ended;
        {
            std::lock_guard lock(firing_mutex);
            ended = std::exchange(firing, std::nullopt);
        }
        if (!ended) return;
        const auto target = configured_webhook(settings, "恢復通知");
        if (!target) return;
        ended->alert.ends_at = end.back_at;
        count_notice(WEBHOOK_CHANNEL, post_notice(*target, ended->alert, "恢復通知", false));
    } catch (...) {
    }
}

std::string recovery_subject(const std::string& app_name) {
    return "[Watchdog Recovery] 主程式 " + app_name + " 已恢復運行";
}

std::string recovery_body(const StreakEnd& end) {
    const auto down = std::chrono::floor<std::chrono::seconds>(end.back_at - end.down_since);
    return "你好,\n\nWatchdog 偵測到主程式 '" + end.app_name + "' 已恢復運行 (此前連續啟動失敗 " +
           std::to_string(end.failure_count) + " 次)。\n\n停止運行時長: " + format_down_time(down) +
           "\n恢復運行時間: " + format_display_time(end.back_at) + "\n\n- Watchdog";
}

std::string format_down_time(std::chrono::seconds down) {
    const long long total = down.count() < 0 ? 0 : down.count();
    const long long hours = total / 3600;
    const long long minutes = total % 3600 / 60;
    const long long seconds = total % 60;
    if (hours > 0) {
        return std::to_string(hours) + " 小時 " + std::to_string(minutes) + " 分 " + std::to_string(seconds) + " 秒";
    }
    if (minutes > 0) return std::to_string(minutes) + " 分 " + std::to_string(seconds) + " 秒";
    return std::to_string(seconds) + " 秒";
}

}  // namespace tavro::watchdog
