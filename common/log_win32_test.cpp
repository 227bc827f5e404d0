#include "common/log.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace tavro {
namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool every_line_ends_with_cr_lf(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return text.ends_with("\r\n");
}

// Windows keeps an open log file from being deleted, and the log stays installed after a
// test: each run starts by clearing what the previous run left.
fs::path fresh_log_folder(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("tavro_log_win32_" + name);
    fs::remove_all(dir);
    return dir;
}

TEST(LogWin32, RecordsAndDetailLinesEndWithCrLf) {
    fs::path file = setup_logging(fresh_log_folder("line_ends"), "_watchdog.log");
    log_info("第一行\n第二行");
    try {
        throw Failure("磁碟已滿");
    } catch (...) {
        log_with_details(LogLevel::Error, "寫入失敗");
    }
    std::string text = read(file);
    EXPECT_TRUE(every_line_ends_with_cr_lf(text)) << text;
    EXPECT_NE(text.find(" - INFO - 第一行\r\n第二行\r\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\nFailure: 磁碟已滿\r\n")) << text;
}

// The limit counts a line end as one character although Windows writes two bytes.
TEST(LogWin32, RotatesWithTheLineEndCountedOnce) {
    fs::path file = setup_logging(fresh_log_folder("rotation"), "_watchdog.log");
    const std::string message = "x\ny";  // 3 characters, two line ends in the file
    const std::uintmax_t counted = 33 + message.size() + 1;
    const std::uintmax_t written = counted + 2;  // the inner and the final line end gain a CR

    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(LOG_MAX_BYTES - counted - 1, 'f');
    log_info(message);
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    EXPECT_EQ(fs::file_size(file), LOG_MAX_BYTES - counted - 1 + written);

    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(LOG_MAX_BYTES - counted, 'f');
    log_info(message);
    ASSERT_TRUE(fs::exists(file.string() + ".1"));
    EXPECT_EQ(fs::file_size(file.string() + ".1"), LOG_MAX_BYTES - counted);
    EXPECT_EQ(fs::file_size(file), written);
    EXPECT_TRUE(every_line_ends_with_cr_lf(read(file)));
}

TEST(LogWin32, OldLogsMatchWithoutRegardToCase) {
    fs::path dir = fresh_log_folder("clean_up");
    fs::create_directories(dir);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 11);
    for (const char* name : {"20200101000000_WATCHDOG.LOG", "20200101000000_Watchdog.log.1",
                             "20200101000000_updater.log"}) {
        std::ofstream(dir / name) << "old";
        fs::last_write_time(dir / name, old);
    }
    setup_logging(dir, "_watchdog.log");
    EXPECT_FALSE(fs::exists(dir / "20200101000000_WATCHDOG.LOG"));
    EXPECT_TRUE(fs::exists(dir / "20200101000000_Watchdog.log.1"));
    EXPECT_TRUE(fs::exists(dir / "20200101000000_updater.log"));
}

}  // namespace
}  // namespace tavro
