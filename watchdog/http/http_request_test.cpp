#include "watchdog/http/http_request.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

using State = RequestReader::State;

TEST(ParseRequestLine, TellsRequestsFromTheServersOwnAnswers) {
    struct Case {
        const char* line;
        int status;  // 0: a request with the method and path below
        const char* method_or_message;
        const char* path;
    } cases[] = {
        {"GET /status HTTP/1.0", 0, "GET", "/status"},
        {"GET /status?x=1 HTTP/1.1", 0, "GET", "/status?x=1"},
        {"get /status HTTP/1.0", 0, "get", "/status"},  // case is kept; the handler refuses it
        {"GET\t/status \x0bHTTP/1.0", 0, "GET", "/status"},
        {"GET\xa0/status\x85HTTP/1.0", 0, "GET", "/status"},  // ISO-8859-1 spaces separate words
        {"GET /status", 0, "GET", "/status"},
        {"POST /restart", 400, "Bad HTTP/0.9 request type ('POST')", ""},
        {"GARBAGE", 400, "Bad request syntax ('GARBAGE')", ""},
        {"GET / x y HTTP/1.0", 400, "Bad request syntax ('GET / x y HTTP/1.0')", ""},
        {"GET / x y", 400, "Bad request version ('y')", ""},
        {"GET / HTTP/1", 400, "Bad request version ('HTTP/1')", ""},
        {"GET / HTTP/1.0.1", 400, "Bad request version ('HTTP/1.0.1')", ""},
        {"GET / HTTP/a.b", 400, "Bad request version ('HTTP/a.b')", ""},
        {"GET / HTTP/1.12345678901", 400, "Bad request version ('HTTP/1.12345678901')", ""},
        {"GET / HTTP/2.0", 505, "Invalid HTTP version (2.0)", ""},
        {"GET / HTTP/10.0", 505, "Invalid HTTP version (10.0)", ""},
        {"\x01\x02\xff", 400, "Bad request syntax ('\\x01\\x02\xc3\xbf')", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Request r = parse_request_line(c.line);
        EXPECT_EQ(r.request_line, c.line);
        EXPECT_EQ(r.error_status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(r.method, c.method_or_message);
            EXPECT_EQ(r.path, c.path);
        } else {
            EXPECT_EQ(r.error_message, c.method_or_message);
            EXPECT_EQ(r.method, "");
        }
    }
    EXPECT_EQ(parse_request_line(" \t ").method, "");
    EXPECT_EQ(parse_request_line(" \t ").error_status, 0);
}

TEST(RequestReader, ReadsAHeadInPiecesAndIgnoresTheBody) {
    const std::string head = "POST /restart HTTP/1.0\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody";
    for (std::size_t step : {1u, 2u, 7u, 1000u}) {
        RequestReader reader;
        State state = State::Reading;
        for (std::size_t i = 0; i < head.size() && state == State::Reading; i += step) {
            state = reader.feed(std::string_view(head).substr(i, step));
            if (i + step < 24) {
                EXPECT_FALSE(reader.has_request_line());
            }
        }
        EXPECT_EQ(state, State::Ready) << step;
        EXPECT_EQ(reader.request().request_line, "POST /restart HTTP/1.0");
        EXPECT_EQ(reader.request().path, "/restart");
        EXPECT_EQ(reader.request().error_status, 0);
    }
}

TEST(RequestReader, LineEndsAndEndOfInput) {
    RequestReader bare_lf;
    EXPECT_EQ(bare_lf.feed("GET /status HTTP/1.0\n\n"), State::Ready);
    EXPECT_EQ(bare_lf.request().request_line, "GET /status HTTP/1.0");

    RequestReader many_ends;  // every CR and LF at the end goes; a CR inside the line stays
    EXPECT_EQ(many_ends.feed("GET /a\rb HTTP/1.0\r\r\n\r\n"), State::Ready);
    EXPECT_EQ(many_ends.request().request_line, "GET /a\rb HTTP/1.0");

    RequestReader cr_line_is_a_header;  // "\r\r\n" is not the empty line
    EXPECT_EQ(cr_line_is_a_header.feed("GET / HTTP/1.0\r\n\r\r\n"), State::Reading);
    EXPECT_EQ(cr_line_is_a_header.feed("\r\n"), State::Ready);

    RequestReader no_line_end;  // a client that ends its side after the request line
    EXPECT_EQ(no_line_end.feed("GET /status HTTP/1.0"), State::Reading);
    EXPECT_EQ(no_line_end.end_of_input(), State::Ready);
    EXPECT_EQ(no_line_end.request().path, "/status");

    RequestReader headers_cut;
    EXPECT_EQ(headers_cut.feed("GET / HTTP/1.0\r\nHost: x"), State::Reading);
    EXPECT_EQ(headers_cut.end_of_input(), State::Ready);

    RequestReader silent;
    EXPECT_EQ(silent.end_of_input(), State::Dropped);
    RequestReader blank;
    EXPECT_EQ(blank.feed("\r\n"), State::Dropped);

    RequestReader bad;  // answered at once, without waiting for headers
    EXPECT_EQ(bad.feed("GARBAGE\r\n"), State::Ready);
    EXPECT_EQ(bad.request().error_status, 400);
}

TEST(RequestReader, LimitsOnLinesAndHeaders) {
    const std::string longest(MAX_REQUEST_LINE - 2, 'a');  // with "\r\n": exactly the limit
    RequestReader at_limit;
    EXPECT_EQ(at_limit.feed("GET /" + longest.substr(5) + "\r\n"), State::Reading);
    EXPECT_TRUE(at_limit.has_request_line());

    RequestReader over;
    EXPECT_EQ(over.feed("GET /" + longest.substr(4) + "\r\n"), State::Ready);
    EXPECT_EQ(over.request().error_status, 414);
    EXPECT_EQ(over.request().request_line, "");

    RequestReader mebibyte;  // answered as soon as the limit is passed, without a line end
    EXPECT_EQ(mebibyte.feed(std::string(MAX_REQUEST_LINE, 'x')), State::Reading);
    EXPECT_EQ(mebibyte.feed("x"), State::Ready);
    EXPECT_EQ(mebibyte.request().error_status, 414);

    RequestReader long_header;
    long_header.feed("GET / HTTP/1.0\r\n");
    EXPECT_EQ(long_header.feed("X: " + std::string(MAX_REQUEST_LINE, 'y')), State::Ready);
    EXPECT_EQ(long_header.request().error_status, 431);
    EXPECT_EQ(long_header.request().error_message, "Line too long");
    EXPECT_EQ(long_header.request().path, "/");

    std::string headers;
    for (std::size_t i = 0; i + 1 < MAX_HEADER_LINES; ++i) headers += "X: y\r\n";
    RequestReader most;  // 99 headers and the empty line: 100 lines
    most.feed("GET / HTTP/1.0\r\n");
    EXPECT_EQ(most.feed(headers + "\r\n"), State::Ready);
    EXPECT_EQ(most.request().error_status, 0);

    RequestReader too_many;
    too_many.feed("GET / HTTP/1.0\r\n");
    EXPECT_EQ(too_many.feed(headers + "X: y\r\n\r\n"), State::Ready);
    EXPECT_EQ(too_many.request().error_status, 431);
    EXPECT_EQ(too_many.request().error_message, "Too many headers");
}

TEST(LatinForLog, BytesReadAsIso88591WithControlsEscaped) {
    EXPECT_EQ(latin1_for_log("GET /caf\xe9 HTTP/1.0"), "GET /caf\xc3\xa9 HTTP/1.0");
    EXPECT_EQ(latin1_for_log("a\rb\x1b[31m\x7f\x85\xa0"), "a\\x0db\\x1b[31m\\x7f\\x85\xc2\xa0");
    EXPECT_EQ(latin1_for_log(std::string("\0\t", 2)), "\\x00\\x09");
}

}  // namespace
}  // namespace tavro::watchdog
