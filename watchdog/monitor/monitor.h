// The monitoring thread and the two operations on the monitored application that the
// loop, the status API and the tray share.
#pragma once

#include "common/config.h"
#include "common/process.h"

#include <filesystem>
#include <optional>

namespace tavro::watchdog {

inline constexpr const char* UNKNOWN_APP_NAME = "UNKNOWN_APP.exe";

// Body of the monitoring thread: checks the application every interval and starts it
// whenever it is gone, until monitoring_thread_stop_event is set.
void monitoring_loop(const Settings& settings);

// Starts the application and opens a handle to it; counts a failed start in the streak
// and sends the alert when the streak reaches the threshold. Never throws.
std::optional<Process> start_application(const std::filesystem::path& target, const Settings& settings);

// Kills one process, waits up to 3 seconds, and clears the monitored-process record.
// A failure to read the process's name reaches the caller (after the record is cleared).
void kill_process(const std::optional<Process>& handle);

}  // namespace tavro::watchdog
