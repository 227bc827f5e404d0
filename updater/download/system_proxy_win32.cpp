#include "updater/download/system_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <string_view>

namespace tavro::updater {
namespace {

std::string narrow(const wchar_t* w) {
    if (w == nullptr || *w == 0) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// "https://host:port/path" -> ("https", "host")
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
    auto colon = url.find("://");
    if (colon == std::string::npos) return {"http", ""};
    std::string scheme = lower(url.substr(0, colon));
    std::string rest = url.substr(colon + 3);
    auto end = rest.find_first_of("/?#");
    std::string host = rest.substr(0, end);
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    if (!host.empty() && host[0] == '[') {
        host = host.substr(0, host.find(']') + 1);
    } else if (auto port = host.find(':'); port != std::string::npos) {
        host.resize(port);
    }
    return {scheme, lower(host)};
}

bool matches(std::string_view pattern, std::string_view host) {
    // Bypass entries are host names with "*" wildcards ("*.example.com", "10.*").
    if (pattern.empty()) return host.empty();
    if (pattern[0] == '*') {
        for (size_t i = 0; i <= host.size(); ++i) {
            if (matches(pattern.substr(1), host.substr(i))) return true;
        }
        return false;
    }
    return !host.empty() && pattern[0] == host[0] && matches(pattern.substr(1), host.substr(1));
}

bool bypassed(const std::string& list, const std::string& host) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of("; ", start);
        std::string entry = lower(list.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (entry == "<local>" ? host.find('.') == std::string::npos : (!entry.empty() && matches(entry, host))) {
            return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// "host:port" for every scheme, or "http=h:p;https=h:p" per scheme.
std::string proxy_for_scheme(const std::string& setting, const std::string& scheme) {
    if (setting.find('=') == std::string::npos) return setting;
    size_t start = 0;
    while (start < setting.size()) {
        size_t end = setting.find_first_of("; ", start);
        std::string entry = setting.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (auto eq = entry.find('='); eq != std::string::npos && lower(entry.substr(0, eq)) == scheme) {
            return entry.substr(eq + 1);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace

std::optional<std::string> user_proxy_for(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
    std::string proxy = narrow(config.lpszProxy);
    std::string bypass = narrow(config.lpszProxyBypass);
    for (LPWSTR s : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
        if (s) ::GlobalFree(s);
    }
    if (proxy.empty()) return std::nullopt;
    auto [scheme, host] = scheme_and_host(url);
    if (bypassed(bypass, host)) return std::nullopt;
    std::string chosen = proxy_for_scheme(proxy, scheme);
    if (chosen.empty()) return std::nullopt;
    return chosen;
}

}  // namespace tavro::updater
