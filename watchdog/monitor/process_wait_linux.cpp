// Waiting for the monitored process's end with a pidfd (Linux 5.3 and later): the
// descriptor becomes readable when the process ends, so one poll() covers the end, the
// stop event and the interval, and the loop needs no thread of its own for it.
#include "common/log.h"
#include "watchdog/monitor/process_control.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// One pidfd, for the process waited for last: the loop waits for the same process round
// after round. Only the monitoring thread waits.
struct CachedPidfd {
    int pid = 0;
    int fd = -1;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        pid = 0;
    }
};
thread_local CachedPidfd cached;
bool unsupported = false;  // written and read by the monitoring thread alone

// A pidfd for the process the handle names, or -1. A pidfd opened on a PID refers to
// whatever runs under it now: the handle must still be running after the open for the
// two to be the same process.
int pidfd_for(const Process& process, bool* gone) {
    *gone = false;
    if (cached.fd >= 0 && cached.pid == process.pid()) return cached.fd;
    cached.close();
    if (unsupported) return -1;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid(), 0));
    if (fd < 0) {
        if (errno == ESRCH) {
            *gone = true;
        } else {
            unsupported = true;
            log_warning(std::string("無法以 pidfd_open 等待主程式結束 (") + std::strerror(errno) +
                        ")，改為依檢查間隔偵測。");
        }
        return -1;
    }
    if (!process.is_running()) {
        ::close(fd);
        *gone = true;
        return -1;
    }
    cached.pid = process.pid();
    cached.fd = fd;
    return fd;
}

}  // namespace

bool wait_for_exit_or_stop(const Process* process, double seconds, const StopEvent& stop) {
    if (!(seconds > 0)) return stop.is_set();
    const int stop_fd = static_cast<int>(stop.native());
    if (process == nullptr || stop_fd < 0) return stop.wait_for(seconds);
    // Very long waits are cut so the deadline arithmetic cannot overflow.
    constexpr double LONGEST = 100.0 * 365 * 24 * 3600;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, LONGEST)));
    for (;;) {
        bool gone = false;
        const int fd = pidfd_for(*process, &gone);
        if (gone) return stop.is_set();
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (fd < 0) return stop.wait_for(left);
        if (left <= 0) return stop.is_set();
        pollfd fds[2] = {{stop_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        const double ms = std::ceil(left * 1000);
        const int rc = ::poll(fds, 2, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        if (rc < 0 && errno != EINTR) return stop.wait_for(left);
        if (stop.is_set()) return true;
        if (rc > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // The process under the cached PID ended. When the handle still runs, its PID
            // was handed out again since the pidfd was opened: open one for it instead.
            if (!process->is_running()) return false;
            cached.close();
        }
    }
}

}  // namespace tavro::watchdog
