// ui_queue, from the tray thread to the UI thread, and the UI thread's polling of it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

class QWidget;

namespace tavro::watchdog {

inline constexpr int UI_QUEUE_POLL_MS = 100;

// A first-in-first-out queue of texts that can wake a poller that found it empty, so an
// idle UI thread does not need to wake up ten times a second to look.
class UiQueue {
public:
    // Any thread; never waits. Resumes a parked poller (once).
    void push(std::string text);
    std::optional<std::string> try_pop();
    // When the queue is empty, keeps `resume` for the next push and returns true; otherwise
    // returns false and forgets it.
    bool park_if_empty(std::function<void()> resume);

private:
    std::mutex mutex_;
    std::deque<std::string> items_;
    std::function<void()> resume_;
};

// One poll, on the UI thread: takes at most one message. "show_status" opens a status
// window; "exit" quits the UI event loop (also when the loop has not started yet) and ends
// the polling. After a message of any other kind, and after a status window (opened or
// not), the next poll runs UI_QUEUE_POLL_MS later, so at most one message is handled per
// UI_QUEUE_POLL_MS. An empty queue parks the polling until the next push, which polls at
// once. `root` and `queue` must outlive the event loop.
void process_ui_queue(QWidget* root, UiQueue& queue);

}  // namespace tavro::watchdog
