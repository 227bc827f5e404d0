// The liveness settings (watchdog_settings.liveness) and the rule that turns probe
// outcomes into a verdict: a probe that fails `failures_before_restart` times in a row,
// outside the grace period after a start, declares the application hung.
#pragma once

#include "common/config.h"
#include "watchdog/liveness/probe.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavro::watchdog {

struct LivenessSettings {
    std::optional<std::string> http_url;
    std::optional<std::filesystem::path> heartbeat_file;  // resolved against the application directory
    double max_age_seconds = 60;
    bool window_ping = false;
    double timeout_seconds = 5;
    int failures_before_restart = 3;
    double grace_seconds = 30;
};

// watchdog_settings.liveness; nullopt when it is absent, not an object, or names no probe.
// Values of another type, and numbers out of range, take their defaults.
std::optional<LivenessSettings> read_liveness_settings(const Settings& settings,
                                                       const std::filesystem::path& app_dir);

// The probes the settings ask for, in the order http_url, heartbeat_file, window_ping.
std::vector<std::unique_ptr<Probe>> make_probes(const LivenessSettings& settings);

struct ProbeFailure {
    std::string probe;  // the probe's setting name
    std::string error;  // what went wrong this time
    int in_a_row = 0;   // failures in a row, this one included
};

// What one round of probes found: each failed probe, and the one that declares the
// application hung, if any.
struct LivenessRound {
    std::vector<ProbeFailure> failures;
    std::optional<ProbeFailure> hung;
};

// Counts each probe's failures in a row for one monitored process.
class LivenessWatch {
public:
    using Clock = std::chrono::steady_clock;

    LivenessWatch(LivenessSettings settings, std::vector<std::unique_ptr<Probe>> probes);

    // A new process is watched from `now` on: counts start afresh, probes wait out the grace.
    void started(Clock::time_point now);
    // Runs every probe once (none during the grace period). A probe that has failed
    // failures_before_restart times in a row declares the application hung; the counts
    // then start afresh.
    LivenessRound check(int pid, Clock::time_point now);

    const LivenessSettings& settings() const { return settings_; }

private:
    LivenessSettings settings_;
    std::vector<std::unique_ptr<Probe>> probes_;
    std::vector<int> failures_;
    Clock::time_point grace_end_{};
};

}  // namespace tavro::watchdog
