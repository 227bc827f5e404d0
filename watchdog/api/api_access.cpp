#include "watchdog/api/api_access.h"

#include <cmath>

namespace tavro::watchdog {
namespace {

constexpr auto WINDOW = std::chrono::minutes(1);

bool visible_ascii(std::string_view text) {
    for (char c : text) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return !text.empty();
}

bool is_bearer(std::string_view scheme) {
    constexpr std::string_view BEARER = "bearer";
    if (scheme.size() != BEARER.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = scheme[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != BEARER[i]) return false;
    }
    return true;
}

}  // namespace

bool same_secret(std::string_view given, std::string_view expected) noexcept {
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const char g = i < given.size() ? given[i] : 0;
        difference |= static_cast<unsigned char>(g ^ expected[i]);
    }
    // Keeps the compiler from ending the loop at the first difference.
    volatile unsigned char result = difference;
    return result == 0;
}

ApiAccess::ApiAccess(const Settings& settings) {
    const Json* token = settings.get("api_settings", "token");
    if (is_set(token)) {
        if (!token->is_string() || !visible_ascii(token->get<std::string>())) {
            throw ConfigError("api_settings.token must be a text of visible ASCII characters (no blanks)");
        }
        token_ = token->get<std::string>();
    }
    const Json rate = settings.number_or("api_settings", "max_restarts_per_minute", 0);
    const double per_minute = rate.get<double>();
    if (per_minute >= 1) max_per_minute_ = per_minute >= 10000 ? 10000 : static_cast<int>(std::floor(per_minute));
}

bool ApiAccess::authorized(const Request& request) const {
    if (token_.empty()) return true;
    if (request.authorization_headers != 1) return false;
    std::string_view value = request.authorization;
    const std::size_t blank = value.find_first_of(" \t");
    if (blank == std::string_view::npos || !is_bearer(value.substr(0, blank))) return false;
    std::string_view credentials = value.substr(blank);
    while (!credentials.empty() && (credentials.front() == ' ' || credentials.front() == '\t')) {
        credentials.remove_prefix(1);
    }
    return same_secret(credentials, token_);
}

int ApiAccess::take_restart(Clock::time_point now) {
    if (max_per_minute_ == 0) return 0;
    std::lock_guard lock(mutex_);
    while (!recent_.empty() && now - recent_.front() >= WINDOW) recent_.pop_front();
    if (recent_.size() < static_cast<std::size_t>(max_per_minute_)) {
        recent_.push_back(now);
        return 0;
    }
    const auto wait = std::chrono::ceil<std::chrono::seconds>(recent_.front() + WINDOW - now).count();
    return static_cast<int>(wait < 1 ? 1 : wait > 60 ? 60 : wait);
}

}  // namespace tavro::watchdog
