#include "updater/install/free_space.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace tavro::updater {
namespace {

// The same reserve as the download's (updater/download/disk_space.h).
constexpr std::uintmax_t RESERVE = 32ull << 20;

std::uintmax_t unknown() { return static_cast<std::uintmax_t>(-1); }

}  // namespace

std::uintmax_t space_reserve(const std::filesystem::path& where) {
    std::error_code ec;
    auto info = std::filesystem::space(where, ec);
    if (ec || info.capacity == unknown()) return RESERVE;
    return std::min(RESERVE, info.capacity / 20);
}

std::uintmax_t available_bytes(const std::filesystem::path& where) {
    std::error_code ec;
    auto info = std::filesystem::space(where, ec);
    return ec ? unknown() : info.available;
}

void require_space(const std::filesystem::path& where, std::uintmax_t need) {
    std::uintmax_t free = available_bytes(where);
    std::uintmax_t reserve = space_reserve(where);
    if (free == unknown() || (free >= reserve && free - reserve >= need)) return;
    throw DiskFullError("磁碟空間不足: 需要 " + std::to_string(need) + " bytes，可用 " + std::to_string(free) +
                        " bytes (保留 " + std::to_string(reserve) + " bytes)");
}

void check_reserve(const std::filesystem::path& where) {
    std::uintmax_t free = available_bytes(where);
    std::uintmax_t reserve = space_reserve(where);
    if (free == unknown() || free >= reserve) return;
    throw DiskFullError("磁碟空間不足: 剩餘 " + std::to_string(free) + " bytes，低於保留的 " +
                        std::to_string(reserve) + " bytes");
}

}  // namespace tavro::updater
