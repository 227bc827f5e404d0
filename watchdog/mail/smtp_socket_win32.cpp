#include "watchdog/mail/smtp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

namespace tavro::watchdog {
namespace {

std::string os_text(int code) {
    char* text = nullptr;
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
    if (text != nullptr) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

// Winsock must be started once per process before any other socket call; it stays
// started until the process ends.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        int rc = ::WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) throw SmtpError("cannot start Windows Sockets: " + os_text(rc));
    });
}

int remaining_ms(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

bool poll_until(SOCKET s, short events, Deadline deadline) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    int n = ::WSAPoll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    throw SmtpError("waiting on the connection failed: " + os_text(::WSAGetLastError()));
}

}  // namespace

std::vector<SocketAddress> resolve_address(const std::string& host, int port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) throw SmtpError("cannot resolve the mail server '" + host + "': " + os_text(rc));
    std::vector<SocketAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto* begin = reinterpret_cast<const unsigned char*>(a->ai_addr);
        out.push_back({{begin, begin + a->ai_addrlen}, a->ai_family});
    }
    ::freeaddrinfo(found);
    if (out.empty()) throw SmtpError("cannot resolve the mail server '" + host + "': no address");
    return out;
}

std::string local_greeting_name() {
    start_winsock();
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
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ipv4 = text;
        ::freeaddrinfo(found);
    }
    return "[" + ipv4 + "]";
}

void Socket::close() noexcept {
    if (handle_ != INVALID) ::closesocket(static_cast<SOCKET>(handle_));
    handle_ = INVALID;
}

Socket Socket::connect(const std::vector<SocketAddress>& addresses, Deadline deadline) {
    start_winsock();
    std::string last_failure = "no address";
    for (const auto& address : addresses) {
        // WSA_FLAG_NO_HANDLE_INHERIT: no started child may inherit the connection.
        SOCKET raw = ::WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (raw == INVALID_SOCKET) {
            last_failure = os_text(::WSAGetLastError());
            continue;
        }
        Socket s(static_cast<std::intptr_t>(raw));
        u_long non_blocking = 1;
        if (::ioctlsocket(raw, FIONBIO, &non_blocking) != 0) {
            last_failure = os_text(::WSAGetLastError());
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
        if (::connect(raw, sa, static_cast<int>(address.bytes.size())) == 0) return s;
        int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) {
            last_failure = os_text(error);
            continue;
        }
        // A refused connection shows as POLLERR / POLLHUP, which WSAPoll reports as ready.
        if (!poll_until(raw, POLLOUT, deadline)) throw SmtpError("connecting to the mail server timed out");
        int so_error = 0;
        int length = sizeof so_error;
        if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
            so_error = ::WSAGetLastError();
        }
        if (so_error == 0) return s;
        last_failure = os_text(so_error);
    }
    throw SmtpError("cannot connect to the mail server: " + last_failure);
}

bool Socket::wait(Direction direction, Deadline deadline) const {
    return poll_until(static_cast<SOCKET>(handle_), direction == Direction::Read ? POLLRDNORM : POLLWRNORM,
                      deadline);
}

std::optional<std::size_t> Socket::receive(char* buffer, std::size_t size) {
    int n = ::recv(static_cast<SOCKET>(handle_), buffer, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return std::nullopt;
    throw SmtpError("reading from the mail server failed: " + os_text(error));
}

std::optional<std::size_t> Socket::send(const char* data, std::size_t size) {
    int n = ::send(static_cast<SOCKET>(handle_), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int error = ::WSAGetLastError();
    if (error == WSAEWOULDBLOCK) return std::nullopt;
    throw SmtpError("writing to the mail server failed: " + os_text(error));
}

}  // namespace tavro::watchdog
