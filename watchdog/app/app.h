// The watchdog program's start-up and shutdown around the user interface.
#pragma once

#include <functional>

namespace tavro::watchdog {

// What the main thread hands itself over to once monitoring runs. run() returns when the
// interface is told to quit; it returns false when the interface cannot be created.
class UserInterface {
public:
    virtual ~UserInterface() = default;
    virtual bool run() = 0;
    // Ends run(); callable from any thread, also before run() has begun.
    virtual void quit() = 0;
};

// Start-up, monitoring, the user interface and shutdown. Returns the exit status: 1 also
// when the monitoring loop died, so that whatever started the watchdog sees the failure.
int run_watchdog(UserInterface& ui);

// Runs the monitoring loop on the calling thread. A failure that escapes it means nothing
// watches the application any more: it is logged as CRITICAL with details and the user
// interface is told to quit. Returns false in that case.
bool run_monitoring(const std::function<void()>& loop, UserInterface& ui);

// The exit command: stops the monitoring loop and ends the user interface, after which
// run_watchdog shuts down. Callable from any thread.
void request_watchdog_exit(UserInterface& ui);

}  // namespace tavro::watchdog
