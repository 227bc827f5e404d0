// The Windows form of the installation's journal and backup (installation.h). The same
// records as on POSIX systems; a file's settings here are its attributes and its last write
// time. Paths in the journal are UTF-8.
#include "updater/install/installation.h"

#include "common/log.h"
#include "common/windows_error.h"
#include "common/disk_space.h"
#include "updater/install/journal_text.h"

#include <windows.h>

#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavro::updater {
namespace {

namespace fs = std::filesystem;

const char* JOURNAL = "journal";

std::string utf8(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

fs::path from_utf8(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}

[[noreturn]] void fail(const std::string& what, const fs::path& p, DWORD err = GetLastError()) {
    std::string text = what + " '" + utf8(p) + "': " + windows_error_text(err);
    if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) throw DiskFull(text);
    throw InstallError(text);
}

struct Settings {
    DWORD attributes = 0;
    unsigned long long write_time = 0;  // FILETIME as one number
};

// The entry at `p` itself (a link is not followed); false when nothing stands there.
bool settings_of_entry(const fs::path& p, Settings& s) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return false;
    s.attributes = data.dwFileAttributes;
    s.write_time = (static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                   data.ftLastWriteTime.dwLowDateTime;
    return true;
}

bool present(const fs::path& p) {
    return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_directory(const Settings& s) { return (s.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

std::string format(const Settings& s) {
    return std::to_string(s.attributes) + " " + std::to_string(s.write_time);
}

void apply(const fs::path& p, const Settings& s) {
    // Read-only comes back last: the write time cannot be set on a read-only file.
    const DWORD settable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                           FILE_ATTRIBUTE_ARCHIVE;
    DWORD now = GetFileAttributesW(p.c_str());
    if (now == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesW(p.c_str(), now & ~FILE_ATTRIBUTE_READONLY & settable);
    HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FILETIME t{static_cast<DWORD>(s.write_time & 0xFFFFFFFFu), static_cast<DWORD>(s.write_time >> 32)};
        SetFileTime(h, nullptr, nullptr, &t);
        CloseHandle(h);
    }
    SetFileAttributesW(p.c_str(), (s.attributes & settable) ? (s.attributes & settable) : FILE_ATTRIBUTE_NORMAL);
}

class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    bool close() {
        bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE h_;
};

// Opens `p` for reading without following a link; only a regular file will do.
Handle open_regular(const fs::path& p) {
    Handle h(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) fail("無法開啟", p);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        GetFileType(h.get()) != FILE_TYPE_DISK) {
        fail("不是一般檔案", p, ERROR_INVALID_PARAMETER);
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

// Removes whatever stands at `p`; a directory with all it holds.
void remove_entry(const fs::path& p) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::error_code ec;
        fs::remove_all(p, ec);
        if (ec) fail("無法移除", p, static_cast<DWORD>(ec.value()));
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!RemoveDirectoryW(p.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) fail("無法移除", p);
    } else if (!DeleteFileW(p.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        fail("無法移除", p);
    }
}

void move(const fs::path& from, const fs::path& to, const std::string& what, const fs::path& named) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) fail(what, named);
}

// One journal line: its kind, the numbers before the path, the path.
struct Record {
    char kind = 0;
    std::vector<std::string> fields;
    std::string rel;
};

std::vector<Record> read_journal(const fs::path& file) {
    std::vector<Record> out;
    Handle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return out;
        fail("無法讀取", file, err);
    }
    std::string text;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) fail("無法讀取", file);
        if (n == 0) break;
        text.append(buf, n);
    }
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) break;  // a line cut short announces nothing that happened
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        Record r;
        size_t pos = 0;
        std::vector<std::string> words;
        while (pos <= line.size()) {
            size_t sp = line.find(' ', pos);
            if (sp == std::string_view::npos) sp = line.size();
            words.emplace_back(line.substr(pos, sp - pos));
            pos = sp + 1;
        }
        if (words.size() < 2 || words[0].size() != 1) continue;
        r.kind = words[0][0];
        r.rel = journal_unescape(words.back());
        r.fields.assign(words.begin() + 1, words.end() - 1);
        out.push_back(std::move(r));
    }
    return out;
}

Settings settings_from(const std::vector<std::string>& f, size_t at) {
    Settings s;
    s.attributes = static_cast<DWORD>(std::stoul(f.at(at)));
    s.write_time = std::stoull(f.at(at + 1));
    return s;
}

void undo(const fs::path& root, const fs::path& folder, const Record& r) {
    const fs::path p = root / from_utf8(r.rel);
    switch (r.kind) {
    case 'A': remove_entry(p); break;
    case 'M': {
        fs::path copy = folder / r.fields.at(0);
        if (!present(copy)) break;  // never moved, or already moved back
        remove_entry(p);
        move(copy, p, "無法還原", p);
        break;
    }
    case 'K': {
        fs::path copy = folder / r.fields.at(0);
        Settings s = settings_from(r.fields, 1);
        Settings now;
        if (settings_of_entry(p, now) && !is_directory(now) && !(now.attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // Back in place, into the same file.
            Handle from = open_regular(copy);
            if (now.attributes & FILE_ATTRIBUTE_READONLY) {
                SetFileAttributesW(p.c_str(), now.attributes & ~FILE_ATTRIBUTE_READONLY);
            }
            Handle to(CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!to.valid()) {
                // Cannot be written in place (a program runs from it): the copy takes its name.
                DWORD err = GetLastError();
                from.close();
                if (!MoveFileExW(copy.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING)) fail("無法還原", p, err);
                apply(p, s);
                break;
            }
            copy_bytes(from.get(), to.get(), p);
            if (!to.close()) fail("無法還原", p);
        } else if (present(copy)) {
            remove_entry(p);
            move(copy, p, "無法還原", p);
        }
        apply(p, s);
        break;
    }
    case 'S': {
        Settings s = settings_from(r.fields, 0);
        if (!present(p) && is_directory(s) && !CreateDirectoryW(p.c_str(), nullptr)) fail("無法還原", p);
        apply(p, s);
        break;
    }
    default: break;
    }
}

// Undoes a journal's records, newest first, then removes the folder. Every step can run
// again after an interruption.
void undo_all(const fs::path& root, const fs::path& folder) {
    auto records = read_journal(folder / JOURNAL);
    std::string first_error;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        try {
            undo(root, folder, *it);
        } catch (const std::exception& e) {
            log_error("無法還原 '" + it->rel + "': " + describe(e));
            if (first_error.empty()) first_error = describe(e);
        }
    }
    if (!first_error.empty()) throw InstallError("更新無法完全還原: " + first_error);
    const fs::path journal = folder / JOURNAL;
    if (!DeleteFileW(journal.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) fail("無法移除", journal);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

HANDLE handle_of(int journal) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(journal)); }

}  // namespace

// The journal's handle is kept in the int member the POSIX form uses for its descriptor.
Installation::Installation(const fs::path& app_dir)
    : root_(fs::canonical(app_dir)), folder_(root_ / INSTALL_FOLDER) {
    if (present(folder_)) throw InstallError("上次的更新尚未還原: '" + utf8(folder_) + "'");
    if (!CreateDirectoryW(folder_.c_str(), nullptr)) fail("無法建立目錄", folder_);
    const fs::path journal = folder_ / JOURNAL;
    HANDLE h = CreateFileW(journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        RemoveDirectoryW(folder_.c_str());
        fail("無法建立", journal, err);
    }
    journal_ = static_cast<int>(reinterpret_cast<intptr_t>(h));
    open_ = true;
}

Installation::~Installation() {
    if (!open_) return;
    try {
        roll_back();
    } catch (const std::exception& e) {
        log_error("更新還原失敗: " + describe(e));
    }
}

std::string Installation::relative(const fs::path& p, bool root_too) const {
    auto rel = p.lexically_relative(root_);
    const auto generic = rel.generic_u8string();
    std::string s(generic.begin(), generic.end());
    if (rel.empty() || (s == "." && !root_too) || s == ".." || s.rfind("../", 0) == 0 || rel.is_absolute() ||
        rel.has_root_name()) {
        throw InstallError("'" + utf8(p) + "' 不在應用程式目錄中");
    }
    return s;
}

std::string Installation::next_copy_name() { return std::to_string(++copies_); }

void Installation::record(const std::string& line) {
    if (!open_) throw InstallError("更新的記錄已結束");
    std::string text = line + "\n";
    write_all(handle_of(journal_), text.data(), text.size(), folder_ / JOURNAL);
}

void Installation::keep(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    Settings s;
    if (!settings_of_entry(p, s)) fail("無法讀取", p);
    Handle from = open_regular(p);
    std::string name = next_copy_name();
    fs::path copy = folder_ / name;
    Handle to(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!to.valid()) fail("無法建立備份", copy);
    copy_bytes(from.get(), to.get(), copy);
    LARGE_INTEGER size{};
    GetFileSizeEx(from.get(), &size);
    if (!to.close()) fail("無法寫入", copy);
    // Announced once the copy is whole: an interrupted copy is not used.
    record("K " + name + " " + format(s) + " " + journal_escape(rel));
    touched_.insert(rel);
    saved_bytes_ += static_cast<std::uintmax_t>(size.QuadPart);
}

void Installation::keep_settings(const fs::path& p) {
    std::string rel = relative(p, true);
    if (touched_.count(rel)) return;
    Settings s;
    if (!settings_of_entry(p, s)) fail("無法讀取", p);
    record("S " + format(s) + " " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::replace(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) {
        remove_entry(p);  // made or saved by this installation already
        return;
    }
    std::string name = next_copy_name();
    fs::path copy = folder_ / name;
    record("M " + name + " " + journal_escape(rel));
    touched_.insert(rel);
    if (!MoveFileExW(p.c_str(), copy.c_str(), 0)) fail("無法備份", p);
}

void Installation::add(const fs::path& p) {
    std::string rel = relative(p);
    if (touched_.count(rel)) return;
    record("A " + journal_escape(rel));
    touched_.insert(rel);
}

void Installation::before_write(const fs::path& p, bool in_place) {
    Settings s;
    if (!settings_of_entry(p, s)) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) fail("無法讀取", p, err);
        add(p);
    } else if (!is_directory(s) && !(s.attributes & FILE_ATTRIBUTE_REPARSE_POINT) && in_place) {
        keep(p);
    } else {
        replace(p);
    }
}

void Installation::commit() {
    if (!open_) throw InstallError("更新的記錄已結束");
    open_ = false;
    CloseHandle(handle_of(journal_));
    journal_ = -1;
    // Removing the journal is the moment the update becomes final.
    const fs::path journal = folder_ / JOURNAL;
    if (!DeleteFileW(journal.c_str())) fail("無法移除", journal);
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

void Installation::keep_for_rollback(const fs::path& destination) {
    if (!open_) throw InstallError("更新的記錄已結束");
    // The journal must survive a power cut once the release counts as installed.
    if (!FlushFileBuffers(handle_of(journal_))) fail("無法寫入", folder_ / JOURNAL);
    open_ = false;
    CloseHandle(handle_of(journal_));
    journal_ = -1;
    std::error_code ec;
    fs::remove_all(destination, ec);
    fs::rename(folder_, destination, ec);
    if (ec) throw InstallError("無法保留更新的備份 '" + destination.string() + "': " + ec.message());
}

void Installation::roll_back() {
    if (!open_) return;
    open_ = false;
    CloseHandle(handle_of(journal_));
    journal_ = -1;
    undo_all(root_, folder_);
}

bool recover_installation(const fs::path& app_dir) {
    const fs::path root = fs::canonical(app_dir);
    const fs::path folder = root / INSTALL_FOLDER;
    DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        // Not ours (the unpacking refuses to make one): nothing to roll back.
        remove_entry(folder);
        return false;
    }
    undo_all(root, folder);
    return true;
}

}  // namespace tavro::updater
