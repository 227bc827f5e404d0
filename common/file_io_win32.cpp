#include "common/file_io.h"

#include <windows.h>

#include <io.h>
#include <string>

namespace tavro {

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

}  // namespace tavro
