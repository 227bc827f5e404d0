#include "watchdog/monitor/stop_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tavro::watchdog {

StopEvent::StopEvent() : native_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopEvent::~StopEvent() {
    if (native_ >= 0) ::close(static_cast<int>(native_));
}

void StopEvent::set() {
    event_.set();
    if (native_ >= 0) {
        // Never read: once written the descriptor stays readable, as a set event stays set.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(static_cast<int>(native_), &one, sizeof one);
    }
}

}  // namespace tavro::watchdog
