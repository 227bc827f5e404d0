// What the monitoring loop, the status API and the tray do to processes, behind one small
// interface: the system's processes in the program, a table of pretend processes in the
// unit tests.
#pragma once

#include "common/process.h"
#include "watchdog/monitor/stop_event.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::watchdog {

class ProcessControl {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ProcessControl() = default;

    virtual bool executable_exists(const std::filesystem::path& target) = 0;
    // start_in_process_group: the new PID, or Failure.
    virtual int start(const std::filesystem::path& target) = 0;
    // Process::open: ProcessGone or AccessDenied when it cannot be opened.
    virtual Process open(int pid) = 0;
    virtual std::optional<Process> find_by_name(std::string_view name) = 0;
    virtual bool is_running(const Process& process) = 0;
    virtual std::string name(const Process& process) = 0;
    // Kills one process and waits up to `limit` for its end (ProcessGone, AccessDenied,
    // TimeoutExpired as Process::kill and Process::wait throw them).
    virtual void kill_and_wait(const Process& process, std::chrono::milliseconds limit) = 0;
    // kill_process_tree.
    virtual void kill_tree(const Process& process) = 0;
    // Waits up to `seconds` until `stop` is set or, when `process` is given, until that
    // process ends. True when `stop` is set. Where the system cannot wait for the end of a
    // process, only the stop event ends the wait early.
    virtual bool wait(const Process* process, double seconds, const StopEvent& stop) = 0;
    virtual Clock::time_point now() = 0;
};

// The system's processes. One object for the whole program.
ProcessControl& system_process_control();

// Waits as ProcessControl::wait does, on the system's objects; reports once with a WARNING
// where the system cannot wait for a process's end.
bool wait_for_exit_or_stop(const Process* process, double seconds, const StopEvent& stop);

}  // namespace tavro::watchdog
