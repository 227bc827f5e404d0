#include "watchdog/app.h"
#include "watchdog/exit_signal.h"
#include "watchdog/ui/tray_ui.h"

#include <cstdio>
#include <cstdlib>

int main() {
    using namespace tavro::watchdog;
    static TrayUserInterface ui;
    handle_exit_requests([] { request_watchdog_exit(ui); });
    int status = run_watchdog(ui);
    std::fflush(stdout);
    // Background threads may still be inside a wait or a request; end without running
    // static destructors under them.
    std::_Exit(status);
}
