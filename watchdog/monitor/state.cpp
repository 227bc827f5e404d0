#include "watchdog/monitor/state.h"

namespace tavro::watchdog {

WatchdogState& state() {
    static WatchdogState* instance = new WatchdogState;
    return *instance;
}

}  // namespace tavro::watchdog
