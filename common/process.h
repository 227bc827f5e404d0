// Process control: a handle that identifies one process by PID and creation time, lookups
// by executable name, killing a process tree, and starting child programs.
#pragma once

#include "common/error.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The failure kinds that callers tell apart: gone, access denied, time limit expired.
// Anything else is a plain Failure.
class ProcessFailure : public Failure {
public:
    using Failure::Failure;
};
class ProcessGone : public ProcessFailure {
public:
    using ProcessFailure::ProcessFailure;
    const char* kind() const noexcept override { return "ProcessGone"; }
};
class AccessDenied : public ProcessFailure {
public:
    using ProcessFailure::ProcessFailure;
    const char* kind() const noexcept override { return "AccessDenied"; }
};
class TimeoutExpired : public ProcessFailure {
public:
    using ProcessFailure::ProcessFailure;
    const char* kind() const noexcept override { return "TimeoutExpired"; }
};

// A handle to one process. Copies share the identity and the name once it has been read,
// so a name read through one copy is kept by all. Safe to use from several threads.
class Process {
public:
    // Opens the process now running under `pid`; throws ProcessGone (also for a process that
// has ended and waits to be reaped) or AccessDenied.
    static Process open(int pid);

    int pid() const noexcept;
    // The executable file name as the system reports it. Once read it is kept and given
    // again without asking the system, also after the process has ended.
    // Throws ProcessGone or AccessDenied while no name has been kept.
    std::string name() const;
    // True while a process with this PID exists, has the recorded creation time and has
    // not ended (an ended process waiting to be reaped is not running).
    bool is_running() const;
    // Forcible termination. Throws ProcessGone or AccessDenied.
    void kill() const;
    // Returns once the process has ended, at once when it already has.
    // Throws TimeoutExpired when it still runs after `limit`.
    void wait(std::chrono::milliseconds limit) const;
    // Handles of all children, grandchildren and so on, collected now.
    // Throws ProcessGone or AccessDenied.
    std::vector<Process> descendants() const;

    struct State;

private:
    explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// All processes whose executable name equals `name` exactly (case-sensitive), in
// ascending PID order. Processes that vanish, deny access or have ended are left out.
std::vector<Process> find_processes_by_name(std::string_view name);
// The first such process in ascending PID order. Opening it may throw ProcessGone or
// AccessDenied when it vanishes in that moment.
std::optional<Process> find_process_by_name(std::string_view name);

// Kills the process's descendants, then the process, and waits up to 3 seconds for it.
// ProcessGone, AccessDenied and TimeoutExpired are logged as a WARNING and end the call;
// a failure to read the name at the start, and any other failure, reach the caller.
void kill_process_tree(const Process& process);

int current_pid();

// Starts `executable` with its full path as the whole command line, with this process's
// working directory, environment and standard streams, without waiting for it. An ended
// child is reaped so that its handle reports it is not running. Returns the PID; throws
// Failure with a description when the start fails.
// In its own process group: a new process group on Windows, a new session elsewhere.
int start_in_process_group(const std::filesystem::path& executable);
// Detached: without this process's console on Windows, a new session elsewhere.
int start_detached(const std::filesystem::path& executable);
// A helper command, looked up on PATH, with its own arguments (no shell ever reads them),
// started detached like the programs above and reaped when it ends.
int start_command(const std::vector<std::string>& argv);

}  // namespace tavro
