#include "watchdog/http/http_request.h"

#include <vector>

namespace tavro::watchdog {
namespace {

// The characters that separate the words of a request line, read as ISO-8859-1.
bool is_separator(unsigned char c) {
    return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0;
}

std::vector<std::string_view> split_words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_separator(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_separator(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool is_version_number(std::string_view part) {
    if (part.empty() || part.size() > 10) return false;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string quoted(std::string_view bytes) { return "'" + latin1_for_log(bytes) + "'"; }

constexpr std::string_view AUTHORIZATION = "authorization:";

bool starts_like_authorization(std::string_view kept) {
    for (std::size_t i = 0; i < kept.size() && i < AUTHORIZATION.size(); ++i) {
        char c = kept[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != AUTHORIZATION[i]) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string latin1_for_log(std::string_view bytes) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

Request parse_request_line(std::string_view line) {
    Request request;
    request.request_line = std::string(line);
    const auto words = split_words(line);
    if (words.empty()) return request;
    if (words.size() >= 3) {
        const std::string_view version = words.back();
        bool valid = version.substr(0, 5) == "HTTP/";
        std::string_view number = valid ? version.substr(5) : std::string_view();
        std::size_t dot = number.find('.');
        valid = valid && dot != std::string_view::npos && is_version_number(number.substr(0, dot)) &&
                is_version_number(number.substr(dot + 1));
        if (!valid) {
            request.error_status = 400;
            request.error_message = "Bad request version (" + quoted(version) + ")";
            return request;
        }
        if (std::stoull(std::string(number.substr(0, dot))) >= 2) {
            request.error_status = 505;
            request.error_message = "Invalid HTTP version (" + latin1_for_log(number) + ")";
            return request;
        }
    }
    if (words.size() == 1 || words.size() > 3) {
        request.error_status = 400;
        request.error_message = "Bad request syntax (" + quoted(line) + ")";
        return request;
    }
    // A line of two words is the oldest form of request, which knew only GET.
    if (words.size() == 2 && words[0] != "GET") {
        request.error_status = 400;
        request.error_message = "Bad HTTP/0.9 request type (" + quoted(words[0]) + ")";
        return request;
    }
    request.method = std::string(words[0]);
    request.path = std::string(words[1]);
    return request;
}

void RequestReader::fail(int status, std::string message) {
    request_.error_status = status;
    request_.error_message = std::move(message);
    phase_ = Phase::Done;
    state_ = State::Ready;
}

void RequestReader::finish_request_line() {
    std::string_view line = line_;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    request_ = parse_request_line(line);
    line_.clear();
    line_.shrink_to_fit();
    phase_ = Phase::Headers;
    if (request_.error_status != 0) {
        phase_ = Phase::Done;
        state_ = State::Ready;
    } else if (request_.method.empty()) {
        phase_ = Phase::Done;
        state_ = State::Dropped;
    }
}

void RequestReader::finish_header_line() {
    if (header_line_size_ > MAX_REQUEST_LINE) return fail(431, "Line too long");
    if (++header_lines_ > MAX_HEADER_LINES) return fail(431, "Too many headers");
    const bool blank = header_line_size_ <= 1 || (header_line_size_ == 2 && header_line_is_cr_);
    if (header_kept_.size() >= AUTHORIZATION.size() && starts_like_authorization(header_kept_)) {
        ++request_.authorization_headers;
        request_.authorization = header_line_size_ - AUTHORIZATION.size() <= MAX_AUTHORIZATION + 2
                                     ? std::string(trim_blanks(std::string_view(header_kept_).substr(AUTHORIZATION.size())))
                                     : std::string();
    }
    header_kept_.clear();
    header_line_size_ = 0;
    header_line_is_cr_ = false;
    if (blank) {
        phase_ = Phase::Done;
        state_ = State::Ready;
    }
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
    while (!bytes.empty() && state_ == State::Reading) {
        const std::size_t lf = bytes.find('\n');
        const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        if (phase_ == Phase::RequestLine) {
            const std::size_t room = MAX_REQUEST_LINE + 1 - line_.size();
            line_.append(bytes.substr(0, std::min(take, room)));
            bytes.remove_prefix(std::min(take, room));
            if (line_.size() > MAX_REQUEST_LINE) {
                request_ = Request();
                line_.clear();
                line_.shrink_to_fit();
                fail(414, "Request-URI Too Long");
            } else if (lf != std::string_view::npos && take <= room) {
                finish_request_line();
            }
        } else {
            if (header_line_size_ == 0) header_line_is_cr_ = bytes[0] == '\r';
            // Only a line that may still be an Authorization header is kept, and only so far.
            if (header_kept_.size() == header_line_size_ && starts_like_authorization(header_kept_)) {
                const std::size_t room = AUTHORIZATION.size() + MAX_AUTHORIZATION + 2 - header_kept_.size();
                header_kept_.append(bytes.substr(0, std::min(take, room)));
                if (!starts_like_authorization(header_kept_)) header_kept_.clear();
            }
            header_line_size_ += take;
            bytes.remove_prefix(take);
            if (lf != std::string_view::npos) {
                finish_header_line();
            } else if (header_line_size_ > MAX_REQUEST_LINE) {
                fail(431, "Line too long");
            }
        }
    }
    return state_;
}

RequestReader::State RequestReader::end_of_input() {
    if (state_ != State::Reading) return state_;
    if (phase_ == Phase::RequestLine) {
        if (line_.empty()) {
            state_ = State::Dropped;
            return state_;
        }
        finish_request_line();
        if (state_ != State::Reading) return state_;
    }
    // What is left of a header line counts as one line, and the end itself as another.
    if (header_line_size_ > 0) finish_header_line();
    if (state_ != State::Reading) return state_;
    if (++header_lines_ > MAX_HEADER_LINES) {
        fail(431, "Too many headers");
    } else {
        phase_ = Phase::Done;
        state_ = State::Ready;
    }
    return state_;
}

}  // namespace tavro::watchdog
