#include "watchdog/http/http_server.h"
#include "watchdog/http/server_harness_test.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace tavro::watchdog {
namespace {

using namespace std::chrono_literals;

TEST(ThreadingHTTPServer, AnswerBytesAndTheServersOwnErrors) {
    Running s(answer_ok);
    const std::string date = "Date: (?:Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d (?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                             "\\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n";
    {
        Client c(s.server.port());
        c.send("GET /x?y HTTP/1.1\r\nHost: a\r\n\r\n");
        EXPECT_TRUE(std::regex_match(c.receive_all(), std::regex("HTTP/1\\.0 200 OK\r\nServer: TavroWatchdog/1\\.0\r\n" +
                                                                  date + "Content-type: text/plain\r\n\r\n/x\\?y")));
    }
    {
        Client c(s.server.port());
        c.send("GET / HTTP/3.0\r\n");
        std::string answer = c.receive_all();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(answer, m, std::regex("HTTP/1\\.0 505 HTTP Version Not Supported\r\nServer: "
                                                           "TavroWatchdog/1\\.0\r\n" + date +
                                                           "Connection: close\r\nContent-Type: text/html;charset=utf-8\r\n"
                                                           "Content-Length: (\\d+)\r\n\r\n([^]*)")));
        EXPECT_EQ(std::stoul(m[1]), m[2].length());
        EXPECT_NE(m[2].str().find("Invalid HTTP version (3.0)"), std::string::npos);
    }
    {
        Client c(s.server.port());  // client text in the page is escaped
        c.send("<script> x\r\n");
        std::string answer = c.receive_all();
        EXPECT_EQ(answer.find("<script>"), std::string::npos);
        EXPECT_NE(answer.find("&lt;script&gt;"), std::string::npos);
    }
}

TEST(ThreadingHTTPServer, AHandlerFailureSendsWhatWasCommittedOnly) {
    Running s([](Response& r) {
        r.send_response(200);
        r.end_headers();
        if (r.request().path == "/fail") throw std::runtime_error("gone");
        r.write("body");
    });
    Client c(s.server.port());
    c.send("GET /fail HTTP/1.0\r\n\r\n");
    std::string answer = c.receive_all();
    EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");
    Client again(s.server.port());
    again.send("GET /ok HTTP/1.0\r\n\r\n");
    EXPECT_EQ(again.receive_all().substr(answer.size()), "body");
}

TEST(ThreadingHTTPServer, ShutdownAnswersRequestsInProgressAndDropsSilentClients) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Running s([&](Response& r) {
        if (r.request().path == "/busy") {
            entered.set_value();
            released.wait();
        }
        answer_ok(r);
    });
    Client silent(s.server.port());
    Client partial(s.server.port());  // its request line is in: it is being handled
    partial.send("GET /late HTTP/1.0\r\n");
    Client busy(s.server.port());
    busy.send("GET /busy HTTP/1.0\r\n\r\n");
    entered.get_future().wait();

    auto stopped = std::async(std::launch::async, [&] { s.stop(); });
    EXPECT_EQ(silent.receive_all(), "");  // closed at once, unanswered
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    release.set_value();
    EXPECT_NE(busy.receive_all().find("\r\n\r\n/busy"), std::string::npos);
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    partial.send("\r\n");
    EXPECT_NE(partial.receive_all().find("\r\n\r\n/late"), std::string::npos);
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
}

TEST(ThreadingHTTPServer, SlowAndSilentClientsRunOutOfTime) {
    ServerLimits limits;
    limits.request_time_limit = 300ms;
    Running s(answer_ok, limits);
    Client silent(s.server.port());
    Client trickling(s.server.port());
    auto start = std::chrono::steady_clock::now();
    for (char ch : std::string("GET /status HTTP/1.0")) {
        if (!trickling.try_send(std::string(1, ch))) break;  // the server gave up on it
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(silent.receive_all(), "");
    EXPECT_EQ(trickling.receive_all(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    Client prompt(s.server.port());
    prompt.send("GET /ok HTTP/1.0\r\n\r\n");
    EXPECT_NE(prompt.receive_all().find("/ok"), std::string::npos);
}

TEST(ThreadingHTTPServer, HandlerThreadsAreBoundedAndLaterRequestsWait) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    ServerLimits limits;
    limits.handler_threads = 2;
    limits.backlog = 128;  // a queue of 5 overflows under this burst: each overflow costs 1 s
    Running s(
        [&](Response& r) {
            int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(50ms);
            --running;
            answer_ok(r);
        },
        limits);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<Client>(s.server.port()));
        clients.back()->send("GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n");
    }
    for (int i = 0; i < 8; ++i) EXPECT_NE(clients[i]->receive_all().find("\r\n\r\n/" + std::to_string(i)), std::string::npos);
    EXPECT_EQ(most.load(), 2);
}

TEST(ThreadingHTTPServer, AGivenAddressIsBoundAndAPortWithAListenerIsRefused) {
    ThreadingHTTPServer first("127.0.0.1", 0, answer_ok);
    const std::string port = std::to_string(first.port());
    for (const char* address : {"127.0.0.1", "0.0.0.0"}) {
        try {
            ThreadingHTTPServer second(address, first.port(), answer_ok);
            ADD_FAILURE() << "two listeners on one port";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("bind ") + address + ":" + port + ": ", 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(ThreadingHTTPServer("localhost", 0, answer_ok), Failure);
}

}  // namespace
}  // namespace tavro::watchdog
