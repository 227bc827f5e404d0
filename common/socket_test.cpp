#include "common/socket.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <string>

namespace tavro {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

// Everything until the peer ends the connection.
std::string receive_all(const Socket& s) {
    std::string out;
    char buffer[256];
    for (;;) {
        IoResult r = receive_some(s, buffer, sizeof buffer);
        if (r.status == IoStatus::Done) {
            out.append(buffer, r.bytes);
        } else if (r.status != IoStatus::WouldBlock || !wait_ready(s, Direction::Read, in(5000ms))) {
            return out;
        }
    }
}

TEST(Socket, AClientAndAServerExchangeBytesAndTheLastOnesArriveBeforeTheEnd) {
    start_sockets();
    Socket listener = listen_tcp("127.0.0.1", 0, 5);
    const std::uint16_t port = bound_port(listener);
    ASSERT_NE(port, 0);
    Socket client = connect_tcp(resolve_address("127.0.0.1", port), in(5000ms));
    ASSERT_TRUE(client.is_open());

    std::vector<PollEntry> at_listener{{listener.native()}};
    wait_readable(at_listener, 5000ms);
    ASSERT_TRUE(at_listener[0].ready);
    Socket served;
    std::string peer;
    ASSERT_EQ(accept_connection(listener, served, peer), IoStatus::Done);
    EXPECT_EQ(peer, "127.0.0.1");
    EXPECT_EQ(accept_connection(listener, served, peer), IoStatus::WouldBlock);  // nothing more waits
    ASSERT_TRUE(served.is_open());  // and the connection taken is kept

    char buffer[16];
    EXPECT_EQ(receive_some(served, buffer, sizeof buffer).status, IoStatus::WouldBlock);
    ASSERT_EQ(send_some(client, "request", 7).status, IoStatus::Done);
    ASSERT_TRUE(wait_ready(served, Direction::Read, in(5000ms)));
    IoResult r = receive_some(served, buffer, sizeof buffer);
    ASSERT_EQ(r.status, IoStatus::Done);
    EXPECT_EQ(std::string(buffer, r.bytes), "request");

    // Bytes the server never read do not turn its end into a reset that loses the answer.
    ASSERT_EQ(send_some(client, "unread", 6).status, IoStatus::Done);
    const std::string answer(3000, 'a');
    end_connection(served, answer, 5000ms);
    EXPECT_FALSE(served.is_open());
    EXPECT_EQ(receive_all(client), answer);
}

TEST(Socket, ListeningConnectingAndWaitingFail) {
    start_sockets();
    Socket listener = listen_tcp("127.0.0.1", 0, 5);
    const std::uint16_t port = bound_port(listener);
    try {
        listen_tcp("127.0.0.1", port, 5);
        ADD_FAILURE() << "two listeners on one port";
    } catch (const Failure& e) {
        EXPECT_EQ(std::string(e.what()).rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << e.what();
    }
    EXPECT_THROW(listen_tcp("localhost", 0, 5), Failure);  // a name, not an address

    listener.close();
    EXPECT_THROW(connect_tcp(resolve_address("127.0.0.1", port), in(5000ms)), Failure);  // refused

    Socket open_listener = listen_tcp("127.0.0.1", 0, 5);
    Socket client = connect_tcp(resolve_address("127.0.0.1", bound_port(open_listener)), in(5000ms));
    ASSERT_TRUE(client.is_open());
    EXPECT_FALSE(wait_ready(client, Direction::Read, in(50ms)));  // the server sends nothing
}

TEST(Socket, AWakerInterruptsEveryWaitFromThenOn) {
    start_sockets();
    Waker waker;
    std::vector<PollEntry> entries{{waker.handle()}};
    wait_readable(entries, 0ms);
    EXPECT_FALSE(entries[0].ready);
    waker.wake();
    for (int i = 0; i < 2; ++i) {
        entries[0].ready = false;
        wait_readable(entries, 5000ms);
        EXPECT_TRUE(entries[0].ready);
    }
}

}  // namespace
}  // namespace tavro
