#include "watchdog/ui/desktop_open.h"

// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
// clang-format on

#include <thread>

namespace tavro::watchdog {

void open_with_desktop(const std::filesystem::path& file) {
    // ShellExecuteW may take its time with a slow handler; it runs on a thread of its own.
    std::thread([path = file.wstring()] {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        if (SUCCEEDED(com)) CoUninitialize();
    }).detach();
}

}  // namespace tavro::watchdog
