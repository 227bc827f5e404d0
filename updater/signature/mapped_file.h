// A whole file mapped read-only into memory, for checks that need the message in one piece
// without copying it into a buffer of its own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro::updater {

class MappedFile {
public:
    MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    // Maps `path`, which must be a regular file; on failure the result is empty and `error`
    // names the call and the OS description (the caller names the file). An empty file maps to an empty view.
    static MappedFile open(const std::filesystem::path& path, std::string& error);

    std::string_view bytes() const noexcept { return {data_, size_}; }

private:
    void release() noexcept;

    const char* data_ = nullptr;
    size_t size_ = 0;
#ifdef _WIN32
    void* mapping_ = nullptr;  // the file mapping object's handle
#endif
};

}  // namespace tavro::updater
