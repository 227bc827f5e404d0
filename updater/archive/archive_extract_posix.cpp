#include "updater/archive/archive_extract.h"
#include "updater/archive/archive_members.h"
#include "updater/archive/archive_stream.h"
#include "updater/archive/tar_reader.h"
#include "common/disk_space.h"
#include "updater/install/installation.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail_os(const std::string& what, const fs::path& p, int err = errno) {
    std::string text = what + " '" + escaped_text(p.string()) + "': " + std::strerror(err);
    if (err == ENOSPC || err == EDQUOT) throw DiskFull(text);
    throw ArchiveError(text);
}

// What a member asks to be applied to its path once its content is in place.
struct Settings {
    fs::path path;
    std::string rel;
    mode_t perm = 0;
    timespec mtime{};
    uid_t uid = 0;
    gid_t gid = 0;
    std::string uname, gname;
    bool is_link = false;
};

Settings settings_of(archive_entry* e, const fs::path& path, std::string rel) {
    Settings s;
    s.path = path;
    s.rel = std::move(rel);
    // Never a program that runs with its owner's or group's rights.
    s.perm = archive_entry_perm(e) & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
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

bool inside(const fs::path& p, const fs::path& root) {
    const std::string& a = p.native();
    const std::string& r = root.native();
    return a == r || (a.size() > r.size() && a.compare(0, r.size(), r) == 0 && a[r.size()] == '/');
}

// The real path of an existing `p` (every link followed), which must lie inside `root`.
fs::path real_path(const fs::path& p, const fs::path& root) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr) fail_os("無法解析路徑", p);
    fs::path real(buf);
    if (!inside(real, root)) throw ArchiveError("'" + escaped_text(p.string()) + "' 經由連結通往應用程式目錄之外");
    return real;
}

// Where a file written through `p` lands: a link standing at `p` is followed, also when
// its target does not exist yet (it is then created there).
fs::path through_links(fs::path p, const fs::path& root) {
    for (int hop = 0; hop <= MAX_LINK_HOPS; ++hop) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) fail_os("無法讀取連結", p, ec.value());
        fs::path next = target.is_absolute() ? target : p.parent_path() / target;
        fs::path dir = real_path(next.parent_path(), root);
        p = dir / next.filename();
    }
    throw ArchiveError("'" + escaped_text(p.string()) + "' 的連結太多層");
}

// The directories that lead to a member: made where missing (each announced to the
// installation first); links on the way followed. Remembers the last one, since members
// mostly come directory by directory.
class Parents {
public:
    Parents(const fs::path& root, Installation* install) : root_(root), install_(install) {}

    fs::path real(const PathParts& parent) {
        std::string key = join_parts(parent);
        if (valid_ && key == last_key_) return last_;
        fs::path at = root_;
        for (const auto& part : parent) {
            fs::path next = at / part;
            struct stat st{};
            if (::lstat(next.c_str(), &st) == 0) {
                if (S_ISDIR(st.st_mode)) {
                    at = next;
                    continue;
                }
                if (S_ISLNK(st.st_mode)) {
                    at = real_path(next, root_);
                    struct stat dst{};
                    if (::stat(at.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) fail_os("無法建立目錄", next, ENOTDIR);
                    continue;
                }
                fail_os("無法建立目錄", next, ENOTDIR);
            }
            if (install_) install_->add(next);
            if (::mkdir(next.c_str(), 0777) != 0 && errno != EEXIST) fail_os("無法建立目錄", next);
            at = next;
        }
        last_key_ = std::move(key);
        last_ = at;
        valid_ = true;
        return at;
    }
    void forget() { valid_ = false; }

private:
    fs::path root_;
    Installation* install_;
    std::string last_key_;
    fs::path last_;
    bool valid_ = false;
};

void write_all(int fd, const char* data, size_t size, off_t offset, const fs::path& p) {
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

void copy_file_content(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        throw ArchiveError("無法複製 '" + escaped_text(from.string()) + "' 到 '" + escaped_text(to.string()) +
                           "': " + ec.message());
    }
}

// Whether `st` is the file of this very program.
bool is_own_executable(const struct stat& st) {
    struct stat self{};
    return ::stat("/proc/self/exe", &self) == 0 && self.st_dev == st.st_dev && self.st_ino == st.st_ino;
}

// Opens the regular file a member writes: an existing one in place (after the installation
// saved it), anything else that stands there is replaced, never opened.
int open_for_member(const fs::path& p, Installation* install, fs::path& staged) {
    struct stat st{};
    bool in_place = false;
    if (::lstat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) fail_os("無法開啟檔案以寫入", p, EISDIR);
        if (S_ISREG(st.st_mode)) {
            in_place = true;
        } else if (install) {
            install->replace(p);
        } else if (::unlink(p.c_str()) != 0) {
            fail_os("無法移除", p);
        }
    } else if (errno != ENOENT) {
        fail_os("無法開啟檔案以寫入", p);
    }
    if (!in_place && install) install->add(p);
    // An existing file is opened before it is saved and only then emptied: one that cannot
    // be written (a running program, a read-only file) is left alone and never saved.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (in_place ? 0 : O_CREAT | O_EXCL);
    int fd = ::open(p.c_str(), flags, 0600);
    if (fd < 0 && errno == ETXTBSY && in_place && install && is_own_executable(st)) {
        // The running updater's own file, in a release that carries a new updater: it cannot
        // be written, so the new one is written beside it and renamed over it at the end (the
        // running program keeps the old file). Its name holds a whole program at any moment,
        // so that a kill leaves an updater that can start and complete the recovery.
        install->keep(p);
        staged = p;
        staged += ".new";
        install->before_write(staged, false);
        fd = ::open(staged.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_EXCL, 0600);
        if (fd < 0) fail_os("無法開啟檔案以寫入", staged);
        return fd;
    }
    if (fd < 0) fail_os("無法開啟檔案以寫入", p);
    try {
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fail_os("無法開啟檔案以寫入", p, EINVAL);
        if (in_place) {
            if (install) install->keep(p);
            if (::ftruncate(fd, 0) != 0) fail_os("無法寫入", p);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

void write_regular(TarReader& reader, archive_entry* e, const fs::path& p, const fs::path& root,
                   Installation* install) {
    fs::path staged;
    int fd = open_for_member(p, install, staged);
    try {
        la_int64_t end = reader.each_block(
            [&](const char* data, size_t size, la_int64_t offset) { write_all(fd, data, size, offset, p); }, root);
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
    if (!staged.empty()) install->put_in_place(staged, p);
}

// Makes room for a link or FIFO: whatever stands at the path goes (saved first; an empty
// directory too, a directory with content stops the unpacking).
void clear_path(const fs::path& p, Installation* install) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno != ENOENT) fail_os("無法移除", p);
        if (install) install->add(p);
        return;
    }
    if (S_ISDIR(st.st_mode) && !fs::is_empty(p)) fail_os("無法移除", p, ENOTEMPTY);
    if (install) {
        install->replace(p);
        return;
    }
    if (::unlink(p.c_str()) == 0) return;
    if ((errno == EISDIR || errno == EPERM) && ::rmdir(p.c_str()) == 0) return;
    fail_os("無法移除", p);
}

}  // namespace

void extract_members(const fs::path& archive, const fs::path& root_dir, Installation* install) {
    const fs::path root = fs::canonical(root_dir);
    TarReader reader(archive);
    Parents parents(root, install);
    std::vector<Settings> directories;
    while (archive_entry* e = reader.next()) {
        const PathParts parts = extracted_parts(e, root);
        const std::string name = TarReader::name(e);
        const auto type = archive_entry_filetype(e);
        const std::string hardlink = TarReader::hardlink_target(e);
        std::string rel = join_parts(parts);
        if (parts.empty()) {
            if (install) install->keep_settings(root);
            directories.push_back(settings_of(e, root, rel));
            continue;
        }
        PathParts parent_parts(parts.begin(), parts.end() - 1);
        fs::path p = parents.real(parent_parts) / parts.back();

        if (hardlink.empty() && type == AE_IFDIR) {
            struct stat st{};
            if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
                p = real_path(p, root);  // a directory reached through a link
                if (::lstat(p.c_str(), &st) != 0) fail_os("無法建立目錄", p);
            } else if (::lstat(p.c_str(), &st) != 0) {
                st.st_mode = 0;
            }
            if (S_ISDIR(st.st_mode)) {
                if (install) install->keep_settings(p);
            } else {
                if (st.st_mode != 0) {
                    // A file, FIFO or other node where the directory goes.
                    if (install) {
                        install->replace(p);
                    } else if (::unlink(p.c_str()) != 0) {
                        fail_os("無法移除", p);
                    }
                } else if (install) {
                    install->add(p);
                }
                if (::mkdir(p.c_str(), 0700) != 0) fail_os("無法建立目錄", p);
            }
            parents.forget();
            directories.push_back(settings_of(e, p, rel));
            continue;
        }

        Settings s = settings_of(e, p, rel);
        if (!hardlink.empty()) {
            fs::path target = real_path(root / join_parts(*relative_parts(hardlink)), root);
            struct stat st{};
            if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                throw ArchiveError("壓縮檔成員 '" + shown_name(name) + "' 是指向非一般檔案的硬連結，拒絕解壓縮。");
            }
            clear_path(p, install);
            if (::linkat(AT_FDCWD, target.c_str(), AT_FDCWD, p.c_str(), 0) != 0) {
                copy_file_content(target, p);  // e.g. a file system without hard links
            }
            parents.forget();
        } else if (type == AE_IFLNK) {
            std::string target = TarReader::link_target(e);
            clear_path(p, install);
            if (::symlink(target.c_str(), p.c_str()) != 0) {
                // Without links, a copy of the linked member; a target outside the archive
                // (or not yet extracted) is skipped.
                std::error_code ec;
                auto linked = p.parent_path() / target;
                if (!fs::is_regular_file(linked, ec)) continue;
                copy_file_content(real_path(linked, root), p);
            } else {
                s.is_link = true;
            }
            parents.forget();
        } else if (type == AE_IFIFO) {
            clear_path(p, install);
            if (::mkfifo(p.c_str(), 0600) != 0) fail_os("無法建立 FIFO", p);
            parents.forget();
        } else {
            p = through_links(p, root);
            s.path = p;
            write_regular(reader, e, p, root, install);
        }
        apply(s);
    }
    std::sort(directories.begin(), directories.end(),
              [](const Settings& a, const Settings& b) { return a.rel > b.rel; });
    for (const auto& d : directories) apply(d);
}

}  // namespace tavro::updater
