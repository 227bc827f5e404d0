#include "watchdog/ui/menu_commands.h"

#include "common/app_dir.h"
#include "common/log.h"
#include "watchdog/monitor/monitor.h"
#include "watchdog/monitor/state.h"
#include "watchdog/ui/desktop_open.h"
#include "watchdog/ui/latest_log.h"

#include <system_error>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

// The monitored application's handle when it is set and still running.
std::optional<Process> running_app() {
    std::optional<Process> app = state().snapshot().app_process;
    if (app && !app->is_running()) app.reset();
    return app;
}

}  // namespace

void on_show_status(UiQueue* ui_queue) {
    if (ui_queue != nullptr) ui_queue->push("show_status");
}

void on_view_log() {
    fs::path log_dir;
    try {
        log_dir = get_application_path() / "logs";
    } catch (...) {
        return;
    }
    const std::optional<fs::path> latest = get_latest_log_file(log_dir);
    std::error_code ec;
    if (!latest || !fs::exists(*latest, ec)) return;
    log_info("使用者請求查看日誌: " + latest->string());
    open_with_desktop(*latest);
}

void on_close_main_app() {
    if (std::optional<Process> app = running_app()) {
        log_info("使用者從系統匣選單請求關閉主程式。");
        // A process gone before its name could be read ends the command here; the record
        // has been cleared by then.
        state().note_kill_reason(RestartReason::Tray);
        kill_process(app);
        state().set_app_process(std::nullopt);
    } else {
        log_info("主程式未執行，無需關閉。");
    }
}

void on_exit(TrayLoop& tray) {
    log_info("使用者請求退出 Watchdog。");
    state().monitoring_thread_stop_event.set();
    if (running_app()) log_info("Watchdog 退出，但主程式將會繼續執行。");
    tray.stop();
}

}  // namespace tavro::watchdog
