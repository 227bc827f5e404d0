// The compressed layer of a release archive: recognised from its first bytes and decoded
// piece by piece as the tar reader asks for it. Every check the format carries (the gzip
// trailer's CRC-32 and length, the bzip2 block and stream CRCs, the xz integrity checks) is
// verified when the stream ends; nothing decoded is stored on the disk.
#pragma once

#include "common/error.h"

#include <cstddef>
#include <filesystem>
#include <memory>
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

// The decoded bytes of an archive file, plain or compressed. Fails with ArchiveError on
// damaged or cut-short data and on anything but padding after the end of the stream.
// Concatenated gzip members and bzip2 streams are read as one stream, as the tools do.
// Neither the file nor its decoded bytes are held in memory: a thread of its own decodes
// a few pieces of 1 MiB ahead of the reader.
class DecodedStream {
public:
    explicit DecodedStream(const std::filesystem::path& file);
    ~DecodedStream();
    DecodedStream(const DecodedStream&) = delete;
    DecodedStream& operator=(const DecodedStream&) = delete;

    // The next decoded bytes, valid until the next call; size 0 once the stream has ended
    // with every check passed.
    const unsigned char* read(size_t& size);
    // Reads through the end of the stream, so that its checks are done.
    void finish();
    Compression compression() const;

    struct Decoder;
    struct Pipeline;

private:
    // Destroyed in reverse order: the pipeline's thread ends before its decoder goes.
    std::unique_ptr<Decoder> decoder_;
    std::unique_ptr<Pipeline> pipeline_;
};

}  // namespace tavro::updater
