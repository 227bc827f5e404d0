#include "updater/download/disk_space.h"

#include <system_error>

namespace tavro::updater {

long long free_disk_bytes(const std::filesystem::path& path) {
    std::error_code ec;
    auto where = std::filesystem::exists(std::filesystem::symlink_status(path, ec)) ? path : path.parent_path();
    auto info = std::filesystem::space(where.empty() ? "." : where, ec);
    if (ec) throw Failure("無法取得 '" + where.string() + "' 的磁碟可用空間: " + ec.message());
    return static_cast<long long>(info.available);
}

void require_room(const std::filesystem::path& path, long long more) {
    long long free = free_disk_bytes(path);
    if (more > free - DISK_RESERVE_BYTES) {
        throw DiskFull("磁碟空間不足: 需要 " + std::to_string(more) + " bytes，可用 " + std::to_string(free) +
                       " bytes，需保留 " + std::to_string(DISK_RESERVE_BYTES) + " bytes。");
    }
}

}  // namespace tavro::updater
