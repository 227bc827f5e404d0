// The optional HTTP status API: GET /status reports the monitored application as JSON,
// POST /restart kills it so that the monitoring loop starts it again.
#pragma once

#include "common/json_text.h"
#include "watchdog/api/api_access.h"
#include "watchdog/http/http_response.h"
#include "watchdog/monitor/process_control.h"
#include "watchdog/monitor/state.h"

#include <cstdint>
#include <string>

namespace tavro::watchdog {

// Thread body: serves the status API on `port` (the configured api_settings.port value, or
// 9090) until the server is stopped through state().http_server. Logs its own start,
// failure and end; never throws.
void start_api_server(const Json& port);

// api_settings.bind: the address to listen on as configured ("0.0.0.0" when not set; the
// server refuses anything but a numeric IPv4 or IPv6 address). Throws ConfigError when it
// is set to something that is not a text.
std::string api_bind_address(const Settings& settings);

// The configured port as a port number; throws Failure for anything but an integer from
// 0 to 65535.
std::uint16_t api_port_number(const Json& port);

// What api_settings adds to the status API: GET /metrics (api_settings.metrics) and the
// access rules. Throws ConfigError as ApiAccess does.
struct ApiOptions {
    ApiOptions() = default;
    explicit ApiOptions(const Settings& settings);
    bool metrics = false;
    ApiAccess access;
};

// Answers one request of the status API. Made anew for each request.
class StatusAPIHandler {
public:
    // On the program's state and processes.
    explicit StatusAPIHandler(Response& response, ApiOptions* options = nullptr);
    StatusAPIHandler(Response& response, WatchdogState& state, ProcessControl& processes,
                     ApiOptions* options = nullptr)
        : response_(response), state_(state), processes_(processes), options_(options) {}
    // Dispatches by method: GET and POST are served, any other method answers 501.
    void handle();

private:
    void do_get();
    void do_post();
    void answer_json(int status, const Json& document);
    void answer_metrics();

    Response& response_;
    WatchdogState& state_;
    ProcessControl& processes_;
    ApiOptions* options_;
};

// The status document as sent by GET /status (exposed for tests). Throws when the
// monitored process's name cannot be read. With watchdog_settings.liveness configured it
// ends with a "liveness" object holding "hung_restart_count".
Json status_document(WatchdogState& state, ProcessControl& processes);
Json status_document();

}  // namespace tavro::watchdog
