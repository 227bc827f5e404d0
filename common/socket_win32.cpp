#include "common/socket.h"

#include "common/error.h"
#include "common/socket_system.h"
#include "common/windows_error.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace tavro {
namespace {

constexpr std::size_t MOST_CONNECTIONS = 4096;

using socket_system::native;
using socket_system::system_failure;

SocketHandle handle_of(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s); }

int clamp_int(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

// Non-blocking; never inherited by the monitored application we start.
SOCKET new_socket(int family, int type, int protocol) {
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    u_long on = 1;
    if (s != INVALID_SOCKET) ::ioctlsocket(s, FIONBIO, &on);
    return s;
}

}  // namespace

namespace socket_system {

int last_error() { return ::WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }
bool connect_pending(int error) { return error == WSAEWOULDBLOCK; }
bool dropped_before_accept(int error) { return error == WSAECONNRESET; }
std::string resolver_error_text(int rc) { return socket_error_text(rc); }

SocketHandle open_tcp(int family) { return handle_of(new_socket(family, SOCK_STREAM, IPPROTO_TCP)); }

SocketHandle accept_private(const Socket& listener, sockaddr_storage& peer, socklen_t& length) {
    SOCKET s = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (s != INVALID_SOCKET) {
        // An accepted socket takes the listener's blocking mode, not its inheritance.
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        u_long on = 1;
        ::ioctlsocket(s, FIONBIO, &on);
    }
    return handle_of(s);
}

// SO_REUSEADDR here would let a second listener take the same port; the exclusive option
// refuses that, while a port with only closing connections stays usable.
void allow_port_reuse(const Socket& listener) {
    BOOL on = TRUE;
    if (::setsockopt(native(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) !=
        0) {
        throw system_failure("setsockopt(SO_EXCLUSIVEADDRUSE)", ::WSAGetLastError());
    }
}

std::ptrdiff_t receive_bytes(const Socket& socket, char* buffer, std::size_t capacity) {
    return ::recv(native(socket), buffer, clamp_int(capacity), 0);
}

std::ptrdiff_t send_bytes(const Socket& socket, const char* data, std::size_t size, bool) {
    return ::send(native(socket), data, clamp_int(size), 0);
}

// A refused connection shows as POLLERR or POLLHUP.
int poll_sockets(pollfd* records, std::size_t count, int timeout_ms) {
    return ::WSAPoll(records, static_cast<ULONG>(count), timeout_ms);
}

}  // namespace socket_system

void Socket::close() noexcept {
    if (handle_ != NO_SOCKET) ::closesocket(socket_system::native(handle_));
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

Waker::~Waker() { ::closesocket(native(read_end_)); }

void Waker::wake() noexcept {
    char byte = 1;
    ::send(native(write_end_), &byte, 1, 0);
}

std::size_t connection_capacity() { return MOST_CONNECTIONS; }

}  // namespace tavro
