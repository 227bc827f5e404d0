// What the installation's journal needs of the file system, one form per platform
// (install_files_posix.cpp, install_files_win32.cpp). The journal, its records and the order
// of undoing them are the same everywhere (installation.cpp); only these differ.
//
// Every call takes the path of one entry itself: a link standing there is never followed.
// Failures throw InstallError (DiskFull when the disk is full) naming the path.
#pragma once

#include "common/outside_text.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tavro::updater::install_files {

namespace fs = std::filesystem;

// Throws for the operating system's last error.
[[noreturn]] void fail(const std::string& what, const fs::path& p);
// A path for a message: release names may hold control characters, shown as \xNN.
inline std::string shown(const fs::path& p) {
    const auto u8 = p.u8string();
    return escape_controls(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}
// The path's bytes in the journal (UTF-8), and back.
std::string journal_path(const fs::path& relative);
fs::path from_journal_path(const std::string& text);

enum class Kind { None, Regular, Directory, Other };
Kind kind_of(const fs::path& p);

// A file's settings as journal fields (POSIX: mode, owner, group, modification time;
// Windows: attributes and last write time); `p` must exist.
std::vector<std::string> settings_of(const fs::path& p);
// Puts them back; what cannot be set is left as it is.
void apply_settings(const fs::path& p, const std::vector<std::string>& fields);
// Whether the settings are those of a directory.
bool names_directory(const std::vector<std::string>& fields);

// Copies the bytes of the regular file `from` into `copy` (created; it must not exist).
// Returns the number of bytes.
std::uintmax_t save_copy(const fs::path& from, const fs::path& copy);
// Writes the bytes of `copy` into the existing regular file `p`, in place. False when `p`
// cannot be opened for writing (a program runs from it).
bool restore_in_place(const fs::path& copy, const fs::path& p);

// Renames `from` to `to`, replacing what stands there. False only when `to` is a file in use
// that cannot be replaced (Windows: a running program); it is then left as it is.
bool rename_over(const fs::path& from, const fs::path& to);
// Renames `from` to `to`, where nothing stands.
void rename_to_free_name(const fs::path& from, const fs::path& to);
// Removes whatever stands at `p`, a directory with all it holds. False only when `p` is a
// file in use that cannot be removed; it is then left as it is.
bool remove_entry(const fs::path& p);
void make_directory(const fs::path& p);
// The whole content of `p`, or "" when nothing stands there.
std::string read_all(const fs::path& p);

// The journal file, appended to with one write per record.
class JournalFile {
public:
    // Creates `path`, which must not exist.
    explicit JournalFile(const fs::path& path);
    ~JournalFile();
    JournalFile(const JournalFile&) = delete;
    JournalFile& operator=(const JournalFile&) = delete;
    void append(const std::string& text);
    void sync();

private:
    fs::path path_;
    std::intptr_t handle_;
};

}  // namespace tavro::updater::install_files
