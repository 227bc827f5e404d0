#include "common/lock_file.h"

#include "common/error.h"
#include "common/own_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro {

// flock() locks belong to the open file description, so two handles in one process
// exclude each other as well, and a started child never inherits the lock (O_CLOEXEC).

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

LockFile::~LockFile() { close(); }

LockFile LockFile::open(const std::filesystem::path& path) {
    // Never through a link (one to the configuration would empty it) and never waiting on
    // a FIFO: whatever stands at the name that is not a regular file holds no lock of ours
    // and is replaced by a fresh file. Emptied only once it is known to be one.
    remove_if_not_regular(path);
    LockFile lock;
    lock.fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (lock.fd_ < 0) throw Failure(path.string() + ": " + std::strerror(errno));
    struct stat st{};
    if (::fstat(lock.fd_, &st) != 0) throw Failure(path.string() + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) throw Failure(path.string() + ": not a regular file");
    if (::ftruncate(lock.fd_, 0) != 0) throw Failure(path.string() + ": " + std::strerror(errno));
    return lock;
}

LockResult LockFile::try_lock(std::string* error) {
    if (fd_ < 0) {
        if (error) *error = "the lock file is not open";
        return LockResult::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        locked_ = true;
        return LockResult::Taken;
    }
    if (errno == EWOULDBLOCK) return LockResult::HeldByOther;
    if (error) *error = std::strerror(errno);
    return LockResult::Failed;
}

void LockFile::write(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(std::string("writing the lock file: ") + std::strerror(errno));
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void LockFile::flush() {
    // write() already handed the bytes to the OS; fsync would only add a disk wait.
    if (fd_ < 0) throw Failure("flushing the lock file: not open");
}

void LockFile::release() noexcept {
    if (fd_ >= 0 && locked_) ::flock(fd_, LOCK_UN);
    locked_ = false;
}

void LockFile::close() noexcept {
    release();
    if (fd_ >= 0) ::close(fd_);  // never retried on EINTR: the descriptor is gone either way
    fd_ = -1;
}

bool LockFile::is_open() const noexcept { return fd_ >= 0; }

}  // namespace tavro
