#include "updater/archive/archive_extract.h"

#include "common/release_state.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/tar_reader.h"
#include "common/disk_space.h"
#include "updater/install/installation.h"

#include <system_error>

namespace tavro::updater {

PathParts extracted_parts(archive_entry* e, const std::filesystem::path& root) {
    const std::string name = TarReader::name(e);
    auto parts = relative_parts(name);
    if (!parts) throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' 使用絕對路徑或含有 '..'，拒絕解壓縮。");
    auto type = archive_entry_filetype(e);
    if (TarReader::hardlink_target(e).empty() && (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFSOCK)) {
        throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' 是裝置檔或 socket，拒絕解壓縮。");
    }
    check_room(root);
    return std::move(*parts);
}

void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& app_dir,
                    Installation* install, const std::set<std::string>& own) {
    const auto root = std::filesystem::canonical(app_dir);
    std::string self = std::filesystem::weakly_canonical(archive).lexically_relative(root).generic_string();
    std::set<std::string> kept = {self, INSTALL_FOLDER, RELEASE_STATE_FOLDER};
    if (RETIRES_FILES_IN_USE) kept.insert(RETIRED_FOLDER);
    MemberTotals totals = check_members(archive, root, kept, own);
    require_room(root, totals.bytes);
    extract_members(archive, root, install);
}

}  // namespace tavro::updater
