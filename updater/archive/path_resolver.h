// Where a path below the application directory leads once every link on the way is
// followed, as the directory will be at one point of an unpacking: what stands on the disk,
// changed by the members unpacked before it. The disk is reached through DiskTree, so that
// unit tests can give any tree; each path is looked up on it at most once.
//
// The work is linear in the length of the names and link targets resolved: places are kept
// in a tree (a child is found by its name in one step), a way holds at most MAX_LINK_HOPS
// links, and below a place that is not a directory on the disk nothing is looked up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavro::updater {

using PathParts = std::vector<std::string>;

enum class EntryKind : std::uint8_t { Absent, Directory, File, Link, Other };

struct DiskEntry {
    EntryKind kind = EntryKind::Absent;
    std::string target;  // of a link
};

// What stands on the disk below the root, by relative path ("a/b", never empty).
class DiskTree {
public:
    virtual ~DiskTree() = default;
    virtual DiskEntry lookup(const std::string& relative) const = 0;
};

// More links than this on one way is a loop (the limit POSIX systems use).
inline constexpr int MAX_LINK_HOPS = 40;

// The parts of a name split at "/" and "\" (a name cannot climb out on a system that reads
// "\" as a separator), without empty and "." parts; ".." parts are kept.
PathParts split_path(std::string_view name);

// "/..." and "\..." are absolute everywhere, "C:..." on Windows.
bool is_absolute_name(std::string_view name);

class PathResolver {
public:
    struct Place;

    // `root_parts`: the root's own absolute path, split; an absolute link target leads
    // inside only through it.
    PathResolver(const DiskTree& disk, PathParts root_parts);
    ~PathResolver();
    PathResolver(const PathResolver&) = delete;
    PathResolver& operator=(const PathResolver&) = delete;

    // The place `parts` reaches with every link on the way followed (the last part's only
    // with `follow_last`); nullptr when the way leaves the root or holds more than
    // MAX_LINK_HOPS links.
    Place* resolve(const PathParts& parts, bool follow_last);
    // Where a link standing in `dir` with `target` points; nullptr as above.
    Place* resolve_link(Place* dir, std::string_view target);
    // The entry `name` in `dir`, without following it.
    Place* child(Place* dir, const std::string& name);
    Place* root() { return root_.get(); }

    EntryKind kind(const Place* p) const;
    // Its path below the root ("" for the root).
    std::string path_of(const Place* p) const;

    // A member made `p` into this: a directory, a file, a link to `target`, or another kind.
    void set(Place* p, EntryKind kind, std::string target = {});

private:
    Place* walk(Place* at, std::vector<std::string>& todo, bool follow_last);

    const DiskTree& disk_;
    PathParts root_parts_;
    std::unique_ptr<Place> root_;
};

// The disk below `root`, looked up without following links.
class DiskTreeAt : public DiskTree {
public:
    explicit DiskTreeAt(std::string root) : root_(std::move(root)) {}
    DiskEntry lookup(const std::string& relative) const override;

private:
    std::string root_;
};

}  // namespace tavro::updater
