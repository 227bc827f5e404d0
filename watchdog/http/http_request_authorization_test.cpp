#include "watchdog/http/http_request.h"

#include <gtest/gtest.h>

namespace tavro::watchdog {
namespace {

Request read_head(std::string_view head, std::size_t piece) {
    RequestReader reader;
    for (std::size_t i = 0; i < head.size() && reader.state() == RequestReader::State::Reading; i += piece) {
        reader.feed(head.substr(i, piece));
    }
    EXPECT_EQ(reader.state(), RequestReader::State::Ready);
    return reader.request();
}

TEST(RequestReader, KeepsTheAuthorizationHeaderOnly) {
    const std::string long_value(MAX_AUTHORIZATION + 10, 'x');
    struct Case {
        std::string head;
        std::string value;
        int headers;
    } cases[] = {
        {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", "", 0},
        {"GET / HTTP/1.0\r\nAuthorization: Bearer t0k\r\n\r\n", "Bearer t0k", 1},
        {"GET / HTTP/1.0\r\naUtHoRiZaTiOn:\t Bearer t0k \t\r\n\r\n", "Bearer t0k", 1},
        {"GET / HTTP/1.0\nAuthorization:Bearer t0k\n\n", "Bearer t0k", 1},
        {"GET / HTTP/1.0\r\nAuthorization: a\r\nAuthorization: b\r\n\r\n", "b", 2},
        {"GET / HTTP/1.0\r\nX-Authorization: Bearer t0k\r\n\r\n", "", 0},
        {"GET / HTTP/1.0\r\nAuthorizations: Bearer t0k\r\n\r\n", "", 0},
        {"GET / HTTP/1.0\r\nAuthorization Bearer t0k\r\n\r\n", "", 0},
        {"GET / HTTP/1.0\r\nAuthorization: " + long_value + "\r\n\r\n", "", 1},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.head.size()}) {
            SCOPED_TRACE(c.head.substr(0, 60) + " in pieces of " + std::to_string(piece));
            const Request r = read_head(c.head, piece);
            EXPECT_EQ(r.authorization, c.value);
            EXPECT_EQ(r.authorization_headers, c.headers);
        }
    }
}

}  // namespace
}  // namespace tavro::watchdog
