// One update's changes to the application directory, undoable until the update is complete.
//
// Files are still written in place (an overwritten file keeps its inode, so hard links and
// open handles see the new bytes); before the first change to any path the unpacking tells
// the Installation, which saves what is needed to undo it:
//
//   <application directory>/Tavro.install/      (INSTALL_FOLDER)
//       journal    one line per change, written before the change is made
//       1, 2, ...  saved copies: the bytes of a file about to be overwritten in place, or
//                  whatever stood where the release puts something else, moved here whole
//
// commit() removes the folder: the update is final. roll_back() undoes every change in
// reverse order (overwritten files get their bytes and settings back in place, added
// entries are removed, moved ones are moved back) and then removes the folder. A run that
// ends in between (killed, crashed) leaves the folder behind; recover_installation() at the
// next start rolls it back, so that the old installation is whole again. Every step of a
// roll back can be repeated, so a roll back that is itself interrupted is completed later.
//
// Records are written with one write call each, before the change they announce: a killed
// process leaves a journal that names every change it made. They are not synced to the
// disk; a power cut during an update can lose the journal together with the new files'
// bytes that were not yet written back.
#pragma once

#include "common/error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

namespace tavro::updater {

namespace install_files {
class JournalFile;
}

inline constexpr const char* INSTALL_FOLDER = "Tavro.install";
// Where a file that is in use (a running program, on Windows) goes when the update replaces
// or removes it: such a file can be renamed, not removed. The next start empties it.
inline constexpr const char* RETIRED_FOLDER = "Tavro.old";
// Only Windows keeps a running program's file from being replaced; elsewhere the folder is
// never made, and a folder of that name is left to whoever made it.
#ifdef _WIN32
inline constexpr bool RETIRES_FILES_IN_USE = true;
#else
inline constexpr bool RETIRES_FILES_IN_USE = false;
#endif

class InstallError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "InstallError"; }
};

class Installation {
public:
    // Starts an empty journal below `app_dir`; a folder left by an earlier run must have
    // been recovered first (InstallError otherwise).
    explicit Installation(const std::filesystem::path& app_dir);
    // Neither committed nor rolled back (a failure on the way out): rolls back, logging
    // what could not be undone.
    ~Installation();
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    // Each takes a path below the application directory, without links on the way (the
    // caller resolves them), and is a no-op for a path this installation already saved.
    //
    // `p`, an existing regular file, is about to be overwritten in place: copies its bytes
    // and settings (permissions, owner, modification time).
    void keep(const std::filesystem::path& p);
    // `p` exists and only its settings are about to change (a directory of the release,
    // the application directory itself too).
    void keep_settings(const std::filesystem::path& p);
    // Whatever stands at `p` (any kind) is about to be removed and replaced: moved into
    // the backup whole. Afterwards nothing stands at `p`.
    void replace(const std::filesystem::path& p);
    // Nothing stands at `p`, and the update is about to create it.
    void add(const std::filesystem::path& p);
    // keep, replace or add, as what stands at `p` asks: a regular file is kept (when
    // `in_place`) or replaced, anything else is replaced, nothing is added.
    void before_write(const std::filesystem::path& p, bool in_place);
    // `staged`, written beside the regular file `p` (announced to before_write), takes its
    // name. Where `p` is in use and cannot be replaced (a running program on Windows), `p`
    // first moves into RETIRED_FOLDER. `p` must have been kept.
    void put_in_place(const std::filesystem::path& staged, const std::filesystem::path& p);

    // The update is complete: the backup is dropped.
    void commit();
    // The update is complete, but its backup is kept for a rollback later: the folder, journal
    // and saved copies, is synced and renamed to `destination` (whose parent exists). Renamed
    // back to INSTALL_FOLDER, it makes recover_installation undo this update.
    void keep_for_rollback(const std::filesystem::path& destination);
    // Undoes every change; throws InstallError when some change could not be undone (the
    // journal then stays for recover_installation to try again).
    void roll_back();

    const std::filesystem::path& folder() const { return folder_; }
    // Bytes saved so far (the copies of overwritten files).
    std::uintmax_t saved_bytes() const { return saved_bytes_; }

private:
    void record(const std::string& line);
    std::string relative(const std::filesystem::path& p, bool root_too = false) const;
    std::string next_copy_name();

    std::filesystem::path root_, folder_;
    std::unique_ptr<install_files::JournalFile> journal_;  // null once committed or rolled back
    unsigned copies_ = 0;
    std::uintmax_t saved_bytes_ = 0;
    std::set<std::string> touched_;
};

// Rolls back an installation that an earlier run left unfinished (see above). Returns
// false when there was none; throws InstallError when it could not be completed.
bool recover_installation(const std::filesystem::path& app_dir);

// Removes the files that earlier updates moved into RETIRED_FOLDER; one still in use stays
// for a later start (logged).
void clear_retired(const std::filesystem::path& app_dir);

}  // namespace tavro::updater
