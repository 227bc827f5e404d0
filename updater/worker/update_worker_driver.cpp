// Test driver for the update worker: runs it on a thread as the window does, with the log
// and configuration set up as in the updater, and prints every posted message on its own
// line of standard error ("MSG <text>"; the log keeps standard output). UPDATE_DRIVER_CANCEL_AFTER=N sets the cancel flag after N messages;
// SIGUSR1 sets it at once. UPDATE_DRIVER_ARCHIVE_IDLE_SECONDS shortens the archive's time
// limit, UPDATE_DRIVER_ARCHIVE_STALL_SECONDS its low-speed window and
// UPDATE_DRIVER_VERSION_INFO_TOTAL_SECONDS the version information's whole limit. When the worker returns, "END" is printed; after a cancel the driver waits up to
// UPDATE_DRIVER_CANCEL_GRACE seconds (default 10) for it, then prints "GAVE_UP".
#include "common/app_dir.h"
#include "common/process_setup.h"
#include "common/config.h"
#include "common/log.h"
#include "common/sync.h"
#include "updater/worker/update_run.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

volatile std::sig_atomic_t cancel_signal = 0;

#ifdef SIGUSR1  // POSIX only; on Windows the cancel comes from UPDATE_DRIVER_CANCEL_AFTER alone
void on_signal(int) { cancel_signal = 1; }
#endif

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtod(v, nullptr) : fallback;
}

}  // namespace

int main() {
    using namespace tavro;
    prepare_process();
#ifdef SIGUSR1
    std::signal(SIGUSR1, on_signal);
#endif
    auto app_dir = get_application_path();
    Settings settings;
    try {
        setup_logging(app_dir / "logs", "_updater.log");
        settings = load_settings(app_dir / CONFIG_FILENAME, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SETUP_FAILED %s\n", describe(e).c_str());
        return 1;
    }

    updater::UpdateOptions options;
    options.archive.idle_seconds = env_number("UPDATE_DRIVER_ARCHIVE_IDLE_SECONDS", options.archive.idle_seconds);
    options.archive.stall_seconds = env_number("UPDATE_DRIVER_ARCHIVE_STALL_SECONDS", options.archive.stall_seconds);
    options.version_info.total_seconds =
        env_number("UPDATE_DRIVER_VERSION_INFO_TOTAL_SECONDS", options.version_info.total_seconds);
    const long cancel_after = static_cast<long>(env_number("UPDATE_DRIVER_CANCEL_AFTER", -1));
    const double grace = env_number("UPDATE_DRIVER_CANCEL_GRACE", 10);

    TextQueue queue;
    Event exit_event;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        updater::run_update_logic(settings, queue, exit_event, options);
        done = true;
    });

    long count = 0;
    auto cancelled_at = std::chrono::steady_clock::time_point::max();
    while (true) {
        bool finished = done.load();
        while (auto text = queue.try_pop()) {
            std::fprintf(stderr, "MSG %s\n", text->c_str());
            std::fflush(stderr);
            if (++count == cancel_after || (cancel_signal && !exit_event.is_set())) {
                exit_event.set();
                cancelled_at = std::chrono::steady_clock::now();
                std::fprintf(stderr, "CANCEL\n");
                std::fflush(stderr);
            }
        }
        if (cancel_signal && !exit_event.is_set()) {
            exit_event.set();
            cancelled_at = std::chrono::steady_clock::now();
            std::fprintf(stderr, "CANCEL\n");
            std::fflush(stderr);
        }
        if (finished) break;
        if (std::chrono::steady_clock::now() - cancelled_at > std::chrono::duration<double>(grace)) {
            std::fprintf(stderr, "GAVE_UP\n");
            std::fflush(stderr);
            std::_Exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    std::fprintf(stderr, "END\n");
    std::fflush(stderr);
    return 0;
}
