#include "watchdog/app.h"
#include "watchdog/exit_signal.h"

#include <cstdio>
#include <cstdlib>

// The tray and its windows when the Qt interface is built (watchdog_ui defines
// TAVRO_WATCHDOG_TRAY); a build without Qt runs headless and ends on the exit request.
#ifdef TAVRO_WATCHDOG_TRAY
#include "watchdog/ui/tray_ui.h"
using WatchdogUserInterface = tavro::watchdog::TrayUserInterface;
#else
#include "watchdog/headless_ui.h"
using WatchdogUserInterface = tavro::watchdog::HeadlessUserInterface;
#endif

int main() {
    using namespace tavro::watchdog;
    static WatchdogUserInterface ui;
    handle_exit_requests([] { request_watchdog_exit(ui); });
    int status = run_watchdog(ui);
    std::fflush(stdout);
    // Background threads may still be inside a wait or a request; end without running
    // static destructors under them.
    std::_Exit(status);
}
