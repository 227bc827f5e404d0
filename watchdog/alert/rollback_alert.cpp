#include "watchdog/alert/rollback_alert.h"

#include "watchdog/alert/channels.h"
#include "watchdog/alert/host_name.h"

namespace tavro::watchdog {
namespace {

const std::string WHAT = "版本回復警報";

}  // namespace

std::string rollback_document(WebhookFormat format, const std::string& instance, const RollbackFacts& facts) {
    const std::string count = std::to_string(facts.failure_count);
    Json doc;
    if (format == WebhookFormat::Alertmanager) {
        Json labels = Json::object();
        labels["alertname"] = ROLLBACK_ALERT_NAME;
        labels["instance"] = instance;
        labels["app"] = facts.app_name;
        // The kiosk runs again on the previous release; what is left is the publisher's.
        labels["severity"] = "warning";
        labels["bad_version"] = facts.bad_version;
        labels["previous_version"] = facts.previous_version;
        Json annotations = Json::object();
        annotations["summary"] = "主程式 " + facts.app_name + " 在 " + instance + " 的新版本 " + facts.bad_version +
                                 " 無法啟動，回復到 " + facts.previous_version;
        annotations["description"] = "Watchdog 偵測到主程式 '" + facts.app_name + "' 的新版本 " + facts.bad_version +
                                     " 在觀察期內連續啟動失敗 " + count + " 次，將回復到版本 " +
                                     facts.previous_version + "。版本 " + facts.bad_version +
                                     " 不會再被安裝，直到發佈更新的版本。";
        annotations["reason"] = facts.reason;
        annotations["failure_count"] = count;
        Json one = Json::object();
        one["labels"] = labels;
        one["annotations"] = annotations;
        one["startsAt"] = format_utc_rfc3339(facts.time);
        one["endsAt"] = format_utc_rfc3339(facts.time + ROLLBACK_ALERT_FIRING);
        doc = Json::array({one});
    } else {
        doc = Json::object();
        doc["alert"] = ROLLBACK_ALERT_NAME;
        doc["event"] = "rollback";
        doc["instance"] = instance;
        doc["app"] = facts.app_name;
        doc["bad_version"] = facts.bad_version;
        doc["previous_version"] = facts.previous_version;
        doc["failure_count"] = facts.failure_count;
        doc["reason"] = facts.reason;
        doc["time"] = format_utc_rfc3339(facts.time);
    }
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void send_rollback_webhook(const Settings& settings, const RollbackFacts& facts) noexcept {
    try {
        const auto target = configured_webhook(settings, WHAT);
        if (!target) return;
        const std::string body = rollback_document(target->format, host_name(), facts);
        count_notice(WEBHOOK_CHANNEL, post_webhook_notice(*target, body, WHAT, false));
    } catch (...) {
        // Out of memory while building a text: the rollback goes on without the notice.
    }
}

}  // namespace tavro::watchdog
