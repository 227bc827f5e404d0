// The tray menu's commands. They run on the tray thread, never on the UI thread, and may
// wait there (killing the application waits up to 3 seconds).
#pragma once

#include "watchdog/ui/ui_queue.h"
#include "watchdog/ui/tray_loop.h"

namespace tavro::watchdog {

// "狀態": asks the UI thread for one more status window.
void on_show_status(UiQueue* ui_queue);
// "查看日誌": opens the newest watchdog log with the desktop's default application.
void on_view_log();
// "關閉主程式": kills the monitored application; the monitoring loop starts it again.
void on_close_main_app();
// "關閉 Watchdog": stops the monitoring loop and the tray loop; the application is left
// running.
void on_exit(TrayLoop& tray);

}  // namespace tavro::watchdog
