// Where the members of a release archive would land, decided before anything is written:
// names are checked as text, and links are followed through the application directory as
// it will be at each point of the extraction (links on disk, and links that earlier
// members of the same archive create).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::updater {

using PathParts = std::vector<std::string>;

// The parts of a member or archive name ("./a//b/" -> {"a", "b"}); nullopt when the name
// is absolute or has a ".." part. "\" counts as a separator too, so that a name cannot
// climb out on a system that reads it that way.
std::optional<PathParts> relative_parts(std::string_view name);

std::string join_parts(const PathParts& parts);

// A view of the tree below `root` that knows the links earlier members created.
class TreeView {
public:
    explicit TreeView(std::filesystem::path root);

    // The location `parts` reaches after every link on the way has been followed (the last
    // part only with follow_last); nullopt when the way leaves the root or loops.
    std::optional<PathParts> resolve(const PathParts& parts, bool follow_last) const;
    // Where a link placed in directory `dir` (already resolved) with `target` points.
    std::optional<PathParts> resolve_link(const PathParts& dir, std::string_view target) const;

    void set_link(const PathParts& where, std::string target);
    void set_plain(const PathParts& where);

private:
    std::optional<std::string> link_at(const PathParts& where) const;

    std::filesystem::path root_;
    PathParts root_parts_;
    std::map<std::string, std::optional<std::string>> links_;
};

// Reads every member header of the plain tar at `tar` and throws ArchiveError when a
// member is named absolutely or with "..", would be written through a link that leads
// outside `root`, is a link whose target resolves outside `root`, or would overwrite one
// of `kept` (relative paths that the unpacking itself needs). Also fails on a damaged or
// truncated archive and on one that is not a tar archive.
void check_members(const std::filesystem::path& tar, const std::filesystem::path& root,
                   const std::set<std::string>& kept);

}  // namespace tavro::updater
