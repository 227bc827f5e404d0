#include "common/file_io.h"

#include <fcntl.h>

#include <string>

namespace tavro {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // "e" sets O_CLOEXEC: no started child may inherit the log or other files.
    std::string m = std::string(mode) + "e";
    return std::fopen(path.c_str(), m.c_str());
}

bool has_standard_stream(std::FILE* stream) { return ::fcntl(::fileno(stream), F_GETFD) != -1; }

}  // namespace tavro
