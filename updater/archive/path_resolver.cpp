#include "updater/archive/path_resolver.h"

#include <filesystem>
#include <system_error>

namespace tavro::updater {

struct PathResolver::Place {
    Place* parent = nullptr;
    std::string name;
    EntryKind kind = EntryKind::Absent;
    bool on_disk_dir = false;  // a directory on the disk: its children are looked up there
    std::string target;
    std::unordered_map<std::string, std::unique_ptr<Place>> children;
};

PathParts split_path(std::string_view text) {
    PathParts parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || text[i] == '\\') {
            std::string_view part = text.substr(start, i - start);
            if (!part.empty() && part != ".") parts.emplace_back(part);
            start = i + 1;
        }
    }
    return parts;
}

bool is_absolute_name(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

PathResolver::PathResolver(const DiskTree& disk, PathParts root_parts)
    : disk_(disk), root_parts_(std::move(root_parts)), root_(std::make_unique<Place>()) {
    root_->kind = EntryKind::Directory;
    root_->on_disk_dir = true;
}

PathResolver::~PathResolver() = default;

EntryKind PathResolver::kind(const Place* p) const { return p->kind; }

std::string PathResolver::path_of(const Place* p) const {
    std::vector<const std::string*> names;
    size_t length = 0;
    for (; p && p->parent; p = p->parent) {
        names.push_back(&p->name);
        length += p->name.size() + 1;
    }
    std::string out;
    out.reserve(length);
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += **it;
    }
    return out;
}

PathResolver::Place* PathResolver::child(Place* dir, const std::string& name) {
    auto it = dir->children.find(name);
    if (it != dir->children.end()) return it->second.get();
    auto place = std::make_unique<Place>();
    place->parent = dir;
    place->name = name;
    if (dir->on_disk_dir && dir->kind == EntryKind::Directory) {
        std::string rel = path_of(dir);
        rel += rel.empty() ? "" : "/";
        rel += name;
        DiskEntry entry = disk_.lookup(rel);
        place->kind = entry.kind;
        place->target = std::move(entry.target);
        place->on_disk_dir = entry.kind == EntryKind::Directory;
    }
    Place* raw = place.get();
    dir->children.emplace(name, std::move(place));
    return raw;
}

// `todo` holds the parts still to walk, the next one last.
PathResolver::Place* PathResolver::walk(Place* at, std::vector<std::string>& todo, bool follow_last) {
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at->parent == nullptr) return nullptr;  // above the root
            at = at->parent;
            continue;
        }
        bool last = todo.empty();
        Place* next = child(at, part);
        if (next->kind != EntryKind::Link || (last && !follow_last)) {
            at = next;
            continue;
        }
        if (++hops > MAX_LINK_HOPS) return nullptr;
        const std::string& target = next->target;
        PathParts parts = split_path(target);
        size_t skip = 0;
        if (is_absolute_name(target)) {
            // An absolute target stays inside only when it names a place below the root.
            if (parts.size() < root_parts_.size()) return nullptr;
            for (size_t i = 0; i < root_parts_.size(); ++i) {
                if (parts[i] != root_parts_[i]) return nullptr;
            }
            skip = root_parts_.size();
            at = root_.get();
        }
        for (size_t i = parts.size(); i > skip; --i) todo.push_back(std::move(parts[i - 1]));
    }
    return at;
}

PathResolver::Place* PathResolver::resolve(const PathParts& parts, bool follow_last) {
    std::vector<std::string> todo(parts.rbegin(), parts.rend());
    return walk(root_.get(), todo, follow_last);
}

PathResolver::Place* PathResolver::resolve_link(Place* dir, std::string_view target) {
    PathParts parts = split_path(target);
    Place* start = dir;
    size_t skip = 0;
    if (is_absolute_name(target)) {
        if (parts.size() < root_parts_.size()) return nullptr;
        for (size_t i = 0; i < root_parts_.size(); ++i) {
            if (parts[i] != root_parts_[i]) return nullptr;
        }
        skip = root_parts_.size();
        start = root_.get();
    }
    std::vector<std::string> todo;
    todo.reserve(parts.size() - skip);
    for (size_t i = parts.size(); i > skip; --i) todo.push_back(std::move(parts[i - 1]));
    return walk(start, todo, true);
}

void PathResolver::set(Place* p, EntryKind kind, std::string target) {
    if (kind != EntryKind::Directory) p->on_disk_dir = false;
    if (p->kind != EntryKind::Directory && kind == EntryKind::Directory) p->on_disk_dir = false;
    p->kind = kind;
    p->target = std::move(target);
}

DiskEntry DiskTreeAt::lookup(const std::string& relative) const {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::path(root_) / relative;
    auto status = std::filesystem::symlink_status(full, ec);
    DiskEntry entry;
    if (ec) return entry;
    switch (status.type()) {
    case std::filesystem::file_type::directory: entry.kind = EntryKind::Directory; break;
    case std::filesystem::file_type::regular: entry.kind = EntryKind::File; break;
    case std::filesystem::file_type::symlink: {
        auto target = std::filesystem::read_symlink(full, ec);
        entry.kind = ec ? EntryKind::Other : EntryKind::Link;
        if (!ec) entry.target = target.string();
        break;
    }
    case std::filesystem::file_type::not_found:
    case std::filesystem::file_type::none: break;
    default: entry.kind = EntryKind::Other; break;
    }
    return entry;
}

}  // namespace tavro::updater
