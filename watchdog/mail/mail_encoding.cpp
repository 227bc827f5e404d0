#include "watchdog/mail/mail_encoding.h"

#include "common/error.h"

#include <openssl/evp.h>

#include <algorithm>

namespace tavro::watchdog {
namespace {

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Letters, digits and these few stand for themselves in a Q-encoded word inside a phrase
// (RFC 2047, 5 (3)); a blank becomes "_", every other byte "=XX".
bool q_plain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '!' || c == '*' || c == '+' || c == '/';
}

std::string q_encode(std::string_view bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (q_plain(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '_';
        } else {
            out += '=';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

}  // namespace

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

std::string base64_encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    if (bytes.empty()) return out;
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(bytes),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.empty()) return {};
    auto alphabet = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    std::size_t last = text.find_last_not_of('=');
    std::size_t padding = last == std::string_view::npos ? text.size() : text.size() - last - 1;
    if (text.size() % 4 != 0 || padding > 2 ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last + 1), alphabet)) {
        throw Failure("not valid base64 text");
    }
    // EVP_DecodeBlock would skip blanks and count the padding as zero bytes.
    std::string out(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes_of(text),
                            static_cast<int>(text.size()));
    if (n < 0) throw Failure("not valid base64 text");
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

std::string base64_lines(std::string_view bytes, std::string_view line_end) {
    constexpr std::size_t LINE = 76;
    std::string encoded = base64_encode(bytes);
    std::string out;
    out.reserve(encoded.size() + (encoded.size() / LINE + 1) * line_end.size());
    for (std::size_t at = 0; at < encoded.size(); at += LINE) {
        out.append(encoded, at, LINE);
        out += line_end;
    }
    return out;
}

std::string encoded_word(std::string_view utf8) {
    std::string q = q_encode(utf8);
    std::size_t b_length = 4 * ((utf8.size() + 2) / 3);
    if (q.size() <= b_length) return "=?utf-8?q?" + q + "?=";
    return "=?utf-8?b?" + base64_encode(utf8) + "?=";
}

}  // namespace tavro::watchdog
