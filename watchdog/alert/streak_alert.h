// The notices of a failure streak through every configured channel: the mail
// (alert_settings.email, when alert_settings.enabled is set) and the webhook
// (alert_settings.webhook), each on its own. Called on the monitoring thread, which waits
// for them (each channel has its own 30 s limit); they log their own outcome and never throw.
#pragma once

#include "common/config.h"
#include "common/time_text.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace tavro::watchdog {

inline constexpr std::array<const char*, 2> ALERT_CHANNEL_NAMES = {"mail", "webhook"};

// Notices delivered and failed per channel (ALERT_CHANNEL_NAMES order), for the metrics.
struct AlertCounters {
    std::array<std::atomic<std::uint64_t>, ALERT_CHANNEL_NAMES.size()> sent{};
    std::array<std::atomic<std::uint64_t>, ALERT_CHANNEL_NAMES.size()> failed{};
};
AlertCounters& alert_counters();

struct StreakFacts {
    std::string app_name;  // the target's file name
    int failure_count = 0;
    std::string last_error;
    SystemTime time;  // of the failed start
};

// The alert mail with the given texts (send_email_alert), counted for the metrics.
void send_alert_mail(const Settings& settings, const std::string& subject, const std::string& body) noexcept;

// The streak reached the threshold: the webhook alert (firing).
void send_streak_alert(const Settings& settings, const StreakFacts& facts) noexcept;

// A later failed start of an alerted streak. An Alertmanager forgets an alert that is not
// sent again within its resolve timeout (5 minutes unless configured), so the webhook
// alert is posted again when the last post is a minute old; nothing is logged unless that
// fails.
void refresh_streak_alert(const Settings& settings, const StreakFacts& facts) noexcept;

struct StreakEnd {
    std::string app_name;
    int failure_count = 0;   // failed starts of the streak
    SystemTime down_since;   // its first failed start
    SystemTime back_at;      // the successful start that ended it
};

// An alerted streak ended with a successful start: the webhook alert is resolved, and with
// alert_settings.notify_recovery set the recovery mail goes out.
void send_streak_recovery(const Settings& settings, const StreakEnd& end) noexcept;

// The recovery mail's texts (exposed for tests).
std::string recovery_subject(const std::string& app_name);
std::string recovery_body(const StreakEnd& end);
// "42 秒", "3 分 5 秒", "2 小時 0 分 7 秒"
std::string format_down_time(std::chrono::seconds down);

}  // namespace tavro::watchdog
