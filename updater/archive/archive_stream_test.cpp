#include "updater/archive/archive_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using tavro::updater::ArchiveError;
using tavro::updater::DecodedStream;

namespace {

std::string gzip(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class DecodedStreamTest : public ::testing::Test {
protected:
    fs::path file = fs::temp_directory_path() / ("decoded_stream_test_" + std::to_string(::getpid()));
    void TearDown() override { fs::remove(file); }
    void write(const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }
    // Everything read before the stream ended or failed.
    std::string read_all(DecodedStream& s) {
        std::string out;
        size_t n = 0;
        while (const unsigned char* p = s.read(n)) {
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(p), n);
        }
        return out;
    }
};

TEST_F(DecodedStreamTest, ConcatenatedMembersAndZeroPaddingReadAsOneStream) {
    std::string a = noise(3 << 20, 1), b = "second member";
    write(gzip(a) + gzip(b) + std::string(1000, '\0'));
    DecodedStream s(file);
    EXPECT_EQ(read_all(s), a + b);
    EXPECT_NO_THROW(s.finish());
}

TEST_F(DecodedStreamTest, DamageAfterGoodPiecesFailsAtItsPlace) {
    std::string a = noise(3 << 20, 2);
    std::string gz = gzip(a);
    gz[gz.size() - 6] ^= 1;  // the trailer's CRC
    write(gz);
    DecodedStream s(file);
    std::string got;
    EXPECT_THROW(got = read_all(s), ArchiveError);
    write(gzip(a) + "garbage");
    DecodedStream t(file);
    EXPECT_THROW(t.finish(), ArchiveError);
}

TEST_F(DecodedStreamTest, AReaderThatStopsEarlyLeavesNoThreadBehind) {
    write(gzip(noise(6 << 20, 3)));
    for (int i = 0; i < 20; ++i) {
        DecodedStream s(file);
        size_t n = 0;
        ASSERT_NE(s.read(n), nullptr);
        EXPECT_GT(n, 0u);
    }  // each destructor stops its decoding thread, which is waiting for room
}

TEST_F(DecodedStreamTest, APlainFileIsPassedThrough) {
    std::string a = noise(2 << 20, 4);
    write(a);
    DecodedStream s(file);
    EXPECT_EQ(s.compression(), tavro::updater::Compression::None);
    EXPECT_EQ(read_all(s), a);
}

}  // namespace
