// The failure alert mail.
#pragma once

#include "common/config.h"

#include <string>

namespace tavro::watchdog {

// Sends one alert mail with `subject` and `body` through the account in
// alert_settings.email, when alert_settings.enabled is set. Logs its own outcome and
// never throws.
void send_email_alert(const Settings& settings, const std::string& subject, const std::string& body);

}  // namespace tavro::watchdog
