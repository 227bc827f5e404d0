// A libarchive reader of the tar inside a release archive, fed with the decoded bytes of a
// DecodedStream (so a compressed archive is never decoded into a file first).
#pragma once

#include "updater/archive/archive_stream.h"

#include <archive.h>
#include <archive_entry.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tavro::updater {

class TarReader {
public:
    explicit TarReader(const std::filesystem::path& archive);
    ~TarReader();
    TarReader(const TarReader&) = delete;
    TarReader& operator=(const TarReader&) = delete;

    // The next member, or nullptr after the last. Throws ArchiveError on a damaged header
    // or damaged compressed data.
    archive_entry* next();
    // After the last member: reads the rest of the compressed stream, so that its checks
    // are done.
    void finish();
    // The member's name as stored.
    static std::string name(archive_entry* e);
    static std::string link_target(archive_entry* e);  // symbolic link target
    static std::string hardlink_target(archive_entry* e);  // empty when not a hard link
    // Hands every data block of the current member to `take(data, size, offset)`, and looks
    // at the free space below `root` after each 16 MiB taken (check_room: DiskFull once it
    // is below the reserve). Returns where the member's data ends.
    la_int64_t each_block(const std::function<void(const char*, size_t, la_int64_t)>& take,
                          const std::filesystem::path& root);
    archive* handle() { return a_; }
    // Throws the failure of the decoding below, or ArchiveError with `what` and
    // libarchive's description.
    [[noreturn]] void fail(const std::string& what);

private:
    static la_ssize_t read_block(archive* a, void* self, const void** buffer);

    DecodedStream stream_;
    archive* a_ = nullptr;
    std::exception_ptr error_;
    la_int64_t since_room_check_ = 0;
};

}  // namespace tavro::updater
