#include "watchdog/monitor/monitor.h"

#include "common/app_dir.h"
#include "common/log.h"
#include "watchdog/alert/alert_mail.h"
#include "watchdog/monitor/state.h"

#include <cmath>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

double seconds_of(const Json& number) { return number.get<double>(); }

// Waits out restart_delay when it is positive; true when the stop event ended the wait.
bool wait_restart_delay(const Json& restart_delay) {
    double delay = seconds_of(restart_delay);
    if (!(delay > 0)) return false;
    log_info("根據設定，將延遲 " + format_value(restart_delay) + " 秒後重啟...");
    return state().monitoring_thread_stop_event.wait_for(delay);
}

void record_failed_start(const fs::path& target, const Settings& settings) {
    int count;
    bool send_alert = false;
    Json threshold = settings.number_or("alert_settings", "failure_threshold", 3);
    {
        std::lock_guard lock(state().mutex);
        count = ++state().streak.startup_failure_count;
    }
    log_with_details(LogLevel::Error, "啟動應用程式 '" + target.string() + "' 失敗 (第 " +
                                          std::to_string(count) + " 次): " + describe(std::current_exception()));
    {
        std::lock_guard lock(state().mutex);
        if (count >= threshold.get<double>() && !state().streak.alert_sent_for_current_failure_streak) {
            state().streak.alert_sent_for_current_failure_streak = true;
            send_alert = true;
        }
    }
    if (!send_alert) return;
    std::string error = describe(std::current_exception());
    std::string app_name = target.filename().string();
    log_warning("啟動失敗次數 (" + std::to_string(count) + ") 已達到閾值 (" + format_value(threshold) +
                ")，準備發送警報。");
    std::string subject = "[Watchdog Alert] 主程式 " + app_name + " 連續啟動失敗";
    std::string body = "你好,\n\nWatchdog 偵測到主程式 '" + app_name + "' 已連續嘗試啟動 " +
                       std::to_string(count) + " 次失敗。\n\n最後一次失敗時間: " +
                       format_display_time(std::chrono::system_clock::now()) + "\n最後一次錯誤訊息: " + error +
                       "\n\n請檢查主機狀態。\n\n- Watchdog";
    send_email_alert(settings, subject, body);
    log_warning("警報已嘗試發送。無論發送成功與否，Watchdog 的監控功能將繼續運作。");
}

}  // namespace

std::optional<Process> start_application(const fs::path& target, const Settings& settings) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        log_critical("找不到目標應用程式: " + target.string() + "，無法啟動。");
        return std::nullopt;
    }
    log_info("正在啟動應用程式: " + target.string());
    try {
        int pid = start_in_process_group(target);
        auto now = std::chrono::system_clock::now();
        int previous_count;
        {
            std::lock_guard lock(state().mutex);
            state().record.last_start_time = now;
            previous_count = state().streak.startup_failure_count;
            if (previous_count > 0) {
                state().streak.startup_failure_count = 0;
                state().streak.alert_sent_for_current_failure_streak = false;
            }
        }
        log_info("應用程式已啟動，PID: " + std::to_string(pid) + "，時間: " + format_display_time(now));
        if (previous_count > 0) {
            log_info("應用程式啟動成功，將連續失敗計數器從 " + std::to_string(previous_count) + " 重設為 0。");
        }
        return Process::open(pid);
    } catch (...) {
        record_failed_start(target, settings);
        return std::nullopt;
    }
}

void kill_process(const std::optional<Process>& handle) {
    if (!handle) return;
    std::string name;
    try {
        name = handle->name();
    } catch (...) {
        state().clear_record();
        throw;
    }
    try {
        log_info("正在終止行程 " + name + " (PID: " + std::to_string(handle->pid()) + ")...");
        handle->kill();
        handle->wait(std::chrono::seconds(3));
        log_info("行程 " + name + " 已成功終止。");
    } catch (const ProcessGone&) {
        log_warning("行程 " + name + " 在被終止前就已消失。");
    } catch (const AccessDenied&) {
        log_error("權限不足，無法終止行程 " + name + "。");
    } catch (const std::exception& e) {
        log_error("終止行程 " + name + " 時發生錯誤: " + describe(e));
    }
    state().clear_record();
}

void monitoring_loop(const Settings& settings) {
    WatchdogState& st = state();
    const Json* configured_name = settings.get("main_app_path");
    const std::string app_name =
        configured_name != nullptr && configured_name->is_string() ? configured_name->get<std::string>()
                                                                    : UNKNOWN_APP_NAME;
    const Json interval = settings.number_or("watchdog_settings", "health_check_interval_seconds", 15);
    const Json restart_delay = settings.number_or("watchdog_settings", "restart_delay_seconds", 0);
    const fs::path target = get_application_path() / app_name;
    // A NaN interval would make every wait end at once: the loop would spin.
    const double wait_seconds = std::isnan(seconds_of(interval)) ? 15.0 : seconds_of(interval);

    log_info("監控迴圈啟動。目標: " + app_name + ", 間隔: " + format_value(interval) +
             "秒, 重啟延遲: " + format_value(restart_delay) + "秒");

    while (!st.monitoring_thread_stop_event.is_set()) {
        try {
            auto current = st.snapshot().app_process;
            if (!current || !current->is_running()) {
                if (auto found = find_process_by_name(app_name)) {
                    log_info("偵測到已存在的 '" + app_name + "' 程序 (PID: " + std::to_string(found->pid()) +
                             ")，將其納入監控。");
                    st.set_app_process(std::move(found));
                } else {
                    log_warning("應用程式 '" + app_name + "' 未執行，準備重新啟動...");
                    if (wait_restart_delay(restart_delay)) break;
                    st.set_app_process(start_application(target, settings));
                }
            }
        } catch (const ProcessGone&) {
            auto current = st.snapshot().app_process;
            log_warning("受監控的程序 (PID: " + (current ? std::to_string(current->pid()) : std::string("N/A")) +
                        ") 已消失，將重新啟動。");
            if (wait_restart_delay(restart_delay)) break;
            st.set_app_process(start_application(target, settings));
        } catch (const std::exception& e) {
            log_with_details(LogLevel::Critical, "監控迴圈發生未預期錯誤: " + describe(e));
        }
        st.monitoring_thread_stop_event.wait_for(wait_seconds);
    }
    log_info("監控迴圈已停止。");
}

}  // namespace tavro::watchdog
