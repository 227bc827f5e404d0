#include "watchdog/liveness/probe.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavro::watchdog {
namespace {

// A visible top-level window on a thread of its own that takes its messages until told to
// stop taking them (a frozen event loop), then waits to be released.
class WindowThread {
public:
    WindowThread() {
        thread_ = std::thread([this] { run(); });
        while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~WindowThread() {
        SetEvent(release_);
        frozen_ = false;
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
        CloseHandle(release_);
    }
    void freeze() { frozen_ = true; PostMessageW(window_, WM_NULL, 0, 0); }

private:
    static LRESULT CALLBACK procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == WM_CLOSE) {
            DestroyWindow(w);
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(w, m, wp, lp);
    }
    void run() {
        WNDCLASSW cls{};
        cls.lpfnWndProc = procedure;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"window_ping_test";
        RegisterClassW(&cls);
        window_ = CreateWindowExW(0, cls.lpszClassName, L"ping", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                  nullptr, nullptr, cls.hInstance, nullptr);
        ready_ = true;
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (frozen_) WaitForSingleObject(release_, INFINITE);
            DispatchMessageW(&msg);
        }
    }

    HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> ready_{false};
    std::atomic<bool> frozen_{false};
    HWND window_ = nullptr;
    std::thread thread_;
};

TEST(WindowPingProbe, AFrozenWindowFailsAndAnAnsweringOnePasses) {
    auto probe = make_window_ping_probe(0.5);
    const int pid = static_cast<int>(GetCurrentProcessId());
    EXPECT_TRUE(probe->check(pid).passed);  // no window yet: not hung
    WindowThread window;
    EXPECT_TRUE(probe->check(pid).passed) << probe->check(pid).error;
    window.freeze();
    const ProbeOutcome frozen = probe->check(pid);
    EXPECT_FALSE(frozen.passed);
    EXPECT_NE(frozen.error.find("did not answer"), std::string::npos) << frozen.error;
    // Another process's windows are not this one's.
    EXPECT_TRUE(probe->check(pid + 4).passed);
}

}  // namespace
}  // namespace tavro::watchdog
