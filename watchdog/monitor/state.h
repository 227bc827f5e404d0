// The watchdog's process-wide state. The monitored-process record (app_process and
// last_start_time) and the failure streak are guarded by one mutex, which is never held
// while a process is killed, waited for or started, or while mail is sent.
#pragma once

#include "common/config.h"
#include "common/lock_file.h"
#include "common/process.h"
#include "common/sync.h"
#include "common/time_text.h"

#include <atomic>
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
};

struct WatchdogState {
    Settings settings;
    Event monitoring_thread_stop_event;
    Event monitoring_thread_done;

    mutable std::mutex mutex;  // guards record and streak
    MonitoredRecord record;
    FailureStreak streak;

    std::optional<LockFile> lock_file_handle;  // main thread only
    std::atomic<StoppableServer*> http_server{nullptr};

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
