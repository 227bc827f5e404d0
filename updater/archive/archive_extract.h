// Unpacking a release archive over the application directory.
#pragma once

#include <filesystem>

namespace tavro::updater {

// Writes every member of the plain tar `tar` below `root`, in archive order: regular files
// in place through their name (an existing file is truncated and overwritten), links,
// directories, FIFOs and devices; then permissions, times and, for the superuser, owners.
// Directories get their own settings last, in reverse order of their names. Expects the
// members to have passed check_members. Throws on the first failure; what was written stays.
void extract_members(const std::filesystem::path& tar, const std::filesystem::path& root);

// Recognises the compression of `archive`, decodes and verifies the whole stream, checks
// every member, and only then extracts into `root`. A compressed archive is decoded into a
// temporary file beside it, which is removed again in every case.
void unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& root);

}  // namespace tavro::updater
