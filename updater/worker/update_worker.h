// The update worker: compares the installed version with the server's, downloads and
// unpacks a newer release, and reports to the window through a text queue.
#pragma once

#include "common/config.h"
#include "common/sync.h"

#include <string>

namespace tavro::updater {

inline constexpr const char* LOCAL_VERSION_FILENAME = "version.txt";
inline constexpr const char* REMOTE_VERSION_FILENAME = "version_info.json";

// Thread body. Posts progress texts and finally "UPDATE_COMPLETE" or "UPDATE_NOT_NEEDED"
// to `msg_queue`; ends quietly, without a final message, once `exit_event` is set.
void run_update_logic(const Settings& settings, TextQueue& msg_queue, const Event& exit_event);

// True only when `remote` is the greater dotted version; logs a WARNING and gives false
// when either is not made of integers.
bool is_version_greater(const std::string& remote, const std::string& local);

}  // namespace tavro::updater
