#include "watchdog/mail/smtp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace tavro::watchdog {
namespace {

std::string os_text(int code) { return std::strerror(code); }

// Milliseconds left before the deadline, for poll(); 0 when it has passed.
int remaining_ms(Deadline deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

// poll() until ready or the deadline; false at the deadline. EINTR restarts the wait
// with the time that is left.
bool poll_until(int fd, short events, Deadline deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, remaining_ms(deadline));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) throw SmtpError("waiting on the connection failed: " + os_text(errno));
    }
}

}  // namespace

std::vector<SocketAddress> resolve_address(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? os_text(errno) : ::gai_strerror(rc);
        throw SmtpError("cannot resolve the mail server '" + host + "': " + why);
    }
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
        auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) ipv4 = text;
        ::freeaddrinfo(found);
    }
    return "[" + ipv4 + "]";
}

void Socket::close() noexcept {
    // Not retried on EINTR: the descriptor is released either way on Linux.
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
    handle_ = INVALID;
}

Socket Socket::connect(const std::vector<SocketAddress>& addresses, Deadline deadline) {
    std::string last_failure = "no address";
    for (const auto& address : addresses) {
        int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            last_failure = os_text(errno);
            continue;
        }
        Socket s(fd);
        const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
        if (::connect(fd, sa, static_cast<socklen_t>(address.bytes.size())) == 0) return s;
        if (errno != EINPROGRESS && errno != EINTR) {
            last_failure = os_text(errno);
            continue;
        }
        if (!poll_until(fd, POLLOUT, deadline)) {
            throw SmtpError("connecting to the mail server timed out");
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error == 0) return s;
        last_failure = os_text(error);
    }
    throw SmtpError("cannot connect to the mail server: " + last_failure);
}

bool Socket::wait(Direction direction, Deadline deadline) const {
    return poll_until(static_cast<int>(handle_), direction == Direction::Read ? POLLIN : POLLOUT, deadline);
}

std::optional<std::size_t> Socket::receive(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(static_cast<int>(handle_), buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw SmtpError("reading from the mail server failed: " + os_text(errno));
    }
}

std::optional<std::size_t> Socket::send(const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(static_cast<int>(handle_), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        throw SmtpError("writing to the mail server failed: " + os_text(errno));
    }
}

}  // namespace tavro::watchdog
