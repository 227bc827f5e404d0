#include "updater/signature/mapped_file.h"

#include "common/windows_error.h"

#include <windows.h>

#include <utility>

namespace tavro::updater {
namespace {

std::string last_error_text(const char* call) {
    return std::string(call) + ": " + tavro::windows_error_text(::GetLastError());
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
        error = last_error_text("CreateFileW");
        return result;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(file) != FILE_TYPE_DISK) {
        error = "不是一般檔案";
    } else if (!::GetFileSizeEx(file, &size)) {
        error = last_error_text("GetFileSizeEx");
    } else if (size.QuadPart == 0) {
        result.data_ = "";
    } else {
        HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
        if (!view) {
            error = last_error_text(mapping ? "MapViewOfFile" : "CreateFileMappingW");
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
