#include "common/log.h"

#include "common/file_io.h"
#include "common/error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace tavro {
namespace {

class LogTest : public ::testing::Test {
protected:
    fs::path dir = fs::path(::testing::TempDir()) /
                   (std::string("log_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path file;
    void SetUp() override {
        fs::remove_all(dir);
        file = setup_logging(dir, "_test.log");
    }
    // Windows refuses to delete the log file the log still holds open; the next run's
    // SetUp clears it.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void fill_to(std::uintmax_t size) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    }
};

TEST_F(LogTest, LineFormat) {
    log_warning("中文 message");
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - WARNING - 中文 message)" +
                    std::string(LINE_END));
    EXPECT_TRUE(std::regex_match(read(file), line)) << read(file);
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(\d{14}_test\.log)")));
}

TEST_F(LogTest, InvalidUtf8BecomesReplacementCharacters) {
    log_info("bad \xff byte, cut \xe4\xb8");
    EXPECT_TRUE(read(file).ends_with(" - INFO - bad \xEF\xBF\xBD byte, cut \xEF\xBF\xBD\xEF\xBF\xBD" +
                                     std::string(LINE_END)))
        << read(file);
}

TEST_F(LogTest, DetailsFollowTheRecord) {
    try {
        throw Failure("disk on fire");
    } catch (...) {
        log_with_details(LogLevel::Error, "step failed");
    }
    std::string text = read(file);
    EXPECT_NE(text.find(" - ERROR - step failed" + std::string(LINE_END)), std::string::npos);
    EXPECT_NE(text.find("log_test.cpp"), std::string::npos);  // the level where it arose
    const std::string end(LINE_END);
    EXPECT_TRUE(text.ends_with(end + "Failure: disk on fire" + end)) << text;
}

// A record of m characters (INFO) counts 33 + m characters plus one for the line end,
// which takes LINE_END.size() bytes in the file.
TEST_F(LogTest, RotatesWhenTheRecordWouldReachTheLimit) {
    const std::string message(100, 'a');
    const std::uintmax_t counted = 33 + message.size() + 1;
    const std::uintmax_t record = counted - 1 + LINE_END.size();
    struct Case {
        std::uintmax_t size_before;
        bool rotates;
    } cases[] = {
        {LOG_MAX_BYTES - counted, true},       // exactly reaches 2097152
        {LOG_MAX_BYTES - counted - 1, false},  // one short
        {LOG_MAX_BYTES + 5, true},            // already over
    };
    for (const auto& c : cases) {
        for (int i = 1; i <= 3; ++i) fs::remove(file.string() + "." + std::to_string(i));
        fill_to(c.size_before);
        log_info(message);
        EXPECT_EQ(fs::exists(file.string() + ".1"), c.rotates) << c.size_before;
        EXPECT_EQ(fs::file_size(file), c.rotates ? record : c.size_before + record);
    }
}

TEST_F(LogTest, CountsCharactersNotBytes) {
    // 100 Chinese characters are 300 bytes but count 100 toward the limit.
    const std::string message = [] {
        std::string s;
        for (int i = 0; i < 100; ++i) s += "字";
        return s;
    }();
    fill_to(LOG_MAX_BYTES - (33 + 100 + 1) - 1);
    log_info(message);
    EXPECT_FALSE(fs::exists(file.string() + ".1"));
    EXPECT_GT(fs::file_size(file), LOG_MAX_BYTES);  // may end a little over 2 MiB
}

TEST_F(LogTest, KeepsThreeBackups) {
    for (int round = 0; round < 5; ++round) {
        fill_to(LOG_MAX_BYTES);
        log_info("round " + std::to_string(round));
    }
    EXPECT_EQ(read(file.string() + ".1").substr(0, 3), "xxx");
    EXPECT_TRUE(fs::exists(file.string() + ".3"));
    EXPECT_FALSE(fs::exists(file.string() + ".4"));
    EXPECT_NE(read(file).find("round 4"), std::string::npos);
}

TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) log_info("thread " + std::to_string(t) + " " + std::string(50, 'z'));
        });
    }
    for (auto& t : threads) t.join();
    std::istringstream lines(read(file));
    std::regex line(R"(.{23} - INFO - thread \d z{50}\r?)");
    int count = 0;
    for (std::string l; std::getline(lines, l); ++count) ASSERT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_EQ(count, 1600);
}

TEST(SetupLogging, DeletesOnlyOldLogsOfItsOwnProgram) {
    fs::path dir = fs::path(::testing::TempDir()) / "log_age_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 11);
    std::vector<std::string> names = {"20200101000000_watchdog.log", "20200101000000_watchdog.log.1",
                                      "20200101000000_updater.log"};
    if (!FILE_NAMES_IGNORE_CASE) names.push_back("20200101000000_watchdog.LOG");  // one file on Windows
    for (const auto& name : names) {
        std::ofstream(dir / name) << "old";
        fs::last_write_time(dir / name, old);
    }
    std::ofstream(dir / "20990101000000_watchdog.log") << "new";
    setup_logging(dir, "_watchdog.log");
    EXPECT_FALSE(fs::exists(dir / "20200101000000_watchdog.log"));
    EXPECT_TRUE(fs::exists(dir / "20200101000000_watchdog.log.1"));
    EXPECT_TRUE(fs::exists(dir / "20200101000000_updater.log"));
    if (!FILE_NAMES_IGNORE_CASE) {
        EXPECT_TRUE(fs::exists(dir / "20200101000000_watchdog.LOG"));
    }
    EXPECT_TRUE(fs::exists(dir / "20990101000000_watchdog.log"));
    std::error_code ec;
    fs::remove_all(dir, ec);  // Windows keeps the open log
}

}  // namespace
}  // namespace tavro
