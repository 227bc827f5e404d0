// The alert webhook (alert_settings.webhook): the streak's alert posted as JSON, either to
// an Alertmanager's v2 API or as a small document of our own, and its resolution when the
// streak ends.
#pragma once

#include "common/config.h"
#include "common/time_text.h"

#include <chrono>
#include <optional>
#include <string>

namespace tavro::watchdog {

inline constexpr const char* WEBHOOK_ALERT_NAME = "TavroAppStartFailures";

enum class WebhookFormat { Alertmanager, Json };

struct WebhookTarget {
    std::string url;     // where the documents are posted
    std::string origin;  // scheme://host[:port], the part of the URL that records show
    WebhookFormat format = WebhookFormat::Json;
};

// alert_settings.webhook, or nullopt when it is not set (absent, or not an object). Throws
// ConfigError when it is set but has no usable url or format. With "alertmanager" the url
// is the Alertmanager's address; /api/v2/alerts is added unless the path already ends so.
std::optional<WebhookTarget> webhook_target(const Settings& settings);

// One alert as the webhook tells it; ends_at is set once the streak has ended.
struct WebhookAlert {
    std::string instance;
    std::string app;
    int failure_count = 0;
    std::string last_error;
    SystemTime starts_at;
    std::optional<SystemTime> ends_at;
};

// The body to post, in the target's format (UTF-8 JSON; invalid bytes in texts replaced).
std::string webhook_document(WebhookFormat format, const WebhookAlert& alert);

// "2026-12-24T01:02:03.045Z"
std::string format_utc_rfc3339(SystemTime t);

// Posts `body` as application/json within `time_limit` (connection and answer). Throws
// Failure when the peer cannot be reached, the time runs out or the answer is not 2xx.
void post_json(const std::string& url, const std::string& body, std::chrono::seconds time_limit);

}  // namespace tavro::watchdog
