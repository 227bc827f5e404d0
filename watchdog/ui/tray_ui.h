// The watchdog's windowed user interface: a hidden root window, the tray icon with its menu,
// and the status windows, with ui_queue between the tray thread and the UI thread.
#pragma once

#include "watchdog/ui/ui_queue.h"
#include "watchdog/app/app.h"
#include "watchdog/ui/tray_loop.h"

namespace tavro::watchdog {

class TrayUserInterface : public UserInterface {
public:
    // Creates the application (a missing display ends the process with status 1 after a
    // CRITICAL record), the hidden root and the tray thread, then runs the UI event loop
    // until the tray thread posts "exit". Main thread only; call once.
    bool run() override;
    // Stops the tray loop as "關閉 Watchdog" does, without its records; the tray thread
    // then posts "exit". Callable from any thread, also before run().
    void quit() override { tray_.stop(); }

private:
    UiQueue ui_queue_;
    TrayLoop tray_;
};

}  // namespace tavro::watchdog
