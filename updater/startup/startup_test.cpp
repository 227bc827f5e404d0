#include "updater/startup/startup.h"

#include <gtest/gtest.h>

namespace tavro::updater {
namespace {

Settings with_name(const char* json_value) {
    return Settings(Json::parse(std::string(R"({"watchdog_settings": {"watchdog_app_name": )") + json_value + "}}"));
}

TEST(GetWatchdogProcessName, TakesTheTextAndTreatsUnsetValuesAsAbsent) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {R"("wd.exe")", "wd.exe"},
        {R"("")", ""},  // not set, but a text: the path becomes the application directory
        {"null", std::nullopt},
        {"false", std::nullopt},
        {"0", std::nullopt},
        {"[]", std::nullopt},
        {"{}", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(get_watchdog_process_name(with_name(c.value)), c.expected) << c.value;
    EXPECT_EQ(get_watchdog_process_name(Settings(Json::object())), std::nullopt);
    EXPECT_EQ(get_watchdog_process_name(Settings(Json::parse(R"({"watchdog_settings": 5})"))), std::nullopt);
}

TEST(GetWatchdogProcessName, ASetValueThatIsNoTextOrANonObjectConfigurationThrows) {
    for (const char* value : {"5", "true", R"(["wd"])"}) {
        EXPECT_THROW(get_watchdog_process_name(with_name(value)), ConfigError) << value;
    }
    EXPECT_THROW(get_watchdog_process_name(Settings(Json::parse("[1, 2]"))), ConfigError);
}

TEST(IsWatchdogRunning, NoNameIsFalseWithoutALookup) {
    EXPECT_FALSE(is_watchdog_running(Settings(Json::object())));
    EXPECT_FALSE(is_watchdog_running(with_name(R"("no_such_program_here")")));
}

TEST(LaunchWatchdog, WithoutANameTheCallFails) {
    EXPECT_ANY_THROW(launch_watchdog(Settings(Json::object())));
}

}  // namespace
}  // namespace tavro::updater
