#include "updater/worker/release_rollback.h"

#include "common/log.h"
#include "common/release_state.h"

namespace fs = std::filesystem;

namespace tavro::updater {

bool rollback_enabled(const Settings& settings) {
    const Json* limit = settings.get("update_settings", "rollback_after_failed_starts");
    return limit && limit->is_number_integer() && limit->get<long long>() >= 1;
}

void start_probation(Installation& install, const fs::path& app_dir, const std::string& version,
                     const std::string& previous) {
    ReleaseState state(app_dir);
    state.write_probation(Probation{version, previous, own_executable_name()});
    install.keep_for_rollback(state.backup());
    sync_path(state.folder());
    log_info("版本 " + version + " 進入觀察期；無法啟動時將回復到版本 " + previous + "。");
}

void resolve_release_state(const fs::path& app_dir, const Settings& settings) {
    ReleaseState state(app_dir);
    std::error_code ec;
    if (!fs::exists(state.folder(), ec)) return;
    auto probation = state.probation();
    const bool has_backup = fs::is_directory(state.backup(), ec);
    if (auto request = state.rollback_request()) {
        const std::string previous = probation ? probation->previous_version : std::string("?");
        log_warning("正在回復到版本 " + previous + "，原因: " + request->reason);
        if (!request->version.empty()) state.mark_bad(request->version);
        if (has_backup) {
            // The kept backup becomes the installation's unfinished journal again, which the
            // installation undoes: the previous release's files and its version.txt.
            if (recover_installation(app_dir)) log_warning("上次未完成的更新已還原。");
            fs::rename(state.backup(), app_dir / INSTALL_FOLDER, ec);
            if (ec) throw Failure("無法取回備份 '" + state.backup().string() + "': " + ec.message());
        }
        recover_installation(app_dir);
        if (probation) fs::remove(state.folder() / "probation.json", ec);
        state.remove_rollback_request();
        log_info("已回復到版本 " + previous + "。");
        return;
    }
    if (probation && has_backup && !rollback_enabled(settings)) {
        log_info("未設定版本回復，版本 " + probation->version + " 結束觀察期並刪除備份。");
        state.end_probation();
    } else if (probation && !has_backup) {
        log_warning("版本 " + probation->version + " 的觀察紀錄沒有備份，已移除。");
        state.end_probation();
    } else if (!probation && has_backup) {
        log_warning("移除沒有觀察紀錄的備份: " + state.backup().string());
        state.end_probation();
    }
}

void end_earlier_probation(const fs::path& app_dir) {
    ReleaseState state(app_dir);
    std::error_code ec;
    if (!fs::exists(state.folder(), ec)) return;
    try {
        if (state.probation() || fs::exists(state.backup(), ec)) state.end_probation();
    } catch (const std::exception& e) {
        // The release is installed; what is left is cleared at the next start.
        log_with_details(LogLevel::Error, "無法移除先前版本的觀察紀錄: " + describe(e));
    }
}

}  // namespace tavro::updater
