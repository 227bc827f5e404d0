// What every notice shares, whatever it tells: the counters per channel and one webhook post
// with its records. The callers log their own lines besides; none of these throws.
#pragma once

#include "common/config.h"
#include "watchdog/alert/alert_mail.h"
#include "watchdog/alert/webhook.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tavro::watchdog {

// ALERT_CHANNEL_NAMES order.
inline constexpr std::size_t MAIL_CHANNEL = 0;
inline constexpr std::size_t WEBHOOK_CHANNEL = 1;

// The whole post, connection and answer; the monitoring thread waits for it.
inline constexpr std::chrono::seconds WEBHOOK_TIME_LIMIT{30};

void count_notice(std::size_t channel, bool sent) noexcept;
// Nothing is counted for a channel that is not configured.
void count_notice(std::size_t channel, NoticeOutcome outcome) noexcept;

// The webhook target, or nullopt when none is set; a wrong one is logged as a failed
// notice named `what` ("警報", "恢復通知", ...) and counted.
std::optional<WebhookTarget> configured_webhook(const Settings& settings, const std::string& what);

// Posts `body` within WEBHOOK_TIME_LIMIT with the records of a notice named `what`;
// `quiet` leaves out the records of a post that succeeds. True when it was delivered.
bool post_webhook_notice(const WebhookTarget& target, const std::string& body, const std::string& what, bool quiet);

}  // namespace tavro::watchdog
