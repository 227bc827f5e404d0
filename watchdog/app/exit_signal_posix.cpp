#include "watchdog/app/exit_signal.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace tavro::watchdog {

void handle_exit_requests(std::function<void()> on_request) {
    // Blocked here, the signals are inherited blocked by every later thread and are taken
    // only by sigwait below. Started children get a clean mask (see process_posix.cpp).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, on_request = std::move(on_request)] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) on_request();
        }
    }).detach();
}

}  // namespace tavro::watchdog
