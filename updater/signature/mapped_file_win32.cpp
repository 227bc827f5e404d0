#include "updater/signature/mapped_file.h"

#include <windows.h>

#include <utility>

namespace tavro::updater {
namespace {

std::string last_error_text(const char* call, const std::filesystem::path& path) {
    return std::string(call) + " '" + path.string() + "': Windows error " + std::to_string(::GetLastError());
}

}  // namespace

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
    if (mapping_) {
        ::UnmapViewOfFile(data_);
        ::CloseHandle(mapping_);
    }
    mapping_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

MappedFile MappedFile::open(const std::filesystem::path& path, std::string& error) {
    MappedFile result;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = last_error_text("CreateFileW", path);
        return result;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        error = "'" + path.string() + "' is not a regular file";
    } else if (!::GetFileSizeEx(file, &size)) {
        error = last_error_text("GetFileSizeEx", path);
    } else if (size.QuadPart == 0) {
        result.data_ = "";
    } else {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!view) {
            error = last_error_text(mapping ? "MapViewOfFile" : "CreateFileMappingW", path);
            if (mapping) ::CloseHandle(mapping);
        } else {
            result.mapping_ = mapping;
            result.data_ = static_cast<const char*>(view);
            result.size_ = static_cast<size_t>(size.QuadPart);
        }
    }
    ::CloseHandle(file);
    return result;
}

}  // namespace tavro::updater
