// The monitoring loop's stop event: an Event that the system can also wait on together
// with a process's end (an eventfd on Linux, an event object on Windows).
#pragma once

#include "common/sync.h"

#include <cstdint>

namespace tavro::watchdog {

class StopEvent {
public:
    StopEvent();
    ~StopEvent();
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    // Sets the event for good and wakes every wait in progress, also waits in the system.
    void set();
    bool is_set() const { return event_.is_set(); }
    // Waits up to `seconds` (0 or less: not at all); true when the event is set.
    bool wait_for(double seconds) const { return event_.wait_for(seconds); }
    void wait() const { event_.wait(); }

    // The descriptor (Linux: readable once set) or handle (Windows: signalled once set)
    // for a system wait; -1 / null when the system refused to make one.
    std::intptr_t native() const noexcept { return native_; }

private:
    Event event_;
    std::intptr_t native_;
};

}  // namespace tavro::watchdog
