#include "common/release_state.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavro {

bool sync_path(const std::filesystem::path& path) {
    // O_NONBLOCK: whatever stands there, the open does not wait.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace tavro
