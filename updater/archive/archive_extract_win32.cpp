#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"

#include "common/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

[[noreturn]] void fail_code(const std::string& what, const fs::path& p, const std::error_code& ec) {
    throw ArchiveError(what + " '" + p.string() + "': " + ec.message());
}

[[noreturn]] void fail_errno(const std::string& what, const fs::path& p) {
    throw ArchiveError(what + " '" + p.string() + "': " + std::strerror(errno));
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

void clear_path(const fs::path& p) {
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return;
    fs::remove(p, ec);  // a directory only when empty
    if (ec) fail_code("無法移除", p, ec);
}

void make_parents(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) fail_code("無法建立目錄", dir, ec);
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw ArchiveError("無法複製 '" + from.string() + "' 到 '" + to.string() + "': " + ec.message());
}

void write_regular(TarReader& reader, archive_entry* e, const fs::path& p) {
    // "wb" truncates an existing file in place; a running program's executable or a
    // read-only file cannot be opened and stops the unpacking.
    std::FILE* f = open_file(p, "wb");
    if (f == nullptr) fail_errno("無法開啟檔案以寫入", p);
    try {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t at = 0;
        while (true) {
            int r = archive_read_data_block(reader.handle(), &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) reader.fail("damaged tar archive");
            if (offset != at && _fseeki64(f, offset, SEEK_SET) != 0) fail_errno("無法寫入", p);
            if (size && std::fwrite(buf, 1, size, f) != size) fail_errno("無法寫入", p);
            at = offset + static_cast<la_int64_t>(size);
        }
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > at) {
            // A sparse file that ends in a hole: its last byte makes the length.
            if (_fseeki64(f, archive_entry_size(e) - 1, SEEK_SET) != 0 || std::fputc(0, f) == EOF) {
                fail_errno("無法寫入", p);
            }
        }
    } catch (...) {
        std::fclose(f);
        throw;
    }
    if (std::fclose(f) != 0) fail_errno("無法寫入", p);
}

}  // namespace

void extract_members(const fs::path& tar, const fs::path& root, Installation*) {
    TarReader reader(tar);
    std::vector<Settings> directories;
    while (archive_entry* e = reader.next()) {
        std::string name = TarReader::name(e);
        auto parts = relative_parts(name);
        if (!parts) throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' 使用絕對路徑或含有 '..'，拒絕解壓縮。");
        std::string rel = join_parts(*parts);
        fs::path p = parts->empty() ? root : root / utf8_path(rel);
        auto type = archive_entry_filetype(e);
        std::string hardlink = TarReader::hardlink_target(e);
        std::error_code ec;
        if (hardlink.empty() && (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFSOCK)) {
            throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' 是裝置檔或 socket，拒絕解壓縮。");
        }

        if (hardlink.empty() && type == AE_IFDIR) {
            if (!parts->empty()) {
                make_parents(p.parent_path());
                if (!fs::create_directory(p, ec) && (ec || !fs::is_directory(p, ec))) {
                    fail_code("無法建立目錄", p, ec ? ec : std::make_error_code(std::errc::file_exists));
                }
            }
            directories.push_back(settings_of(e, p, rel));
            continue;
        }

        make_parents(p.parent_path());
        Settings s = settings_of(e, p, rel);
        if (!hardlink.empty()) {
            fs::path target = root / utf8_path(join_parts(*relative_parts(hardlink)));
            clear_path(p);
            fs::create_hard_link(target, p, ec);
            if (ec) copy_file_content(target, p);
        } else if (type == AE_IFLNK) {
            std::string target = TarReader::link_target(e);
            fs::path linked = p.parent_path() / utf8_path(target);
            clear_path(p);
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
            write_regular(reader, e, p);
        }
        apply(s);
    }
    std::sort(directories.begin(), directories.end(),
              [](const Settings& a, const Settings& b) { return a.rel > b.rel; });
    for (const auto& d : directories) apply(d);
}

}  // namespace tavro::updater
