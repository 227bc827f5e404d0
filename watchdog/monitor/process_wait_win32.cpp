// Waiting for the monitored process's end on Windows: the process handle and the stop
// event in one WaitForMultipleObjects.
#include "common/log.h"
#include "watchdog/monitor/process_control.h"

#include <windows.h>

#include <algorithm>
#include <cmath>

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// One handle, for the process waited for last; only the monitoring thread waits.
struct CachedHandle {
    int pid = 0;
    HANDLE handle = nullptr;
    void close() {
        if (handle != nullptr) CloseHandle(handle);
        handle = nullptr;
        pid = 0;
    }
};
thread_local CachedHandle cached;

// A waitable handle for the process the handle names, or null. A handle opened by PID
// refers to whatever runs under it now: the process handle must still be running after
// the open for the two to be the same process.
HANDLE handle_for(const Process& process, bool* gone) {
    *gone = false;
    if (cached.handle != nullptr && cached.pid == process.pid()) return cached.handle;
    cached.close();
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process.pid()));
    if (h == nullptr) {
        *gone = GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
        return nullptr;
    }
    if (!process.is_running()) {
        CloseHandle(h);
        *gone = true;
        return nullptr;
    }
    cached.pid = process.pid();
    cached.handle = h;
    return h;
}

}  // namespace

bool wait_for_exit_or_stop(const Process* process, double seconds, const StopEvent& stop) {
    if (!(seconds > 0)) return stop.is_set();
    HANDLE stop_handle = reinterpret_cast<HANDLE>(stop.native());
    if (process == nullptr || stop_handle == nullptr) return stop.wait_for(seconds);
    constexpr double LONGEST = 100.0 * 365 * 24 * 3600;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, LONGEST)));
    for (;;) {
        bool gone = false;
        HANDLE h = handle_for(*process, &gone);
        if (gone) return stop.is_set();
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (h == nullptr) return stop.wait_for(left);  // access denied: the interval finds its end
        if (left <= 0) return stop.is_set();
        const double ms = std::ceil(left * 1000);
        HANDLE handles[2] = {stop_handle, h};
        const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, ms >= 0xFFFFFFF0 ? 0xFFFFFFF0 : static_cast<DWORD>(ms));
        if (stop.is_set() || rc == WAIT_OBJECT_0) return true;
        if (rc == WAIT_OBJECT_0 + 1) {
            if (!process->is_running()) return false;
            cached.close();  // the PID was handed out again: wait for the handle's process
        } else if (rc == WAIT_FAILED) {
            return stop.wait_for(left);
        }
    }
}

}  // namespace tavro::watchdog
