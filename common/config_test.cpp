#include "common/config.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavro {
namespace {

TEST(IsSet, TruthRule) {
    struct Case {
        const char* json;
        bool set;
    } cases[] = {
        {"true", true},   {"false", false}, {"null", false}, {"0", false},     {"0.0", false},
        {"1", true},      {"-1", true},     {"0.5", true},   {"NaN", true},    {"\"\"", false},
        {"\"false\"", true}, {"\"0\"", true}, {"[]", false}, {"[0]", true},    {"{}", false},
        {"{\"a\":0}", true},
    };
    for (const auto& c : cases) {
        Json v = parse_json_text(c.json);
        EXPECT_EQ(is_set(&v), c.set) << c.json << " parsed as " << v.dump();
    }
    EXPECT_FALSE(is_set(nullptr));
}

TEST(Settings, SectionsOfOtherShapesReadAsEmpty) {
    Settings s(parse_json_text(R"({"api_settings": null, "watchdog_settings": "x",
        "alert_settings": {"email": [1], "failure_threshold": 2},
        "main_app_path": 5})"));
    EXPECT_EQ(s.get("api_settings", "enabled"), nullptr);
    EXPECT_EQ(s.get("watchdog_settings", "health_check_interval_seconds"), nullptr);
    EXPECT_EQ(s.get("alert_settings.email", "smtp_server"), nullptr);
    EXPECT_EQ(s.number_or("alert_settings", "failure_threshold", 3), 2);
    EXPECT_FALSE(s.text("main_app_path").has_value());  // not a string
}

TEST(Settings, NumbersKeepTheirJsonForm) {
    Settings s(parse_json_text(R"({"watchdog_settings": {"a": 0.5, "b": true, "c": "15", "d": 15}})"));
    EXPECT_EQ(format_value(s.number_or("watchdog_settings", "a", 15)), "0.5");
    EXPECT_EQ(format_value(s.number_or("watchdog_settings", "b", 15)), "15");  // a boolean is no number
    EXPECT_EQ(format_value(s.number_or("watchdog_settings", "c", 15)), "15");
    EXPECT_EQ(format_value(s.number_or("watchdog_settings", "d", 0)), "15");
    EXPECT_EQ(format_value(s.number_or("watchdog_settings", "missing", 0)), "0");
}

TEST(Settings, TopLevelNotAnObjectFailsEveryLookup) {
    Settings s(parse_json_text("[1, 2]"));
    EXPECT_THROW(s.get("main_app_path"), ConfigError);
    EXPECT_THROW(s.get("api_settings", "enabled"), ConfigError);
}

class LoadSettings : public ::testing::Test {
protected:
    // One file per test: ctest runs the tests of this fixture side by side.
    std::filesystem::path file =
        std::filesystem::path(::testing::TempDir()) /
        (std::string("config_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    void TearDown() override { std::filesystem::remove(file); }
};

TEST_F(LoadSettings, ObjectLoads) {
    write(R"({"main_app_path": "app.exe", "main_app_path": "b.exe"})");
    EXPECT_EQ(load_settings(file, true).text("main_app_path"), "b.exe");
}

TEST_F(LoadSettings, Failures) {
    EXPECT_THROW(load_settings(file, true), ConfigError);  // missing
    write("[]");
    EXPECT_THROW(load_settings(file, true), ConfigError);
    EXPECT_NO_THROW(load_settings(file, false));  // the updater goes on with it
    write("\xEF\xBB\xBF{}");
    EXPECT_THROW(load_settings(file, false), ConfigError);
    write("{\"a\": }");
    EXPECT_THROW(load_settings(file, false), ConfigError);
    EXPECT_THROW(load_settings(file.parent_path(), false), ConfigError);  // a directory
}

}  // namespace
}  // namespace tavro
