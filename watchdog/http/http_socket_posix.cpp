#include "watchdog/http/http_socket.h"

#include "common/error.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavro::watchdog {
namespace {

// A write to a connection the client has closed must fail with EPIPE, not raise SIGPIPE
// (where the flag is missing, the process ignores SIGPIPE, see prepare_process).
#ifdef MSG_NOSIGNAL
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#else
constexpr int NO_SIGNAL = 0;
#endif
// The answer is followed at once by the end of the connection: its last bytes wait for
// the end and go out in one segment with it, which spares the client a second wake-up.
#ifdef MSG_MORE
constexpr int SEND_FLAGS = NO_SIGNAL | MSG_MORE;
#else
constexpr int SEND_FLAGS = NO_SIGNAL;
#endif

// Descriptors kept for the log, the lock file and the rest of the process.
constexpr rlim_t RESERVED_DESCRIPTORS = 64;
constexpr std::size_t MOST_CONNECTIONS = 4096;
// close_connection discards at most this much of what the client sent beyond its request.
constexpr std::size_t MOST_DISCARDED = 64 * 1024;

int fd_of(SocketHandle h) { return static_cast<int>(h); }

std::string system_text(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

// Non-blocking, and never inherited by the monitored application we start.
void make_private_and_nonblocking(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

#if defined(__linux__)
int accept_private(int listener, sockaddr_in* peer, socklen_t* length) {
    return ::accept4(listener, reinterpret_cast<sockaddr*>(peer), length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}
#else
int accept_private(int listener, sockaddr_in* peer, socklen_t* length) {
    int fd = ::accept(listener, reinterpret_cast<sockaddr*>(peer), length);
    if (fd >= 0) make_private_and_nonblocking(fd);
    return fd;
}
#endif

}  // namespace

void Socket::reset(SocketHandle handle) noexcept {
    if (handle_ != NO_SOCKET) ::close(fd_of(handle_));  // never retried: the fd is gone either way
    handle_ = handle;
}

void start_sockets() {}

Socket listen_on_all_interfaces(std::uint16_t port, int backlog) {
    Socket s(::socket(AF_INET, SOCK_STREAM, 0));
    if (!s.valid()) throw Failure(system_text("socket", errno));
    make_private_and_nonblocking(fd_of(s.get()));
    // Lets the port be taken while connections of an earlier run are in TIME_WAIT; on
    // this system it still refuses a port on which another socket listens.
    int on = 1;
    if (::setsockopt(fd_of(s.get()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw Failure(system_text("setsockopt(SO_REUSEADDR)", errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd_of(s.get()), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw Failure("bind 0.0.0.0:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    if (::listen(fd_of(s.get()), backlog) != 0) throw Failure(system_text("listen", errno));
    return s;
}

std::uint16_t bound_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(socket.get()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw Failure(system_text("getsockname", errno));
    }
    return ntohs(address.sin_port);
}

IoStatus accept_connection(const Socket& listener, Socket& connection, std::string& peer_address) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        int fd = accept_private(fd_of(listener.get()), &peer, &length);
        if (fd >= 0) {
            connection.reset(fd);
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            peer_address = text;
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

IoStatus receive_some(const Socket& socket, char* buffer, std::size_t capacity, std::size_t& received) {
    for (;;) {
        ssize_t n = ::recv(fd_of(socket.get()), buffer, capacity, 0);
        if (n > 0) {
            received = static_cast<std::size_t>(n);
            return IoStatus::Done;
        }
        if (n == 0) return IoStatus::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStatus::WouldBlock;
        return IoStatus::Failed;
    }
}

bool send_all(const Socket& socket, std::string_view data, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!data.empty()) {
        ssize_t n = ::send(fd_of(socket.get()), data.data(), data.size(), SEND_FLAGS);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_of(socket.get()), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
    return true;
}

void close_connection(Socket& socket) {
    if (!socket.valid()) return;
    ::shutdown(fd_of(socket.get()), SHUT_WR);
    char sink[4096];
    std::size_t discarded = 0;
    std::size_t n = 0;
    while (discarded < MOST_DISCARDED && receive_some(socket, sink, sizeof sink, n) == IoStatus::Done) discarded += n;
    socket.reset();
}

void wait_readable(std::vector<PollEntry>& entries, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) fds[i] = {fd_of(entries[i].socket), POLLIN, 0};
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    int rc = ::poll(fds.data(), fds.size(), ms);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].ready = rc > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    }
}

Waker::Waker() {
    int fds[2];
    if (::pipe(fds) != 0) throw Failure(system_text("pipe", errno));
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

void Waker::clear() noexcept {
    char buffer[256];
    while (::read(fd_of(read_end_), buffer, sizeof buffer) > 0) {
    }
}

#if defined(__linux__) && defined(EPOLLEXCLUSIVE)
namespace {
// Tags of the entries in a ListenerWait's wait set.
constexpr std::uint64_t ALARM_TAG = 0;
constexpr std::uint64_t WORK_TAG = 1;
constexpr std::uint64_t LISTENER_TAG = 2;

bool add_to(int queue, SocketHandle h, std::uint64_t tag, std::uint32_t extra) {
    epoll_event e{};
    e.events = EPOLLIN | extra;
    e.data.u64 = tag;
    return ::epoll_ctl(queue, EPOLL_CTL_ADD, fd_of(h), &e) == 0;
}
}  // namespace

// Each thread has its own wait set; with EPOLLEXCLUSIVE a new connection (or a wake-up of
// `work`) wakes one of the threads waiting on it instead of all of them.
ListenerWait::ListenerWait(const Socket& listener, const Waker& work, const Waker& alarm) noexcept
    : listener_(listener.get()), work_(work.handle()), alarm_(alarm.handle()) {
    int queue = ::epoll_create1(EPOLL_CLOEXEC);
    if (queue < 0) return;  // the plain poll below serves
    if (!add_to(queue, alarm_, ALARM_TAG, 0) || !add_to(queue, work_, WORK_TAG, EPOLLEXCLUSIVE) ||
        !add_to(queue, listener_, LISTENER_TAG, EPOLLEXCLUSIVE)) {
        ::close(queue);
        return;
    }
    queue_ = queue;
}

ListenerWait::~ListenerWait() {
    if (queue_ >= 0) ::close(static_cast<int>(queue_));
}

ListenerWait::Ready ListenerWait::wait(bool listen, std::chrono::milliseconds timeout) {
    if (queue_ < 0 || !listen) {
        std::vector<PollEntry> entries{{alarm_}, {work_}};
        if (listen) entries.push_back({listener_});
        wait_readable(entries, timeout);
        return {listen && entries[2].ready, entries[1].ready, entries[0].ready};
    }
    epoll_event events[3];
    int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), 1 << 30));
    int n = ::epoll_wait(static_cast<int>(queue_), events, 3, ms);
    Ready ready;
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == LISTENER_TAG) ready.listener = true;
        if (events[i].data.u64 == WORK_TAG) ready.work = true;
        if (events[i].data.u64 == ALARM_TAG) ready.alarm = true;
    }
    return ready;
}
#else
ListenerWait::ListenerWait(const Socket& listener, const Waker& work, const Waker& alarm) noexcept
    : listener_(listener.get()), work_(work.handle()), alarm_(alarm.handle()) {}

ListenerWait::~ListenerWait() = default;

ListenerWait::Ready ListenerWait::wait(bool listen, std::chrono::milliseconds timeout) {
    std::vector<PollEntry> entries{{alarm_}, {work_}};
    if (listen) entries.push_back({listener_});
    wait_readable(entries, timeout);
    return {listen && entries[2].ready, entries[1].ready, entries[0].ready};
}
#endif

std::size_t connection_capacity() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MOST_CONNECTIONS;
    rlim_t usable = limit.rlim_cur > 2 * RESERVED_DESCRIPTORS ? limit.rlim_cur - RESERVED_DESCRIPTORS : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 16, MOST_CONNECTIONS);
}

}  // namespace tavro::watchdog
