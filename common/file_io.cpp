#include "common/file_io.h"

#include "common/error.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tavro {

std::string read_file_bytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw Failure(file.string() + ": " + std::strerror(errno));
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) throw Failure(file.string() + ": read failed");
    return std::move(buf).str();
}

}  // namespace tavro
