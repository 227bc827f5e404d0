#include "common/lock_file.h"
#include "common/windows_error.h"

#include "common/error.h"
#include "common/own_file.h"

#include <windows.h>

#include <utility>

namespace tavro {
namespace {

// Windows byte-range locks are mandatory: a lock over the data would make the second
// instance's truncating open and the owner's own PID write fail. The lock therefore
// covers one byte far beyond any data the file will ever hold.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;
constexpr DWORD LOCK_OFFSET_LOW = 0;

}  // namespace

LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
        locked_ = std::exchange(other.locked_, false);
    }
    return *this;
}

LockFile::~LockFile() { close(); }

LockFile LockFile::open(const std::filesystem::path& path) {
    // Never through a link: one to the configuration would empty it.
    remove_if_not_regular(path);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited by children
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw Failure(path.string() + ": " + windows_error_text(GetLastError()));
    LockFile lock;
    lock.handle_ = h;
    return lock;
}

LockResult LockFile::try_lock(std::string* error) {
    if (handle_ == nullptr) {
        if (error) *error = "the lock file is not open";
        return LockResult::Failed;
    }
    // Windows locks do not nest: a second LockFileEx through the same handle is refused as
    // if another held the lock. Asking again keeps what this handle has, as flock does.
    if (locked_) return LockResult::Taken;
    OVERLAPPED ov{};
    ov.Offset = LOCK_OFFSET_LOW;
    ov.OffsetHigh = LOCK_OFFSET_HIGH;
    if (LockFileEx(handle_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
        locked_ = true;
        return LockResult::Taken;
    }
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return LockResult::HeldByOther;
    if (error) *error = windows_error_text(code);
    return LockResult::Failed;
}

void LockFile::write(std::string_view text) {
    if (handle_ == nullptr) throw Failure("writing the lock file: not open");
    DWORD written = 0;
    if (!WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
        throw Failure("writing the lock file: " + windows_error_text(GetLastError()));
    }
}

void LockFile::flush() {
    if (handle_ == nullptr) throw Failure("flushing the lock file: not open");
    if (!FlushFileBuffers(handle_)) throw Failure("flushing the lock file: " + windows_error_text(GetLastError()));
}

void LockFile::release() noexcept {
    if (handle_ != nullptr && locked_) {
        OVERLAPPED ov{};
        ov.Offset = LOCK_OFFSET_LOW;
        ov.OffsetHigh = LOCK_OFFSET_HIGH;
        UnlockFileEx(handle_, 0, 1, 0, &ov);
    }
    locked_ = false;
}

void LockFile::close() noexcept {
    release();
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
}

bool LockFile::is_open() const noexcept { return handle_ != nullptr; }

}  // namespace tavro
