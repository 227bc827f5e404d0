#include "updater/download/download_record.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tavro::updater {
namespace {

class DownloadRecordTest : public ::testing::Test {
protected:
    fs::path dir = fs::path(::testing::TempDir()) /
                   (std::string("record_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path archive = dir / "release.tar.gz";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write_raw(const std::string& text) { std::ofstream(record_path_for(archive), std::ios::binary) << text; }
};

TEST_F(DownloadRecordTest, EveryValidatorComesBackByteForByte) {
    const std::string validators[] = {
        "", "\"abc\"", "Thu, 24 Dec 2026 10:00:00 GMT", "\"\xe9t\xe9-\xff\"",  // Latin-1 bytes, not UTF-8
        "\"版本\"", std::string("\"\x80\x00\x7f\"", 5),
    };
    for (const auto& v : validators) {
        write_download_record(archive, DownloadRecord{"2.0.0", "http://h/r.tar.gz", v});
        auto back = read_download_record(archive);
        ASSERT_TRUE(back.has_value()) << v;
        EXPECT_EQ(back->validator, v);
        EXPECT_EQ(back->version, "2.0.0");
        EXPECT_EQ(back->url, "http://h/r.tar.gz");
    }
    EXPECT_FALSE(fs::exists(dir / "release.tar.gz.download.tmp"));
}

TEST_F(DownloadRecordTest, TodaysRecordsStayReadableAndBrokenOnesAreNone) {
    write_raw(R"({"version":"2.0.0","url":"http://h/r","validator":"\"e1\""})");
    auto old = read_download_record(archive);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->validator, "\"e1\"");
    // A validator that is UTF-8 is written as before.
    write_download_record(archive, DownloadRecord{"2.0.0", "http://h/r", "\"e1\""});
    std::ifstream in(record_path_for(archive));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
              R"({"version":"2.0.0","url":"http://h/r","validator":"\"e1\""})");
    const std::string broken_records[] = {"", "{", "[", R"({"version":"2"})",
                                          R"({"version":"2","url":"u","validator_hex":"zz"})",
                                          std::string(100000, '[') + std::string(100000, ']')};
    for (const auto& broken : broken_records) {
        write_raw(broken);
        EXPECT_FALSE(read_download_record(archive).has_value()) << broken.substr(0, 40);
    }
}

}  // namespace
}  // namespace tavro::updater
