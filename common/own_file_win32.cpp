#include "common/own_file.h"

#include "common/file_io.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace tavro {
namespace {

std::string os_error(const std::filesystem::path& path, int code) { return path.string() + ": " + std::strerror(code); }

[[noreturn]] void refuse(const std::filesystem::path& path) {
    throw NotRegularFile(path.string() + ": not a regular file (a link, device or directory)");
}

// A reparse point (a symbolic link or junction) counts as a link, whatever it points to.
bool exists_as_regular_file(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return false;
        throw Failure(path.string() + ": " + std::system_category().message(static_cast<int>(e)));
    }
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) refuse(path);
    return true;
}

void check_disk_file(std::FILE* f, const std::filesystem::path& path) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f)));
    if (GetFileType(h) != FILE_TYPE_DISK) {
        std::fclose(f);
        refuse(path);
    }
}

}  // namespace

std::string own_executable_name() {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) throw Failure("cannot find the program's own executable");
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).filename().string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string read_own_file(const std::filesystem::path& path) {
    if (!exists_as_regular_file(path)) throw Failure(os_error(path, ENOENT));
    std::FILE* f = open_file(path, "rb");
    if (f == nullptr) throw Failure(os_error(path, errno));
    check_disk_file(f, path);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw Failure(path.string() + ": read failed");
    return out;
}

std::FILE* open_own_file(const std::filesystem::path& path, const char* mode) {
    exists_as_regular_file(path);
    std::FILE* f = open_file(path, mode[0] == 'a' ? "ab" : "wb");
    if (f == nullptr) throw Failure(os_error(path, errno));
    check_disk_file(f, path);
    return f;
}

bool remove_if_not_regular(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    // A link to a directory is removed as a directory, which leaves its target alone.
    BOOL ok = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!ok) throw Failure(path.string() + ": " + std::system_category().message(static_cast<int>(GetLastError())));
    return true;
}

void replace_own_file(const std::filesystem::path& path, std::string_view bytes) {
    auto temp = path;
    temp += ".tmp";
    remove_if_not_regular(temp);
    std::FILE* f = open_own_file(temp, "wb");
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fflush(f) == 0 && ok;
    ok = ok && _commit(_fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    if (ok) ok = MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) {
        DeleteFileW(temp.c_str());
        throw Failure(path.string() + ": cannot be written");
    }
}

}  // namespace tavro
