#include "updater/archive/archive_extract.h"

#include "common/release_state.h"
#include "updater/archive/archive_members.h"
#include "common/disk_space.h"
#include "updater/install/installation.h"

#include <system_error>

namespace tavro::updater {

void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& app_dir,
                    Installation* install, const std::set<std::string>& own) {
    const auto root = std::filesystem::canonical(app_dir);
    std::string self = std::filesystem::weakly_canonical(archive).lexically_relative(root).generic_string();
    const std::set<std::string> kept = {self, INSTALL_FOLDER, RETIRED_FOLDER, RELEASE_STATE_FOLDER};
    MemberTotals totals = check_members(archive, root, kept, own);
    require_room(root, totals.bytes);
    extract_members(archive, root, install);
}

}  // namespace tavro::updater
