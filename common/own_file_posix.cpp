#include "common/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro {
namespace {

std::string os_error(const std::filesystem::path& path, int code) { return path.string() + ": " + std::strerror(code); }

[[noreturn]] void refuse(const std::filesystem::path& path) {
    throw NotRegularFile(path.string() + ": not a regular file (a link, FIFO, device, socket or directory)");
}

// Refuses before opening: opening a device can act on it, opening a FIFO can wait.
bool exists_as_regular_file(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw Failure(os_error(path, errno));
    }
    if (!S_ISREG(st.st_mode)) refuse(path);
    return true;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The descriptor of a regular file opened at `path` itself; the check after the open
// closes the gap between lstat and open.
int open_regular(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENXIO) refuse(path);
        throw Failure(os_error(path, errno));
    }
    Descriptor d(fd);
    struct stat st{};
    if (::fstat(fd, &st) != 0) throw Failure(os_error(path, errno));
    if (!S_ISREG(st.st_mode)) refuse(path);
    // Regular files never wait; the flag goes so that the stream sees a plain descriptor.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return d.release();
}

void write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(os_error(path, errno));
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void sync_directory_of(const std::filesystem::path& path) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw Failure(os_error(dir, errno));
    Descriptor d(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) throw Failure(os_error(dir, errno));
}

}  // namespace

std::string own_executable_name() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Failure("cannot find the program's own executable: " + ec.message());
    return exe.filename().string();
}

std::string read_own_file(const std::filesystem::path& path) {
    if (!exists_as_regular_file(path)) throw Failure(os_error(path, ENOENT));
    Descriptor d(open_regular(path, O_RDONLY));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(d.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(os_error(path, errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

std::FILE* open_own_file(const std::filesystem::path& path, const char* mode) {
    const bool append = mode[0] == 'a';
    exists_as_regular_file(path);
    Descriptor d(open_regular(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0)));
    if (!append && ::ftruncate(d.get(), 0) != 0) throw Failure(os_error(path, errno));
    std::FILE* f = ::fdopen(d.get(), append ? "ab" : "wb");
    if (f == nullptr) throw Failure(os_error(path, errno));
    d.release();
    return f;
}

bool remove_if_not_regular(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw Failure(os_error(path, errno));
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return false;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Failure(os_error(path, errno));
    return true;
}

void replace_own_file(const std::filesystem::path& path, std::string_view bytes) {
    auto temp = path;
    temp += ".tmp";
    // A fresh file: whatever stood under the temporary name (a link, a FIFO, a leftover)
    // is removed, and O_EXCL never opens anything that is already there.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) throw Failure(os_error(temp, errno));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw Failure(os_error(temp, errno));
    try {
        Descriptor d(fd);
        write_all(fd, bytes, temp);
        if (::fsync(fd) != 0) throw Failure(os_error(temp, errno));
        if (::close(d.release()) != 0) throw Failure(os_error(temp, errno));
        if (::rename(temp.c_str(), path.c_str()) != 0) throw Failure(os_error(path, errno));
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    sync_directory_of(path);
}

}  // namespace tavro
