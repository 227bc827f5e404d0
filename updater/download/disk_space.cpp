#include "updater/download/disk_space.h"

#include <algorithm>
#include <system_error>

namespace tavro::updater {
namespace {

constexpr long long RESERVE = 32LL << 20;

std::filesystem::path existing(const std::filesystem::path& path) {
    std::error_code ec;
    auto where = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ? path : path.parent_path();
    return where.empty() ? "." : where;
}

std::filesystem::space_info space_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto where = existing(path);
    auto info = std::filesystem::space(where, ec);
    if (ec) throw Failure("無法取得 '" + where.string() + "' 的磁碟可用空間: " + ec.message());
    return info;
}

}  // namespace

long long disk_reserve(const std::filesystem::path& path) {
    return std::min(RESERVE, static_cast<long long>(space_of(path).capacity / 20));
}

long long free_disk_bytes(const std::filesystem::path& path) { return static_cast<long long>(space_of(path).available); }

void require_room(const std::filesystem::path& path, long long more) {
    long long free = free_disk_bytes(path);
    long long reserve = disk_reserve(path);
    if (more > free - reserve) {
        throw DiskFull("磁碟空間不足: 需要 " + std::to_string(more) + " bytes，可用 " + std::to_string(free) +
                       " bytes (保留 " + std::to_string(reserve) + " bytes)");
    }
}

void check_room(const std::filesystem::path& path) {
    long long free = free_disk_bytes(path);
    long long reserve = disk_reserve(path);
    if (free < reserve) {
        throw DiskFull("磁碟空間不足: 剩餘 " + std::to_string(free) + " bytes，低於保留的 " + std::to_string(reserve) +
                       " bytes，已停止下載");
    }
}

}  // namespace tavro::updater
