#include "updater/install/install_files.h"

#include "common/disk_space.h"
#include "updater/install/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro::updater::install_files {
namespace {

[[noreturn]] void fail_with(const std::string& what, const fs::path& p, int err) {
    std::string text = what + " '" + shown(p) + "': " + std::strerror(err);
    if (err == ENOSPC || err == EDQUOT) throw DiskFull(text);
    throw InstallError(text);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closing is where a late write error shows.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

void copy_bytes(int from, int to, const fs::path& target) {
#ifdef __linux__
    if (::ioctl(to, FICLONE, from) == 0) return;  // a file system that shares the blocks
    while (true) {
        ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (n == 0) return;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != ENOSYS && errno != EXDEV && errno != EINVAL && errno != EOPNOTSUPP) fail("無法複製到", target);
        break;  // copied by hand below, from where it stopped
    }
#endif
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("無法讀取", target);
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail("無法寫入", target);
            done += w;
        }
    }
}

// Opens `p` for reading without following a link and without waiting on a FIFO.
Fd open_regular(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) fail("無法開啟", p);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) fail_with("不是一般檔案", p, EINVAL);
    return fd;
}

}  // namespace

void fail(const std::string& what, const fs::path& p) { fail_with(what, p, errno); }


std::string journal_path(const fs::path& relative) { return relative.generic_string(); }
fs::path from_journal_path(const std::string& text) { return fs::path(text); }

Kind kind_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return Kind::None;
        fail("無法讀取", p);
    }
    if (S_ISREG(st.st_mode)) return Kind::Regular;
    if (S_ISDIR(st.st_mode)) return Kind::Directory;
    return Kind::Other;
}

std::vector<std::string> settings_of(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) fail("無法讀取", p);
    return {std::to_string(st.st_mode), std::to_string(st.st_uid), std::to_string(st.st_gid),
            std::to_string(static_cast<long long>(st.st_mtim.tv_sec)), std::to_string(st.st_mtim.tv_nsec)};
}

void apply_settings(const fs::path& p, const std::vector<std::string>& f) {
    auto mode = static_cast<mode_t>(std::stoul(f.at(0)));
    if (::geteuid() == 0) {
        (void)::lchown(p.c_str(), static_cast<uid_t>(std::stoul(f.at(1))), static_cast<gid_t>(std::stoul(f.at(2))));
    }
    if (!S_ISLNK(mode)) (void)::chmod(p.c_str(), mode & 07777);
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(std::stoll(f.at(3))), std::stol(f.at(4))}};
    (void)::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool names_directory(const std::vector<std::string>& f) { return S_ISDIR(static_cast<mode_t>(std::stoul(f.at(0)))); }

std::uintmax_t save_copy(const fs::path& from, const fs::path& copy) {
    Fd in = open_regular(from);
    struct stat st{};
    ::fstat(in.get(), &st);
    Fd out(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) fail("無法建立備份", copy);
    copy_bytes(in.get(), out.get(), copy);
    if (!out.close()) fail("無法寫入", copy);
    return static_cast<std::uintmax_t>(st.st_size);
}

bool restore_in_place(const fs::path& copy, const fs::path& p) {
    Fd in = open_regular(copy);
    Fd out(::open(p.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (out.get() < 0) return false;
    copy_bytes(in.get(), out.get(), p);
    if (!out.close()) fail("無法還原", p);
    return true;
}

bool rename_over(const fs::path& from, const fs::path& to) {
    // A directory standing at `to` only goes when empty; the journal's undo removes first.
    if (::rename(from.c_str(), to.c_str()) != 0) fail("無法還原", to);
    return true;
}

void rename_to_free_name(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("無法移動", from);
}

bool remove_entry(const fs::path& p) {
    Kind kind = kind_of(p);
    if (kind == Kind::None) return true;
    if (kind == Kind::Directory) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) fail_with("無法移除", p, ec.value());
    } else if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        fail("無法移除", p);
    }
    return true;
}

void make_directory(const fs::path& p) {
    if (::mkdir(p.c_str(), 0700) != 0) fail("無法建立目錄", p);
}

std::string read_all(const fs::path& p) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        fail("無法讀取", p);
    }
    std::string text;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("無法讀取", p);
        if (n == 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

JournalFile::JournalFile(const fs::path& path)
    : path_(path), handle_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600)) {
    if (handle_ < 0) fail("無法建立", path);
}

JournalFile::~JournalFile() { ::close(static_cast<int>(handle_)); }

void JournalFile::append(const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(static_cast<int>(handle_), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("無法寫入", path_);
        data += n;
        left -= static_cast<size_t>(n);
    }
}

void JournalFile::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) fail("無法寫入", path_);
}

}  // namespace tavro::updater::install_files
