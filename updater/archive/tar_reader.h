// A libarchive reader over a plain (already decoded) tar file.
#pragma once

#include "updater/archive/archive_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace tavro::updater {

class TarReader {
public:
    explicit TarReader(const std::filesystem::path& tar);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next member, or nullptr after the last. Throws ArchiveError on a damaged header.
    archive_entry* next();
    // The member's name as stored.
    static std::string name(archive_entry* e);
    static std::string link_target(archive_entry* e);  // symbolic link target
    static std::string hardlink_target(archive_entry* e);  // empty when not a hard link
    archive* handle() { return a_; }
    [[noreturn]] void fail(const std::string& what);

private:
    archive* a_;
    std::FILE* file_;
    std::filesystem::path path_;
};

}  // namespace tavro::updater
