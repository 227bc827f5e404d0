#include "watchdog/alert/webhook.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace tavro::watchdog {
namespace {

constexpr std::string_view ALERTMANAGER_PATH = "/api/v2/alerts";

// OpenSSL reads no Windows certificate store by itself: there the system's store is used
// unless SSL_CERT_FILE names a bundle.
#ifdef _WIN32
constexpr long SYSTEM_STORE_OPTION = CURLSSLOPT_NATIVE_CA;
#else
constexpr long SYSTEM_STORE_OPTION = 0;
#endif

[[noreturn]] void bad_setting(const std::string& what) { throw ConfigError("alert_settings.webhook." + what); }

struct UrlDeleter {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

std::string url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
    std::string out(text);
    curl_free(text);
    return out;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Json document_labels(const WebhookAlert& alert) {
    Json labels = Json::object();
    labels["alertname"] = WEBHOOK_ALERT_NAME;
    labels["instance"] = alert.instance;
    labels["app"] = alert.app;
    labels["severity"] = "critical";
    return labels;
}

}  // namespace

std::optional<WebhookTarget> webhook_target(const Settings& settings) {
    const Json* webhook = settings.get("alert_settings", "webhook");
    if (webhook == nullptr || !webhook->is_object() || !is_set(webhook)) return std::nullopt;

    WebhookTarget target;
    auto format = webhook->find("format");
    if (format == webhook->end() || !format->is_string() ||
        (*format != "alertmanager" && *format != "json")) {
        bad_setting("format must be \"alertmanager\" or \"json\"");
    }
    target.format = *format == "alertmanager" ? WebhookFormat::Alertmanager : WebhookFormat::Json;

    auto url = webhook->find("url");
    if (url == webhook->end() || url->is_null()) bad_setting("url is missing");
    if (!url->is_string()) bad_setting("url is not a text");
    init_curl_once();
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url->get<std::string>().c_str(), 0) != CURLUE_OK) {
        bad_setting("url is not a URL");
    }
    std::string scheme = url_part(parsed.get(), CURLUPART_SCHEME);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") bad_setting("url must be an http or https URL");
    const std::string port = url_part(parsed.get(), CURLUPART_PORT);
    target.origin = scheme + "://" + url_part(parsed.get(), CURLUPART_HOST) + (port.empty() ? "" : ":" + port);

    if (target.format == WebhookFormat::Alertmanager) {
        std::string path = url_part(parsed.get(), CURLUPART_PATH);
        if (path.size() < ALERTMANAGER_PATH.size() ||
            path.compare(path.size() - ALERTMANAGER_PATH.size(), std::string::npos, ALERTMANAGER_PATH) != 0) {
            while (!path.empty() && path.back() == '/') path.pop_back();
            path += ALERTMANAGER_PATH;
            curl_url_set(parsed.get(), CURLUPART_PATH, path.c_str(), 0);
        }
    }
    target.url = url_part(parsed.get(), CURLUPART_URL);
    return target;
}

std::string format_utc_rfc3339(SystemTime t) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(t);
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

std::string webhook_document(WebhookFormat format, const WebhookAlert& alert) {
    Json doc;
    if (format == WebhookFormat::Alertmanager) {
        Json one = Json::object();
        one["labels"] = document_labels(alert);
        Json annotations = Json::object();
        annotations["summary"] = "主程式 " + alert.app + " 在 " + alert.instance + " 連續啟動失敗";
        annotations["description"] = "Watchdog 偵測到主程式 '" + alert.app + "' 已連續嘗試啟動 " +
                                     std::to_string(alert.failure_count) + " 次失敗。";
        annotations["last_error"] = alert.last_error;
        annotations["failure_count"] = std::to_string(alert.failure_count);
        one["annotations"] = annotations;
        one["startsAt"] = format_utc_rfc3339(alert.starts_at);
        if (alert.ends_at) one["endsAt"] = format_utc_rfc3339(*alert.ends_at);
        doc = Json::array({one});
    } else {
        doc = Json::object();
        doc["alert"] = WEBHOOK_ALERT_NAME;
        doc["status"] = alert.ends_at ? "resolved" : "firing";
        doc["instance"] = alert.instance;
        doc["app"] = alert.app;
        doc["failure_count"] = alert.failure_count;
        doc["last_error"] = alert.last_error;
        doc["starts_at"] = format_utc_rfc3339(alert.starts_at);
        doc["ends_at"] = alert.ends_at ? Json(format_utc_rfc3339(*alert.ends_at)) : Json(nullptr);
    }
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void post_json(const std::string& url, const std::string& body, std::chrono::seconds time_limit) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!curl || !headers) throw Failure("cannot set up the webhook request");
    char error[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count() * 1000));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM for name lookups
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    } else if (SYSTEM_STORE_OPTION != 0) {
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, SYSTEM_STORE_OPTION);
    }

    const CURLcode result = curl_easy_perform(c);
    if (result == CURLE_OPERATION_TIMEDOUT) {
        throw Failure("the time limit of the webhook ran out (" + std::to_string(time_limit.count()) + " s)");
    }
    if (result != CURLE_OK) {
        throw Failure(std::string("cannot reach the webhook: ") + (error[0] ? error : curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) throw Failure("the webhook answered HTTP " + std::to_string(status));
}

}  // namespace tavro::watchdog
