#include "watchdog/api/status_api.h"

#include "common/log.h"
#include "common/sync.h"
#include "common/time_text.h"
#include "watchdog/api/metrics.h"
#include "watchdog/http/http_server.h"
#include "watchdog/monitor/monitor.h"
#include "watchdog/monitor/state.h"

#include <chrono>

namespace tavro::watchdog {
namespace {

constexpr const char* JSON_TYPE = "application/json";

// The running server as the shutdown sees it: stop() returns once the serving loop has
// ended and its end is in the log.
class ApiServer final : public StoppableServer {
public:
    ApiServer(const std::string& address, std::uint16_t port, const Settings& settings)
        : options_(settings),
          server_(address, port, [this](Response& response) { StatusAPIHandler(response, &options_).handle(); }) {}

    void serve() { server_.serve_forever(); }
    void mark_ended() { ended_.set(); }
    void stop() override {
        server_.shutdown();
        ended_.wait();
    }

private:
    ApiOptions options_;
    ThreadingHTTPServer server_;
    Event ended_;
};

Json message_object(const char* status, const std::string& message) {
    Json answer = Json::object();
    answer["status"] = status;
    answer["message"] = message;
    return answer;
}

}  // namespace

ApiOptions::ApiOptions(const Settings& settings)
    : metrics(is_set(settings.get("api_settings", "metrics"))), access(settings) {}

std::string api_bind_address(const Settings& settings) {
    const Json* bind = settings.get("api_settings", "bind");
    if (!is_set(bind)) return "0.0.0.0";
    // Anything else than an address would leave the API open where it was meant to be closed.
    if (!bind->is_string()) throw ConfigError("api_settings.bind must be a numeric IPv4 or IPv6 address");
    return bind->get<std::string>();
}

std::uint16_t api_port_number(const Json& port) {
    if ((port.is_number_integer() || port.is_number_unsigned()) && !port.is_boolean()) {
        if (port.is_number_unsigned() ? port.get<std::uint64_t>() <= 65535
                                      : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535) {
            return static_cast<std::uint16_t>(port.get<std::int64_t>());
        }
    }
    throw Failure("invalid port " + format_value(port) + ": an integer from 0 to 65535 is needed");
}

Json status_document() { return status_document(state(), system_process_control()); }

Json status_document(WatchdogState& st, ProcessControl& processes) {
    const MonitoredRecord record = st.snapshot();
    const bool running = record.app_process && processes.is_running(*record.app_process);
    const Json* configured_name = st.settings.get("main_app_path");
    const Json* interval = st.settings.get("watchdog_settings", "health_check_interval_seconds");

    Json doc = Json::object();
    doc["watchdog_status"] = "running";
    doc["monitored_app_name"] = running ? Json(processes.name(*record.app_process))
                                        : (configured_name != nullptr ? *configured_name : Json(nullptr));
    doc["monitored_app_status"] = running ? "running" : "not_running";
    doc["monitored_app_pid"] = running ? Json(record.app_process->pid()) : Json(nullptr);
    doc["last_start_time"] =
        record.last_start_time ? Json(format_display_time(*record.last_start_time)) : Json(nullptr);
    doc["startup_failure_count"] = st.failure_count();
    doc["health_check_interval_seconds"] = interval != nullptr ? *interval : Json(nullptr);
    doc["timestamp"] = format_iso_local(std::chrono::system_clock::now());
    if (liveness_configured(st.settings)) {
        Json liveness = Json::object();
        liveness["hung_restart_count"] = st.counters.restarts_hung.load();
        doc["liveness"] = liveness;
    }
    return doc;
}

StatusAPIHandler::StatusAPIHandler(Response& response, ApiOptions* options)
    : StatusAPIHandler(response, state(), system_process_control(), options) {}

void StatusAPIHandler::handle() {
    if (options_ != nullptr && !options_->access.authorized(response_.request())) {
        // Answered and logged as the server's own refusals are; the header is never logged.
        response_.send_error(401, "This API needs a valid bearer token.", "WWW-Authenticate: Bearer");
        return;
    }
    const std::string& method = response_.request().method;
    if (method == "GET") {
        do_get();
    } else if (method == "POST") {
        do_post();
    } else {
        response_.send_error(501, "Unsupported method ('" + latin1_for_log(method) + "')");
    }
}

void StatusAPIHandler::answer_json(int status, const Json& document) {
    response_.send_response(status);
    response_.send_header("Content-type", JSON_TYPE);
    response_.end_headers();
    response_.write(dump_pretty(document, /*ascii_only=*/false));
}

void StatusAPIHandler::do_get() {
    const std::string& path = response_.request().path;
    if (path == "/status") {
        response_.send_response(200);
        response_.send_header("Content-type", JSON_TYPE);
        response_.end_headers();
        // A failure while assembling ends the answer after its head (see Response).
        response_.write(dump_pretty(status_document(state_, processes_), /*ascii_only=*/true));
    } else if (path == "/metrics" && options_ != nullptr && options_->metrics) {
        answer_metrics();
    } else if (path == "/restart") {
        response_.send_response(405);
        response_.send_header("Content-type", JSON_TYPE);
        response_.send_header("Allow", "POST");
        response_.end_headers();
        response_.write(dump_pretty(message_object("error", "此端點只接受 POST 請求。"), false));
    } else {
        response_.send_response(404);
        response_.end_headers();
    }
}

void StatusAPIHandler::do_post() {
    if (response_.request().path != "/restart") {
        response_.send_response(404);
        response_.end_headers();
        response_.write("Not Found. Use GET /status or POST /restart.");
        return;
    }
    if (options_ != nullptr) {
        if (int wait = options_->access.take_restart(ApiAccess::Clock::now()); wait > 0) {
            log_warning("API: 重啟請求過於頻繁 (每分鐘最多 " +
                        std::to_string(options_->access.max_restarts_per_minute()) + " 次)，已拒絕。");
            response_.send_response(429);
            response_.send_header("Content-type", JSON_TYPE);
            response_.send_header("Retry-After", std::to_string(wait));
            response_.end_headers();
            response_.write(dump_pretty(
                message_object("error", "重啟請求過於頻繁，請於 " + std::to_string(wait) + " 秒後再試。"), false));
            return;
        }
    }
    log_info("API: 收到遠端重啟主程式的請求。");
    WatchdogState& st = state_;
    int status = 200;
    Json answer;
    try {
        const auto current = st.snapshot().app_process;
        if (current && processes_.is_running(*current)) {
            // A refused kill or a process that outlives the wait is logged by kill_process
            // and still answered as sent: the loop adopts it again if it survives.
            st.note_kill_reason(RestartReason::Api);
            kill_process(st, processes_, current);
            st.clear_record();
            answer = message_object("success", "已發送重啟信號。監控迴圈將會重新啟動主程式。");
            log_info("API: 已成功終止主程式以進行重啟。");
        } else {
            st.set_app_process(std::nullopt);
            answer = message_object("info", "主程式未在執行。監控迴圈將會啟動它。");
            log_info("API: 主程式未執行，交由監控迴圈處理啟動。");
        }
    } catch (const std::exception& e) {
        status = 500;
        answer = message_object("error", "嘗試重啟時發生錯誤: " + describe(e));
        log_with_details(LogLevel::Error, "API: 重啟主程式時發生錯誤: " + describe(e));
    }
    answer_json(status, answer);
}

void StatusAPIHandler::answer_metrics() {
    // Each handler thread keeps its buffer, so that a scrape allocates nothing for the
    // document once the first one has been written.
    thread_local std::string document;
    render_metrics(document);
    response_.send_response(200);
    response_.send_header("Content-Type", METRICS_CONTENT_TYPE);
    response_.end_headers();
    response_.write(document);
}

void start_api_server(const Json& port) {
    ApiServer* server = nullptr;
    try {
        const std::uint16_t number = api_port_number(port);
        const std::string address = api_bind_address(state().settings);
        start_sockets();
        // Never destroyed: the shutdown reaches it through state().http_server at any time.
        server = new ApiServer(address, number, state().settings);
        state().http_server.store(server);
        const std::string shown = address.find(':') == std::string::npos ? address : "[" + address + "]";
        log_info("HTTP API 伺服器已在 http://" + shown + ":" + format_value(port) + " 啟動。");
        server->serve();
        log_info("HTTP API 伺服器已關閉。");
        server->mark_ended();
    } catch (...) {
        log_with_details(LogLevel::Error, "啟動 HTTP API 伺服器失敗: " + describe(std::current_exception()));
        state().http_server.store(nullptr);
        if (server != nullptr) server->mark_ended();
    }
}

}  // namespace tavro::watchdog
