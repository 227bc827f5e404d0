#include "updater/archive/archive_stream.h"

#include "common/file_io.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tavro::updater {
namespace {

constexpr size_t IN_SIZE = 1 << 20;
constexpr size_t OUT_SIZE = 1 << 20;

File open_or_throw(const std::filesystem::path& p, const char* mode) {
    File f(open_file(p, mode));
    if (!f) throw ArchiveError("cannot open '" + p.string() + "': " + std::strerror(errno));
    return f;
}

// Reads the compressed file in large pieces and writes the decoded bytes.
class Pipe {
public:
    Pipe(const std::filesystem::path& in, const std::filesystem::path& out)
        : in_path_(in), out_path_(out), in_(open_or_throw(in, "rb")), out_(open_or_throw(out, "wb")),
          in_buf_(IN_SIZE), out_buf_(OUT_SIZE) {}

    // Refills the input buffer; returns the bytes now available (0 at the end of the file).
    size_t fill(const unsigned char*& next) {
        size_t n = std::fread(in_buf_.data(), 1, in_buf_.size(), in_.get());
        if (n == 0 && std::ferror(in_.get())) {
            throw ArchiveError("cannot read '" + in_path_.string() + "': " + std::strerror(errno));
        }
        next = in_buf_.data();
        return n;
    }
    unsigned char* out() { return out_buf_.data(); }
    size_t out_size() const { return out_buf_.size(); }
    void write(size_t n) {
        if (n && std::fwrite(out_buf_.data(), 1, n, out_.get()) != n) {
            throw ArchiveError("cannot write '" + out_path_.string() + "': " + std::strerror(errno));
        }
    }
    void finish() {
        if (std::fflush(out_.get()) != 0) {
            throw ArchiveError("cannot write '" + out_path_.string() + "': " + std::strerror(errno));
        }
        std::FILE* f = out_.release();
        if (std::fclose(f) != 0) {
            throw ArchiveError("cannot write '" + out_path_.string() + "': " + std::strerror(errno));
        }
    }

    // After the last stream: only zero bytes may follow (tape padding), through the end.
    void expect_padding(const unsigned char* next, size_t avail, const char* what) {
        while (true) {
            if (std::any_of(next, next + avail, [](unsigned char c) { return c != 0; })) {
                throw ArchiveError(std::string("unexpected data after the end of the ") + what + " stream");
            }
            avail = fill(next);
            if (avail == 0) return;
        }
    }

private:
    std::filesystem::path in_path_, out_path_;
    File in_, out_;
    std::vector<unsigned char> in_buf_, out_buf_;
};

void decode_gzip(Pipe& pipe) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw ArchiveError("cannot start the gzip decoder");
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
    const unsigned char* next = nullptr;
    size_t avail = pipe.fill(next);
    if (avail == 0) throw ArchiveError("the gzip stream is empty");
    while (true) {
        z.next_in = const_cast<unsigned char*>(next);
        z.avail_in = static_cast<uInt>(avail);
        z.next_out = pipe.out();
        z.avail_out = static_cast<uInt>(pipe.out_size());
        int rc = inflate(&z, Z_NO_FLUSH);
        pipe.write(pipe.out_size() - z.avail_out);
        next = z.next_in;
        avail = z.avail_in;
        if (rc == Z_STREAM_END) {
            // One member ends here, its CRC-32 and length checked; another may follow.
            if (avail == 0) avail = pipe.fill(next);
            if (avail == 0) return;
            if (next[0] == 0) return pipe.expect_padding(next, avail, "gzip");
            inflateReset(&z);
            continue;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            throw ArchiveError(std::string("damaged gzip data: ") + (z.msg ? z.msg : "decoding failed"));
        }
        if (avail == 0 && z.avail_out != 0) {
            avail = pipe.fill(next);
            if (avail == 0) throw ArchiveError("the gzip stream ends early (cut short)");
        }
    }
}

void decode_bzip2(Pipe& pipe) {
    const unsigned char* next = nullptr;
    size_t avail = pipe.fill(next);
    while (true) {
        bz_stream b{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw ArchiveError("cannot start the bzip2 decoder");
        std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&b, BZ2_bzDecompressEnd);
        while (true) {
            b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(next));
            b.avail_in = static_cast<unsigned>(avail);
            b.next_out = reinterpret_cast<char*>(pipe.out());
            b.avail_out = static_cast<unsigned>(pipe.out_size());
            int rc = BZ2_bzDecompress(&b);
            pipe.write(pipe.out_size() - b.avail_out);
            next = reinterpret_cast<const unsigned char*>(b.next_in);
            avail = b.avail_in;
            if (rc == BZ_STREAM_END) break;
            if (rc != BZ_OK) throw ArchiveError("damaged bzip2 data (error " + std::to_string(rc) + ")");
            if (avail == 0 && b.avail_out != 0) {
                avail = pipe.fill(next);
                if (avail == 0) throw ArchiveError("the bzip2 stream ends early (cut short)");
            }
        }
        if (avail == 0) avail = pipe.fill(next);
        if (avail == 0) return;
        if (next[0] == 0) return pipe.expect_padding(next, avail, "bzip2");
    }
}

const char* lzma_message(lzma_ret rc) {
    switch (rc) {
    case LZMA_DATA_ERROR: return "damaged xz data";
    case LZMA_FORMAT_ERROR: return "not xz data, or unexpected data after the xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    case LZMA_BUF_ERROR: return "the xz stream ends early (cut short)";
    case LZMA_MEM_ERROR: return "out of memory while decoding xz data";
    case LZMA_MEMLIMIT_ERROR: return "xz data needs too much memory";
    default: return "xz decoding failed";
    }
}

void decode_xz(Pipe& pipe) {
    lzma_stream s = LZMA_STREAM_INIT;
    // Releases made of several blocks (xz -T) decode on all cores; one block uses one.
    lzma_mt mt{};
    mt.flags = LZMA_CONCATENATED;
    mt.threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    mt.memlimit_threading = 512ull << 20;
    mt.memlimit_stop = UINT64_MAX;
    lzma_ret rc = lzma_stream_decoder_mt(&s, &mt);
    if (rc != LZMA_OK) throw ArchiveError(std::string("cannot start the xz decoder: ") + lzma_message(rc));
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&s, lzma_end);
    const unsigned char* next = nullptr;
    size_t avail = pipe.fill(next);
    lzma_action action = avail == 0 ? LZMA_FINISH : LZMA_RUN;
    while (true) {
        s.next_in = next;
        s.avail_in = avail;
        s.next_out = pipe.out();
        s.avail_out = pipe.out_size();
        rc = lzma_code(&s, action);
        pipe.write(pipe.out_size() - s.avail_out);
        next = s.next_in;
        avail = s.avail_in;
        if (rc == LZMA_STREAM_END) return;
        if (rc != LZMA_OK) throw ArchiveError(lzma_message(rc));
        if (avail == 0 && action == LZMA_RUN) {
            avail = pipe.fill(next);
            if (avail == 0) action = LZMA_FINISH;
        }
    }
}

}  // namespace

Compression detect_compression(const std::filesystem::path& file) {
    File f = open_or_throw(file, "rb");
    unsigned char magic[6] = {};
    size_t n = std::fread(magic, 1, sizeof magic, f.get());
    if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return Compression::Gzip;
    if (n >= 3 && std::memcmp(magic, "BZh", 3) == 0) return Compression::Bzip2;
    if (n >= 6 && std::memcmp(magic, "\xFD" "7zXZ\0", 6) == 0) return Compression::Xz;
    return Compression::None;
}

void decode_verified(const std::filesystem::path& compressed, Compression kind,
                     const std::filesystem::path& plain) {
    Pipe pipe(compressed, plain);
    switch (kind) {
    case Compression::Gzip: decode_gzip(pipe); break;
    case Compression::Bzip2: decode_bzip2(pipe); break;
    case Compression::Xz: decode_xz(pipe); break;
    case Compression::None: throw ArchiveError("not a compressed stream");
    }
    pipe.finish();
}

}  // namespace tavro::updater
