#include "common/disk_space.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace tavro {
namespace {

constexpr std::uintmax_t RESERVE = 32ull << 20;
constexpr std::uintmax_t UNKNOWN = static_cast<std::uintmax_t>(-1);

std::optional<std::filesystem::space_info> space_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto where = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ? path : path.parent_path();
    if (where.empty()) where = ".";
    auto info = std::filesystem::space(where, ec);
    if (ec) return std::nullopt;
    return info;
}

}  // namespace

std::uintmax_t disk_reserve(const std::filesystem::path& where) {
    auto info = space_of(where);
    if (!info || info->capacity == UNKNOWN) return RESERVE;
    return std::min(RESERVE, info->capacity / 20);
}

std::optional<std::uintmax_t> free_disk_bytes(const std::filesystem::path& where) {
    auto info = space_of(where);
    if (!info || info->available == UNKNOWN) return std::nullopt;
    return info->available;
}

void require_room(const std::filesystem::path& where, std::uintmax_t need) {
    auto free = free_disk_bytes(where);
    const std::uintmax_t reserve = disk_reserve(where);
    if (!free || (*free >= reserve && *free - reserve >= need)) return;
    throw DiskFull("磁碟空間不足: 需要 " + std::to_string(need) + " bytes，可用 " + std::to_string(*free) +
                   " bytes (保留 " + std::to_string(reserve) + " bytes)");
}

void check_room(const std::filesystem::path& where) {
    auto free = free_disk_bytes(where);
    const std::uintmax_t reserve = disk_reserve(where);
    if (!free || *free >= reserve) return;
    throw DiskFull("磁碟空間不足: 剩餘 " + std::to_string(*free) + " bytes，低於保留的 " + std::to_string(reserve) +
                   " bytes");
}

}  // namespace tavro
