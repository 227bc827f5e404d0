// What both programs know about the release on probation, kept in one folder of the
// application directory:
//
//   Tavro.release/                 (RELEASE_STATE_FOLDER)
//       probation.json    the release installed last and not yet proven: its version, the
//                         version it replaced and the updater's file name
//       backup/           the saved files of that update (the installation's journal), from
//                         which the previous release is restored
//       rollback.json     the watchdog's request to restore the previous release, with why
//       bad_versions.json versions rolled back once, never installed again
//
// Every file is written beside and renamed over after a sync, so a kill or a power cut
// leaves either the old or the new file. The updater resolves what a killed run left at its
// next start (resolve order: a rollback request, then a backup without probation or a
// probation without backup, both left over).
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tavro {

inline constexpr const char* RELEASE_STATE_FOLDER = "Tavro.release";

struct Probation {
    std::string version;           // the release on probation
    std::string previous_version;  // what a rollback restores
    std::string updater;           // the updater's file name, started to roll back
};

struct RollbackRequest {
    std::string version;
    std::string reason;
};

class ReleaseState {
public:
    explicit ReleaseState(std::filesystem::path app_dir)
        : folder_(std::move(app_dir) / RELEASE_STATE_FOLDER) {}

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path backup() const { return folder_ / "backup"; }

    // nullopt when the file is absent or unreadable (a damaged file counts as absent).
    std::optional<Probation> probation() const;
    std::optional<RollbackRequest> rollback_request() const;
    std::set<std::string> bad_versions() const;

    // Each throws Failure with the OS description.
    void write_probation(const Probation& p) const;
    void request_rollback(const RollbackRequest& r) const;
    void mark_bad(const std::string& version) const;
    // The release proved itself: probation first (atomic), then its backup.
    void end_probation() const;
    void remove_rollback_request() const;

private:
    std::filesystem::path folder_;
};

// Writes `bytes` to `file` through a synced temporary file renamed over it, then syncs the
// folder: afterwards the file holds either its old or its new bytes, also after a power cut.
void write_file_durably(const std::filesystem::path& file, std::string_view bytes);

// Flushes a file's or a folder's data to the disk; false on failure (errno set).
bool sync_path(const std::filesystem::path& path);

}  // namespace tavro
