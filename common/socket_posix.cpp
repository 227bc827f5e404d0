#include "common/socket.h"

#include "common/error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

namespace tavro {
namespace {

// A write to a connection the peer has closed must fail with EPIPE, not raise SIGPIPE
// (where the flag is missing, the process ignores SIGPIPE, see prepare_process).
#ifdef MSG_NOSIGNAL
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#else
constexpr int NO_SIGNAL = 0;
#endif
// A server's answer is followed at once by the end of the connection: its last bytes wait
// for the end and go out in one segment with it, which spares the client a second wake-up.
#ifdef MSG_MORE
constexpr int LAST_BYTES = MSG_MORE;
#else
constexpr int LAST_BYTES = 0;
#endif

// Descriptors kept for the log, the lock file and the rest of the process.
constexpr rlim_t RESERVED_DESCRIPTORS = 64;
constexpr std::size_t MOST_CONNECTIONS = 4096;
// end_connection discards at most this much of what the peer sent.
constexpr std::size_t MOST_DISCARDED = 64 * 1024;

int fd_of(SocketHandle h) { return static_cast<int>(h); }
int fd_of(const Socket& s) { return static_cast<int>(s.native()); }

Failure system_failure(const std::string& call, int error) { return Failure(call + ": " + std::strerror(error)); }

// Non-blocking, and never inherited by the monitored application we start.
void make_private_and_nonblocking(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int new_socket(int family, int type) {
    int fd = ::socket(family, type, 0);
    if (fd >= 0) make_private_and_nonblocking(fd);
    return fd;
}

int poll_ms(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
}

// poll() for one socket until it is ready or the deadline: 1, 0 at the deadline, -1 when
// the wait failed (errno). EINTR restarts the wait with the time that is left.
int poll_until(const Socket& socket, short events, Deadline deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd_of(socket), events, 0};
        int n = ::poll(&p, 1, poll_ms(std::max(left, std::chrono::milliseconds(0))));
        if (n >= 0 || errno != EINTR) return n > 0 ? 1 : n;
    }
}

IoResult io_result(ssize_t n) {
    if (n > 0) return {IoStatus::Done, static_cast<std::size_t>(n)};
    if (n == 0) return {IoStatus::Closed};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::WouldBlock};
    return {IoStatus::Failed, 0, errno};
}

// "127.0.0.1" or "::1" for an IPv4 or IPv6 socket address.
std::string address_text(const sockaddr* address, socklen_t length) {
    char text[NI_MAXHOST] = {};
    if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
    return text;
}

}  // namespace

void Socket::close() noexcept {
    // Not retried on EINTR: the descriptor is released either way.
    if (handle_ != NO_SOCKET) ::close(fd_of(handle_));
    handle_ = NO_SOCKET;
}

void start_sockets() {}

std::string socket_error_text(int code) { return std::strerror(code); }

IoResult receive_some(const Socket& socket, char* buffer, std::size_t capacity) {
    for (;;) {
        IoResult r = io_result(::recv(fd_of(socket), buffer, capacity, 0));
        if (r.status != IoStatus::Failed || r.error != EINTR) return r;
    }
}

IoResult send_some(const Socket& socket, const char* data, std::size_t size) {
    if (size == 0) return {IoStatus::Done};
    for (;;) {
        IoResult r = io_result(::send(fd_of(socket), data, size, NO_SIGNAL));
        if (r.status != IoStatus::Failed || r.error != EINTR) return r;
    }
}

bool wait_ready(const Socket& socket, Direction direction, Deadline deadline) {
    int n = poll_until(socket, direction == Direction::Read ? POLLIN : POLLOUT, deadline);
    if (n < 0) throw system_failure("poll", errno);
    return n > 0;
}

void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {fd_of(entries[i].socket), POLLIN, 0};
    int rc = ::poll(fds.data(), fds.size(), poll_ms(timeout));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = rc > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

Waker::Waker() {
    int fds[2];
    if (::pipe(fds) != 0) throw system_failure("pipe", errno);
    make_private_and_nonblocking(fds[0]);
    make_private_and_nonblocking(fds[1]);
    read_end_ = fds[0];
    write_end_ = fds[1];
}

Waker::~Waker() {
    ::close(fd_of(read_end_));
    ::close(fd_of(write_end_));
}

void Waker::wake() noexcept {
    char byte = 1;
    // A full pipe already wakes the reader; nothing is lost by a failed write.
    [[maybe_unused]] ssize_t n = ::write(fd_of(write_end_), &byte, 1);
}

std::vector<SocketAddress> resolve_address(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) throw Failure(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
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
        ipv4 = address_text(found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
    }
    return "[" + ipv4 + "]";
}

Socket connect_tcp(const std::vector<SocketAddress>& addresses, Deadline deadline) {
    std::string last_failure = "no address";
    for (const auto& address : addresses) {
        Socket s(new_socket(address.family, SOCK_STREAM));
        if (!s.is_open()) {
            last_failure = std::strerror(errno);
            continue;
        }
        const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
        if (::connect(fd_of(s), sa, static_cast<socklen_t>(address.bytes.size())) == 0) return s;
        if (errno != EINPROGRESS && errno != EINTR) {
            last_failure = std::strerror(errno);
            continue;
        }
        if (!wait_ready(s, Direction::Write, deadline)) return {};
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_of(s), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return s;
        last_failure = std::strerror(error);
    }
    throw Failure(last_failure);
}

Socket listen_tcp(const std::string& address, std::uint16_t port, int backlog) {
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
    Socket s(new_socket(found->ai_family, SOCK_STREAM));
    if (!s.is_open()) throw system_failure("socket", errno);
    // Lets the port be taken while connections of an earlier run are in TIME_WAIT; on
    // this system it still refuses a port on which another socket listens.
    int on = 1;
    if (::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw system_failure("setsockopt(SO_REUSEADDR)", errno);
    }
    if (::bind(fd_of(s), found->ai_addr, found->ai_addrlen) != 0) throw system_failure("bind " + where, errno);
    if (::listen(fd_of(s), backlog) != 0) throw system_failure("listen", errno);
    return s;
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw system_failure("getsockname", errno);
    }
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
#if defined(__linux__)
        int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
        int fd = ::accept(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &length);
        if (fd >= 0) make_private_and_nonblocking(fd);
#endif
        if (fd >= 0) {
            connection = Socket(fd);
            peer_address = address_text(reinterpret_cast<const sockaddr*>(&peer), length);
            return IoStatus::Done;
        }
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ECONNABORTED || error == EPROTO) {
            return IoStatus::WouldBlock;
        }
        return IoStatus::Failed;  // EMFILE, ENFILE, ENOBUFS, ENOMEM: the caller pauses and retries
    }
}

void end_connection(Socket& socket, std::string_view last_bytes, std::chrono::milliseconds limit) {
    const Deadline deadline = std::chrono::steady_clock::now() + limit;
    while (!last_bytes.empty()) {
        ssize_t n = ::send(fd_of(socket), last_bytes.data(), last_bytes.size(), NO_SIGNAL | LAST_BYTES);
        if (n >= 0) {
            last_bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        // The peer is gone, or the limit ran out.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || poll_until(socket, POLLOUT, deadline) <= 0) break;
    }
    ::shutdown(fd_of(socket), SHUT_WR);
    char sink[4096];
    std::size_t discarded = 0;
    IoResult r;
    while (discarded < MOST_DISCARDED && (r = receive_some(socket, sink, sizeof sink)).status == IoStatus::Done) {
        discarded += r.bytes;
    }
    socket.close();
}

std::size_t connection_capacity() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MOST_CONNECTIONS;
    rlim_t usable = limit.rlim_cur > 2 * RESERVED_DESCRIPTORS ? limit.rlim_cur - RESERVED_DESCRIPTORS : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 16, MOST_CONNECTIONS);
}

}  // namespace tavro
