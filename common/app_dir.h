// The application directory: where the running program's executable lives, and with it the
// monitored application, the configuration, the lock, the version record and the logs.
#pragma once

#include <filesystem>

namespace tavro {

// The directory that held the running program's own executable at the first call. Later
// calls give the same: an updater that replaces its own executable moves the running file
// into the installation's backup, and the system then names that folder as its place.
std::filesystem::path get_application_path();

}  // namespace tavro
