#include "common/app_dir.h"

#include "common/error.h"

#include <windows.h>

#include <io.h>
#include <string>

namespace tavro {

std::filesystem::path get_application_path() {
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
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // "N" keeps the handle from being inherited by started children.
    std::wstring wmode;
    for (const char* c = mode; *c; ++c) wmode += static_cast<wchar_t>(*c);
    wmode += L'N';
    return _wfopen(path.c_str(), wmode.c_str());
}

bool has_standard_stream(std::FILE* stream) {
    int fd = _fileno(stream);
    return fd >= 0 && _get_osfhandle(fd) != -1 && _get_osfhandle(fd) != -2;
}

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails with an error.
// Log records are UTF-8; the console shows them as such only in the UTF-8 code page.
void prepare_process() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace tavro
