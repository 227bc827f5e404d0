#include "watchdog/alert_mail.h"

namespace tavro::watchdog {

void send_email_alert(const Settings&, const std::string&, const std::string&) {}

}  // namespace tavro::watchdog
