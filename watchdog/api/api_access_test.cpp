#include "watchdog/api/api_access.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

Settings api_settings(Json api) { return Settings(Json{{"api_settings", std::move(api)}}); }

Request with_authorization(std::string value, int headers = 1) {
    Request r;
    r.authorization = std::move(value);
    r.authorization_headers = headers;
    return r;
}

TEST(ApiAccess, BearerTokenTable) {
    ApiAccess access(api_settings({{"token", "s3cret"}}));
    struct Case {
        const char* value;
        int headers;
        bool ok;
    } cases[] = {
        {"Bearer s3cret", 1, true},
        {"bearer s3cret", 1, true},
        {"BEARER \t s3cret", 1, true},
        {"Bearer s3cret", 2, false},  // a second header is refused, not guessed at
        {"", 0, false},
        {"Bearer", 1, false},
        {"Bearer ", 1, false},
        {"Bearer s3cre", 1, false},
        {"Bearer s3crett", 1, false},
        {"Bearer S3CRET", 1, false},
        {"Basic s3cret", 1, false},
        {"Bearers3cret", 1, false},
        {"s3cret", 1, false},
        {"Bearer s3cret x", 1, false},
        {"Bearer s3cret\x7f", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(access.authorized(with_authorization(c.value, c.headers)), c.ok);
    }
    // Without a token every request may pass, as before.
    EXPECT_TRUE(ApiAccess(api_settings(Json::object())).authorized(Request{}));
    EXPECT_TRUE(ApiAccess(api_settings({{"token", ""}})).authorized(Request{}));
}

TEST(ApiAccess, ATokenThatCannotBeSentKeepsTheApiOff) {
    for (const Json& token : {Json(12345), Json("two words"), Json("tab\there"), Json("caf\xc3\xa9"), Json(true)}) {
        SCOPED_TRACE(token.dump());
        EXPECT_THROW(ApiAccess(api_settings({{"token", token}})), ConfigError);
    }
}

TEST(ApiAccess, SameSecret) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abd", "abc"));
    EXPECT_FALSE(same_secret("ab", "abc"));
    EXPECT_FALSE(same_secret("abcd", "abc"));
    EXPECT_FALSE(same_secret("", "abc"));
    EXPECT_TRUE(same_secret("", ""));
}

TEST(ApiAccess, RestartRateSlidesOverTheLastMinute) {
    using namespace std::chrono_literals;
    ApiAccess access(api_settings({{"max_restarts_per_minute", 2}}));
    const auto t0 = ApiAccess::Clock::now();
    EXPECT_EQ(access.take_restart(t0), 0);
    EXPECT_EQ(access.take_restart(t0 + 10s), 0);
    EXPECT_EQ(access.take_restart(t0 + 10s), 50);  // until the first leaves the window
    EXPECT_EQ(access.take_restart(t0 + 59500ms), 1);
    EXPECT_EQ(access.take_restart(t0 + 60s), 0);   // a refused one did not count
    EXPECT_EQ(access.take_restart(t0 + 61s), 9);

    for (const Json& off : {Json(0), Json(-3), Json(0.5), Json("5"), Json(nullptr)}) {
        ApiAccess unlimited(api_settings({{"max_restarts_per_minute", off}}));
        for (int i = 0; i < 100; ++i) ASSERT_EQ(unlimited.take_restart(t0), 0) << off.dump();
    }
    ApiAccess fractional(api_settings({{"max_restarts_per_minute", 1.9}}));
    EXPECT_EQ(fractional.take_restart(t0), 0);
    EXPECT_GT(fractional.take_restart(t0), 0);
}

}  // namespace
}  // namespace tavro::watchdog
