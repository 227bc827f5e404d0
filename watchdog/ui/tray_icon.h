// The tray icon's image and the tray thread's body.
#pragma once

#include "watchdog/ui/ui_queue.h"
#include "watchdog/ui/tray_loop.h"

#include <QImage>
#include <functional>

namespace tavro::watchdog {

// 64 x 64 RGB, white, with a dark green letter W filled as one polygon (no smoothing).
// Safe on any thread.
QImage create_tray_icon();

// What the tray thread asks of the UI thread, which owns every widget; both calls return
// at once and are carried out there.
struct TrayIconHost {
    std::function<void(const QImage& image)> show_icon;
    std::function<void()> remove_icon;
};

// Tray thread body: builds the image, has the icon shown, runs the tray loop until a
// command (or the program's exit request) stops it, has the icon removed, then puts
// "exit" into `ui_queue`.
void run_tray_icon(const TrayIconHost& host, TrayLoop& tray, UiQueue& ui_queue);

}  // namespace tavro::watchdog
