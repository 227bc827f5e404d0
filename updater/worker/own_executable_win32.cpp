#include "updater/worker/release_rollback.h"

#include <windows.h>

#include <vector>

namespace tavro::updater {
namespace {

// Read before main: a release that carries a new updater moves the running file away.
const std::string OWN_NAME = [] {
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::string("updater.exe");
        if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n)).filename().string();
        buffer.resize(buffer.size() * 2);
    }
}();

}  // namespace

std::string own_executable_name() { return OWN_NAME; }

}  // namespace tavro::updater
