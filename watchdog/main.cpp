// The watchdog's entry with the tray and its windows (builds without Qt use main_headless.cpp).
#include "watchdog/app/app.h"
#include "watchdog/app/exit_signal.h"
#include "watchdog/ui/tray_ui.h"

#include <cstdio>
#include <cstdlib>

int main() {
    using namespace tavro::watchdog;
    // Never destroyed: a library that ends the process with exit() (Xlib does when the
    // display goes away) must not wait for the tray thread in a destructor.
    static TrayUserInterface& ui = *new TrayUserInterface;
    handle_exit_requests([] { request_watchdog_exit(ui); });
    int status = run_watchdog(ui);
    std::fflush(stdout);
    // Background threads may still be inside a wait or a request; end without running
    // static destructors under them.
    std::_Exit(status);
}
