#include "watchdog/monitor/stop_event.h"

#include <windows.h>

namespace tavro::watchdog {

StopEvent::StopEvent()
    : native_(reinterpret_cast<std::intptr_t>(CreateEventW(nullptr, /*manual reset*/ TRUE, FALSE, nullptr))) {}

StopEvent::~StopEvent() {
    if (native_ != 0) CloseHandle(reinterpret_cast<HANDLE>(native_));
}

void StopEvent::set() {
    event_.set();
    if (native_ != 0) SetEvent(reinterpret_cast<HANDLE>(native_));
}

}  // namespace tavro::watchdog
