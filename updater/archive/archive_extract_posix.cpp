#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::updater {
namespace {

[[noreturn]] void fail_os(const std::string& what, const std::filesystem::path& p, int err = errno) {
    throw ArchiveError(what + " '" + p.string() + "': " + std::strerror(err));
}

// What a member asks to be applied to its path once its content is in place.
struct Settings {
    std::filesystem::path path;
    std::string rel;
    mode_t perm = 0;
    timespec mtime{};
    uid_t uid = 0;
    gid_t gid = 0;
    std::string uname, gname;
    bool is_link = false;
};

Settings settings_of(archive_entry* e, const std::filesystem::path& path, std::string rel) {
    Settings s;
    s.path = path;
    s.rel = std::move(rel);
    s.perm = archive_entry_perm(e) & 07777;
    s.mtime.tv_sec = archive_entry_mtime(e);
    s.mtime.tv_nsec = archive_entry_mtime_is_set(e) ? archive_entry_mtime_nsec(e) : 0;
    s.uid = static_cast<uid_t>(archive_entry_uid(e));
    s.gid = static_cast<gid_t>(archive_entry_gid(e));
    if (const char* u = archive_entry_uname(e)) s.uname = u;
    if (const char* g = archive_entry_gname(e)) s.gname = g;
    return s;
}

// Failures to apply these are ignored: the content is what matters.
void apply(const Settings& s) {
    if (::geteuid() == 0) {
        uid_t uid = s.uid;
        gid_t gid = s.gid;
        // As tar does: the owner's name, when this system knows it, wins over the number.
        if (!s.uname.empty()) {
            if (passwd* pw = ::getpwnam(s.uname.c_str())) uid = pw->pw_uid;
        }
        if (!s.gname.empty()) {
            if (group* gr = ::getgrnam(s.gname.c_str())) gid = gr->gr_gid;
        }
        (void)::lchown(s.path.c_str(), uid, gid);
    }
    int flags = 0;
    if (s.is_link) {
        flags = AT_SYMLINK_NOFOLLOW;  // a link's own times; Linux keeps no link permissions
    } else {
        (void)::chmod(s.path.c_str(), s.perm);
    }
    timespec times[2] = {s.mtime, s.mtime};
    (void)::utimensat(AT_FDCWD, s.path.c_str(), times, flags);
}

// Makes room for a link or special file: whatever stands at the path goes (an empty
// directory too; a directory with content stops the unpacking).
void clear_path(const std::filesystem::path& p) {
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return;
    if ((errno == EISDIR || errno == EPERM) && ::rmdir(p.c_str()) == 0) return;
    fail_os("無法移除", p);
}

void make_parents(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw ArchiveError("無法建立目錄 '" + dir.string() + "': " + ec.message());
}

void write_all(int fd, const char* data, size_t size, off_t offset, const std::filesystem::path& p) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;  // a signal before anything was written
            fail_os("無法寫入", p);
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
}

void copy_file_content(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) throw ArchiveError("無法複製 '" + from.string() + "' 到 '" + to.string() + "': " + ec.message());
}

void write_regular(TarReader& reader, archive_entry* e, const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail_os("無法開啟檔案以寫入", p);
    try {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        while (true) {
            int r = archive_read_data_block(reader.handle(), &buf, &size, &offset);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) reader.fail("damaged tar archive");
            write_all(fd, static_cast<const char*>(buf), size, offset, p);
            end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
        }
        // A sparse file may end in a hole.
        if (archive_entry_size_is_set(e) && archive_entry_size(e) > end &&
            ::ftruncate(fd, archive_entry_size(e)) != 0) {
            fail_os("無法寫入", p);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0) fail_os("無法寫入", p);
}

}  // namespace

void extract_members(const std::filesystem::path& tar, const std::filesystem::path& root) {
    TarReader reader(tar);
    std::vector<Settings> directories;
    while (archive_entry* e = reader.next()) {
        std::string name = TarReader::name(e);
        auto parts = relative_parts(name);
        if (!parts) throw ArchiveError("壓縮檔成員 '" + name + "' 使用絕對路徑或含有 '..'，拒絕解壓縮。");
        std::string rel = join_parts(*parts);
        std::filesystem::path p = parts->empty() ? root : root / rel;
        auto type = archive_entry_filetype(e);
        std::string hardlink = TarReader::hardlink_target(e);

        if (hardlink.empty() && type == AE_IFDIR) {
            if (!parts->empty()) {
                make_parents(p.parent_path());
                if (::mkdir(p.c_str(), 0700) != 0) {
                    int err = errno;
                    std::error_code ec;
                    if (err != EEXIST || !std::filesystem::is_directory(p, ec)) fail_os("無法建立目錄", p, err);
                }
            }
            directories.push_back(settings_of(e, p, rel));
            continue;
        }

        make_parents(p.parent_path());
        Settings s = settings_of(e, p, rel);
        if (!hardlink.empty()) {
            std::filesystem::path target = root / join_parts(*relative_parts(hardlink));
            clear_path(p);
            if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) != 0) {
                copy_file_content(target, p);  // e.g. a file system without hard links
            }
        } else if (type == AE_IFLNK) {
            std::string target = TarReader::link_target(e);
            clear_path(p);
            if (::symlink(target.c_str(), p.c_str()) != 0) {
                // Without links, a copy of the linked member; a target outside the archive
                // (or not yet extracted) is skipped.
                std::error_code ec;
                auto linked = p.parent_path() / target;
                if (!std::filesystem::is_regular_file(linked, ec)) continue;
                copy_file_content(linked, p);
            } else {
                s.is_link = true;
            }
        } else if (type == AE_IFIFO) {
            clear_path(p);
            if (::mkfifo(p.c_str(), 0600) != 0) fail_os("無法建立 FIFO", p);
        } else if (type == AE_IFCHR || type == AE_IFBLK) {
            clear_path(p);
            mode_t kind = type == AE_IFCHR ? S_IFCHR : S_IFBLK;
            dev_t dev = makedev(archive_entry_rdevmajor(e), archive_entry_rdevminor(e));
            if (::mknod(p.c_str(), kind | 0600, dev) != 0) fail_os("無法建立裝置檔", p);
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
