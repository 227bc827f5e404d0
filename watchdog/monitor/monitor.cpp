#include "watchdog/monitor/monitor.h"

#include "common/app_dir.h"
#include "common/log.h"
#include "watchdog/alert/alert_mail.h"
#include "watchdog/alert/streak_alert.h"
#include "watchdog/liveness/liveness.h"
#include "watchdog/monitor/probation.h"

#include <cmath>
#include <cstdio>
#include <utility>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

double seconds_of(const Json& number) { return number.get<double>(); }

// A positive finite setting of watchdog_settings, or 0 (off).
double positive_setting(const Settings& settings, const char* key) {
    double value = seconds_of(settings.number_or("watchdog_settings", key, 0));
    return std::isfinite(value) && value > 0 ? value : 0;
}

// Seconds as the records show them: whole seconds without a fraction.
Json seconds_json(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15) return Json(static_cast<long long>(seconds));
    return Json(seconds);
}

std::string one_decimal(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", seconds);
    return buf;
}

}  // namespace

// What the loop knows of the process it started or adopted last.
struct Monitor::Watched {
    int pid = 0;
    bool started_here = false;               // false: adopted
    ProcessControl::Clock::time_point since;  // its start, or its adoption
    bool lived_long_enough = false;          // it outlived crash_loop_seconds
};

Monitor::Monitor(WatchdogState& state, ProcessControl& processes, fs::path app_dir, AlertSender send_alert)
    : st_(state), pc_(processes), send_alert_(std::move(send_alert)) {
    const Settings& settings = st_.settings;
    const Json* configured_name = settings.get("main_app_path");
    app_name_ = configured_name != nullptr && configured_name->is_string() ? configured_name->get<std::string>()
                                                                           : UNKNOWN_APP_NAME;
    interval_ = settings.number_or("watchdog_settings", "health_check_interval_seconds", 15);
    restart_delay_ = settings.number_or("watchdog_settings", "restart_delay_seconds", 0);
    target_ = app_dir / app_name_;
    // A NaN interval would make every wait end at once: the loop would spin.
    wait_seconds_ = std::isnan(seconds_of(interval_)) ? 15.0 : seconds_of(interval_);
    restart_on_exit_ = is_set(settings.get("watchdog_settings", "restart_on_exit"));
    crash_loop_seconds_ = positive_setting(settings, "crash_loop_seconds");
    max_restart_delay_ = positive_setting(settings, "max_restart_delay_seconds");
    if (auto liveness = read_liveness_settings(settings, app_dir)) {
        liveness_ = std::make_unique<LivenessWatch>(*liveness, make_probes(*liveness));
    }
    probation_ = ProbationWatch::open(settings, app_dir, {send_alert_, send_rollback_webhook});
}

Monitor::~Monitor() = default;

void Monitor::run() {
    log_info("監控迴圈啟動。目標: " + app_name_ + ", 間隔: " + format_value(interval_) +
             "秒, 重啟延遲: " + format_value(restart_delay_) + "秒");
    while (!st_.monitoring_thread_stop_event.is_set()) {
        if (!round() || given_up_) break;
        if (probation_ && probation_->tick(st_.failure_count())) probation_.reset();
        wait_for_next_round();
    }
    log_info("監控迴圈已停止。");
}

bool Monitor::round() {
    try {
        return round_body();
    } catch (const ProcessGone&) {
        auto current = st_.snapshot().app_process;
        log_warning("受監控的程序 (PID: " + (current ? std::to_string(current->pid()) : std::string("N/A")) +
                    ") 已消失，將重新啟動。");
        try {
            after_end();
            return restart_now();
        } catch (const std::exception& e) {
            log_with_details(LogLevel::Critical, "監控迴圈發生未預期錯誤: " + describe(e));
        }
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Critical, "監控迴圈發生未預期錯誤: " + describe(e));
    }
    return true;
}

bool Monitor::round_body() {
    auto current = st_.snapshot().app_process;
    if (current && pc_.is_running(*current)) {
        if (watched_ && watched_->started_here && !watched_->lived_long_enough && crash_loop_seconds_ > 0 &&
            std::chrono::duration<double>(pc_.now() - watched_->since).count() >= crash_loop_seconds_) {
            watched_->lived_long_enough = true;
            reset_streak();
        }
        if (!liveness_) return true;
        check_liveness(*current);
        if (pc_.is_running(*current)) return true;  // a hung application whose kill failed stays monitored
    }
    after_end();
    if (auto found = pc_.find_by_name(app_name_)) {
        log_info("偵測到已存在的 '" + app_name_ + "' 程序 (PID: " + std::to_string(found->pid()) + ")，將其納入監控。");
        watched_ = std::make_unique<Watched>(Watched{found->pid(), false, pc_.now(), true});
        if (liveness_) liveness_->started(pc_.now());
        st_.set_app_process(std::move(found));
        return true;
    }
    log_warning("應用程式 '" + app_name_ + "' 未執行，準備重新啟動...");
    return restart_now();
}

// Counts the end of the process watched last, once: under the reason its killer gave,
// as a crash loop when it ended too soon after its start, and otherwise as an exit.
void Monitor::after_end() {
    const int noted = st_.kill_reason.exchange(-1);
    if (!watched_) return;
    std::unique_ptr<Watched> ended = std::move(watched_);
    RestartReason reason = noted >= 0 ? static_cast<RestartReason>(noted) : RestartReason::Exited;
    if (reason == RestartReason::Exited && ended->started_here && crash_loop_seconds_ > 0 && !ended->lived_long_enough) {
        const double ran = std::chrono::duration<double>(pc_.now() - ended->since).count();
        if (ran < crash_loop_seconds_) {
            reason = RestartReason::CrashLoop;
            st_.counters.restarts(reason)++;
            count_failed_start("應用程式 '" + target_.string() + "' 啟動後僅執行 " + one_decimal(ran) +
                               " 秒就結束");
            return;
        }
        reset_streak();  // it ended after the limit, before a round saw it alive that long
    }
    st_.counters.restarts(reason)++;
}

void Monitor::check_liveness(const Process& current) {
    LivenessRound result = liveness_->check(current.pid(), pc_.now());
    for (const ProbeFailure& failure : result.failures) {
        log_warning("存活檢查 " + failure.probe + " 失敗 (" + std::to_string(failure.in_a_row) + "/" +
                    std::to_string(liveness_->settings().failures_before_restart) + "): " + failure.error);
    }
    if (!result.hung) return;
    log_error("應用程式 '" + app_name_ + "' (PID: " + std::to_string(current.pid()) + ") 未回應: 存活檢查 " +
              result.hung->probe + " 連續 " + std::to_string(result.hung->in_a_row) + " 次失敗，最後錯誤: " +
              result.hung->error + "。將終止其行程樹並重新啟動。");
    st_.note_kill_reason(RestartReason::Hung);
    try {
        pc_.kill_tree(current);
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "終止未回應的主程式時發生錯誤: " + describe(e));
    }
    if (!pc_.is_running(current)) {
        st_.clear_record();
    } else {
        st_.kill_reason.store(-1);
    }
}

double Monitor::restart_delay_seconds(Json* shown) const {
    *shown = restart_delay_;
    const int failures = st_.failure_count();
    if (max_restart_delay_ <= 0 || failures <= 0) return seconds_of(restart_delay_);
    const double configured = seconds_of(restart_delay_);
    double delay = configured > 0 ? configured : 1.0;
    for (int i = 1; i < failures && delay < max_restart_delay_; ++i) delay *= 2;
    delay = std::min(delay, max_restart_delay_);
    *shown = seconds_json(delay);
    return delay;
}

// The restart path: the delay (growing with the streak when max_restart_delay_seconds is
// set), then a start. False when the stop event ended the delay.
bool Monitor::restart_now() {
    if (given_up_) return false;
    Json shown;
    const double delay = restart_delay_seconds(&shown);
    if (delay > 0) {
        log_info("根據設定，將延遲 " + format_value(shown) + " 秒後重啟...");
        if (pc_.wait(nullptr, delay, st_.monitoring_thread_stop_event)) return false;
    }
    std::optional<Process> started = start_application(target_);
    if (started) {
        watched_ = std::make_unique<Watched>(Watched{started->pid(), true, pc_.now(), crash_loop_seconds_ <= 0});
        if (liveness_) liveness_->started(pc_.now());
    }
    st_.set_app_process(std::move(started));
    return true;
}

bool Monitor::wait_for_next_round() {
    double seconds = wait_seconds_;
    // A start that must outlive crash_loop_seconds is looked at again when that time is up.
    if (watched_ && watched_->started_here && !watched_->lived_long_enough) {
        const double left =
            crash_loop_seconds_ - std::chrono::duration<double>(pc_.now() - watched_->since).count();
        seconds = std::min(seconds, std::max(left, 0.0) + 0.001);
    }
    if (std::exchange(ended_before_open_, false) && restart_on_exit_) {
        return st_.monitoring_thread_stop_event.is_set();
    }
    std::optional<Process> current;
    if (restart_on_exit_) current = st_.snapshot().app_process;
    return pc_.wait(current ? &*current : nullptr, seconds, st_.monitoring_thread_stop_event);
}

void Monitor::reset_streak() {
    int previous_count;
    FailureStreak ended;
    {
        std::lock_guard lock(st_.mutex);
        previous_count = st_.streak.startup_failure_count;
        if (previous_count > 0) ended = std::exchange(st_.streak, FailureStreak{});
    }
    if (previous_count > 0) {
        log_info("應用程式啟動成功，將連續失敗計數器從 " + std::to_string(previous_count) + " 重設為 0。");
        if (ended.alert_sent_for_current_failure_streak && hooks_.ended) {
            hooks_.ended(target_.filename().string(), previous_count,
                         ended.first_failure_time.value_or(std::chrono::system_clock::now()));
        }
    }
}

void Monitor::count_failed_start(const std::optional<std::string>& crash_loop) {
    int count;
    bool send_alert = false;
    bool alerted = false;
    const Settings& settings = st_.settings;
    Json threshold = settings.number_or("alert_settings", "failure_threshold", 3);
    st_.counters.failed_starts++;
    {
        std::lock_guard lock(st_.mutex);
        count = ++st_.streak.startup_failure_count;
        if (count == 1) st_.streak.first_failure_time = std::chrono::system_clock::now();
    }
    const std::string error = crash_loop ? *crash_loop : describe(std::current_exception());
    if (crash_loop) {
        log_error(*crash_loop + " (第 " + std::to_string(count) + " 次)。");
    } else {
        log_with_details(LogLevel::Error, "啟動應用程式 '" + target_.string() + "' 失敗 (第 " + std::to_string(count) +
                                              " 次): " + error);
    }
    if (probation_ && probation_->after_failed_start(count, error)) {
        given_up_ = true;  // its own alert, with the reason, is sent
        return;
    }
    {
        std::lock_guard lock(st_.mutex);
        alerted = st_.streak.alert_sent_for_current_failure_streak;
        if (count >= threshold.get<double>() && !alerted) {
            st_.streak.alert_sent_for_current_failure_streak = true;
            send_alert = true;
        }
    }
    std::string app_name = target_.filename().string();
    if (!send_alert) {
        if (alerted && hooks_.failed_again) hooks_.failed_again(app_name, count, error);
        return;
    }
    log_warning("啟動失敗次數 (" + std::to_string(count) + ") 已達到閾值 (" + format_value(threshold) +
                ")，準備發送警報。");
    std::string subject = "[Watchdog Alert] 主程式 " + app_name + " 連續啟動失敗";
    std::string body = "你好,\n\nWatchdog 偵測到主程式 '" + app_name + "' 已連續嘗試啟動 " + std::to_string(count) +
                       " 次失敗。\n\n最後一次失敗時間: " + format_display_time(std::chrono::system_clock::now()) +
                       "\n最後一次錯誤訊息: " + error + "\n\n請檢查主機狀態。\n\n- Watchdog";
    if (send_alert_) send_alert_(settings, subject, body);
    if (hooks_.alerted) hooks_.alerted(app_name, count, error);
    log_warning("警報已嘗試發送。無論發送成功與否，Watchdog 的監控功能將繼續運作。");
}

std::optional<Process> Monitor::start_application(const fs::path& target) {
    if (!pc_.executable_exists(target)) {
        log_critical("找不到目標應用程式: " + target.string() + "，無法啟動。");
        return std::nullopt;
    }
    log_info("正在啟動應用程式: " + target.string());
    try {
        // Only a program of the application directory is started: a main_app_path with a
        // directory part ("../../bin/x", "/bin/sh") would let the configuration start anything.
        if (app_name_.empty() || app_name_ == "." || app_name_ == ".." ||
            app_name_.find_first_of("/\\") != std::string::npos || fs::path(app_name_).has_root_path()) {
            throw Failure("main_app_path '" + app_name_ + "' is not a file name in the application directory");
        }
        int pid = pc_.start(target);
        auto now = std::chrono::system_clock::now();
        {
            std::lock_guard lock(st_.mutex);
            st_.record.last_start_time = now;
        }
        st_.counters.starts++;
        st_.counters.last_start_unix_ms.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
        log_info("應用程式已啟動，PID: " + std::to_string(pid) + "，時間: " + format_display_time(now));
        // With crash_loop_seconds a start counts as a success only once it has lived that long.
        if (crash_loop_seconds_ <= 0) reset_streak();
        try {
            return pc_.open(pid);
        } catch (const ProcessGone&) {
            // It ended before it could be watched: with restart_on_exit that end is seen
            // like any other, instead of at the next check.
            ended_before_open_ = true;
            throw;
        }
    } catch (...) {
        count_failed_start(std::nullopt);
        return std::nullopt;
    }
}

void kill_process(WatchdogState& st, ProcessControl& pc, const std::optional<Process>& handle) {
    if (!handle) return;
    std::string name;
    try {
        name = pc.name(*handle);
    } catch (...) {
        st.clear_record();
        throw;
    }
    try {
        log_info("正在終止行程 " + name + " (PID: " + std::to_string(handle->pid()) + ")...");
        pc.kill_and_wait(*handle, std::chrono::seconds(3));
        log_info("行程 " + name + " 已成功終止。");
    } catch (const ProcessGone&) {
        log_warning("行程 " + name + " 在被終止前就已消失。");
    } catch (const AccessDenied&) {
        log_error("權限不足，無法終止行程 " + name + "。");
    } catch (const std::exception& e) {
        log_error("終止行程 " + name + " 時發生錯誤: " + describe(e));
    }
    st.clear_record();
}

void kill_process(const std::optional<Process>& handle) { kill_process(state(), system_process_control(), handle); }

namespace {

// The webhook and the recovery mail, on the program's settings.
StreakHooks streak_notices() {
    StreakHooks hooks;
    hooks.alerted = [](const std::string& app_name, int count, const std::string& error) {
        send_streak_alert(state().settings, {app_name, count, error, std::chrono::system_clock::now()});
    };
    hooks.failed_again = [](const std::string& app_name, int count, const std::string& error) {
        refresh_streak_alert(state().settings, {app_name, count, error, std::chrono::system_clock::now()});
    };
    hooks.ended = [](const std::string& app_name, int count, SystemTime down_since) {
        send_streak_recovery(state().settings, {app_name, count, down_since, std::chrono::system_clock::now()});
    };
    return hooks;
}

}  // namespace

void monitoring_loop(const Settings&) {
    Monitor monitor(state(), system_process_control(), get_application_path(), send_alert_mail);
    monitor.set_streak_hooks(streak_notices());
    monitor.run();
}

bool liveness_configured(const Settings& settings) {
    return read_liveness_settings(settings, fs::path()).has_value();
}

}  // namespace tavro::watchdog
