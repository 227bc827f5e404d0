#include "watchdog/http/http_socket.h"

#include "common/error.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

namespace tavro::watchdog {
namespace {

constexpr std::size_t MOST_CONNECTIONS = 4096;
constexpr std::size_t MOST_DISCARDED = 64 * 1024;

SOCKET sock_of(SocketHandle h) { return static_cast<SOCKET>(h); }
SocketHandle handle_of(SOCKET s) { return s == INVALID_SOCKET ? NO_SOCKET : static_cast<SocketHandle>(s); }

std::string system_text(const char* call, int error) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = std::string(call) + ": ";
    if (length == 0 || text == nullptr) return out + "error " + std::to_string(error);
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) --length;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), bytes, nullptr, nullptr);
    LocalFree(text);
    return out + utf8 + " (" + std::to_string(error) + ")";
}

// Non-blocking, and never inherited by the monitored application we start.
void make_private_and_nonblocking(SOCKET s) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

SOCKET new_socket(int type, int protocol) {
    return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

void Socket::reset(SocketHandle handle) noexcept {
    if (handle_ != NO_SOCKET) closesocket(sock_of(handle_));
    handle_ = handle;
}

void start_sockets() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        int rc = WSAStartup(MAKEWORD(2, 2), &data);
        if (rc != 0) throw Failure(system_text("WSAStartup", rc));
    });
}

Socket listen_on_all_interfaces(std::uint16_t port, int backlog) {
    Socket s(handle_of(new_socket(SOCK_STREAM, IPPROTO_TCP)));
    if (!s.valid()) throw Failure(system_text("socket", WSAGetLastError()));
    make_private_and_nonblocking(sock_of(s.get()));
    // SO_REUSEADDR here would let a second listener take the same port; the exclusive
    // option refuses that, while a port with only closing connections stays usable.
    BOOL on = TRUE;
    if (setsockopt(sock_of(s.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0) {
        throw Failure(system_text("setsockopt(SO_EXCLUSIVEADDRUSE)", WSAGetLastError()));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(sock_of(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw Failure(system_text(("bind 0.0.0.0:" + std::to_string(port)).c_str(), WSAGetLastError()));
    }
    if (listen(sock_of(s.get()), backlog) != 0) throw Failure(system_text("listen", WSAGetLastError()));
    return s;
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(sock_of(socket.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw Failure(system_text("getsockname", WSAGetLastError()));
    }
    return ntohs(address.sin_port);
}

IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address) {
    for (;;) {
        sockaddr_in peer{};
        int length = sizeof peer;
        SOCKET s = accept(sock_of(listener.get()), reinterpret_cast<sockaddr*>(&peer), &length);
        if (s != INVALID_SOCKET) {
            make_private_and_nonblocking(s);
            connection.reset(handle_of(s));
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            peer_address = text;
            return IoStatus::Done;
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error == WSAEWOULDBLOCK || error == WSAECONNRESET) return IoStatus::WouldBlock;
        return IoStatus::Failed;  // WSAEMFILE, WSAENOBUFS: the caller pauses and retries
    }
}

IoStatus receive_some(const Socket& socket, char* buffer, std::size_t capacity, std::size_t& received) {
    int n = recv(sock_of(socket.get()), buffer, static_cast<int>(capacity > 1 << 30 ? 1 << 30 : capacity), 0);
    if (n > 0) {
        received = static_cast<std::size_t>(n);
        return IoStatus::Done;
    }
    if (n == 0) return IoStatus::Closed;
    return WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
}

bool send_all(const Socket& socket, std::string_view data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
        int chunk = static_cast<int>(data.size() > 1 << 30 ? 1 << 30 : data.size());
        int n = send(sock_of(socket.get()), data.data(), chunk, 0);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        WSAPOLLFD p{sock_of(socket.get()), POLLWRNORM, 0};
        if (WSAPoll(&p, 1, static_cast<INT>(left.count())) == SOCKET_ERROR) return false;
    }
    return true;
}

void close_connection(Socket& socket) {
    if (!socket.valid()) return;
    shutdown(sock_of(socket.get()), SD_SEND);
    char sink[4096];
    std::size_t discarded = 0;
    std::size_t n = 0;
    while (discarded < MOST_DISCARDED && receive_some(socket, sink, sizeof sink, n) == IoStatus::Done) discarded += n;
    socket.reset();
}

void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
    std::vector<WSAPOLLFD> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {sock_of(entries[i].socket), POLLRDNORM, 0};
    INT ms = timeout.count() < 0 ? -1 : static_cast<INT>(timeout.count() > (1 << 30) ? (1 << 30) : timeout.count());
    int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = rc > 0 && (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

// Windows has no pipe that WSAPoll can wait on: a UDP socket connected to itself serves.
Waker::Waker() {
    start_sockets();
    SOCKET s = new_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) throw Failure(system_text("socket", WSAGetLastError()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = WSAGetLastError();
        closesocket(s);
        throw Failure(system_text("waker socket", error));
    }
    make_private_and_nonblocking(s);
    read_end_ = write_end_ = handle_of(s);
}

Waker::~Waker() { closesocket(sock_of(read_end_)); }

void Waker::wake() noexcept {
    char byte = 1;
    send(sock_of(write_end_), &byte, 1, 0);
}

void Waker::clear() noexcept {
    char buffer[256];
    while (recv(sock_of(read_end_), buffer, sizeof buffer, 0) > 0) {
    }
}

ListenerWait::ListenerWait(const Socket& listener, const Waker& work, const Waker& alarm) noexcept
    : listener_(listener.get()), work_(work.handle()), alarm_(alarm.handle()) {}

ListenerWait::~ListenerWait() = default;

// WSAPoll wakes every thread waiting on the listener; the one that takes the connection wins.
ListenerWait::Ready ListenerWait::wait(bool listen, std::chrono::milliseconds timeout) {
    std::vector<PollEntry> entries{{alarm_}, {work_}};
    if (listen) entries.push_back({listener_});
    wait_readable(entries, timeout);
    return {listen && entries[2].ready, entries[1].ready, entries[0].ready};
}

std::size_t connection_capacity() { return MOST_CONNECTIONS; }

}  // namespace tavro::watchdog
