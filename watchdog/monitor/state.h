// The watchdog's process-wide state. The monitored-process record (app_process and
// last_start_time) and the failure streak are guarded by one mutex, which is never held
// while a process is killed, waited for or started, or while mail is sent.
#pragma once

#include "common/config.h"
#include "common/lock_file.h"
#include "common/process.h"
#include "common/sync.h"
#include "common/time_text.h"
#include "watchdog/monitor/stop_event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace tavro::watchdog {

// A running server that the shutdown can stop; stop() returns once its serving loop ended.
class StoppableServer {
public:
    virtual ~StoppableServer() = default;
    virtual void stop() = 0;
};

struct MonitoredRecord {
    std::optional<Process> app_process;
    std::optional<SystemTime> last_start_time;
};

struct FailureStreak {
    int startup_failure_count = 0;
    bool alert_sent_for_current_failure_streak = false;
    std::optional<SystemTime> first_failure_time;  // of the current streak, for the recovery notice
};

// Why the monitored application was started again: it ended by itself, the status API or
// the tray killed it, the liveness probes found it hung, or it ended within
// crash_loop_seconds of its start.
enum class RestartReason { Exited, Api, Tray, Hung, CrashLoop };

// Totals since the watchdog started, for the metrics. Only ever incremented, by the
// monitoring thread; any thread may read them at any time.
struct MonitorCounters {
    std::atomic<std::uint64_t> starts{0};         // launches that succeeded
    std::atomic<std::uint64_t> failed_starts{0};  // failed starts, crash loops included
    std::atomic<std::uint64_t> restarts_exited{0};
    std::atomic<std::uint64_t> restarts_api{0};
    std::atomic<std::uint64_t> restarts_tray{0};
    std::atomic<std::uint64_t> restarts_hung{0};
    std::atomic<std::uint64_t> restarts_crash_loop{0};
    std::atomic<std::int64_t> last_start_unix_ms{0};  // the last launch; 0 before the first

    std::atomic<std::uint64_t>& restarts(RestartReason reason) {
        switch (reason) {
            case RestartReason::Api: return restarts_api;
            case RestartReason::Tray: return restarts_tray;
            case RestartReason::Hung: return restarts_hung;
            case RestartReason::CrashLoop: return restarts_crash_loop;
            case RestartReason::Exited: break;
        }
        return restarts_exited;
    }
};

struct WatchdogState {
    Settings settings;
    StopEvent monitoring_thread_stop_event;
    Event monitoring_thread_done;

    mutable std::mutex mutex;  // guards record and streak
    MonitoredRecord record;
    FailureStreak streak;

    std::optional<LockFile> lock_file_handle;  // main thread only
    std::atomic<StoppableServer*> http_server{nullptr};

    MonitorCounters counters;
    const SystemTime watchdog_start_time = std::chrono::system_clock::now();
    // Set by whoever kills the monitored application on purpose (API, tray) just before
    // the kill, so the monitoring loop counts the restart under that reason.
    std::atomic<int> kill_reason{-1};
    void note_kill_reason(RestartReason reason) { kill_reason.store(static_cast<int>(reason)); }

    MonitoredRecord snapshot() const {
        std::lock_guard lock(mutex);
        return record;
    }
    void set_app_process(std::optional<Process> p) {
        std::lock_guard lock(mutex);
        record.app_process = std::move(p);
    }
    void clear_record() {
        std::lock_guard lock(mutex);
        record = {};
    }
    int failure_count() const {
        std::lock_guard lock(mutex);
        return streak.startup_failure_count;
    }
};

// The one state of this process, created on first use and never destroyed (background
// threads may still read it while the process ends).
WatchdogState& state();

}  // namespace tavro::watchdog
