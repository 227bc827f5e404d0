#include "watchdog/app/app.h"
#include "watchdog/app/exit_signal.h"

#include <cstdio>
#include <cstdlib>

// The tray and its windows when the Qt interface is built (watchdog_ui defines
// TAVRO_WATCHDOG_TRAY); a build without Qt runs headless and ends on the exit request.
#ifdef TAVRO_WATCHDOG_TRAY
#include "watchdog/ui/tray_ui.h"
using WatchdogUserInterface = tavro::watchdog::TrayUserInterface;
#else
#include "watchdog/app/headless_ui.h"
using WatchdogUserInterface = tavro::watchdog::HeadlessUserInterface;
#endif

int main() {
    using namespace tavro::watchdog;
    // Never destroyed: a library that ends the process with exit() (Xlib does when the
    // display goes away) must not wait for the tray thread in a destructor.
    static WatchdogUserInterface& ui = *new WatchdogUserInterface;
    handle_exit_requests([] { request_watchdog_exit(ui); });
    int status = run_watchdog(ui);
    std::fflush(stdout);
    // Background threads may still be inside a wait or a request; end without running
    // static destructors under them.
    std::_Exit(status);
}
