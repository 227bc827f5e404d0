#include "common/app_dir.h"

#include "common/error.h"

#include <windows.h>

#include <string>

namespace tavro {

std::filesystem::path get_application_path() {
    static const std::filesystem::path dir = [] {
        std::wstring buf(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
            if (n == 0) throw Failure("GetModuleFileNameW failed: error " + std::to_string(GetLastError()));
            if (n < buf.size()) {
                buf.resize(n);
                break;
            }
            buf.resize(buf.size() * 2);
        }
        return std::filesystem::path(buf).parent_path();
    }();
    return dir;
}

}  // namespace tavro
