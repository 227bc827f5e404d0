#include "common/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavro {
namespace {

// The non-standard literals are swapped for strings that no configuration holds, then
// turned back into numbers while the document is built. Each begins with U+0000 U+E000.
constexpr std::string_view NAN_TEXT = R"("\u0000\ue000NaN")";
constexpr std::string_view INF_TEXT = R"("\u0000\ue000Infinity")";
constexpr std::string_view NEG_INF_TEXT = R"("\u0000\ue000-Infinity")";
const std::string NAN_MARK = std::string("\0\xee\x80\x80NaN", 7);
const std::string INF_MARK = std::string("\0\xee\x80\x80Infinity", 12);
const std::string NEG_INF_MARK = std::string("\0\xee\x80\x80-Infinity", 13);

// Also refuses nesting deeper than MAX_JSON_DEPTH: the documents are built, copied, printed
// and freed by recursion, which a deep enough text turns into a stack overflow.
std::string replace_literals(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    bool in_string = false;
    int depth = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) {
                out += text[++i];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        auto rest = text.substr(i);
        if (c == '"') {
            in_string = true;
            out += c;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) {
                throw JsonError("parse error at byte " + std::to_string(i + 1) + ": nesting deeper than " +
                                std::to_string(MAX_JSON_DEPTH) + " levels");
            }
            out += c;
        } else if (c == ']' || c == '}') {
            --depth;
            out += c;
        } else if (rest.starts_with("-Infinity")) {
            out += NEG_INF_TEXT;
            i += 8;
        } else if (rest.starts_with("Infinity")) {
            out += INF_TEXT;
            i += 7;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // A float too large for a double reads as an infinity rather than failing.
            size_t end = i;
            bool is_float = false;
            while (end < text.size() && std::strchr("0123456789+-.eE", text[end]) != nullptr) {
                is_float = is_float || std::strchr(".eE", text[end]) != nullptr;
                ++end;
            }
            std::string token(text.substr(i, end - i));
            if (is_float && std::isinf(std::strtod(token.c_str(), nullptr))) {
                out += token[0] == '-' ? NEG_INF_TEXT : INF_TEXT;
            } else {
                out += token;
            }
            i = end - 1;
        } else if (rest.starts_with("NaN")) {
            out += NAN_TEXT;
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool is_mark(const std::string& s) { return s == NAN_MARK || s == INF_MARK || s == NEG_INF_MARK; }

void append_escaped(std::string& out, const std::string& s, bool ascii_only) {
    // nlohmann escapes exactly as wanted: \" \\ \b \f \n \r \t, other controls as \u00xx,
    // and with ensure_ascii U+007F and up as lower-case \uxxxx (surrogate pairs).
    out += Json(s).dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

void append_pretty(std::string& out, const Json& v, bool ascii_only, int depth) {
    const std::string inner(static_cast<size_t>(depth + 1) * 4, ' ');
    const std::string outer(static_cast<size_t>(depth) * 4, ' ');
    if (v.is_object()) {
        if (v.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        bool first = true;
        for (const auto& [key, member] : v.items()) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            append_escaped(out, key, ascii_only);
            out += ": ";
            append_pretty(out, member, ascii_only, depth + 1);
        }
        out += "\n" + outer + "}";
    } else if (v.is_array()) {
        if (v.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& member : v) {
            if (!first) out += ",\n";
            first = false;
            out += inner;
            append_pretty(out, member, ascii_only, depth + 1);
        }
        out += "\n" + outer + "]";
    } else if (v.is_string()) {
        append_escaped(out, v.get_ref<const std::string&>(), ascii_only);
    } else {
        out += format_value(v);
    }
}

}  // namespace

Json parse_json_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw JsonError("unexpected UTF-8 byte-order mark at the start of the text");
    }
    auto restore = [](int, Json::parse_event_t event, Json& parsed) {
        if (!parsed.is_string()) return true;
        const auto& s = parsed.get_ref<const std::string&>();
        if (!is_mark(s)) return true;
        if (event == Json::parse_event_t::key) {
            throw JsonError("a number literal cannot be an object key");
        }
        if (s == NAN_MARK) {
            parsed = std::nan("");
        } else if (s == INF_MARK) {
            parsed = HUGE_VAL;
        } else if (s == NEG_INF_MARK) {
            parsed = -HUGE_VAL;
        }
        return true;
    };
    try {
        return Json::parse(replace_literals(text), restore);
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag; keep where and why.
        if (what.starts_with("[json.exception.")) {
            if (auto end = what.find("] "); end != std::string::npos) what.erase(0, end + 2);
        }
        throw JsonError(what);
    }
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "[-]d[.ddd]e[+-]XX": split into sign, digits and decimal exponent.
    auto e_pos = sci.find('e');
    int exponent = std::atoi(sci.c_str() + e_pos + 1);
    std::string mantissa = sci.substr(0, e_pos);
    std::string sign;
    if (mantissa[0] == '-') {
        sign = "-";
        mantissa.erase(0, 1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + exp;
    }
    std::string out;
    if (exponent < 0) {
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
        out = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
              digits.substr(static_cast<size_t>(exponent) + 1);
    }
    return sign + out;
}

std::string format_value(const Json& value) {
    if (value.is_number_float()) return format_float(value.get<double>());
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dump_pretty(const Json& value, bool ascii_only) {
    std::string out;
    append_pretty(out, value, ascii_only, 0);
    return out;
}

}  // namespace tavro
