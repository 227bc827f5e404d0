// Unpacking a release archive over the application directory.
#pragma once

#include "updater/archive/path_resolver.h"

#include <filesystem>
#include <set>
#include <string>

struct archive_entry;

namespace tavro::updater {

class Installation;

// Writes every member of `archive` (plain or compressed) below `root`, in archive order:
// regular files in place through their name (an existing file is truncated and
// overwritten), links, directories and FIFOs; then permissions, times and, for the
// superuser, owners. Directories get their own settings last, in reverse order of their
// names. Device nodes and sockets are never made and set-user-ID and set-group-ID bits
// never kept; an existing FIFO, device or socket where a file goes is replaced, never
// opened. Before each change `install` (when given) is told what is about to change, so
// that the change can be undone. Stops with DiskFull when the disk's free space
// falls below the reserve. Expects the members to have passed check_members. Throws on the
// first failure; what was written stays (for `install` to roll back).
void extract_members(const std::filesystem::path& archive, const std::filesystem::path& root,
                     Installation* install);

// What extract_members asks of each member before it writes anything of it: the parts of
// its name (empty for the root itself), and room on the disk below `root`. Throws
// ArchiveError for an absolute name or one with "..", and for a device node or socket
// (never made); DiskFull when the free space is below the reserve.
PathParts extracted_parts(archive_entry* e, const std::filesystem::path& root);

// Recognises the compression of `archive`, then in one streaming pass decodes and verifies
// the whole stream and checks every member (nothing is written); refuses with
// DiskFull when what the members need does not fit with the reserve left free; then
// decodes again and extracts into `root`. `own` names the programs' own files (relative
// paths), which a member may not turn into anything but a regular file.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& root,
                    Installation* install = nullptr, const std::set<std::string>& own = {});

}  // namespace tavro::updater
