#include "common/app_dir.h"

#include "common/error.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace tavro {

std::filesystem::path get_application_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Failure("cannot find the program's own executable: " + ec.message());
    return exe.parent_path();
}

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // "e" sets O_CLOEXEC: no started child may inherit the log or other files.
    std::string m = std::string(mode) + "e";
    return std::fopen(path.c_str(), m.c_str());
}

bool has_standard_stream(std::FILE* stream) { return ::fcntl(::fileno(stream), F_GETFD) != -1; }

void prepare_process() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace tavro
