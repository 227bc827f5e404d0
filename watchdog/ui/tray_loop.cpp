#include "watchdog/ui/tray_loop.h"

namespace tavro::watchdog {

void TrayLoop::post(std::function<void()> command) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        commands_.push_back(std::move(command));
    }
    wake_.notify_one();
}

void TrayLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        commands_.clear();
    }
    wake_.notify_one();
}

void TrayLoop::run() {
    for (;;) {
        std::function<void()> command;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !commands_.empty(); });
            if (stopped_) return;
            command = std::move(commands_.front());
            commands_.pop_front();
        }
        try {
            command();
        } catch (...) {
            // The command has logged what it had to; the tray stays usable.
        }
    }
}

}  // namespace tavro::watchdog
