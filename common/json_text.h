// JSON text as this system reads and writes it. Reading accepts the literals NaN, Infinity
// and -Infinity as numbers, lets the last of two equal keys win (keeping the first one's
// place), and refuses a leading byte-order mark. Writing gives the exact bytes the status
// API and the log texts show.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace tavro {

using Json = nlohmann::ordered_json;

// Arrays and objects nested deeper than this are refused.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses a whole JSON text. Throws JsonError with a readable description on any fault,
// also for nesting deeper than MAX_JSON_DEPTH.
Json parse_json_text(std::string_view text);

// A number as JSON text: an integer as an integer; a float in the shortest form that reads
// back the same, with ".0" for whole values and an exponent below 1e-4 and from 1e16 up
// ("15", "15.0", "0.5", "1e-05", "1e+16", "NaN", "Infinity", "-Infinity").
std::string format_float(double value);
// Any JSON value as compact text, numbers as above (used in log texts).
std::string format_value(const Json& value);

// Pretty-printed JSON: members one per line, indented by four spaces, ", " never used,
// no line end after the closing brace. With ascii_only, U+007F and every non-ASCII
// character are written as \uXXXX escapes (lower-case hex, surrogate pairs beyond the BMP).
std::string dump_pretty(const Json& value, bool ascii_only);

class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace tavro
