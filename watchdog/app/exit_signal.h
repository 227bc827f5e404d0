// Turns the system's request to end the program (SIGTERM or SIGINT, a console close on
// Windows) into the watchdog's own exit command, so it shuts down as from the tray.
#pragma once

#include <functional>

namespace tavro::watchdog {

// Must be called before any other thread is started. `on_request` runs on a thread of
// its own, once per request.
void handle_exit_requests(std::function<void()> on_request);

}  // namespace tavro::watchdog
