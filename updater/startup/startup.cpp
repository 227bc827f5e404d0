#include "updater/startup/startup.h"

#include "common/app_dir.h"
#include "common/process_setup.h"
#include "common/lock_file.h"
#include "common/log.h"
#include "common/process.h"

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace tavro::updater {
namespace {

constexpr const char* LOG_SUFFIX = "_updater.log";

class MissingWatchdogName : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "MissingWatchdogName"; }
};

// "" counts as bare: it names the application directory itself, whose start then fails.
bool is_bare_file_name(const std::string& name) {
    if (name.empty()) return true;
    const fs::path path(name);
    return !path.has_root_path() && !path.has_parent_path() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

void kill_every_tree_named(const std::string& name) {
    for (const Process& process : find_processes_by_name(name)) kill_process_tree(process);
}

}  // namespace

std::optional<std::string> get_watchdog_process_name(const Settings& settings) {
    const Json* value = settings.get("watchdog_settings", "watchdog_app_name");
    if (!is_set(value)) {
        log_error("設定檔中找不到 'watchdog_app_name' 的設定。");
        if (value != nullptr && value->is_string()) return value->get<std::string>();  // ""
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw ConfigError(std::string("watchdog_app_name is a ") + value->type_name() + ", not a text");
    }
    return value->get<std::string>();
}

bool is_watchdog_running(const Settings& settings) {
    const auto name = get_watchdog_process_name(settings);
    if (!name) return false;
    const auto found = find_processes_by_name(*name);
    if (!found.empty()) {
        log_info("偵測到 Watchdog 程序正在執行 (PID: " + std::to_string(found.front().pid()) + ")。");
        return true;
    }
    log_info("未偵測到 Watchdog 程序在執行。");
    return false;
}

bool launch_watchdog(const Settings& settings) {
    const auto name = get_watchdog_process_name(settings);
    if (!name) throw MissingWatchdogName("no watchdog_app_name to form the watchdog's path from");
    const fs::path app_dir = get_application_path();
    const fs::path path = name->empty() ? app_dir : app_dir / *name;
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        log_error("找不到 Watchdog 執行檔: " + path.string());
        return false;
    }
    log_info("正在啟動 Watchdog: " + path.string());
    try {
        // Only a program of the application directory is started: a name with a directory
        // part ("/bin/sh", "../x") would let the configuration start anything.
        if (!is_bare_file_name(*name)) {
            throw Failure("watchdog_app_name '" + *name + "' is not a file name in the application directory");
        }
        start_detached(path);
        return true;
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "啟動 Watchdog 時發生錯誤: " + describe(e));
        return false;
    }
}

void stop_old_processes(const Settings& settings) {
    try {
        const auto watchdog_name = get_watchdog_process_name(settings);
        if (watchdog_name && !watchdog_name->empty()) {
            log_info("正在檢查並關閉舊的 Watchdog ('" + *watchdog_name + "')...");
            kill_every_tree_named(*watchdog_name);
        }
        const Json* app = settings.get("main_app_path");
        if (is_set(app)) {
            if (!app->is_string()) throw ConfigError(std::string("main_app_path is a ") + app->type_name() + ", not a text");
            const std::string app_name = app->get<std::string>();
            log_info("正在檢查並關閉舊的主程式 ('" + app_name + "')...");
            kill_every_tree_named(app_name);
        }
        log_info("舊程序清理完成。");
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "清理舊程序時發生錯誤: " + describe(e));
    }
}

int hand_off_to_watchdog(const Settings& settings, UpdaterFrontEnd& front_end) {
    int status = 0;
    LockFile lock;
    try {
        lock = LockFile::open(get_application_path() / LOCK_FILENAME);
        std::string error;
        const LockResult result = lock.try_lock(&error);
        if (result == LockResult::Failed) throw Failure(error);
        if (result == LockResult::HeldByOther) {
            log_warning("無法獲取 Watchdog 啟動鎖，可能已有其他程序正在啟動它。本次將不執行啟動操作。");
        } else {
            log_info("成功獲取 Watchdog 啟動鎖。");
            if (is_watchdog_running(settings)) {
                log_info("Watchdog 已在執行，無需啟動。");
            } else {
                const auto name = get_watchdog_process_name(settings);
                log_info("Watchdog 未執行，正在嘗試啟動...");
                // The watchdog tries its own lock for a while, so it takes over as soon as
                // this lock is released below; a second updater that gets the lock first
                // finds the watchdog running by name.
                if (launch_watchdog(settings)) {
                    log_info("Watchdog 啟動成功。");
                } else {
                    log_error("啟動 Watchdog 失敗。");
                    // Shown under the lock: no other updater starts a watchdog meanwhile.
                    front_end.show_error("啟動失敗", "無法啟動 Watchdog (" + name.value_or("") + ")。\n請檢查日誌檔。");
                    status = 1;
                }
            }
        }
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "處理 Watchdog 啟動時發生未預期錯誤: " + describe(e));
    }
    if (lock.is_open()) {
        lock.release();
        lock.close();
    }
    return status;
}

int run_updater(UpdaterFrontEnd& front_end) {
    prepare_process();
    fs::path app_dir;
    try {
        app_dir = get_application_path();
        fs::current_path(app_dir);
        setup_logging(app_dir / "logs", LOG_SUFFIX);
    } catch (const std::exception& e) {
        // No log to write to: standard error is the only record.
        const std::string text = "設定檔案日誌時發生錯誤:\n" + describe(e);
        std::fprintf(stderr, "%s\n", text.c_str());
        front_end.show_error("日誌錯誤", text);
        return 1;
    }
    log_info("Updater 啟動於: " + app_dir.string());

    Settings settings;
    const fs::path config_path = app_dir / CONFIG_FILENAME;
    try {
        // A top level that is no object is accepted here; each later use of it fails.
        settings = load_settings(config_path, /*require_object=*/false);
        log_info("設定檔載入成功。");
    } catch (const std::exception& e) {
        log_critical("無法載入或解析設定檔 '" + config_path.string() + "': " + describe(e));
        front_end.show_error("設定錯誤", std::string("無法載入設定檔 '") + CONFIG_FILENAME +
                                             "'。\n請檢查檔案是否存在且格式正確。");
        return 1;
    }

    stop_old_processes(settings);

    bool cancelled = false;
    try {
        cancelled = front_end.run_update_window(settings);
    } catch (const std::exception& e) {
        const std::string error = describe(e);
        log_with_details(LogLevel::Critical, UI_FAILURE_RECORD + error);
        front_end.show_error(UI_FAILURE_TITLE, UI_FAILURE_TEXT + error);
        return 1;
    }

    log_info("更新流程結束。準備以安全模式處理 Watchdog...");
    if (cancelled) {
        log_warning("Updater 已被使用者取消，將不會啟動 Watchdog。");
        return 0;
    }
    if (hand_off_to_watchdog(settings, front_end) != 0) return 1;
    log_info("Updater 任務完成，即將退出。");
    return 0;
}

}  // namespace tavro::updater
