#include "common/socket.h"

#include "common/error.h"
#include "common/socket_system.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

using socket_system::native;
using socket_system::system_failure;

// Non-blocking, and never inherited by the monitored application we start.
void make_private_and_nonblocking(int fd) {
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

namespace socket_system {

int last_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }
// Interrupted, the connect goes on as well.
bool connect_pending(int error) { return error == EINPROGRESS || error == EINTR; }
bool dropped_before_accept(int error) { return error == ECONNABORTED || error == EPROTO; }
std::string resolver_error_text(int rc) { return rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc); }

SocketHandle open_tcp(int family) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd >= 0) make_private_and_nonblocking(fd);
    return fd;
}

SocketHandle accept_private(const Socket& listener, sockaddr_storage& peer, socklen_t& length) {
#if defined(__linux__)
    int fd = ::accept4(native(listener), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
    int fd = ::accept(native(listener), reinterpret_cast<sockaddr*>(&peer), &length);
    if (fd >= 0) make_private_and_nonblocking(fd);
#endif
    return fd >= 0 ? fd : NO_SOCKET;
}

// Lets the port be taken while connections of an earlier run are in TIME_WAIT; on this
// system it still refuses a port on which another socket listens.
void allow_port_reuse(const Socket& listener) {
    int on = 1;
    if (::setsockopt(native(listener), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw system_failure("setsockopt(SO_REUSEADDR)", errno);
    }
}

std::ptrdiff_t receive_bytes(const Socket& socket, char* buffer, std::size_t capacity) {
    return ::recv(native(socket), buffer, capacity, 0);
}

std::ptrdiff_t send_bytes(const Socket& socket, const char* data, std::size_t size, bool last) {
    return ::send(native(socket), data, size, NO_SIGNAL | (last ? LAST_BYTES : 0));
}

int poll_sockets(pollfd* records, std::size_t count, int timeout_ms) {
    return ::poll(records, static_cast<nfds_t>(count), timeout_ms);
}

}  // namespace socket_system

void Socket::close() noexcept {
    // Not retried on EINTR: the descriptor is released either way.
    if (handle_ != NO_SOCKET) ::close(socket_system::native(handle_));
    handle_ = NO_SOCKET;
}

void start_sockets() {}

std::string socket_error_text(int code) { return std::strerror(code); }

Waker::Waker() {
    int fds[2];
    if (::pipe(fds) != 0) throw system_failure("pipe", errno);
    make_private_and_nonblocking(fds[0]);
    make_private_and_nonblocking(fds[1]);
    read_end_ = fds[0];
    write_end_ = fds[1];
}

Waker::~Waker() {
    ::close(native(read_end_));
    ::close(native(write_end_));
}

void Waker::wake() noexcept {
    char byte = 1;
    // A full pipe already wakes the reader; nothing is lost by a failed write.
    [[maybe_unused]] ssize_t n = ::write(native(write_end_), &byte, 1);
}

std::size_t connection_capacity() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return MOST_CONNECTIONS;
    rlim_t usable = limit.rlim_cur > 2 * RESERVED_DESCRIPTORS ? limit.rlim_cur - RESERVED_DESCRIPTORS : limit.rlim_cur / 2;
    return std::clamp<std::size_t>(static_cast<std::size_t>(usable), 16, MOST_CONNECTIONS);
}

}  // namespace tavro
