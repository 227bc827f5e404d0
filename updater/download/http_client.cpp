#include "updater/download/http_client.h"

#include "common/json_text.h"
#include "common/outside_text.h"
#include "updater/download/system_proxy.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::updater {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "15" for a whole number of seconds, "1.5" otherwise.
std::string limit_text(double s) {
    return s == std::floor(s) ? std::to_string(static_cast<long long>(s)) : format_float(s);
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_redirect(const HttpHead& h) {
    return h.status >= 300 && h.status < 400 && h.status != 304 && h.header("location") != nullptr;
}

bool starts_https(const std::string& url) { return lower(url.substr(0, 8)) == "https://"; }

// A Location that names a scheme other than https. Relative and scheme-relative ones keep
// the scheme of the URL they came with.
bool names_other_scheme(const std::string& location) {
    size_t colon = location.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
        char c = location[i];
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                           c == '+' || c == '-' || c == '.'));
        if (!scheme_char) return false;
    }
    return lower(location.substr(0, colon)) != "https";
}

// One request in flight: what the callbacks share.
struct Transfer {
    const HttpRequest* request = nullptr;
    CURL* curl = nullptr;
    HttpHead head;
    bool head_done = false;
    // The idle timer runs from the moment a connection is ready until the final headers
    // and body have been read; a redirect stops it until the next connection is ready.
    bool timer_armed = false;
    Clock::time_point last_data;
    Clock::time_point started = Clock::now();
    // The low-speed rule: when the bytes since the mark reach stall_bytes, the mark moves.
    Clock::time_point stall_mark = started;
    long long stall_mark_bytes = 0;
    std::exception_ptr failure;

    void touch() { last_data = Clock::now(); }

    void end_of_headers() {
        if (head.status >= 100 && head.status < 200) return;
        if (is_redirect(head)) {
            // Once on HTTPS, a request never goes on in the clear.
            const std::string& location = *head.header("location");
            if (starts_https(request->url) && names_other_scheme(location)) {
                throw HttpError("Refused a redirect from HTTPS to " + outside_text(location) +
                                " (url: " + outside_text(request->url) + ")");
            }
            timer_armed = false;
            return;
        }
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        head.url = effective ? effective : request->url;
        head_done = true;
        const auto& passed = request->passed_statuses;
        bool pass = std::find(passed.begin(), passed.end(), head.status) != passed.end();
        if (head.status >= 400 && head.status < 600 && !pass) {
            const char* side = head.status < 500 ? "Client" : "Server";
            throw HttpError(std::to_string(head.status) + " " + side + " Error: " + outside_text(head.reason) +
                            " for url: " + outside_text(head.url));
        }
        if (request->on_head) request->on_head(head);
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->touch();
    try {
        std::string line(data, n);
        if (line.rfind("HTTP/", 0) == 0) {
            t->head = HttpHead{};
            // "HTTP/1.1 404 Not Found": the reason phrase is everything after the code.
            std::string rest = trim(line);
            auto sp = rest.find(' ');
            if (sp != std::string::npos) {
                t->head.status = std::strtol(rest.c_str() + sp + 1, nullptr, 10);
                auto sp2 = rest.find(' ', sp + 1);
                if (sp2 != std::string::npos) t->head.reason = rest.substr(sp2 + 1);
            }
        } else if (line == "\r\n" || line == "\n") {
            t->end_of_headers();
        } else if (auto colon = line.find(':'); colon != std::string::npos) {
            t->head.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 0;
    }
    return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    t->touch();
    if (!t->head_done) return n;  // the body of a redirect that is being followed
    try {
        curl_off_t raw = 0;
        curl_easy_getinfo(t->curl, CURLINFO_SIZE_DOWNLOAD_T, &raw);
        if (t->request->on_body) t->request->on_body(data, n, static_cast<long long>(raw));
    } catch (...) {
        t->failure = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->timer_armed = true;
    t->touch();
    return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    try {
        if (t->request->poll) t->request->poll();
        const HttpLimits& limits = t->request->limits;
        const auto now = Clock::now();
        double idle = std::chrono::duration<double>(now - t->last_data).count();
        if (t->timer_armed && idle > limits.idle_seconds) {
            throw HttpError("Read timed out: no data for " + limit_text(limits.idle_seconds) +
                            " seconds (url: " + outside_text(t->request->url) + ")");
        }
        if (limits.total_seconds > 0 && std::chrono::duration<double>(now - t->started).count() > limits.total_seconds) {
            throw HttpError("Request not finished within " + limit_text(limits.total_seconds) +
                            " seconds (url: " + outside_text(t->request->url) + ")");
        }
        if (limits.stall_seconds > 0) {
            // dlnow starts again at 0 for each request of a redirect chain.
            if (dlnow < t->stall_mark_bytes || dlnow - t->stall_mark_bytes >= limits.stall_bytes) {
                t->stall_mark_bytes = dlnow;
                t->stall_mark = now;
            } else if (std::chrono::duration<double>(now - t->stall_mark).count() > limits.stall_seconds) {
                throw HttpError("Transfer stalled: fewer than " + std::to_string(limits.stall_bytes) + " bytes in " +
                                limit_text(limits.stall_seconds) + " seconds (url: " + outside_text(t->request->url) +
                                ")");
            }
        }
    } catch (...) {
        t->failure = std::current_exception();
        return 1;
    }
    return 0;
}

bool environment_names_a_proxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

const std::string* HttpHead::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

std::string encode_url(const std::string& url) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        bool keep_escape = c == '%' && i + 2 < url.size() && is_hex(url[i + 1]) && is_hex(url[i + 2]);
        bool unsafe = c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) !=
                                                    std::string_view::npos;
        if ((c == '%' && !keep_escape) || unsafe) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

HttpResult http_get(const HttpRequest& request) {
    init_curl_once();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw HttpError("cannot create an HTTP client (curl_easy_init failed)");

    Transfer t;
    t.request = &request;
    t.curl = curl.get();
    t.touch();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& h) {
        curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
        if (!grown) throw HttpError("out of memory while preparing the request headers");
        headers.release();
        headers.reset(grown);
    };
    add_header("Accept: */*");
    add_header("Connection: keep-alive");
    for (const auto& h : request.headers) add_header(h);

    std::string url = encode_url(request.url);
    char errbuf[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, starts_https(request.url) ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tavro-Updater/1.0");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect_seconds * 1000));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    }
#ifdef _WIN32
    else {
        // OpenSSL reads no Windows certificate store by itself: the system's store it is.
        curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
    // libcurl takes the proxy from the environment; failing that, the user's settings.
    std::optional<std::string> user_proxy;
    if (!environment_names_a_proxy()) user_proxy = user_proxy_for(url);
    if (user_proxy) curl_easy_setopt(c, CURLOPT_PROXY, user_proxy->c_str());
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    CURLcode rc = curl_easy_perform(c);
    if (t.failure) std::rethrow_exception(t.failure);

    HttpResult result;
    if (rc == CURLE_PARTIAL_FILE && t.head_done) {
        result.cut_short = true;
    } else if (rc != CURLE_OK) {
        std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw HttpError(outside_text(what) + " (url: " + outside_text(request.url) + ")");
    }
    if (!t.head_done) throw HttpError("the server sent no response (url: " + outside_text(request.url) + ")");
    curl_off_t received = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &received);
    result.received = received;
    result.head = std::move(t.head);
    return result;
}

}  // namespace tavro::updater
