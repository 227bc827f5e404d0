#include "watchdog/status_api.h"

#include "common/log.h"

namespace tavro::watchdog {

void start_api_server(const Json&) { log_error("啟動 HTTP API 伺服器失敗: not available in this build"); }

}  // namespace tavro::watchdog
