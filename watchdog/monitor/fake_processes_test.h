// A ProcessControl for unit tests: pretend processes whose life the test decides, and a
// clock that moves only when the test or a wait moves it. The handles are real: each
// pretend process is a child that sleeps until the fake is destroyed.
#pragma once

#include "watchdog/monitor/process_control.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tavro::watchdog {

class FakeProcesses final : public ProcessControl {
public:
    ~FakeProcesses() override {
        for (int pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // --- what the test decides ---------------------------------------------------------
    bool executable_there = true;
    int failing_starts = 0;         // the next this many starts fail
    bool copy_running_elsewhere = false;  // find_by_name finds one (once)
    bool kill_refused = false;
    bool gone_before_open = false;  // the next started process ends before its handle is opened

    // --- what the test reads -----------------------------------------------------------
    std::vector<double> stop_waits;       // waits on the stop event alone (restart delays)
    std::vector<double> exit_waits;       // waits that the process's end may cut short
    int tree_kills = 0;
    int kills = 0;

    void end(const Process& p) { alive_[p.pid()] = false; }
    void advance(double seconds) {
        clock_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // --- ProcessControl ----------------------------------------------------------------
    bool executable_exists(const std::filesystem::path&) override { return executable_there; }
    int start(const std::filesystem::path&) override {
        if (failing_starts > 0) {
            --failing_starts;
            throw Failure("Exec format error");
        }
        return spawn();
    }
    Process open(int pid) override {
        if (std::exchange(gone_before_open, false)) {
            alive_[pid] = false;
            throw ProcessGone("process no longer exists (pid=" + std::to_string(pid) + ")");
        }
        return Process::open(pid);
    }
    std::optional<Process> find_by_name(std::string_view) override {
        if (!copy_running_elsewhere) return std::nullopt;
        copy_running_elsewhere = false;
        return Process::open(spawn());
    }
    bool is_running(const Process& p) override { return alive_[p.pid()]; }
    std::string name(const Process&) override { return "kiosk\xe7\x95\xab.exe"; }
    void kill_and_wait(const Process& p, std::chrono::milliseconds) override {
        ++kills;
        if (kill_refused) throw AccessDenied("Operation not permitted");
        end(p);
    }
    void kill_tree(const Process& p) override {
        ++tree_kills;
        if (!kill_refused) end(p);
    }
    bool wait(const Process* process, double seconds, const StopEvent& stop) override {
        (process != nullptr ? exit_waits : stop_waits).push_back(seconds);
        if (seconds > 0) advance(seconds);
        return stop.is_set();
    }
    Clock::time_point now() override { return clock_; }

private:
    int spawn() {
        pid_t pid = ::fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
        children_.push_back(pid);
        alive_[pid] = true;
        return pid;
    }

    std::vector<int> children_;
    std::map<int, bool> alive_;
    Clock::time_point clock_ = Clock::time_point() + std::chrono::hours(1000);
};

}  // namespace tavro::watchdog
