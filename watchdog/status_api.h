// The optional HTTP status API.
#pragma once

#include "common/json_text.h"

namespace tavro::watchdog {

// Thread body: serves the status API on `port` (the configured api_settings.port value, or
// 9090) until the server is stopped through state().http_server. Logs its own start,
// failure and end; never throws.
void start_api_server(const Json& port);

}  // namespace tavro::watchdog
