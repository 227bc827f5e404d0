#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavro {
namespace {

TEST(FormatFloat, ShortestTextThatReadsBack) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {15.0, "15.0"},          {0.5, "0.5"},        {1e-05, "1e-05"},   {0.0001, "0.0001"},
        {1e16, "1e+16"},         {1e15, "1000000000000000.0"},            {1.5e16, "1.5e+16"},
        {-2.25, "-2.25"},        {0.1, "0.1"},        {1.0 / 3, "0.3333333333333333"},
        {123456.789, "123456.789"}, {1e300, "1e+300"}, {5e-324, "5e-324"}, {-0.0, "-0.0"},
        {0.0, "0.0"},            {std::nan(""), "NaN"}, {HUGE_VAL, "Infinity"}, {-HUGE_VAL, "-Infinity"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.value;
}

TEST(FormatValue, IntegersStayIntegers) {
    EXPECT_EQ(format_value(Json(15)), "15");
    EXPECT_EQ(format_value(Json(-3)), "-3");
    EXPECT_EQ(format_value(Json(18446744073709551615ull)), "18446744073709551615");
    EXPECT_EQ(format_value(parse_json_text("15.0")), "15.0");
    EXPECT_EQ(format_value(parse_json_text("1E400")), "Infinity");
}

TEST(ParseJsonText, RefusesNestingDeeperThanTheLimit) {
    auto nested = [](int levels, const std::string& open, const std::string& close, const char* middle = "") {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        s += middle;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    EXPECT_NO_THROW(parse_json_text(nested(MAX_JSON_DEPTH, "[", "]")));
    EXPECT_NO_THROW(parse_json_text(nested(MAX_JSON_DEPTH, "{\"a\":", "}", "0")));
    EXPECT_THROW(parse_json_text(nested(MAX_JSON_DEPTH + 1, "[", "]")), JsonError);
    EXPECT_THROW(parse_json_text(nested(MAX_JSON_DEPTH + 1, "{\"a\":", "}", "0")), JsonError);
    // Far too deep for any recursion: refused before a document is built.
    EXPECT_THROW(parse_json_text(nested(500'000, "[", "]")), JsonError);
    // Brackets in strings are text, and closed levels count no more.
    EXPECT_NO_THROW(parse_json_text("[\"" + std::string(2000, '[') + "\"]"));
    std::string siblings = "[";
    for (int i = 0; i < 1000; ++i) siblings += (i ? "," : "") + nested(300, "[", "]");
    EXPECT_NO_THROW(parse_json_text(siblings + "]"));
}

TEST(ParseJsonText, AcceptsWhatTheConfigurationMayHold) {
    Json v = parse_json_text(R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": [NaN], "s": "NaN Infinity"})");
    EXPECT_TRUE(std::isnan(v["a"].get<double>()));
    EXPECT_EQ(v["b"].get<double>(), HUGE_VAL);
    EXPECT_EQ(v["c"].get<double>(), -HUGE_VAL);
    EXPECT_TRUE(std::isnan(v["d"][0].get<double>()));
    EXPECT_EQ(v["s"], "NaN Infinity");  // literals inside strings are text
    EXPECT_TRUE(std::isnan(parse_json_text(" NaN ").get<double>()));
}

TEST(ParseJsonText, LastDuplicateWinsInFirstPlace) {
    Json v = parse_json_text(R"({"x": 1, "y": 2, "x": 3})");
    EXPECT_EQ(v.dump(), R"({"x":3,"y":2})");
}

TEST(ParseJsonText, Refuses) {
    const char* bad[] = {
        "\xEF\xBB\xBF{}",          // byte-order mark
        "",                        // empty
        "{",                       // unterminated
        "{\"a\": nan}",            // literals are case-sensitive
        "{NaN: 1}",                // a number cannot be a key
        "[1,]",                    // trailing comma
        "{\"a\": \"\xff\"}",       // not UTF-8
        "{} {}",                   // extra data
        "{\"a\": NaNx}",           // literal glued to more text
        "{'a': 1}",                // single quotes
    };
    for (const char* text : bad) EXPECT_THROW(parse_json_text(text), JsonError) << text;
}

TEST(DumpPretty, FourSpacesNoTrailingLineEnd) {
    Json v = Json::object();
    v["status"] = "ok";
    v["list"] = Json::array({1, 2.5});
    v["empty"] = Json::object();
    v["none"] = nullptr;
    EXPECT_EQ(dump_pretty(v, true),
              "{\n    \"status\": \"ok\",\n    \"list\": [\n        1,\n        2.5\n    ],\n"
              "    \"empty\": {},\n    \"none\": null\n}");
}

TEST(DumpPretty, EscapesAsciiOnlyOrRaw) {
    Json v = Json::object();
    v["t"] = "中\x7f\"\\\n\x01😀";
    EXPECT_EQ(dump_pretty(v, true), "{\n    \"t\": \"\\u4e2d\\u007f\\\"\\\\\\n\\u0001\\ud83d\\ude00\"\n}");
    EXPECT_EQ(dump_pretty(v, false), "{\n    \"t\": \"中\x7f\\\"\\\\\\n\\u0001😀\"\n}");
}

}  // namespace
}  // namespace tavro
