// Free space on the disk that takes a download: a reserve is always left free, so that a
// release too large for the machine, or a server that never stops sending, cannot fill
// the disk that the kiosk and its logs need. The reserve is the one the unpacking keeps.
#pragma once

#include "common/error.h"

#include <filesystem>
#include <string>

namespace tavro::updater {

class DiskFull : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "DiskFull"; }
};

// What a download leaves free at the least on the disk that holds `path`: 32 MiB, or a
// twentieth of a smaller file system.
long long disk_reserve(const std::filesystem::path& path);

// The bytes an unprivileged writer may still add on the disk that holds `path` (a file or
// directory there; for a file that does not exist yet, its directory is asked).
long long free_disk_bytes(const std::filesystem::path& path);

// Throws DiskFull unless `more` bytes fit below `path` with the reserve left free.
void require_room(const std::filesystem::path& path, long long more);

// Throws DiskFull when the free space below `path` has fallen under the reserve.
void check_room(const std::filesystem::path& path);

}  // namespace tavro::updater
