#include "updater/signature/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tavro::updater {

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::release() noexcept {
    if (data_ && size_ > 0) ::munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

MappedFile MappedFile::open(const std::filesystem::path& path, std::string& error) {
    MappedFile result;
    // O_NONBLOCK: a FIFO put in the file's place must not hold the updater in open().
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("open: ") + std::strerror(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::string("fstat: ") + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "不是一般檔案";
    } else if (st.st_size > 0) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error = std::string("mmap: ") + std::strerror(errno);
        } else {
            ::madvise(p, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
            result.data_ = static_cast<const char*>(p);
            result.size_ = static_cast<size_t>(st.st_size);
        }
    } else {
        result.data_ = "";
    }
    ::close(fd);
    return result;
}

}  // namespace tavro::updater
