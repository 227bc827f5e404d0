#include "updater/worker/release_rollback.h"

namespace tavro::updater {
namespace {

// Read before main: a release that carries a new updater moves the running file away, and
// /proc/self/exe then names its place in the backup.
const std::string OWN_NAME = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("updater") : exe.filename().string();
}();

}  // namespace

std::string own_executable_name() { return OWN_NAME; }

}  // namespace tavro::updater
