// The webhook notice (alert_settings.webhook) of a release given up on probation: a one-off
// event, unlike the streak's alert, which fires until it is resolved. The rollback's mail is
// the probation watch's own and goes through the alert mail.
#pragma once

#include "common/config.h"
#include "common/time_text.h"
#include "watchdog/alert/webhook.h"

#include <chrono>
#include <string>

namespace tavro::watchdog {

inline constexpr const char* ROLLBACK_ALERT_NAME = "TavroReleaseRolledBack";

// How long the rollback stays firing in an Alertmanager. An event has no end to post later,
// and without endsAt the Alertmanager would keep it until its resolve_timeout, which is a
// property of each Alertmanager, not ours. The hour outlasts any usual group_wait and
// group_interval (30 s and 5 minutes by default): an alert that is resolved already when its
// group is first sent is never notified at all. It stays below the default repeat_interval
// (4 hours), so the rollback is notified once, and it leaves the alert visible in the
// Alertmanager's view for a while after the notification.
inline constexpr std::chrono::hours ROLLBACK_ALERT_FIRING{1};

struct RollbackFacts {
    std::string app_name;          // the target's file name
    std::string bad_version;       // the release given up
    std::string previous_version;  // the release brought back
    int failure_count = 0;         // the streak that gave it up
    std::string reason;            // as the mail and the rollback request state it
    SystemTime time;               // when it was given up
};

// Posts the notice through the webhook when one is set, counted for the metrics, with the
// records of the "版本回復警報". Waits at most the webhook's time limit; never throws.
void send_rollback_webhook(const Settings& settings, const RollbackFacts& facts) noexcept;

// The body to post in `format`, `instance` naming this machine (UTF-8 JSON; invalid bytes in
// texts replaced).
std::string rollback_document(WebhookFormat format, const std::string& instance, const RollbackFacts& facts);

}  // namespace tavro::watchdog
