// The few socket operations the status API server needs, over POSIX sockets or Winsock.
// All sockets made here are non-blocking; waits happen only in wait_readable, ListenerWait and
// send_all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::watchdog {

// A file descriptor on POSIX, a SOCKET on Windows (INVALID_SOCKET reads as -1 here).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

// Owns one socket; move-only, closed by the destructor.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle handle) noexcept : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    SocketHandle get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != NO_SOCKET; }
    SocketHandle release() noexcept {
        SocketHandle h = handle_;
        handle_ = NO_SOCKET;
        return h;
    }
    void reset(SocketHandle handle = NO_SOCKET) noexcept;

private:
    SocketHandle handle_ = NO_SOCKET;
};

// Once per process before any other call here (Winsock start-up); later calls do nothing.
void start_sockets();

// A listening socket on 0.0.0.0:port. It may take over a port whose earlier connections
// are still closing, but never a port on which another socket listens. Throws Failure
// naming the call and the system's description.
Socket listen_on_all_interfaces(std::uint16_t port, int backlog);
// The port a socket is bound to (the chosen one after binding port 0).
std::uint16_t bound_port(const Socket& socket);

enum class IoStatus {
    Done,        // something was accepted or received
    WouldBlock,  // nothing there now
    Closed,      // the peer ended its side (receive only)
    Failed,      // the socket failed; for accept: a passing shortage (descriptors, memory)
};

// Takes one pending connection off the listener's queue, non-blocking, with the peer's
// IPv4 address as text. Connections reset before they were taken count as WouldBlock.
IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address);
// Receives what has arrived, up to `capacity` bytes, without waiting.
IoStatus receive_some(const Socket& socket, char* buffer, std::size_t capacity, std::size_t& received);
// Sends all of `data` as the last bytes of the connection, waiting for room up to `limit`
// in all. False when the peer is gone or the limit ran out; a write to a closed
// connection never raises a signal. Call close_connection right after: where the system
// allows, the last bytes wait for the end of the connection and travel with it.
bool send_all(const Socket& socket, std::string_view data, std::chrono::milliseconds limit);
// Ends the connection politely: ends the sending side, discards what the peer already
// sent (so that unread request bytes do not turn the close into a reset), and closes.
void close_connection(Socket& socket);

struct PollEntry {
    SocketHandle socket = NO_SOCKET;
    bool ready = false;  // set by wait_readable: readable, closed by the peer or failed
};
// Waits up to `timeout` (negative: without limit) until one of the sockets is ready.
void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout);

// Wakes a wait_readable on another thread: its handle is one of the entries there.
class Waker {
public:
    Waker();  // throws Failure
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    SocketHandle handle() const noexcept { return read_end_; }
    void wake() noexcept;
    // Empties what wake() left, so that the next wait blocks again.
    void clear() noexcept;

private:
    SocketHandle read_end_ = NO_SOCKET;
    SocketHandle write_end_ = NO_SOCKET;  // the same socket where one serves both ways
};

// One thread's wait at a listener shared with other threads, each with its own
// ListenerWait. A new connection, and a wake-up of `work`, wake one of the waiting
// threads where the system allows it (elsewhere all of them); a wake-up of `alarm` wakes
// them all.
class ListenerWait {
public:
    ListenerWait(const Socket& listener, const Waker& work, const Waker& alarm) noexcept;
    ~ListenerWait();
    ListenerWait(const ListenerWait&) = delete;
    ListenerWait& operator=(const ListenerWait&) = delete;

    struct Ready {
        bool listener = false;
        bool work = false;
        bool alarm = false;
    };
    // Waits up to `timeout` (negative: without limit); with `listen` false the listener is
    // left out of the wait.
    Ready wait(bool listen, std::chrono::milliseconds timeout);

private:
    SocketHandle listener_;
    SocketHandle work_;
    SocketHandle alarm_;
    std::intptr_t queue_ = -1;  // the system's wait set where it has one that wakes a single waiter
};

// How many connections the server may hold open at once, leaving room in the process's
// descriptor limit for its other files and children.
std::size_t connection_capacity();

}  // namespace tavro::watchdog
