// The socket calls both systems share; what differs between them is in socket_system.h.
#include "common/socket.h"

#include "common/error.h"
#include "common/socket_system.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace tavro {

namespace os = socket_system;

Failure socket_system::system_failure(const std::string& call, int error) {
    return Failure(call + ": " + socket_error_text(error));
}

namespace {

using os::native;

// end_connection discards at most this much of what the peer sent.
constexpr std::size_t MOST_DISCARDED = 64 * 1024;

int poll_ms(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
}

// Waits for one socket until it is ready or the deadline: 1, 0 at the deadline, -1 when
// the wait failed (last_error). A refused connection counts as ready (the error shows as
// the peer's end or a failure). An interrupted wait goes on with the time that is left.
int poll_until(const Socket& socket, Direction direction, Deadline deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{native(socket), direction == Direction::Read ? os::READABLE : os::WRITABLE, 0};
        int n = os::poll_sockets(&p, 1, poll_ms(std::max(left, std::chrono::milliseconds(0))));
        if (n >= 0 || !os::interrupted(os::last_error())) return n > 0 ? 1 : n;
    }
}

IoResult io_result(std::ptrdiff_t n) {
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::Closed};
    const int error = os::last_error();
    if (os::would_block(error)) return {IoStatus::WouldBlock};
    return {IoStatus::Failed, 0, error};
}

// One receive or send, made again when a signal interrupted it.
template <typename Call>
IoResult retried(Call call) {
    for (;;) {
        IoResult r = io_result(call());
        if (r.status != IoStatus::Failed || !os::interrupted(r.error)) return r;
    }
}

// "127.0.0.1" or "::1" for an IPv4 or IPv6 socket address.
std::string address_text(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return text;
}

}  // namespace

IoResult receive_some(const Socket& socket, char* buffer, std::size_t capacity) {
    return retried([&] { return os::receive_bytes(socket, buffer, capacity); });
}

IoResult send_some(const Socket& socket, const char* data, std::size_t size) {
    if (size == 0) return {IoStatus::Done};
    return retried([&] { return os::send_bytes(socket, data, size, false); });
}

bool wait_ready(const Socket& socket, Direction direction, Deadline deadline) {
    int n = poll_until(socket, direction, deadline);
    if (n < 0) throw os::system_failure(os::POLL_CALL, os::last_error());
    return n > 0;
}

void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
        std::vector<pollfd> records(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) records[i] = {native(entries[i].socket), os::READABLE, 0};
    int rc = os::poll_sockets(records.data(), records.size(), poll_ms(timeout));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = rc > 0 && (records[i].revents & (os::READABLE | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

std::vector<SocketAddress> resolve_address(const std::string& host, int port) {
    start_sockets();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw Failure(os::resolver_error_text(rc));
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
        ipv4 = address_text(found->ai_addr, static_cast<socklen_t>(found->ai_addrlen));
        ::freeaddrinfo(found);
    }
    return "[" + ipv4 + "]";
}

Socket connect_tcp(const std::vector<SocketAddress>& addresses, Deadline deadline) {
    start_sockets();
    std::string last_failure = "no address";
    for (const auto& address : addresses) {
        Socket s(os::open_tcp(address.family));
        if (!s.is_open()) {
            last_failure = socket_error_text(os::last_error());
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
        if (::connect(native(s), sa, static_cast<socklen_t>(address.bytes.size())) == 0) return s;
        const int error = os::last_error();
        if (!os::connect_pending(error)) {
            last_failure = socket_error_text(error);
            continue;
        }
        if (!wait_ready(s, Direction::Write, deadline)) return {};
        int so_error = 0;
        socklen_t length = sizeof so_error;
        if (::getsockopt(native(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &length) != 0) {
            so_error = os::last_error();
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
    Socket s(os::open_tcp(found->ai_family));
    if (!s.is_open()) throw os::system_failure("socket", os::last_error());
    os::allow_port_reuse(s);
    if (::bind(native(s), found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
        throw os::system_failure("bind " + where, os::last_error());
    }
    if (::listen(native(s), backlog) != 0) throw os::system_failure("listen", os::last_error());
    return s;
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw os::system_failure("getsockname", os::last_error());
    }
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        Socket accepted(os::accept_private(listener, peer, length));
        if (accepted.is_open()) {
            connection = std::move(accepted);
            peer_address = address_text(reinterpret_cast<const sockaddr*>(&peer), length);
            return IoStatus::Done;
        }
        const int error = os::last_error();
        if (os::interrupted(error)) continue;
        if (os::would_block(error) || os::dropped_before_accept(error)) return IoStatus::WouldBlock;
        return IoStatus::Failed;  // out of descriptors or buffers: the caller pauses and retries
    }
}

void end_connection(Socket& socket, std::string_view last_bytes, std::chrono::milliseconds limit) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    while (!last_bytes.empty()) {
        IoResult r = retried([&] { return os::send_bytes(socket, last_bytes.data(), last_bytes.size(), true); });
        if (r.status == IoStatus::Done) {
            last_bytes.remove_prefix(r.bytes);
            continue;
        }
        // The peer is gone, or the limit ran out.
        if (r.status != IoStatus::WouldBlock || poll_until(socket, Direction::Write, deadline) <= 0) break;
    }
    ::shutdown(native(socket), os::SENDING_SIDE);
    char sink[4096];
    std::size_t discarded = 0;
    IoResult r;
    while (discarded < MOST_DISCARDED && (r = receive_some(socket, sink, sizeof sink)).status == IoStatus::Done) {
        discarded += r.bytes;
    }
    socket.close();
}

}  // namespace tavro
