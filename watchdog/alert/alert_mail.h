// The failure alert mail.
#pragma once

#include "common/config.h"

#include <string>

namespace tavro::watchdog {

// Sends one alert mail with `subject` and `body` through the account in
// alert_settings.email, when alert_settings.enabled is set. Logs its own outcome and
// never throws.
void send_email_alert(const Settings& settings, const std::string& subject, const std::string& body);

enum class NoticeOutcome { NotConfigured, Sent, Failed };

// The same mail path for any notice about the application; `what` names the notice in the
// records ("警報": "正在透過 {smtp_server} 發送 Email 警報...", "Email 警報發送成功。", ...).
NoticeOutcome send_email_notice(const Settings& settings, const std::string& subject, const std::string& body,
                                const std::string& what);

}  // namespace tavro::watchdog
