#include "updater/worker/release_rollback.h"

namespace tavro::updater {

std::string own_executable_name() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("updater") : exe.filename().string();
}

}  // namespace tavro::updater
