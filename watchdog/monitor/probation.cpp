#include "watchdog/monitor/probation.h"

#include "common/log.h"
#include "common/process.h"
#include "common/time_text.h"

#include <cmath>

namespace fs = std::filesystem;

namespace tavro::watchdog {
namespace {

constexpr double DEFAULT_PROBATION_SECONDS = 300;

bool is_bare_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace

std::unique_ptr<ProbationWatch> ProbationWatch::open(const Settings& settings, const fs::path& app_dir,
                                                     Notifier notify) {
    const Json* limit = settings.get("update_settings", "rollback_after_failed_starts");
    if (!limit || !limit->is_number_integer() || limit->get<long long>() < 1) return nullptr;
    auto probation = ReleaseState(app_dir).probation();
    if (!probation) return nullptr;
    double seconds = settings.number_or("update_settings", "probation_seconds", DEFAULT_PROBATION_SECONDS).get<double>();
    if (!(seconds >= 0) || !std::isfinite(seconds)) seconds = DEFAULT_PROBATION_SECONDS;
    int count = static_cast<int>(std::min<long long>(limit->get<long long>(), 1 << 30));
    log_info("版本 " + probation->version + " 觀察中: " + format_float(seconds) + " 秒內連續啟動失敗 " +
             std::to_string(count) + " 次將回復到版本 " + probation->previous_version + "。");
    return std::unique_ptr<ProbationWatch>(new ProbationWatch(settings, app_dir, std::move(*probation), count, seconds, std::move(notify)));
}

ProbationWatch::ProbationWatch(const Settings& settings, fs::path app_dir, Probation probation, int limit,
                               double seconds, Notifier notify)
    : settings_(settings), notify_(std::move(notify)), app_dir_(std::move(app_dir)), state_(app_dir_), probation_(std::move(probation)),
      limit_(limit), seconds_(seconds) {}

bool ProbationWatch::after_failed_start(int streak, const std::string& error) {
    if (ended_ || streak < limit_) return false;
    ended_ = true;
    const std::string& bad = probation_.version;
    const std::string& previous = probation_.previous_version;
    log_error("版本 " + bad + " 在觀察期內連續啟動失敗 " + std::to_string(streak) + " 次，停止嘗試並回復到版本 " +
              previous + "。最後錯誤: " + error);
    const std::string reason = "版本 " + bad + " 在觀察期內連續啟動失敗 " + std::to_string(streak) + " 次: " + error;
    try {
        state_.request_rollback(RollbackRequest{bad, reason});
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "無法記錄版本回復要求: " + describe(e));
    }
    const std::string app_name = settings_.text("main_app_path").value_or(std::string("UNKNOWN_APP.exe"));
    const auto now = std::chrono::system_clock::now();
    if (notify_.mail) {
        notify_.mail(settings_, "[Watchdog Alert] 主程式 " + app_name + " 新版本 " + bad + " 無法啟動，回復到 " + previous,
                     "你好,\n\nWatchdog 偵測到主程式 '" + app_name + "' 的新版本 " + bad + " 在觀察期內連續啟動失敗 " +
                         std::to_string(streak) + " 次，將回復到版本 " + previous + "。\n\n時間: " +
                         format_display_time(now) + "\n原因: " + reason + "\n\n版本 " + bad +
                         " 不會再被安裝，直到發佈更新的版本。\n\n- Watchdog");
    }
    if (notify_.others) notify_.others(settings_, RollbackFacts{app_name, bad, previous, streak, reason, now});
    if (!is_bare_name(probation_.updater)) {
        log_error("觀察紀錄中的 Updater 名稱無效: '" + probation_.updater + "'；版本將於下次執行 Updater 時回復。");
        return true;
    }
    const fs::path updater = app_dir_ / probation_.updater;
    log_info("正在啟動 Updater 以回復版本: " + updater.string());
    try {
        start_detached(updater);
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "啟動 Updater 失敗，版本將於下次執行 Updater 時回復: " + describe(e));
    }
    return true;
}

bool ProbationWatch::tick(int streak, Clock::time_point now) {
    if (ended_) return true;
    if (streak > 0 || std::chrono::duration<double>(now - started_).count() < seconds_) return false;
    ended_ = true;
    try {
        state_.end_probation();
        log_info("版本 " + probation_.version + " 已通過觀察期，標記為正常並刪除備份。");
    } catch (const std::exception& e) {
        log_with_details(LogLevel::Error, "無法結束版本 " + probation_.version + " 的觀察期: " + describe(e));
    }
    return true;
}

}  // namespace tavro::watchdog
