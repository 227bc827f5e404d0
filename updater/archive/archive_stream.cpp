#include "updater/archive/archive_stream.h"

#include "common/file_io.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace tavro::updater {
namespace {

constexpr size_t IN_SIZE = 1 << 20;
constexpr size_t OUT_SIZE = 1 << 20;

File open_or_throw(const std::filesystem::path& p) {
    File f(open_file(p, "rb"));
    if (!f) throw ArchiveError("cannot open '" + p.string() + "': " + std::strerror(errno));
    return f;
}

}  // namespace

// One decoder: `step` makes some output (maybe none) and sets `ended` after the last.
struct DecodedStream::Decoder {
    Decoder(const std::filesystem::path& p, Compression c) : path(p), kind(c), file(open_or_throw(p)) {
        in.resize(IN_SIZE);
    }
    virtual ~Decoder() = default;
    virtual size_t step() = 0;

    // Refills the input; returns the bytes now available (0 at the end of the file).
    size_t fill() {
        size_t n = std::fread(in.data(), 1, in.size(), file.get());
        if (n == 0 && std::ferror(file.get())) {
            throw ArchiveError("cannot read '" + path.string() + "': " + std::strerror(errno));
        }
        next = in.data();
        avail = n;
        return n;
    }

    // After the last stream: only zero bytes may follow (tape padding), through the end.
    void expect_padding(const char* what) {
        while (true) {
            if (std::any_of(next, next + avail, [](unsigned char c) { return c != 0; })) {
                throw ArchiveError(std::string("unexpected data after the end of the ") + what + " stream");
            }
            if (fill() == 0) return;
        }
    }

    std::filesystem::path path;
    Compression kind;
    File file;
    std::vector<unsigned char> in;
    unsigned char* out_data = nullptr;  // where the next step writes
    size_t out_size = 0;
    const unsigned char* next = nullptr;
    size_t avail = 0;
    bool ended = false;
};

namespace {

struct PlainDecoder : DecodedStream::Decoder {
    using Decoder::Decoder;
    size_t step() override {
        size_t n = std::fread(out_data, 1, out_size, file.get());
        if (n == 0 && std::ferror(file.get())) {
            throw ArchiveError("cannot read '" + path.string() + "': " + std::strerror(errno));
        }
        if (n == 0) ended = true;
        return n;
    }
};

struct GzipDecoder : DecodedStream::Decoder {
    GzipDecoder(const std::filesystem::path& p, Compression c) : Decoder(p, c) {
        if (inflateInit2(&z, 15 + 16) != Z_OK) throw ArchiveError("cannot start the gzip decoder");
        if (fill() == 0) {
            inflateEnd(&z);
            throw ArchiveError("the gzip stream is empty");
        }
    }
    ~GzipDecoder() override { inflateEnd(&z); }

    size_t step() override {
        z.next_in = const_cast<unsigned char*>(next);
        z.avail_in = static_cast<uInt>(avail);
        z.next_out = out_data;
        z.avail_out = static_cast<uInt>(out_size);
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t made = out_size - z.avail_out;
        next = z.next_in;
        avail = z.avail_in;
        if (rc == Z_STREAM_END) {
            // One member ends here, its CRC-32 and length checked; another may follow.
            if (avail == 0) fill();
            if (avail == 0) {
                ended = true;
            } else if (next[0] == 0) {
                expect_padding("gzip");
                ended = true;
            } else {
                inflateReset(&z);
            }
            return made;
        }
        if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
            throw ArchiveError(std::string("damaged gzip data: ") + (z.msg ? z.msg : "decoding failed"));
        }
        if (avail == 0 && z.avail_out != 0 && fill() == 0) {
            throw ArchiveError("the gzip stream ends early (cut short)");
        }
        return made;
    }

    z_stream z{};
};

struct Bzip2Decoder : DecodedStream::Decoder {
    Bzip2Decoder(const std::filesystem::path& p, Compression c) : Decoder(p, c) {
        fill();
        start();
    }
    ~Bzip2Decoder() override {
        if (running) BZ2_bzDecompressEnd(&b);
    }
    void start() {
        b = bz_stream{};
        if (BZ2_bzDecompressInit(&b, 0, 0) != BZ_OK) throw ArchiveError("cannot start the bzip2 decoder");
        running = true;
    }

    size_t step() override {
        b.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(next));
        b.avail_in = static_cast<unsigned>(avail);
        b.next_out = reinterpret_cast<char*>(out_data);
        b.avail_out = static_cast<unsigned>(out_size);
        int rc = BZ2_bzDecompress(&b);
        size_t made = out_size - b.avail_out;
        next = reinterpret_cast<const unsigned char*>(b.next_in);
        avail = b.avail_in;
        if (rc == BZ_STREAM_END) {
            BZ2_bzDecompressEnd(&b);
            running = false;
            if (avail == 0) fill();
            if (avail == 0) {
                ended = true;
            } else if (next[0] == 0) {
                expect_padding("bzip2");
                ended = true;
            } else {
                start();  // another stream follows
            }
            return made;
        }
        if (rc != BZ_OK) throw ArchiveError("damaged bzip2 data (error " + std::to_string(rc) + ")");
        if (avail == 0 && b.avail_out != 0 && fill() == 0) {
            throw ArchiveError("the bzip2 stream ends early (cut short)");
        }
        return made;
    }

    bz_stream b{};
    bool running = false;
};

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

struct XzDecoder : DecodedStream::Decoder {
    XzDecoder(const std::filesystem::path& p, Compression c) : Decoder(p, c) {
        // Releases made of several blocks (xz -T) decode on all cores; one block uses one.
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
        mt.memlimit_threading = 512ull << 20;
        mt.memlimit_stop = UINT64_MAX;
        lzma_ret rc = lzma_stream_decoder_mt(&s, &mt);
        if (rc != LZMA_OK) throw ArchiveError(std::string("cannot start the xz decoder: ") + lzma_message(rc));
        if (fill() == 0) action = LZMA_FINISH;
    }
    ~XzDecoder() override { lzma_end(&s); }

    size_t step() override {
        s.next_in = next;
        s.avail_in = avail;
        s.next_out = out_data;
        s.avail_out = out_size;
        lzma_ret rc = lzma_code(&s, action);
        size_t made = out_size - s.avail_out;
        next = s.next_in;
        avail = s.avail_in;
        if (rc == LZMA_STREAM_END) {
            ended = true;
            return made;
        }
        if (rc != LZMA_OK) throw ArchiveError(lzma_message(rc));
        if (avail == 0 && action == LZMA_RUN && fill() == 0) action = LZMA_FINISH;
        return made;
    }

    lzma_stream s = LZMA_STREAM_INIT;
    lzma_action action = LZMA_RUN;
};

}  // namespace

Compression detect_compression(const std::filesystem::path& file) {
    File f = open_or_throw(file);
    unsigned char magic[6] = {};
    size_t n = std::fread(magic, 1, sizeof magic, f.get());
    if (n >= 2 && magic[0] == 0x1F && magic[1] == 0x8B) return Compression::Gzip;
    if (n >= 3 && std::memcmp(magic, "BZh", 3) == 0) return Compression::Bzip2;
    if (n >= 6 && std::memcmp(magic, "\xFD" "7zXZ\0", 6) == 0) return Compression::Xz;
    return Compression::None;
}

// Decodes on a thread of its own, a few pieces ahead of the reader, so that decoding and
// what the reader does with the bytes (writing files) overlap.
struct DecodedStream::Pipeline {
    static constexpr size_t PIECES = 4;

    explicit Pipeline(Decoder& d) : decoder(d) {
        for (size_t i = 0; i < PIECES; ++i) spare.emplace_back(OUT_SIZE);
        thread = std::thread([this] { run(); });
    }
    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        changed.notify_all();
        thread.join();
    }

    void run() {
        while (true) {
            std::vector<unsigned char> piece;
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return stop || !spare.empty(); });
                if (stop) return;
                piece = std::move(spare.back());
                spare.pop_back();
            }
            size_t made = 0;
            std::exception_ptr failure;
            try {
                decoder.out_data = piece.data();
                decoder.out_size = piece.size();
                while (made == 0 && !decoder.ended) made = decoder.step();
            } catch (...) {
                failure = std::current_exception();
            }
            bool last = failure || decoder.ended;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (made > 0) {
                    ready.push_back(Piece{std::move(piece), made});
                } else {
                    spare.push_back(std::move(piece));
                }
                error = failure;
                done = last;
            }
            changed.notify_all();
            if (last) return;
        }
    }

    const unsigned char* read(size_t& size) {
        std::unique_lock<std::mutex> lock(mutex);
        if (current) {
            spare.push_back(std::move(current->data));
            current.reset();
            changed.notify_all();
        }
        changed.wait(lock, [&] { return !ready.empty() || done; });
        if (!ready.empty()) {
            current = std::move(ready.front());
            ready.pop_front();
            size = current->size;
            return current->data.data();
        }
        if (error) std::rethrow_exception(error);
        size = 0;
        return nullptr;
    }

    struct Piece {
        std::vector<unsigned char> data;
        size_t size = 0;
    };

    Decoder& decoder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<unsigned char>> spare;
    std::deque<Piece> ready;
    std::optional<Piece> current;
    bool stop = false;
    bool done = false;
    std::exception_ptr error;
    std::thread thread;
};

DecodedStream::DecodedStream(const std::filesystem::path& file) {
    Compression kind = detect_compression(file);
    switch (kind) {
    case Compression::Gzip: decoder_ = std::make_unique<GzipDecoder>(file, kind); break;
    case Compression::Bzip2: decoder_ = std::make_unique<Bzip2Decoder>(file, kind); break;
    case Compression::Xz: decoder_ = std::make_unique<XzDecoder>(file, kind); break;
    case Compression::None: decoder_ = std::make_unique<PlainDecoder>(file, kind); break;
    }
    pipeline_ = std::make_unique<Pipeline>(*decoder_);
}

DecodedStream::~DecodedStream() = default;

Compression DecodedStream::compression() const { return decoder_->kind; }

const unsigned char* DecodedStream::read(size_t& size) { return pipeline_->read(size); }

void DecodedStream::finish() {
    size_t size = 0;
    while (read(size), size > 0) {
    }
}

}  // namespace tavro::updater
