// The UI thread's side of ui_queue: the tray thread's requests are taken one per poll.
#pragma once

#include "common/sync.h"

class QWidget;

namespace tavro::watchdog {

inline constexpr int UI_QUEUE_POLL_MS = 100;

// One poll, on the UI thread: takes at most one message. "show_status" opens a status
// window; "exit" quits the UI event loop (also when the loop has not started yet) and ends
// the polling. After anything else, and after a status window (opened or not), the next
// poll runs UI_QUEUE_POLL_MS later. `root` and `queue` must outlive the event loop.
void process_ui_queue(QWidget* root, TextQueue& queue);

}  // namespace tavro::watchdog
