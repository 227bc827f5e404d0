// Who may use the status API, from api_settings: the bearer token every request must
// carry (api_settings.token) and the most restarts a minute (api_settings.max_restarts_per_minute).
#pragma once

#include "common/config.h"
#include "watchdog/http/http_request.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::watchdog {

class ApiAccess {
public:
    using Clock = std::chrono::steady_clock;

    ApiAccess() = default;
    // Throws ConfigError for a token that is set but is not a text of visible ASCII
    // characters: the API does not start rather than run open.
    explicit ApiAccess(const Settings& settings);

    // True when no token is configured, or the request's only Authorization header is
    // "Bearer <token>" (the scheme in any case) with the configured token.
    bool authorized(const Request& request) const;

    // Counts one restart against the rate. Returns 0 when it may go ahead, otherwise the
    // seconds until the oldest restart of the last minute leaves the window (1 to 60).
    int take_restart(Clock::time_point now);
    int max_restarts_per_minute() const noexcept { return max_per_minute_; }

private:
    std::string token_;
    int max_per_minute_ = 0;  // 0: no limit
    std::mutex mutex_;
    std::deque<Clock::time_point> recent_;  // restarts of the last minute, oldest first
};

// Compares in a time that depends only on the expected text's length, not on where the
// texts differ.
bool same_secret(std::string_view given, std::string_view expected) noexcept;

}  // namespace tavro::watchdog
