// A small HTTP(S) client for the update worker, built on libcurl: redirects, content
// decoding, time limits per wait for data, and failures that name the status and URL.
#pragma once

#include "common/error.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavro::updater {

class HttpError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "HTTPError"; }
};

// Time limits of one request: for connecting, and for each wait for data afterwards.
// A drip feed passes every wait; against it, optionally, a limit for the whole request
// and a low-speed rule (fewer than stall_bytes within stall_seconds fails). 0: none.
struct HttpLimits {
    double connect_seconds = 15;
    double idle_seconds = 15;
    double total_seconds = 0;
    long long stall_bytes = 0;
    double stall_seconds = 0;
};

// The final response's status line and headers (names in lower case, the last value wins).
struct HttpHead {
    long status = 0;
    std::string reason;
    std::string url;
    std::map<std::string, std::string> headers;

    const std::string* header(const std::string& lower_name) const;
};

struct HttpRequest {
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    // Statuses from 400 to 599 that reach on_head instead of failing the request.
    std::vector<long> passed_statuses;
    HttpLimits limits;
    // Called once, when the final response's headers have arrived (after redirects), before
    // any body. May throw to end the request; the failure then reaches the caller.
    std::function<void(const HttpHead&)> on_head;
    // Decoded body bytes, in pieces of any size, with the count of raw (still encoded)
    // body bytes received so far. May throw like on_head.
    std::function<void(const char*, std::size_t, long long)> on_body;
    // Polled while waiting; when it throws, the request ends with that failure.
    std::function<void()> poll;
};

struct HttpResult {
    HttpHead head;
    // The raw (still encoded) body bytes received; equals the decoded count without a coding.
    long long received = 0;
    // True when the connection ended before the body announced by the server was complete.
    bool cut_short = false;
};

// Performs a GET. Follows up to 30 redirects (http and https only; from an https URL only
// to https ones: a redirect that leaves HTTPS fails the request), announces and decodes
// gzip and deflate, uses the environment's proxy, verifies certificates and host names
// (SSL_CERT_FILE, when set, names the trusted authorities). Throws HttpError for a
// transport failure and for a status from 400 to 599 ("404 Client Error: Not Found for url: ...").
// URLs and reason phrases in the descriptions have their password hidden and their control
// characters escaped.
HttpResult http_get(const HttpRequest& request);

// Percent-encodes, as UTF-8 bytes, what may not stand in a URL; existing escapes stay.
std::string encode_url(const std::string& url);

}  // namespace tavro::updater
