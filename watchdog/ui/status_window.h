// The status window: a snapshot of the monitored-process record in a small borderless
// window in the middle of the screen.
#pragma once

#include "watchdog/monitor/state.h"

#include <string>

class QWidget;

namespace tavro::watchdog {

// The window's three lines for `record`, joined with "\n". Throws ProcessGone or
// AccessDenied when the process ends, or refuses access, while its name is read.
std::string status_lines(const MonitoredRecord& record);


// Opens one more status window owned by `root` with a snapshot taken now; the window is
// not refreshed. When the lines cannot be read no window is opened and the failure
// reaches the caller. UI thread only.
void show_status_window(QWidget* root);

}  // namespace tavro::watchdog
