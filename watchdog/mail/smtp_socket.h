// The TCP side of a mail exchange: name resolution, a non-blocking connection and waits
// that end at a deadline. One file per platform implements it.
#pragma once

#include "watchdog/mail/smtp_error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavro::watchdog {

using Deadline = std::chrono::steady_clock::time_point;

// One resolved socket address (a sockaddr's bytes).
struct SocketAddress {
    std::vector<unsigned char> bytes;
    int family = 0;
};

// Blocking name resolution of `host`, TCP on `port`, IPv4 and IPv6; throws SmtpError.
std::vector<SocketAddress> resolve_address(const std::string& host, int port);

// How this machine names itself in EHLO: its fully qualified host name when that holds a
// dot, otherwise its IPv4 address in square brackets ("[127.0.0.1]" when it has none).
// Blocking (it may ask the resolver).
std::string local_greeting_name();

// A connected TCP socket in non-blocking mode. Move-only; the destructor closes it.
class Socket {
public:
    Socket() noexcept = default;
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, INVALID);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    // Tries the addresses in order until one accepts; throws SmtpError with the last
    // address's failure, or when the deadline passes first.
    static Socket connect(const std::vector<SocketAddress>& addresses, Deadline deadline);

    enum class Direction { Read, Write };
    // Waits until the socket is ready in `direction`; false when the deadline came first.
    bool wait(Direction direction, Deadline deadline) const;

    // Never block. Return the bytes moved (0 from receive means the peer closed), or
    // nullopt when the call would have to wait. Throw SmtpError on a socket failure.
    std::optional<std::size_t> receive(char* buffer, std::size_t size);
    std::optional<std::size_t> send(const char* data, std::size_t size);

    // The descriptor (POSIX) or SOCKET (Windows), for handing to OpenSSL.
    std::intptr_t native() const noexcept { return handle_; }
    bool is_open() const noexcept { return handle_ != INVALID; }
    void close() noexcept;

private:
    static constexpr std::intptr_t INVALID = -1;
    explicit Socket(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = INVALID;
};

}  // namespace tavro::watchdog
