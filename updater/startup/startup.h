// The updater's main flow: clean-up of the old processes, the update window, and the
// hand-off to the watchdog under the lock. Qt-free: the window toolkit is reached only
// through UpdaterFrontEnd.
#pragma once

#include "common/config.h"

#include <optional>
#include <string>

namespace tavro::updater {

// What the main flow needs from the window toolkit.
class UpdaterFrontEnd {
public:
    virtual ~UpdaterFrontEnd() = default;
    // The modal error dialog; returns once it has been dismissed, or at once where no
    // dialog can be shown (then it is logged instead).
    virtual void show_error(const std::string& title, const std::string& text) = 0;
    // Creates the update window with `settings`, starts the update check and runs the
    // window until it has closed. Returns the window's exit_requested (the user cancelled).
    // Throws when the window cannot be created or the check cannot be started.
    virtual bool run_update_window(const Settings& settings) = 0;
};

// The exact texts of the updater's fatal window failure, shared with the toolkit layer,
// which reports a lost display the same way (followed by the failure's description).
inline constexpr const char* UI_FAILURE_RECORD = "Updater UI 發生未預期錯誤: ";
inline constexpr const char* UI_FAILURE_TITLE = "執行錯誤";
inline constexpr const char* UI_FAILURE_TEXT = "Updater 發生嚴重錯誤，請檢查日誌。\n\n";

// watchdog_settings.watchdog_app_name as configured: nullopt when absent or not set (false,
// null, 0, an empty array or object), "" for an empty text; when it is not set the ERROR
// "設定檔中找不到 'watchdog_app_name' 的設定。" is logged on every call. A value that is set
// but is no text throws ConfigError, as does a configuration whose top level is no object.
std::optional<std::string> get_watchdog_process_name(const Settings& settings);

// True when a process with the watchdog's executable name runs (the lowest PID is logged);
// false at once, without a further record, when no name is configured.
bool is_watchdog_running(const Settings& settings);

// Starts <application directory>/<watchdog name> detached. False (with the ERROR logged)
// when nothing exists at that path, when the name is not a bare file name (nothing outside
// the application directory is started), or when the start fails; throws when no name is
// configured.
bool launch_watchdog(const Settings& settings);

// Kills every process tree named like the watchdog, then every one named like the
// monitored application. A failure is logged and ends the clean-up; it never escapes.
void stop_old_processes(const Settings& settings);

// Takes the lock, starts the watchdog unless one runs, releases the lock. Returns the exit
// status: 1 only when the watchdog could not be started (after its dialog), else 0.
int hand_off_to_watchdog(const Settings& settings, UpdaterFrontEnd& front_end);

// The whole program from the application directory to the hand-off; returns the exit status.
int run_updater(UpdaterFrontEnd& front_end);

}  // namespace tavro::updater
