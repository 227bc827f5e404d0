// The Windows form of the unpacking. Every change is announced to the installation first,
// as on POSIX systems; a file that a running program holds (a release that carries a new
// updater) cannot be opened for writing, so its new bytes are written beside it and take its
// name at the end, the running file moving aside (installation.h, RETIRED_FOLDER).
#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"

#include "common/disk_space.h"
#include "common/windows_error.h"
#include "common/windows_handle.h"
#include "updater/install/installation.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;

// Member names are UTF-8; the path keeps them as UTF-16 for the wide Windows calls.
fs::path utf8_path(const std::string& s) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string text_of(const fs::path& p) {
    const auto u8 = p.u8string();
    return escaped_text(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

[[noreturn]] void fail_win(const std::string& what, const fs::path& p, DWORD err = GetLastError()) {
    std::string text = what + " '" + text_of(p) + "': " + windows_error_text(err);
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) throw DiskFull(text);
    throw ArchiveError(text);
}

[[noreturn]] void fail_code(const std::string& what, const fs::path& p, const std::error_code& ec) {
    throw ArchiveError(what + " '" + text_of(p) + "': " + ec.message());
}

struct Settings {
    fs::path path;
    std::string rel;
    unsigned perm = 0;
    long long mtime = 0;
    long mtime_nsec = 0;
    bool is_link = false;
};

Settings settings_of(archive_entry* e, const fs::path& path, std::string rel) {
    Settings s;
    s.path = path;
    s.rel = std::move(rel);
    s.perm = static_cast<unsigned>(archive_entry_perm(e)) & 07777u;
    s.mtime = archive_entry_mtime(e);
    s.mtime_nsec = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
    return s;
}

// Failures to apply these are ignored. Windows keeps no owner from a tar and knows only
// the read-only attribute of the permission bits.
void apply(const Settings& s) {
    std::error_code ec;
    if (!s.is_link) {
        fs::permissions(s.path, (s.perm & 0200u) ? fs::perms::owner_write : fs::perms::none,
                        (s.perm & 0200u) ? fs::perm_options::add : fs::perm_options::replace, ec);
    }
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (s.is_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    HANDLE h = ::CreateFileW(s.path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    // 100-nanosecond intervals since 1601-01-01.
    ULONGLONG ticks = static_cast<ULONGLONG>(s.mtime + 11644473600LL) * 10000000ULL +
                      static_cast<ULONGLONG>(s.mtime_nsec / 100);
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    ::SetFileTime(h, nullptr, &ft, &ft);
    ::CloseHandle(h);
}

enum class Kind { None, File, Directory, Link };

Kind kind_of(const fs::path& p) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Kind::None;
        fail_win("無法讀取", p, err);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::Directory : Kind::File;
}

void remove_entry(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);  // a directory only when empty
    if (ec) fail_code("無法移除", p, ec);
}

// Makes room for a link: whatever stands at the path goes (saved first; an empty directory
// too, a directory with content stops the unpacking).
void clear_path(const fs::path& p, Installation* install) {
    Kind kind = kind_of(p);
    if (kind == Kind::None) {
        if (install) install->add(p);
        return;
    }
    std::error_code ec;
    if (kind == Kind::Directory && !fs::is_empty(p, ec)) {
        fail_code("無法移除", p, std::make_error_code(std::errc::directory_not_empty));
    }
    if (install) {
        install->replace(p);
    } else {
        remove_entry(p);
    }
}

// The directories that lead to `p`, made where missing (each announced first).
void make_parents(const fs::path& root, const PathParts& parent, Installation* install) {
    fs::path at = root;
    for (const auto& part : parent) {
        at /= utf8_path(part);
        Kind kind = kind_of(at);
        if (kind == Kind::Directory) continue;
        if (kind != Kind::None) fail_win("無法建立目錄", at, ERROR_DIRECTORY);
        if (install) install->add(at);
        if (!CreateDirectoryW(at.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
            fail_win("無法建立目錄", at);
        }
    }
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw ArchiveError("無法複製 '" + text_of(from) + "' 到 '" + text_of(to) + "': " + ec.message());
}


// Opens the regular file a member writes: an existing one in place (after the installation
// saved it), anything else that stands there is replaced, never opened. A file that a
// running program holds is left as it is: the member is written to `staged` beside it.
HANDLE open_for_member(const fs::path& p, Installation* install, fs::path& staged) {
    Kind kind = kind_of(p);
    if (kind == Kind::Directory) fail_win("無法開啟檔案以寫入", p, ERROR_DIRECTORY);
    if (kind == Kind::Link) {
        if (install) {
            install->replace(p);
        } else {
            remove_entry(p);
        }
    }
    const bool in_place = kind == Kind::File;
    if (!in_place && install) install->add(p);
    // An existing file is opened before it is saved and only then emptied: one that cannot
    // be written (a read-only file) is left alone and never saved.
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, in_place ? OPEN_EXISTING : CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_SHARING_VIOLATION && in_place && install) {
        install->keep(p);
        staged = p;
        staged += L".new";
        install->before_write(staged, false);
        h = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) fail_win("無法開啟檔案以寫入", staged);
        return h;
    }
    if (h == INVALID_HANDLE_VALUE) fail_win("無法開啟檔案以寫入", p);
    if (in_place) {
        try {
            if (install) install->keep(p);
        } catch (...) {
            CloseHandle(h);
            throw;
        }
        if (!SetEndOfFile(h)) {
            DWORD err = GetLastError();
            CloseHandle(h);
            fail_win("無法寫入", p, err);
        }
    }
    return h;
}

void seek(HANDLE h, la_int64_t offset, const fs::path& p) {
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) fail_win("無法寫入", p);
}

void write_regular(TarReader& reader, archive_entry* e, const fs::path& p, const fs::path& root,
                   Installation* install) {
    fs::path staged;
    FileHandle file(open_for_member(p, install, staged));
    const fs::path& written = staged.empty() ? p : staged;
    la_int64_t at = 0;
    reader.each_block(
        [&](const char* data, size_t size, la_int64_t offset) {
            if (offset != at) seek(file.get(), offset, written);
            at = offset + static_cast<la_int64_t>(size);
            while (size > 0) {
                DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
                DWORD n = 0;
                if (!WriteFile(file.get(), data, chunk, &n, nullptr)) fail_win("無法寫入", written);
                data += n;
                size -= n;
            }
        },
        root);
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > at) {
        // A sparse file that ends in a hole.
        seek(file.get(), archive_entry_size(e), written);
        if (!SetEndOfFile(file.get())) fail_win("無法寫入", written);
    }
    if (!file.close()) fail_win("無法寫入", written);
    if (!staged.empty()) install->put_in_place(staged, p);
}

}  // namespace

void extract_members(const fs::path& tar, const fs::path& root_dir, Installation* install) {
    const fs::path root = fs::canonical(root_dir);
    TarReader reader(tar);
    std::vector<Settings> directories;
    while (archive_entry* e = reader.next()) {
        const PathParts parts = extracted_parts(e, root);
        const auto type = archive_entry_filetype(e);
        const std::string hardlink = TarReader::hardlink_target(e);
        std::string rel = join_parts(parts);
        if (parts.empty()) {
            if (install) install->keep_settings(root);
            directories.push_back(settings_of(e, root, rel));
            continue;
        }
        make_parents(root, PathParts(parts.begin(), parts.end() - 1), install);
        fs::path p = root / utf8_path(rel);

        if (hardlink.empty() && type == AE_IFDIR) {
            Kind kind = kind_of(p);
            if (kind == Kind::Directory) {
                if (install) install->keep_settings(p);
            } else {
                if (kind != Kind::None) {
                    // A file or link where the directory goes.
                    if (install) {
                        install->replace(p);
                    } else {
                        remove_entry(p);
                    }
                } else if (install) {
                    install->add(p);
                }
                if (!CreateDirectoryW(p.c_str(), nullptr)) fail_win("無法建立目錄", p);
            }
            directories.push_back(settings_of(e, p, rel));
            continue;
        }

        Settings s = settings_of(e, p, rel);
        std::error_code ec;
        if (!hardlink.empty()) {
            fs::path target = root / utf8_path(join_parts(*relative_parts(hardlink)));
            clear_path(p, install);
            fs::create_hard_link(target, p, ec);
            if (ec) copy_file_content(target, p);
        } else if (type == AE_IFLNK) {
            std::string target = TarReader::link_target(e);
            fs::path linked = p.parent_path() / utf8_path(target);
            clear_path(p, install);
            if (fs::is_directory(linked, ec)) {
                fs::create_directory_symlink(utf8_path(target), p, ec);
            } else {
                fs::create_symlink(utf8_path(target), p, ec);
            }
            if (ec) {
                // Without the right to make links: a copy of the linked member, or nothing
                // when its target is not a file the archive has put in place.
                if (!fs::is_regular_file(linked, ec)) continue;
                copy_file_content(linked, p);
            } else {
                s.is_link = true;
            }
        } else if (type == AE_IFIFO) {
            continue;  // Windows has no FIFOs to create
        } else {
            write_regular(reader, e, p, root, install);
        }
        apply(s);
    }
    std::sort(directories.begin(), directories.end(),
              [](const Settings& a, const Settings& b) { return a.rel > b.rel; });
    for (const auto& d : directories) apply(d);
}

}  // namespace tavro::updater
