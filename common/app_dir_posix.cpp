#include "common/app_dir.h"

#include "common/error.h"

namespace tavro {

std::filesystem::path get_application_path() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) throw Failure("cannot find the program's own executable: " + ec.message());
        return exe.parent_path();
    }();
    return dir;
}

}  // namespace tavro
