// The programs' own files (the configuration, version.txt, the lock, the download and its
// record): opened only where a regular file stands at the name itself. A link at the name
// is never followed and a FIFO or device is never waited on, so whatever was left in the
// application directory can neither block a program nor redirect its writes elsewhere.
#pragma once

#include "common/error.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavro {

// Something other than a regular file stands at an own file's name.
class NotRegularFile : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "NotRegularFile"; }
};

// The file name of the running program's own executable ("updater", "updater.exe").
std::string own_executable_name();

// Reads the whole file. Throws NotRegularFile for a link, FIFO, device, socket or
// directory at `path`, Failure with the OS description for any other fault.
std::string read_own_file(const std::filesystem::path& path);

// Opens `path` for writing, creating it when absent, and returns a stdio stream (nullptr
// with errno set on failure; ELOOP or EINVAL when no regular file stands there). `mode`
// is "wb" (emptied after the open) or "ab". Never follows a link at the name itself.
std::FILE* open_own_file(const std::filesystem::path& path, const char* mode);

// Removes what stands at `path` when it is neither a regular file nor a directory (a link,
// a FIFO, a device, a socket); true when it did. Throws Failure when it cannot.
bool remove_if_not_regular(const std::filesystem::path& path);

// Replaces `path` as a whole with `bytes`: written to "<path>.tmp" (a fresh file, whatever
// stood under that name before), synced to disk, renamed over `path`, and the directory
// synced, so that a power cut leaves either the old file or the new one. Throws Failure;
// the old file is then untouched.
void replace_own_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tavro
