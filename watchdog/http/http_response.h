// Writing one HTTP/1.0 answer: the status line with its standard reason phrase, the Server
// and Date headers, the handler's headers in the order given, and the body. The answer is
// kept in memory and sent by the server when the handler returns.
#pragma once

#include "watchdog/http/http_request.h"

#include <string>
#include <string_view>

namespace tavro::watchdog {

inline constexpr std::string_view SERVER_HEADER_VALUE = "TavroWatchdog/1.0";

// The standard reason phrase of a status code ("OK", "Method Not Allowed"); "" for a
// code without one.
std::string_view reason_phrase(int status);

class Response {
public:
    Response(const Request& request, std::string client_address)
        : request_(request), client_address_(std::move(client_address)) {}

    const Request& request() const noexcept { return request_; }

    // Starts the answer: writes the request record "HTTP - {client} - {request line}" to
    // the log, then the status line, Server and Date (now, in GMT).
    void send_response(int status);
    void send_header(std::string_view name, std::string_view value);
    // Ends the head. What was written up to here is sent even when the handler then fails.
    void end_headers();
    void write(std::string_view body);
    // The server's own error answer: a record "HTTP - {client} - {status}" first, then the
    // answer with Connection, Content-Type and Content-Length (and `extra_header` when
    // given, a whole "Name: value" line without its end) and a short HTML page naming the
    // status and `message` (left out for a HEAD request).
    void send_error(int status, std::string_view message, std::string_view extra_header = {});

    // The bytes to send: everything up to the last end_headers() or write().
    std::string_view committed() const noexcept { return std::string_view(buffer_).substr(0, committed_); }

private:
    void log_request(std::string_view last_field) const;

    const Request& request_;
    std::string client_address_;
    std::string buffer_;
    std::size_t committed_ = 0;
};

// HTML text with &, <, >, " and ' written as character references.
std::string escape_html(std::string_view text);

}  // namespace tavro::watchdog
