// The tray thread's own event loop: the menu commands run here, one after another in the
// order they were posted, so that none of them ever holds up the windows.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace tavro::watchdog {

class TrayLoop {
public:
    // Queues a command; never waits. Commands posted after stop() are dropped.
    void post(std::function<void()> command);
    // Ends run() once the command now running (if any) has returned. Callable from any
    // thread, also before run() has begun and from inside a command.
    void stop();
    // Runs the posted commands until stop(). A command that throws ends only itself.
    void run();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> commands_;
    bool stopped_ = false;
};

}  // namespace tavro::watchdog
