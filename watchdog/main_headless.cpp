// The watchdog's entry in builds without the Qt interface (sanitizer and fuzzing builds):
// it monitors and serves the API, and ends on SIGTERM / SIGINT.
#include "watchdog/app/app.h"
#include "watchdog/app/exit_signal.h"
#include "watchdog/app/headless_ui.h"

#include <cstdio>
#include <cstdlib>

int main() {
    using namespace tavro::watchdog;
    static HeadlessUserInterface ui;
    handle_exit_requests([] { request_watchdog_exit(ui); });
    int status = run_watchdog(ui);
    std::fflush(stdout);
    std::_Exit(status);
}
