#include "watchdog/app/app.h"

#include "common/app_dir.h"
#include "common/process_setup.h"
#include "common/log.h"
#include "watchdog/monitor/monitor.h"
#include "watchdog/monitor/state.h"
#include "watchdog/api/status_api.h"

#include <atomic>
#include <thread>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

// The updater holds the lock for a moment while it starts the watchdog; a watchdog that
// finds it held keeps trying this long before it takes itself for a second instance.
constexpr auto LOCK_RETRY_PERIOD = std::chrono::seconds(2);
constexpr auto LOCK_RETRY_PAUSE = std::chrono::milliseconds(25);

// Single instance. Returns false when another instance holds the lock.
bool take_instance_lock(const fs::path& app_dir) {
    const int pid = current_pid();
    const fs::path lock_path = app_dir / LOCK_FILENAME;
    WatchdogState& st = state();
    try {
        st.lock_file_handle = LockFile::open(lock_path);
        std::string error;
        const auto give_up = std::chrono::steady_clock::now() + LOCK_RETRY_PERIOD;
        LockResult result;
        while ((result = st.lock_file_handle->try_lock(&error)) == LockResult::HeldByOther &&
               std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(LOCK_RETRY_PAUSE);
        }
        if (result == LockResult::HeldByOther) {
            log_warning("本程序 (PID: " + std::to_string(pid) + ") 偵測到 Watchdog 已有實例在執行 (無法鎖定 " +
                        lock_path.string() + ")，即將退出。");
            st.lock_file_handle.reset();
            return false;
        }
        if (result == LockResult::Failed) throw Failure(error);
        st.lock_file_handle->write(std::to_string(pid));
        st.lock_file_handle->flush();
    } catch (const std::exception& e) {
        log_error("檢查 Watchdog 實例時出錯: " + describe(e));
    }
    return true;
}

void clean_up_leftovers(const Settings& settings) {
    auto app_name = settings.text("main_app_path");
    if (!app_name || app_name->empty()) return;
    log_info("正在檢查是否有殘留的舊主程式 '" + *app_name + "' 行程...");
    try {
        for (const Process& leftover : find_processes_by_name(*app_name)) {
            log_warning("發現殘留的主程式行程 (PID: " + std::to_string(leftover.pid()) + ")，將其強制關閉。");
            kill_process(leftover);
        }
    } catch (const std::exception& e) {
        log_error("清理舊主程式行程時發生錯誤: " + describe(e));
    }
}

void start_background(auto body) { std::thread(std::move(body)).detach(); }

}  // namespace

void request_watchdog_exit(UserInterface& ui) {
    state().monitoring_thread_stop_event.set();
    ui.quit();
}

int run_watchdog(UserInterface& ui) {
    prepare_process();
    fs::path app_dir;
    try {
        app_dir = get_application_path();
        setup_logging(app_dir / "logs", "_watchdog.log");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "無法設定日誌: %s\n", describe(e).c_str());
        return 1;
    }

    WatchdogState& st = state();
    const fs::path config_path = app_dir / CONFIG_FILENAME;
    try {
        st.settings = load_settings(config_path, /*require_object=*/true);
        log_info(std::string("設定檔 '") + CONFIG_FILENAME + "' 載入成功。");
    } catch (const std::exception& e) {
        log_critical("無法載入或解析設定檔 '" + config_path.string() + "': " + describe(e));
        return 1;
    }
    const Settings& settings = st.settings;

    if (!take_instance_lock(app_dir)) return 0;

    log_info("========================================");
    log_info("Watchdog 啟動於: " + app_dir.string());

    clean_up_leftovers(settings);

    if (is_set(settings.get("api_settings", "enabled"))) {
        const Json* port = settings.get("api_settings", "port");
        Json port_value = port != nullptr ? *port : Json(9090);
        start_background([port_value] { start_api_server(port_value); });
    } else {
        log_info("HTTP API 伺服器已在設定檔中被禁用。");
    }

    std::atomic<bool> monitor_failed{false};
    start_background([&settings, &ui, &monitor_failed] {
        if (!run_monitoring([&settings] { monitoring_loop(settings); }, ui)) monitor_failed = true;
        state().monitoring_thread_done.set();
    });

    const bool ui_ran = ui.run();

    if (!ui_ran) return 1;
    log_info("Watchdog 正在關閉...");
    st.monitoring_thread_done.wait_for(5.0);
    if (StoppableServer* server = st.http_server.load()) {
        log_info("正在關閉 HTTP API 伺服器...");
        server->stop();
    }
    if (st.lock_file_handle) {
        st.lock_file_handle->release();
        st.lock_file_handle->close();
    }
    log_info("Watchdog 已完全關閉。");
    return monitor_failed ? 1 : 0;
}

bool run_monitoring(const std::function<void()>& loop, UserInterface& ui) {
    try {
        loop();
        return true;
    } catch (...) {
        log_with_details(LogLevel::Critical, "監控執行緒發生未預期的錯誤並已停止，Watchdog 將結束: " +
                                                 describe(std::current_exception()));
    }
    ui.quit();
    return false;
}

}  // namespace tavro::watchdog
