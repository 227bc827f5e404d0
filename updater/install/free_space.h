// Room on the disk that holds the application directory. An update leaves a reserve free
// for the log, the configuration and the monitored application: it refuses to start what
// would not fit, and stops as soon as the free space falls below the reserve.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <filesystem>

namespace tavro::updater {

class DiskFullError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "DiskFullError"; }
};

// The reserve: 32 MiB, or a twentieth of a smaller file system (the download's too).
std::uintmax_t space_reserve(const std::filesystem::path& where);

// Bytes an unprivileged process may still write there; UINTMAX_MAX when unknown.
std::uintmax_t available_bytes(const std::filesystem::path& where);

// Throws DiskFullError unless `need` bytes fit with the reserve left free.
void require_space(const std::filesystem::path& where, std::uintmax_t need);

// Throws DiskFullError when the free space has fallen below the reserve.
void check_reserve(const std::filesystem::path& where);

}  // namespace tavro::updater
