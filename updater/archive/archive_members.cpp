#include "updater/archive/archive_members.h"

#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"

#include <deque>
#include <system_error>

namespace tavro::updater {
namespace {

// More links than this on one way is a loop (the limit POSIX systems use).
constexpr int MAX_LINK_HOPS = 40;

PathParts split_any(std::string_view text) {
    PathParts parts;
    std::string part;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            if (!part.empty() && part != ".") parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

bool is_absolute_name(std::string_view name) {
    if (name.empty()) return false;
    if (name[0] == '/' || name[0] == '\\') return true;
    // "C:..." is absolute (or drive-relative) on Windows.
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

[[noreturn]] void refuse(const std::string& name, const char* why) {
    throw ArchiveError("壓縮檔成員 '" + name + "' " + why + "，拒絕解壓縮。");
}

}  // namespace

std::optional<PathParts> relative_parts(std::string_view name) {
    if (is_absolute_name(name)) return std::nullopt;
    PathParts parts = split_any(name);
    for (const auto& p : parts) {
        if (p == "..") return std::nullopt;
    }
    return parts;
}

std::string join_parts(const PathParts& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

TreeView::TreeView(std::filesystem::path root) : root_(std::move(root)) {
    for (const auto& p : root_) {
        std::string s = p.string();
        if (s != "/" && !s.empty()) root_parts_.push_back(s);
    }
}

std::optional<std::string> TreeView::link_at(const PathParts& where) const {
    auto it = links_.find(join_parts(where));
    if (it != links_.end()) return it->second;
    std::error_code ec;
    auto full = root_ / join_parts(where);
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(full, ec))) return std::nullopt;
    auto target = std::filesystem::read_symlink(full, ec);
    if (ec) return std::nullopt;
    return target.string();
}

std::optional<PathParts> TreeView::resolve_link(const PathParts& dir, std::string_view target) const {
    PathParts way;
    if (!is_absolute_name(target)) {
        way = dir;
    } else {
        // An absolute target stays inside only when it names a place below the root.
        PathParts abs = split_any(target);
        if (abs.size() < root_parts_.size()) return std::nullopt;
        for (size_t i = 0; i < root_parts_.size(); ++i) {
            if (abs[i] != root_parts_[i]) return std::nullopt;
        }
        abs.erase(abs.begin(), abs.begin() + static_cast<std::ptrdiff_t>(root_parts_.size()));
        return resolve(abs, true);
    }
    for (auto& p : split_any(target)) way.push_back(std::move(p));
    return resolve(way, true);
}

std::optional<PathParts> TreeView::resolve(const PathParts& parts, bool follow_last) const {
    std::deque<std::string> todo(parts.begin(), parts.end());
    PathParts at;
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (at.empty()) return std::nullopt;
            at.pop_back();
            continue;
        }
        bool last = todo.empty();
        at.push_back(part);
        if (last && !follow_last) break;
        auto target = link_at(at);
        if (!target) continue;
        if (++hops > MAX_LINK_HOPS) return std::nullopt;
        at.pop_back();
        PathParts next;
        if (is_absolute_name(*target)) {
            PathParts abs = split_any(*target);
            if (abs.size() < root_parts_.size()) return std::nullopt;
            for (size_t i = 0; i < root_parts_.size(); ++i) {
                if (abs[i] != root_parts_[i]) return std::nullopt;
            }
            at.clear();
            next.assign(abs.begin() + static_cast<std::ptrdiff_t>(root_parts_.size()), abs.end());
        } else {
            next = split_any(*target);
        }
        todo.insert(todo.begin(), next.begin(), next.end());
    }
    return at;
}

void TreeView::set_link(const PathParts& where, std::string target) { links_[join_parts(where)] = std::move(target); }

void TreeView::set_plain(const PathParts& where) { links_[join_parts(where)] = std::nullopt; }

void check_members(const std::filesystem::path& tar, const std::filesystem::path& root,
                   const std::set<std::string>& kept) {
    TarReader reader(tar);
    TreeView view(root);
    auto refuse_kept = [&](const std::string& name, const PathParts& at) {
        if (kept.count(join_parts(at))) refuse(name, "會覆寫更新程式正在使用的檔案");
    };
    while (archive_entry* e = reader.next()) {
        std::string name = TarReader::name(e);
        auto parts = relative_parts(name);
        if (!parts) refuse(name, "使用絕對路徑或含有 '..'");
        auto type = archive_entry_filetype(e);
        std::string hardlink = TarReader::hardlink_target(e);
        if (parts->empty()) {
            if (type != AE_IFDIR || !hardlink.empty()) refuse(name, "沒有檔案名稱");
        } else {
            PathParts parent(parts->begin(), parts->end() - 1);
            auto dir = view.resolve(parent, true);
            if (!dir) refuse(name, "會經由連結寫到應用程式目錄之外");
            PathParts at = *dir;
            at.push_back(parts->back());
            if (!hardlink.empty()) {
                auto tparts = relative_parts(hardlink);
                if (!tparts || tparts->empty()) refuse(name, "是指向應用程式目錄之外的硬連結");
                auto target = view.resolve(*tparts, true);
                if (!target) refuse(name, "是指向應用程式目錄之外的硬連結");
                refuse_kept(name, at);
                view.set_plain(at);
            } else if (type == AE_IFLNK) {
                std::string target = TarReader::link_target(e);
                if (!view.resolve_link(*dir, target)) refuse(name, "是指向應用程式目錄之外的符號連結");
                refuse_kept(name, at);
                view.set_link(at, target);
            } else {
                // Files and directories are written through a link standing at their name.
                auto through = view.resolve(*parts, true);
                if (!through) refuse(name, "會經由連結寫到應用程式目錄之外");
                refuse_kept(name, *through);
            }
        }
        if (archive_read_data_skip(reader.handle()) != ARCHIVE_OK) reader.fail("damaged tar archive");
    }
}

}  // namespace tavro::updater
