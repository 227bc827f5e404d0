#include "watchdog/http/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tavro::watchdog {
namespace {

using namespace std::chrono_literals;

// A client socket to the server on 127.0.0.1, closed with the object.
class Client {
public:
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        timeval tv{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(std::string_view data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }
    bool try_send(std::string_view data) { return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == ssize_t(data.size()); }
    // Everything until the server closes the connection.
    std::string receive_all() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fd_;
    bool connected_ = false;
};

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A server on a free port with its serving loop on a thread of its own.
struct Running {
    explicit Running(RequestHandler handler, ServerLimits limits = {})
        : server(0, std::move(handler), limits), loop([this] { server.serve_forever(); }) {}
    ~Running() {
        if (loop.joinable()) {
            server.shutdown();
            loop.join();
        }
    }
    void stop() {
        server.shutdown();
        loop.join();
    }
    ThreadingHTTPServer server;
    std::thread loop;
};

void answer_ok(Response& r) {
    r.send_response(200);
    r.send_header("Content-type", "text/plain");
    r.end_headers();
    r.write(r.request().path);
}

TEST(ThreadingHTTPServer, ManyIdleConnectionsNeitherLeakNorLockOutRequests) {
    const std::size_t before = open_descriptors();
    {
        ServerLimits limits;
        limits.max_connections = 64;
        limits.backlog = 128;
        Running s(answer_ok, limits);
        std::vector<std::unique_ptr<Client>> idle;
        for (int i = 0; i < 600; ++i) idle.push_back(std::make_unique<Client>(s.server.port()));
        // The server holds at most 64 and lets the oldest idle ones go for newcomers.
        for (int i = 0; i < 20; ++i) {
            Client c(s.server.port());
            c.send("GET /ok HTTP/1.0\r\n\r\n");
            EXPECT_NE(c.receive_all().find("/ok"), std::string::npos);
        }
        {
            Client rude(s.server.port());  // goes before reading its answer
            rude.send("GET /gone HTTP/1.0\r\n\r\n");
        }
        idle.clear();
        Client c(s.server.port());
        c.send(std::string(1 << 20, 'x'));  // a request line of 1 MiB
        EXPECT_NE(c.receive_all().find(" 414 URI Too Long\r\n"), std::string::npos);
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace tavro::watchdog
