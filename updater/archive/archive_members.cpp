#include "updater/archive/archive_members.h"

#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"

namespace tavro::updater {
namespace {

constexpr std::uint64_t BLOCK = 4096;

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' " + why + "，拒絕解壓縮。");
}

PathParts root_parts_of(const std::filesystem::path& root) {
    PathParts parts;
    for (const auto& p : root) {
        std::string s = p.string();
        if (s != "/" && !s.empty()) parts.push_back(s);
    }
    return parts;
}

// `path` is `prefix` or lies below it.
bool within(const std::string& path, const std::string& prefix) {
    return path == prefix || (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
                              path[prefix.size()] == '/');
}

bool within_any(const std::string& path, const std::set<std::string>& set) {
    for (const auto& s : set) {
        if (within(path, s)) return true;
    }
    return false;
}

}  // namespace

std::optional<PathParts> relative_parts(std::string_view name) {
    if (is_absolute_name(name)) return std::nullopt;
    PathParts parts = split_path(name);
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

std::string escaped_text(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string shown_name(std::string_view name) {
    constexpr size_t SHOWN = 200;
    if (name.size() <= SHOWN) return escaped_text(name);
    return escaped_text(name.substr(0, SHOWN)) + "... (" + std::to_string(name.size()) + " bytes)";
}

bool stays_inside(const std::filesystem::path& root, const PathParts& parts) {
    DiskTreeAt disk(root.string());
    PathResolver view(disk, root_parts_of(root));
    return view.resolve(parts, true) != nullptr;
}

MemberTotals check_members(const std::filesystem::path& archive, const std::filesystem::path& root,
                           const std::set<std::string>& kept, const std::set<std::string>& own) {
    TarReader reader(archive);
    DiskTreeAt disk(root.string());
    PathResolver view(disk, root_parts_of(root));
    MemberTotals totals;
    auto check_place = [&](const std::string& name, PathResolver::Place* at, bool regular) {
        std::string path = view.path_of(at);
        if (within_any(path, kept)) refuse(name, "會覆寫更新程式正在使用的檔案");
        // Below them too: the logs are opened by names a release could guess.
        if (!regular && within_any(path, own)) refuse(name, "會以非一般檔案取代程式自己的檔案");
    };
    while (archive_entry* e = reader.next()) {
        std::string name = TarReader::name(e);
        auto type = archive_entry_filetype(e);
        std::string hardlink = TarReader::hardlink_target(e);
        std::string symlink = type == AE_IFLNK ? TarReader::link_target(e) : std::string();
        if (name.size() > MAX_NAME_BYTES) refuse(name, "的名稱過長 (" + std::to_string(name.size()) + " bytes)");
        if (hardlink.size() > MAX_NAME_BYTES || symlink.size() > MAX_NAME_BYTES) {
            refuse(name, "的連結目標過長 (" + std::to_string(std::max(hardlink.size(), symlink.size())) + " bytes)");
        }
        auto parts = relative_parts(name);
        if (!parts) refuse(name, "使用絕對路徑或含有 '..'");
        for (const auto& p : *parts) {
            if (p.size() > MAX_PART_BYTES) refuse(name, "的名稱過長 (其中一段 " + std::to_string(p.size()) + " bytes)");
        }
        if (hardlink.empty() && (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFSOCK)) {
            refuse(name, "是裝置檔或 socket");
        }
        ++totals.members;
        if (parts->empty()) {
            if (type != AE_IFDIR || !hardlink.empty()) refuse(name, "沒有檔案名稱");
        } else {
            PathParts parent(parts->begin(), parts->end() - 1);
            auto* dir = view.resolve(parent, true);
            if (!dir) refuse(name, "會經由連結寫到應用程式目錄之外");
            auto* at = view.child(dir, parts->back());
            if (!hardlink.empty()) {
                auto tparts = relative_parts(hardlink);
                if (!tparts || tparts->empty()) refuse(name, "是指向應用程式目錄之外的硬連結");
                auto* target = view.resolve(*tparts, true);
                if (!target) refuse(name, "是指向應用程式目錄之外的硬連結");
                if (within_any(view.path_of(target), kept)) refuse(name, "會覆寫更新程式正在使用的檔案");
                if (view.kind(target) != EntryKind::File) refuse(name, "是指向非一般檔案的硬連結");
                check_place(name, at, false);
                view.set(at, EntryKind::File);
            } else if (type == AE_IFLNK) {
                if (!view.resolve_link(dir, symlink)) refuse(name, "是指向應用程式目錄之外的符號連結");
                check_place(name, at, false);
                view.set(at, EntryKind::Link, symlink);
            } else if (type == AE_IFIFO) {
                check_place(name, at, false);
                view.set(at, EntryKind::Other);
            } else {
                // Files and directories are written through a link standing at their name.
                auto* through = view.resolve(*parts, true);
                if (!through) refuse(name, "會經由連結寫到應用程式目錄之外");
                bool is_dir = type == AE_IFDIR;
                // A directory where one stands changes nothing but its settings.
                check_place(name, through, !is_dir || view.kind(through) == EntryKind::Directory);
                if (!is_dir && view.kind(through) == EntryKind::Directory) refuse(name, "會以檔案取代目錄");
                view.set(through, is_dir ? EntryKind::Directory : EntryKind::File);
                if (!is_dir && archive_entry_size_is_set(e) && archive_entry_size(e) > 0) {
                    auto size = static_cast<std::uint64_t>(archive_entry_size(e));
                    totals.bytes += (size + BLOCK - 1) / BLOCK * BLOCK;
                }
            }
            if (type == AE_IFDIR || type == AE_IFLNK) totals.bytes += BLOCK;
        }
        if (archive_read_data_skip(reader.handle()) != ARCHIVE_OK) reader.fail("damaged tar archive");
    }
    reader.finish();
    return totals;
}

}  // namespace tavro::updater
