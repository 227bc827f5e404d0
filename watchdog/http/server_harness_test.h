// What the server's tests share: a client on 127.0.0.1 through the shared socket, and a
// server on a free port with its serving loop on a thread of its own.
#pragma once

#include "common/socket.h"
#include "watchdog/http/http_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace tavro::watchdog {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// A client connection to the server on 127.0.0.1; every wait ends after 10 s.
class Client {
public:
    explicit Client(std::uint16_t port) : socket_(connect_tcp(resolve_address("127.0.0.1", port), in(10s))) {}
    void send(std::string_view data) { ASSERT_TRUE(try_send(data)); }
    bool try_send(std::string_view data) {
        while (!data.empty()) {
            IoResult r = send_some(socket_, data.data(), data.size());
            if (r.status == IoStatus::Done) {
                data.remove_prefix(r.bytes);
            } else if (r.status != IoStatus::WouldBlock || !wait_ready(socket_, Direction::Write, in(10s))) {
                return false;
            }
        }
        return true;
    }
    // Everything until the server closes the connection.
    std::string receive_all() {
        std::string out;
        char buf[4096];
        for (;;) {
            IoResult r = receive_some(socket_, buf, sizeof buf);
            if (r.status == IoStatus::Done) {
                out.append(buf, r.bytes);
            } else if (r.status != IoStatus::WouldBlock || !wait_ready(socket_, Direction::Read, in(10s))) {
                return out;
            }
        }
    }

private:
    Socket socket_;
};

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

}  // namespace
}  // namespace tavro::watchdog
