// Room on the disk. An update leaves a reserve free for the log, the configuration and the
// monitored application: it refuses to start what would not fit, and stops as soon as the
// free space falls below the reserve, so that neither a release too large for the machine
// nor a server that never stops sending can fill the disk.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tavro {

class DiskFull : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "DiskFull"; }
};

// The reserve on the disk that holds `where`: 32 MiB, or a twentieth of a smaller file system.
std::uintmax_t disk_reserve(const std::filesystem::path& where);

// The bytes an unprivileged writer may still add on the disk that holds `where` (a file or
// directory there; for a file that does not exist yet, its directory is asked); nullopt
// when the system cannot tell.
std::optional<std::uintmax_t> free_disk_bytes(const std::filesystem::path& where);

// Throws DiskFull unless `need` bytes fit with the reserve left free.
void require_room(const std::filesystem::path& where, std::uintmax_t need);

// Throws DiskFull when the free space has fallen below the reserve.
void check_room(const std::filesystem::path& where);

}  // namespace tavro
