// Rollback of a release that does not start (update_settings.rollback_after_failed_starts).
// The updater installs a release and, instead of dropping the backup of what it overwrote,
// keeps it in the release state with the release on probation; the watchdog asks for the
// rollback, and the updater it starts (or the next one to run) performs it.
#pragma once

#include "common/config.h"
#include "updater/install/installation.h"

#include <filesystem>
#include <string>

namespace tavro::updater {

// True when update_settings.rollback_after_failed_starts is a positive integer.
bool rollback_enabled(const Settings& settings);

// In place of install.commit(): the backup goes to the release state and `version` is on
// probation, to be rolled back to `previous` when it does not start. A kill between the two
// steps leaves the installation's own folder, which the next start rolls back.
void start_probation(Installation& install, const std::filesystem::path& app_dir, const std::string& version,
                     const std::string& previous);

// At the start of every run, before anything else of the update: performs a requested
// rollback (the version marked bad first, then the backup undone, the state cleared last,
// so that a kill at any point is completed by the next run) and clears what an earlier run
// left half written. With rollback switched off since, a release still on probation counts
// as good. Throws Failure when the rollback cannot be completed.
void resolve_release_state(const std::filesystem::path& app_dir, const Settings& settings);

// After an update completed without probation: an earlier release's probation and backup
// no longer describe what is installed and go.
void end_earlier_probation(const std::filesystem::path& app_dir);

// The file name of the running program, which the watchdog starts to roll back.
std::string own_executable_name();

}  // namespace tavro::updater
