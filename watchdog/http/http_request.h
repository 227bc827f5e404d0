// Reading an HTTP/1.0 request head as its bytes arrive: the request line is kept and
// checked, header lines are counted and skipped (the API reads only Authorization), and a
// body is never read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::watchdog {

// Longest request line or header line, its line end included.
inline constexpr std::size_t MAX_REQUEST_LINE = 65536;
// Most lines in the header block, the empty line that ends it included.
inline constexpr std::size_t MAX_HEADER_LINES = 100;

struct Request {
    // The request line as received, its line end removed; raw bytes (ISO-8859-1).
    // Empty when the line was too long to be read.
    std::string request_line;
    std::string method;  // empty until the request line has been read whole and checked
    std::string path;
    // Non-zero when the server answers on its own (400, 414, 431, 505) with this message.
    int error_status = 0;
    std::string error_message;
    // The Authorization header's value without the blanks around it, and how many such
    // headers came (a value longer than MAX_AUTHORIZATION is kept empty).
    std::string authorization;
    int authorization_headers = 0;
};

inline constexpr std::size_t MAX_AUTHORIZATION = 1024;

class RequestReader {
public:
    enum class State {
        Reading,  // more bytes are needed
        Ready,    // request() is complete, or names the server's own error answer
        Dropped,  // nothing to answer: the client sent nothing, or an empty request line
    };

    // Takes the next received bytes; bytes after the head are ignored.
    State feed(std::string_view bytes);
    // The client ended its side: a partial line counts as a whole one.
    State end_of_input();

    State state() const noexcept { return state_; }
    // True once the whole request line has arrived (the request is then being handled).
    bool has_request_line() const noexcept { return phase_ != Phase::RequestLine; }
    const Request& request() const noexcept { return request_; }

private:
    enum class Phase { RequestLine, Headers, Done };

    void finish_request_line();
    void finish_header_line();
    void fail(int status, std::string message);

    State state_ = State::Reading;
    Phase phase_ = Phase::RequestLine;
    Request request_;
    std::string line_;                 // the request line being read
    std::size_t header_line_size_ = 0;  // bytes of the header line being read
    // The start of the header line being read while it may be an Authorization header.
    std::string header_kept_;
    bool header_line_is_cr_ = false;    // the header line so far is exactly "\r"
    std::size_t header_lines_ = 0;
};

// Parses a whole request line (line end removed) the way the reader does; fills method
// and path, or error_status and error_message. Exposed for tests.
Request parse_request_line(std::string_view line);

// Text for a log record: each byte read as ISO-8859-1 and written as UTF-8; control
// characters (U+0000 to U+001F and U+007F to U+009F) as \xNN, so that no client can forge
// or break a record.
std::string latin1_for_log(std::string_view bytes);

}  // namespace tavro::watchdog
