#include "watchdog/http/http_server.h"
#include "watchdog/http/server_harness_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tavro::watchdog {
namespace {

using namespace std::chrono_literals;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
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
