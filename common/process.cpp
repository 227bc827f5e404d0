#include "common/process.h"

#include "common/log.h"

namespace tavro {

void kill_process_tree(const Process& process) {
    // Reading the name comes first: without it no warning can be written, so that failure
    // belongs to the caller.
    const std::string name = process.name();
    const std::string pid = std::to_string(process.pid());
    try {
        log_info("正在終止行程樹 " + name + " (PID: " + pid + ")...");
        // The caller itself may be a descendant (an updater that the watchdog started to roll
        // back a release kills that watchdog's tree): it is never killed.
        const int self = current_pid();
        for (const Process& child : process.descendants()) {
            if (child.pid() != self) child.kill();
        }
        process.kill();
        process.wait(std::chrono::seconds(3));
    } catch (const ProcessFailure& e) {
        log_warning("終止行程 " + name + " (PID: " + pid + ") 時遇到問題: " + e.what());
    }
}

}  // namespace tavro
