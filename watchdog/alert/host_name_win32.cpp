#include "watchdog/alert/host_name.h"

#include <windows.h>

namespace tavro::watchdog {

std::string host_name() {
    // The DNS host name in UTF-8; the NetBIOS name is upper case and cut at 15 characters.
    wchar_t name[256] = {};
    DWORD size = 255;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "localhost";
    int bytes = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), out.data(), bytes, nullptr, nullptr);
    return out.empty() ? "localhost" : out;
}

}  // namespace tavro::watchdog
