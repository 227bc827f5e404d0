#include "updater/archive/tar_reader.h"

#include "common/disk_space.h"

#include <algorithm>
#include <cerrno>

namespace tavro::updater {

la_ssize_t TarReader::read_block(archive* a, void* self, const void** buffer) {
    auto* reader = static_cast<TarReader*>(self);
    try {
        size_t size = 0;
        *buffer = reader->stream_.read(size);
        return static_cast<la_ssize_t>(size);
    } catch (...) {
        // Kept for the caller: no exception may pass through libarchive.
        reader->error_ = std::current_exception();
        archive_set_error(a, EIO, "the compressed stream is damaged");
        return -1;
    }
}

TarReader::TarReader(const std::filesystem::path& archive) : stream_(archive) {
    a_ = archive_read_new();
    if (a_ == nullptr) throw ArchiveError("cannot create the tar reader");
    archive_read_support_format_tar(a_);
    archive_read_support_filter_none(a_);
    if (archive_read_open(a_, this, nullptr, read_block, nullptr) != ARCHIVE_OK) {
        if (error_) {
            archive_read_free(a_);
            std::rethrow_exception(error_);
        }
        std::string what = archive_error_string(a_) ? archive_error_string(a_) : "cannot open";
        archive_read_free(a_);
        throw ArchiveError("cannot read the archive '" + archive.string() + "': " + what);
    }
}

TarReader::~TarReader() { archive_read_free(a_); }

void TarReader::fail(const std::string& what) {
    if (error_) std::rethrow_exception(error_);
    const char* detail = archive_error_string(a_);
    throw ArchiveError(what + (detail ? std::string(": ") + detail : std::string()));
}

archive_entry* TarReader::next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (error_) std::rethrow_exception(error_);
    if (r == ARCHIVE_EOF) return nullptr;
    // ARCHIVE_RETRY (a damaged header) ranks above ARCHIVE_WARN but is no success either.
    if (r == ARCHIVE_RETRY || r < ARCHIVE_WARN) fail("damaged tar archive");
    if (archive_entry_pathname(e) == nullptr && archive_entry_pathname_utf8(e) == nullptr) {
        fail("an archive member has no readable name");
    }
    return e;
}

void TarReader::finish() { stream_.finish(); }

std::string TarReader::name(archive_entry* e) {
    const char* p = archive_entry_pathname(e);
    if (p == nullptr) p = archive_entry_pathname_utf8(e);
    return p ? p : "";
}

std::string TarReader::link_target(archive_entry* e) {
    const char* p = archive_entry_symlink(e);
    if (p == nullptr) p = archive_entry_symlink_utf8(e);
    return p ? p : "";
}

std::string TarReader::hardlink_target(archive_entry* e) {
    const char* p = archive_entry_hardlink(e);
    if (p == nullptr) p = archive_entry_hardlink_utf8(e);
    return p ? p : "";
}

la_int64_t TarReader::each_block(const std::function<void(const char*, size_t, la_int64_t)>& take,
                                 const std::filesystem::path& root) {
    constexpr la_int64_t ROOM_CHECK_BYTES = 16 << 20;
    la_int64_t end = 0;
    while (true) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a_, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) return end;
        if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) fail("damaged tar archive");
        take(static_cast<const char*>(buf), size, offset);
        end = std::max<la_int64_t>(end, offset + static_cast<la_int64_t>(size));
        since_room_check_ += static_cast<la_int64_t>(size);
        if (since_room_check_ >= ROOM_CHECK_BYTES) {
            since_room_check_ = 0;
            check_room(root);
        }
    }
}

}  // namespace tavro::updater
