#include "updater/archive/tar_reader.h"

#include "common/file_io.h"

#include <cerrno>
#include <cstring>

namespace tavro::updater {

TarReader::TarReader(const std::filesystem::path& tar) : a_(nullptr), file_(open_file(tar, "rb")), path_(tar) {
    // Opened here (any Unicode name on every system) and handed to libarchive as a stream.
    if (file_ == nullptr) throw ArchiveError("cannot open the archive '" + tar.string() + "': " + std::strerror(errno));
    a_ = archive_read_new();
    if (a_ == nullptr) {
        std::fclose(file_);
        throw ArchiveError("cannot create the tar reader");
    }
    archive_read_support_format_tar(a_);
    archive_read_support_filter_none(a_);
    if (archive_read_open_FILE(a_, file_) != ARCHIVE_OK) {
        std::string what = archive_error_string(a_) ? archive_error_string(a_) : "cannot open";
        archive_read_free(a_);
        std::fclose(file_);
        throw ArchiveError("cannot read the archive '" + tar.string() + "': " + what);
    }
}

TarReader::~TarReader() {
    archive_read_free(a_);
    std::fclose(file_);
}

void TarReader::fail(const std::string& what) {
    const char* detail = archive_error_string(a_);
    throw ArchiveError(what + (detail ? std::string(": ") + detail : std::string()));
}

archive_entry* TarReader::next() {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a_, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    // ARCHIVE_RETRY (a damaged header) ranks above ARCHIVE_WARN but is no success either.
    if (r == ARCHIVE_RETRY || r < ARCHIVE_WARN) fail("damaged tar archive");
    if (archive_entry_pathname(e) == nullptr && archive_entry_pathname_utf8(e) == nullptr) {
        fail("an archive member has no readable name");
    }
    return e;
}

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

}  // namespace tavro::updater
