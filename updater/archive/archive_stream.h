// The compressed layer of a release archive: recognised from its first bytes and decoded
// in full, so that every check the format carries (the gzip trailer's CRC-32 and length,
// the bzip2 block and stream CRCs, the xz integrity checks) is verified before any member
// is written.
#pragma once

#include "common/error.h"

#include <filesystem>
#include <string>

namespace tavro::updater {

class ArchiveError : public Failure {
public:
    using Failure::Failure;
    const char* kind() const noexcept override { return "ArchiveError"; }
};

enum class Compression { None, Gzip, Bzip2, Xz };

// By the magic bytes at the start of the file; None for anything else (a plain tar or not
// an archive at all, which the tar reader then tells apart). Throws when unreadable.
Compression detect_compression(const std::filesystem::path& file);

// Decodes the whole of `compressed` into a new file `plain`, failing with ArchiveError on
// damaged or cut-short data and on anything but padding after the end of the stream.
// Concatenated gzip members and bzip2 streams are read as one stream, as the tools do.
// The output is streamed; neither file is held in memory.
void decode_verified(const std::filesystem::path& compressed, Compression kind,
                     const std::filesystem::path& plain);

}  // namespace tavro::updater
