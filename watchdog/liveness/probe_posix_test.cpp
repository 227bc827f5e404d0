#include "watchdog/liveness/probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

namespace tavro::watchdog {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A one-connection-at-a-time HTTP peer on 127.0.0.1 that answers every request with
// `answer`, or reads the request and then says nothing while `answer` is empty.
class TinyServer {
public:
    explicit TinyServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 5);
        thread_ = std::thread([this] { serve(); });
    }
    ~TinyServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url(const char* path = "/health") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    void serve() {
        while (!stop_) {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buf[2048];
            (void)::read(client, buf, sizeof buf);
            if (answer_.empty()) {
                // Stalls until the client gives up and closes.
                while (::read(client, buf, sizeof buf) > 0) {
                }
            } else {
                (void)::write(client, answer_.data(), answer_.size());
            }
            ::close(client);
        }
    }

    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpProbe, OnlyA2xxAnswerWithinTheTimeLimitPasses) {
    struct Case {
        const char* what;
        const char* answer;
        bool passes;
        const char* error_part;
    };
    const Case cases[] = {
        {"200", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, ""},
        {"204", "HTTP/1.0 204 No Content\r\n\r\n", true, ""},
        {"500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", false, "HTTP status 500"},
        {"a redirect is not followed", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n",
         false, "HTTP status 302"},
        {"not HTTP", "hello\r\n\r\n", false, "GET http://127.0.0.1:"},
        {"stalls", "", false, "imed out"},
    };
    for (const auto& c : cases) {
        TinyServer server(c.answer);
        auto probe = make_http_probe(server.url(), 0.3);
        EXPECT_EQ(probe->name(), "http_url");
        const auto begin = Clock::now();
        ProbeOutcome outcome = probe->check(0);
        EXPECT_EQ(outcome.passed, c.passes) << c.what << ": " << outcome.error;
        EXPECT_NE(outcome.error.find(c.error_part), std::string::npos) << c.what << ": " << outcome.error;
        // The time limit holds for the stalling peer (generously: the machine may be busy).
        EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3)) << c.what;
    }
}

TEST(HttpProbe, NobodyListeningFails) {
    int port;
    {
        TinyServer gone("");
        port = std::stoi(gone.url("").substr(17));
    }
    auto probe = make_http_probe("http://127.0.0.1:" + std::to_string(port) + "/", 0.5);
    ProbeOutcome outcome = probe->check(0);
    EXPECT_FALSE(outcome.passed);
    EXPECT_FALSE(outcome.error.empty());
}

TEST(HttpProbe, OtherSchemesAreRefused) {
    auto probe = make_http_probe("file:///etc/hostname", 0.5);
    EXPECT_FALSE(probe->check(0).passed);
}

TEST(HeartbeatProbe, FreshPassesOldAndMissingFail) {
    const fs::path dir = fs::temp_directory_path() / ("heartbeat_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path beat = dir / "beat";
    auto probe = make_heartbeat_probe(beat, 10);
    EXPECT_EQ(probe->name(), "heartbeat_file");

    ProbeOutcome missing = probe->check(0);
    EXPECT_FALSE(missing.passed);
    EXPECT_NE(missing.error.find(beat.string()), std::string::npos) << missing.error;

    std::ofstream(beat) << "x";
    EXPECT_TRUE(probe->check(0).passed);

    fs::last_write_time(beat, fs::file_time_type::clock::now() - std::chrono::seconds(11));
    ProbeOutcome old = probe->check(0);
    EXPECT_FALSE(old.passed);
    EXPECT_NE(old.error.find("limit 10 s"), std::string::npos) << old.error;

    // A clock set back leaves the file in the future: that is no missed heartbeat.
    fs::last_write_time(beat, fs::file_time_type::clock::now() + std::chrono::hours(1));
    EXPECT_TRUE(probe->check(0).passed);
    fs::remove_all(dir);
}

TEST(WindowPingProbe, WithoutADisplayNoWindowCanBeHung) {
    const char* saved = std::getenv("DISPLAY");
    std::string keep = saved ? saved : "";
    ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
    auto probe = make_window_ping_probe(0.2);
    EXPECT_TRUE(probe->check(::getpid()).passed);
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1); else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace tavro::watchdog
