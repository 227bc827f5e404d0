// The monitoring thread and the two operations on the monitored application that the
// loop, the status API and the tray share.
#pragma once

#include "common/config.h"
#include "common/process.h"
#include "watchdog/monitor/process_control.h"
#include "watchdog/monitor/state.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavro::watchdog {

inline constexpr const char* UNKNOWN_APP_NAME = "UNKNOWN_APP.exe";

class LivenessWatch;
class ProbationWatch;

// Sends the alert mail of a failure streak (send_email_alert in the program).
using AlertSender = std::function<void(const Settings&, const std::string& subject, const std::string& body)>;

// Who else hears of a failure streak besides the alert mail (the webhook, the recovery
// mail): at the alert, at each later failed start of the alerted streak, and at the
// successful start that ends an alerted streak. Each is optional; none may throw.
struct StreakHooks {
    std::function<void(const std::string& app_name, int count, const std::string& error)> alerted;
    std::function<void(const std::string& app_name, int count, const std::string& error)> failed_again;
    std::function<void(const std::string& app_name, int count, SystemTime down_since)> ended;
};

// The monitoring loop over one state and one process control. The program runs one on
// the monitoring thread; unit tests step it round by round.
class Monitor {
public:
    Monitor(WatchdogState& state, ProcessControl& processes, std::filesystem::path app_dir, AlertSender send_alert);
    ~Monitor();

    void set_streak_hooks(StreakHooks hooks) { hooks_ = std::move(hooks); }

    // The loop: rounds until the stop event is set, with its start and end records.
    void run();
    // One round: check, adopt or start. False when the stop event ended a restart delay.
    bool round();
    // The wait after a round: the interval, ended early by the stop event and, with
    // restart_on_exit, by the end of the monitored process. True when the stop event is set.
    bool wait_for_next_round();

    // Starts the application, opens a handle to it, counts a failed start in the streak
    // and sends the alert when the streak reaches the threshold. Never throws.
    std::optional<Process> start_application(const std::filesystem::path& target);

private:
    struct Watched;
    bool round_body();
    bool restart_now();
    void after_end();
    void check_liveness(const Process& current);
    // A failed start: the exception being handled, or the description of a crash loop.
    void count_failed_start(const std::optional<std::string>& crash_loop);
    void reset_streak();
    double restart_delay_seconds(Json* shown) const;

    WatchdogState& st_;
    ProcessControl& pc_;
    AlertSender send_alert_;
    StreakHooks hooks_;
    std::string app_name_;
    std::filesystem::path target_;
    Json interval_;
    Json restart_delay_;
    double wait_seconds_;
    bool restart_on_exit_;
    double crash_loop_seconds_;     // 0: off
    double max_restart_delay_;      // 0: no back-off
    std::unique_ptr<LivenessWatch> liveness_;
    std::unique_ptr<Watched> watched_;  // the process this loop started or adopted last
    std::unique_ptr<ProbationWatch> probation_;  // a release on probation, while it is
    bool ended_before_open_ = false;             // the last start's process was gone before its handle
    bool given_up_ = false;                      // the release on probation failed: no more starts
};

// Body of the monitoring thread: the Monitor of the program's state (whose settings
// `settings` are) and the system's processes.
void monitoring_loop(const Settings& settings);

// Kills one process, waits up to 3 seconds, and clears the monitored-process record.
// A failure to read the process's name reaches the caller (after the record is cleared).
void kill_process(WatchdogState& state, ProcessControl& processes, const std::optional<Process>& handle);
// The same on the program's state and processes.
void kill_process(const std::optional<Process>& handle);

// True when watchdog_settings.liveness names at least one probe.
bool liveness_configured(const Settings& settings);

}  // namespace tavro::watchdog
