#include "common/socket.h"

#include "common/error.h"
#include "common/windows_error.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

namespace tavro {
namespace {

constexpr std::size_t MOST_CONNECTIONS = 4096;
// end_connection discards at most this much of what the peer sent.
constexpr std::size_t MOST_DISCARDED = 64 * 1024;

SOCKET sock_of(SocketHandle h) { return static_cast<SOCKET>(h); }
SOCKET sock_of(const Socket& s) { return static_cast<SOCKET>(s.native()); }
SocketHandle handle_of(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s); }

Failure system_failure(const std::string& call, int error) { return Failure(call + ": " + socket_error_text(error)); }

int clamp_int(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

INT poll_ms(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? -1 : static_cast<INT>(std::min<long long>(timeout.count(), INT_MAX));
}

// WSAPoll for one socket until it is ready or the deadline: 1, 0 at the deadline, -1
// when the wait failed (WSAGetLastError). A refused connection shows as POLLERR or
// POLLHUP, which counts as ready.
int poll_until(const Socket& socket, SHORT events, Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    WSAPOLLFD p{sock_of(socket), events, 0};
    int n = ::WSAPoll(&p, 1, poll_ms(std::max(left, std::chrono::milliseconds(0))));
    return n > 0 ? 1 : (n == 0 ? 0 : -1);
}

// Non-blocking; never inherited by the monitored application we start.
SOCKET new_socket(int family, int type, int protocol) {
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (s != INVALID_SOCKET) ::ioctlsocket(s, FIONBIO, &on);
    return s;
}

IoResult io_result(int n) {
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::Closed};
    const int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return {IoStatus::WouldBlock};
    return {IoStatus::Failed, 0, error};
}

std::string address_text(const sockaddr* address, int length) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return text;
}

}  // namespace

void Socket::close() noexcept {
    if (handle_ != NO_SOCKET) ::closesocket(sock_of(handle_));
    handle_ = NO_SOCKET;
}

void start_sockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) throw system_failure("WSAStartup", rc);
    });
}

std::string socket_error_text(int code) { return windows_error_text(static_cast<unsigned long>(code)); }

IoResult receive_some(const Socket& socket, char* buffer, std::size_t capacity) {
    return io_result(::recv(sock_of(socket), buffer, clamp_int(capacity), 0));
}

IoResult send_some(const Socket& socket, const char* data, std::size_t size) {
    if (size == 0) return {IoStatus::Done};
    return io_result(::send(sock_of(socket), data, clamp_int(size), 0));
}

bool wait_ready(const Socket& socket, Direction direction, Deadline deadline) {
    int n = poll_until(socket, direction == Direction::Read ? POLLRDNORM : POLLWRNORM, deadline);
    if (n < 0) throw system_failure("WSAPoll", ::WSAGetLastError());
    return n > 0;
}

void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {sock_of(entries[i].socket), POLLRDNORM, 0};
    int rc = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), poll_ms(timeout));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = rc > 0 && (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

// Windows has no pipe that WSAPoll can wait on: a UDP socket connected to itself serves.
Waker::Waker() {
    start_sockets();
    SOCKET s = new_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) throw system_failure("socket", ::WSAGetLastError());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = ::WSAGetLastError();
        ::closesocket(s);
        throw system_failure("waker socket", error);
    }
    read_end_ = write_end_ = handle_of(s);
}

Waker::~Waker() { ::closesocket(sock_of(read_end_)); }

void Waker::wake() noexcept {
    char byte = 1;
    ::send(sock_of(write_end_), &byte, 1, 0);
}

std::vector<SocketAddress> resolve_address(const std::string& host, int port) {
    start_sockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw Failure(socket_error_text(rc));
    std::vector<SocketAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto* begin = reinterpret_cast<const unsigned char*>(a->ai_addr);
        out.push_back({{begin, begin + a->ai_addrlen}, a->ai_family});
    }
    ::freeaddrinfo(found);
    if (out.empty()) throw Failure("no address");
    return out;
}

std::string local_greeting_name() {
    start_sockets();
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "[127.0.0.1]";
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string fqdn = name;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        if (found->ai_canonname != nullptr) fqdn = found->ai_canonname;
        ::freeaddrinfo(found);
    }
    if (fqdn.find('.') != std::string::npos) return fqdn;

    hints = {};
    hints.ai_family = AF_INET;
    found = nullptr;
    std::string ipv4 = "127.0.0.1";
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        ipv4 = address_text(found->ai_addr, static_cast<int>(found->ai_addrlen));
        ::freeaddrinfo(found);
    }
    return "[" + ipv4 + "]";
}

Socket connect_tcp(const std::vector<SocketAddress>& addresses, Deadline deadline) {
    start_sockets();
    std::string last_failure = "no address";
    for (const auto& address : addresses) {
        Socket s(handle_of(new_socket(address.family, SOCK_STREAM, IPPROTO_TCP)));
        if (!s.is_open()) {
            last_failure = socket_error_text(::WSAGetLastError());
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
        if (::connect(sock_of(s), sa, static_cast<int>(address.bytes.size())) == 0) return s;
        int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            last_failure = socket_error_text(error);
            continue;
        }
        if (!wait_ready(s, Direction::Write, deadline)) return {};
        int so_error = 0;
        int length = sizeof so_error;
        if (::getsockopt(sock_of(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
            so_error = ::WSAGetLastError();
        }
        if (so_error == 0) return s;
        last_failure = socket_error_text(so_error);
    }
    throw Failure(last_failure);
}

Socket listen_tcp(const std::string& address, std::uint16_t port, int backlog) {
    start_sockets();
    const std::string where = (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":" +
                              std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        throw Failure("not a numeric IP address: " + where);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    Socket s(handle_of(new_socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP)));
    if (!s.is_open()) throw system_failure("socket", ::WSAGetLastError());
    // SO_REUSEADDR here would let a second listener take the same port; the exclusive
    // option refuses that, while a port with only closing connections stays usable.
    BOOL on = TRUE;
    if (::setsockopt(sock_of(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throw system_failure("setsockopt(SO_EXCLUSIVEADDRUSE)", ::WSAGetLastError());
    }
    if (::bind(sock_of(s), found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
        throw system_failure("bind " + where, ::WSAGetLastError());
    }
    if (::listen(sock_of(s), backlog) != 0) throw system_failure("listen", ::WSAGetLastError());
    return s;
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(sock_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw system_failure("getsockname", ::WSAGetLastError());
    }
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address) {
    for (;;) {
        sockaddr_storage peer{};
        int length = sizeof peer;
        SOCKET s = ::accept(sock_of(listener), reinterpret_cast<sockaddr*>(&peer), &length);
        if (s != INVALID_SOCKET) {
            // An accepted socket takes the listener's blocking mode, not its inheritance.
            ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            u_long on = 1;
            ::ioctlsocket(s, FIONBIO, &on);
            connection = Socket(handle_of(s));
            peer_address = address_text(reinterpret_cast<const sockaddr*>(&peer), length);
            return IoStatus::Done;
        }
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return IoStatus::WouldBlock;
        return IoStatus::Failed;  // WSAEMFILE, WSAENOBUFS: the caller pauses and retries
    }
}

void end_connection(Socket& socket, std::string_view last_bytes, std::chrono::milliseconds limit) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    while (!last_bytes.empty()) {
        int n = ::send(sock_of(socket), last_bytes.data(), clamp_int(last_bytes.size()), 0);
        if (n >= 0) {
            last_bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // The peer is gone, or the limit ran out.
        if (::WSAGetLastError() != WSAEWOULDBLOCK || poll_until(socket, POLLWRNORM, deadline) <= 0) break;
    }
    ::shutdown(sock_of(socket), SD_SEND);
    char sink[4096];
    std::size_t discarded = 0;
    IoResult r;
    while (discarded < MOST_DISCARDED && (r = receive_some(socket, sink, sizeof sink)).status == IoStatus::Done) {
        discarded += r.bytes;
    }
    socket.close();
}

std::size_t connection_capacity() { return MOST_CONNECTIONS; }

}  // namespace tavro
