// The application directory: where the running program's executable lives, and with it the
// monitored application, the configuration, the lock, the version record and the logs.
#pragma once

#include <filesystem>

namespace tavro {

// The directory that holds the running program's own executable.
std::filesystem::path get_application_path();

}  // namespace tavro
