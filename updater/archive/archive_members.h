// Where the members of a release archive would land, decided before anything is written:
// names are checked as text, and links are followed through the application directory as
// it will be at each point of the extraction (links on disk, and links that earlier
// members of the same archive create; see path_resolver.h).
#pragma once

#include "updater/archive/path_resolver.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavro::updater {

// The longest member name and link target taken, in bytes, and the longest part of a name.
inline constexpr size_t MAX_NAME_BYTES = 4096;
inline constexpr size_t MAX_PART_BYTES = 255;

// The parts of a member or archive name ("./a//b/" -> {"a", "b"}); nullopt when the name
// is absolute or has a ".." part. "\" counts as a separator too, so that a name cannot
// climb out on a system that reads it that way.
std::optional<PathParts> relative_parts(std::string_view name);

std::string join_parts(const PathParts& parts);

// A text from outside (a name, a path that holds one) as it may be shown in the log and
// the window: control characters as \xNN, so that no name can start a line of its own.
std::string escaped_text(std::string_view text);
// The same for a member name, cut after 200 bytes.
std::string shown_name(std::string_view name);

// True when `parts` below `root` (canonical) stays inside it with every link followed.
bool stays_inside(const std::filesystem::path& root, const PathParts& parts);

// What the unpacking will write, known once the members are checked.
struct MemberTotals {
    std::uint64_t members = 0;
    std::uint64_t bytes = 0;  // on the disk: each member rounded up to whole 4 KiB blocks
};

// Reads every member header of `archive` (plain or compressed; the compressed stream is
// verified to its end) and throws ArchiveError when a member
// - is named absolutely or with "..", or has a name or link target longer than the limits;
// - is a device node or a socket;
// - would be written through a link that leads outside `root`, or is a link whose target
//   resolves outside `root`; a hard link must name a regular file inside;
// - would overwrite one of `kept` (relative paths, with all below them, that the unpacking
//   itself needs), or would make one of `own` (the programs' own files and folders, with
//   all below them) anything but a regular file;
// - is a regular file where a directory stands.
// Also fails on a damaged or truncated archive and on one that is not a tar archive.
MemberTotals check_members(const std::filesystem::path& archive, const std::filesystem::path& root,
                           const std::set<std::string>& kept, const std::set<std::string>& own = {});

}  // namespace tavro::updater
