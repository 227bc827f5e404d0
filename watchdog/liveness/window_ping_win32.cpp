// The window ping on Windows: a message sent to each visible top-level window of the
// process with SendMessageTimeout. SMTO_ABORTIFHUNG returns at once for a window the
// system already considers hung (no messages taken for 5 seconds); otherwise the thread
// that owns the window has the probe's time limit to take the message.
#include "watchdog/liveness/probe.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace tavro::watchdog {
namespace {

struct Search {
    DWORD pid;
    std::vector<HWND> windows;
};

BOOL CALLBACK collect_window(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<Search*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Hidden windows are left out: a hidden helper window on a stuck worker thread leaves
    // the screen as it is.
    if (owner == search->pid && IsWindowVisible(window)) search->windows.push_back(window);
    return TRUE;
}

std::string window_text(HWND window) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
    return buf;
}

class WindowPingProbe final : public Probe {
public:
    explicit WindowPingProbe(double timeout_seconds) : timeout_seconds_(timeout_seconds) {}

    std::string_view name() const override { return "window_ping"; }

    ProbeOutcome check(int pid) override {
        Search search{static_cast<DWORD>(pid), {}};
        EnumWindows(collect_window, reinterpret_cast<LPARAM>(&search));
        const UINT timeout_ms = static_cast<UINT>(timeout_seconds_ * 1000 + 0.5);
        std::string silent;
        for (HWND window : search.windows) {
            DWORD_PTR result = 0;
            SetLastError(0);
            if (SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK | SMTO_ERRORONEXIT,
                                    timeout_ms, &result) != 0) {
                continue;
            }
            // A window closed meanwhile, or a process ending, is not a hung window.
            const DWORD error = GetLastError();
            if (error == ERROR_INVALID_WINDOW_HANDLE || !IsWindow(window)) continue;
            silent += (silent.empty() ? "" : ", ") + window_text(window);
        }
        if (silent.empty()) return ProbeOutcome::ok();
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeout_seconds_);
        return ProbeOutcome::failed("window " + silent + " of PID " + std::to_string(pid) + " did not answer within " +
                                    limit + " s");
    }

private:
    double timeout_seconds_;
};

}  // namespace

std::unique_ptr<Probe> make_window_ping_probe(double timeout_seconds) {
    return std::make_unique<WindowPingProbe>(timeout_seconds);
}

}  // namespace tavro::watchdog
