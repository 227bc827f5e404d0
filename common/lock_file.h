// The lock file through which the watchdog stays single and the updater starts no second
// watchdog. The lock belongs to the open handle: it ends when released, when the handle
// is closed, or when the process ends however it ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

inline constexpr const char* LOCK_FILENAME = "Tavro.lock";

enum class LockResult { Taken, HeldByOther, Failed };

class LockFile {
public:
    LockFile() = default;
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&& other) noexcept;
    ~LockFile();

    // Opens the file for writing, creating it and truncating it to empty. Opening succeeds
    // while another process holds the lock. Throws Failure with the OS description.
    static LockFile open(const std::filesystem::path& path);

    // Tries the exclusive lock without waiting. On Failed, `error` says why.
    LockResult try_lock(std::string* error = nullptr);
    // Writes text at the current position; throws Failure.
    void write(std::string_view text);
    // Hands what was written to the OS; throws Failure.
    void flush();
    // Releasing a lock that was never taken is harmless.
    void release() noexcept;
    void close() noexcept;

    bool is_open() const noexcept;

private:
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE; INVALID_HANDLE_VALUE is never stored
#else
    int fd_ = -1;
#endif
    bool locked_ = false;
};

}  // namespace tavro
