#include "watchdog/liveness/probe.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

namespace tavro::watchdog {
namespace {

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

class HttpProbe final : public Probe {
public:
    HttpProbe(std::string url, double timeout_seconds) : url_(std::move(url)), timeout_seconds_(timeout_seconds) {
        // Safe to repeat; the first call must come before threads use libcurl, and the
        // probes are made on the monitoring thread before any of them runs.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    }

    std::string_view name() const override { return "http_url"; }

    ProbeOutcome check(int) override {
        // One handle for every check: the options stay, and libcurl keeps what it has
        // learnt about the address between checks.
        if (!curl_) curl_.reset(curl_easy_init());
        if (!curl_) return ProbeOutcome::failed("curl_easy_init failed");
        CURL* h = curl_.get();
        const long timeout_ms = static_cast<long>(std::ceil(timeout_seconds_ * 1000));
        curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        // The application answers on this machine: a proxy from the environment would
        // test the proxy, not the application.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM on a thread that is not main
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
        // A fresh connection each time: a connection kept open would test the socket, not
        // whether the application still accepts one.
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, "watchdog-liveness");
        error_[0] = '\0';
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);

        CURLcode rc = curl_easy_perform(h);
        if (rc != CURLE_OK) {
            return ProbeOutcome::failed("GET " + url_ + ": " + (error_[0] != '\0' ? error_ : curl_easy_strerror(rc)));
        }
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && status < 300) return ProbeOutcome::ok();
        return ProbeOutcome::failed("GET " + url_ + ": HTTP status " + std::to_string(status));
    }

private:
    std::unique_ptr<CURL, CurlDeleter> curl_;
    char error_[CURL_ERROR_SIZE] = "";  // the handle keeps its address
    std::string url_;
    double timeout_seconds_;
};

}  // namespace

std::unique_ptr<Probe> make_http_probe(std::string url, double timeout_seconds) {
    return std::make_unique<HttpProbe>(std::move(url), timeout_seconds);
}

}  // namespace tavro::watchdog
