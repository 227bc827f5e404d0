#include "watchdog/monitor/process_control.h"

namespace tavro::watchdog {
namespace {

class SystemProcessControl final : public ProcessControl {
public:
    bool executable_exists(const std::filesystem::path& target) override {
        std::error_code ec;
        return std::filesystem::exists(target, ec);
    }
    int start(const std::filesystem::path& target) override { return start_in_process_group(target); }
    Process open(int pid) override { return Process::open(pid); }
    std::optional<Process> find_by_name(std::string_view name) override { return find_process_by_name(name); }
    bool is_running(const Process& process) override { return process.is_running(); }
    std::string name(const Process& process) override { return process.name(); }
    void kill_and_wait(const Process& process, std::chrono::milliseconds limit) override {
        process.kill();
        process.wait(limit);
    }
    void kill_tree(const Process& process) override { kill_process_tree(process); }
    bool wait(const Process* process, double seconds, const StopEvent& stop) override {
        return wait_for_exit_or_stop(process, seconds, stop);
    }
    Clock::time_point now() override { return Clock::now(); }
};

}  // namespace

ProcessControl& system_process_control() {
    static SystemProcessControl* instance = new SystemProcessControl;  // used until the process ends
    return *instance;
}

}  // namespace tavro::watchdog
