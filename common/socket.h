// TCP sockets for both programs' network code (the status API's server, the alert mail's
// connection), over POSIX sockets or Winsock. Every socket made here is non-blocking and
// never inherited by a started process; the calls that wait are wait_ready,
// wait_readable, connect_tcp and end_connection, and the name lookups.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro {

// A file descriptor on POSIX, a SOCKET on Windows (INVALID_SOCKET reads as -1 here).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle NO_SOCKET = -1;

using Deadline = std::chrono::steady_clock::time_point;

// Owns one socket; move-only, closed by the destructor.
class Socket {
public:
    Socket() noexcept = default;
    explicit Socket(SocketHandle handle) noexcept : handle_(handle) {}
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, NO_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, NO_SOCKET);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // The descriptor or SOCKET, for waits and for handing to OpenSSL.
    SocketHandle native() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != NO_SOCKET; }
    // Closes the socket without waiting (end_connection ends a connection politely).
    void close() noexcept;

private:
    SocketHandle handle_ = NO_SOCKET;
};

// Once per process before any other call here (Winsock's start-up); later calls do
// nothing. Throws Failure.
void start_sockets();

// The system's description of a socket call's error code.
std::string socket_error_text(int code);

enum class IoStatus {
    Done,        // something was moved (or accepted)
    WouldBlock,  // nothing can be moved now
    Closed,      // the peer ended its side (receive only)
    Failed,      // the socket failed; `error` says why
};
struct IoResult {
    IoStatus status = IoStatus::Failed;
    std::size_t bytes = 0;
    int error = 0;
};
// Never wait. A send to a closed connection fails; it never raises a signal.
IoResult receive_some(const Socket& socket, char* buffer, std::size_t capacity);
IoResult send_some(const Socket& socket, const char* data, std::size_t size);

enum class Direction { Read, Write };
// Waits until the socket is ready in `direction` (also closed or failed); false when the
// deadline came first. Throws Failure when the wait itself fails.
bool wait_ready(const Socket& socket, Direction direction, Deadline deadline);

struct PollEntry {
    SocketHandle socket = NO_SOCKET;
    bool ready = false;  // set by wait_readable: readable, closed by the peer or failed
};
// Waits up to `timeout` (negative: without limit) until one of the sockets is ready.
void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout);

// Interrupts a wait_readable on another thread: its handle is one of the entries there.
class Waker {
public:
    Waker();  // throws Failure
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    SocketHandle handle() const noexcept { return read_end_; }
    // From then on the handle stays readable.
    void wake() noexcept;

private:
    SocketHandle read_end_ = NO_SOCKET;
    SocketHandle write_end_ = NO_SOCKET;  // the same socket where one serves both ways
};

// --- The client side ---

// One resolved socket address (a sockaddr's bytes).
struct SocketAddress {
    std::vector<unsigned char> bytes;
    int family = 0;
};
// Blocking name resolution of `host`, TCP on `port`, IPv4 and IPv6. Throws Failure with
// the resolver's description.
std::vector<SocketAddress> resolve_address(const std::string& host, int port);

// How this machine names itself to a mail server: its fully qualified host name when that
// holds a dot, otherwise its IPv4 address in square brackets ("[127.0.0.1]" when it has
// none). Blocking (it may ask the resolver).
std::string local_greeting_name();

// Tries the addresses in order until one accepts the connection. A socket that is not
// open when the deadline came first; throws Failure with the last address's failure.
Socket connect_tcp(const std::vector<SocketAddress>& addresses, Deadline deadline);

// --- The server side ---

// A listening socket on `address` (a numeric IPv4 or IPv6 address) at `port`. It may take
// over a port whose earlier connections are still closing, but never a port on which
// another socket listens. Throws Failure ("bind 0.0.0.0:9090: Address already in use").
Socket listen_tcp(const std::string& address, std::uint16_t port, int backlog);
// The port a socket is bound to (the chosen one after binding port 0).
std::uint16_t bound_port(const Socket& socket);

// Takes one pending connection off the listener's queue with the peer's address as text.
// Connections reset before they were taken count as WouldBlock; Failed is a passing
// shortage (descriptors, memory).
IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address);

// Sends `last_bytes` (waiting for room up to `limit` in all) and ends the connection
// politely: ends the sending side, discards what the peer sent beyond its request (so that
// unread bytes do not turn the close into a reset), and closes. Where the system allows,
// the last bytes travel with the end of the connection.
void end_connection(Socket& socket, std::string_view last_bytes, std::chrono::milliseconds limit);

// How many connections a server may hold open at once, leaving room in the process's
// descriptor limit for its other files and children.
std::size_t connection_capacity();

}  // namespace tavro
