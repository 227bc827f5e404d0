// A file's settings here are its attributes and its last write time. Paths in the journal
// are UTF-8.
#include "updater/install/install_files.h"

#include "common/disk_space.h"
#include "common/windows_error.h"
#include "common/windows_handle.h"
#include "updater/install/installation.h"

#include <windows.h>

#include <system_error>

namespace tavro::updater::install_files {
namespace {

[[noreturn]] void fail_with(const std::string& what, const fs::path& p, DWORD err) {
    std::string text = what + " '" + shown(p) + "': " + windows_error_text(err);
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) throw DiskFull(text);
    throw InstallError(text);
}

// What Windows answers for a file that a running program holds.
bool in_use(DWORD err) { return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION; }


constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens `p` for reading without following a link; only a regular file will do.
FileHandle open_regular(const fs::path& p) {
    FileHandle h(CreateFileW(p.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
    if (!h.valid()) fail("無法開啟", p);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(h.get()) != FILE_TYPE_DISK) {
        fail_with("不是一般檔案", p, ERROR_INVALID_PARAMETER);
    }
    return h;
}

void write_all(HANDLE to, const char* data, size_t size, const fs::path& target) {
    while (size > 0) {
        DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(to, data, chunk, &written, nullptr)) fail("無法寫入", target);
        data += written;
        size -= written;
    }
}

void copy_bytes(HANDLE from, HANDLE to, const fs::path& target) {
    std::vector<char> buf(1 << 20);
    while (true) {
        DWORD n = 0;
        if (!ReadFile(from, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) fail("無法讀取", target);
        if (n == 0) return;
        write_all(to, buf.data(), n, target);
    }
}

bool absent(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

void fail(const std::string& what, const fs::path& p) { fail_with(what, p, GetLastError()); }


std::string journal_path(const fs::path& relative) {
    auto u8 = relative.generic_u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path from_journal_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

Kind kind_of(const fs::path& p) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (absent(err)) return Kind::None;
        fail_with("無法讀取", p, err);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::Other;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Directory;
    return Kind::Regular;
}

std::vector<std::string> settings_of(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) fail("無法讀取", p);
    unsigned long long write_time = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                    data.ftLastWriteTime.dwLowDateTime;
    return {std::to_string(data.dwFileAttributes), std::to_string(write_time)};
}

void apply_settings(const fs::path& p, const std::vector<std::string>& f) {
    const auto attributes = static_cast<DWORD>(std::stoul(f.at(0)));
    const unsigned long long write_time = std::stoull(f.at(1));
    // Read-only comes back last: the write time cannot be set on a read-only file.
    const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE;
    DWORD now = GetFileAttributesW(p.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesW(p.c_str(), now & ~FILE_ATTRIBUTE_READONLY & settable);
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME t{static_cast<DWORD>(write_time & 0xFFFFFFFFu), static_cast<DWORD>(write_time >> 32)};
        SetFileTime(h, nullptr, nullptr, &t);
        CloseHandle(h);
    }
    SetFileAttributesW(p.c_str(), (attributes & settable) ? (attributes & settable) : FILE_ATTRIBUTE_NORMAL);
}

bool names_directory(const std::vector<std::string>& f) {
    return (static_cast<DWORD>(std::stoul(f.at(0))) & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::uintmax_t save_copy(const fs::path& from, const fs::path& copy) {
    FileHandle in = open_regular(from);
    FileHandle out(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) fail("無法建立備份", copy);
    copy_bytes(in.get(), out.get(), copy);
    LARGE_INTEGER size{};
    GetFileSizeEx(in.get(), &size);
    if (!out.close()) fail("無法寫入", copy);
    return static_cast<std::uintmax_t>(size.QuadPart);
}

bool restore_in_place(const fs::path& copy, const fs::path& p) {
    FileHandle in = open_regular(copy);
    DWORD now = GetFileAttributesW(p.c_str());
    if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(p.c_str(), now & ~FILE_ATTRIBUTE_READONLY);
    }
    FileHandle out(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!out.valid()) return false;
    copy_bytes(in.get(), out.get(), p);
    if (!out.close()) fail("無法還原", p);
    return true;
}

bool rename_over(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    DWORD err = GetLastError();
    if (in_use(err) && kind_of(to) == Kind::Regular) return false;
    fail_with("無法還原", to, err);
}

void rename_to_free_name(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), 0)) fail("無法移動", from);
}

bool remove_entry(const fs::path& p) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return true;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) fail_with("無法移除", p, static_cast<DWORD>(ec.value()));
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!RemoveDirectoryW(p.c_str()) && !absent(GetLastError())) fail("無法移除", p);
    } else if (!DeleteFileW(p.c_str())) {
        DWORD err = GetLastError();
        if (absent(err)) return true;
        if (in_use(err)) {
            SetFileAttributesW(p.c_str(), attributes);
            return false;
        }
        fail_with("無法移除", p, err);
    }
    return true;
}

void make_directory(const fs::path& p) {
    if (!CreateDirectoryW(p.c_str(), nullptr)) fail("無法建立目錄", p);
}

std::string read_all(const fs::path& p) {
    FileHandle h(CreateFileW(p.c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) {
        DWORD err = GetLastError();
        if (absent(err)) return {};
        fail_with("無法讀取", p, err);
    }
    std::string text;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail("無法讀取", p);
        if (n == 0) return text;
        text.append(buf, n);
    }
}

JournalFile::JournalFile(const fs::path& path) : path_(path) {
    HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("無法建立", path);
    handle_ = reinterpret_cast<std::intptr_t>(h);
}

JournalFile::~JournalFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void JournalFile::append(const std::string& text) {
    write_all(reinterpret_cast<HANDLE>(handle_), text.data(), text.size(), path_);
}

void JournalFile::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(handle_))) fail("無法寫入", path_);
}

}  // namespace tavro::updater::install_files
