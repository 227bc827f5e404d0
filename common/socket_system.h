// What the socket code (socket.cpp) needs of the system, one form per platform
// (socket_posix.cpp, socket_win32.cpp). The calls both systems have alike (name lookups,
// connect, bind, listen, getsockopt, shutdown, poll's records) are made in socket.cpp
// itself; only what differs is here: error codes and which of them count as passing, the
// flags a socket is made with, the calls that move bytes and wait, and their constants.
#pragma once

#include "common/error.h"
#include "common/socket.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <string>

namespace tavro::socket_system {

// The socket's type, the name of the wait call (for its failure), and shutdown's name for
// the sending side.
#ifdef _WIN32
using NativeSocket = SOCKET;
inline constexpr const char* POLL_CALL = "WSAPoll";
inline constexpr int SENDING_SIDE = SD_SEND;
#else
using NativeSocket = int;
inline constexpr const char* POLL_CALL = "poll";
inline constexpr int SENDING_SIDE = SHUT_WR;
#endif
// The events waited for: normal data to read (or a connection to take), room to write.
// Both systems' poll know them; Linux reports them together with POLLIN and POLLOUT, for
// sockets and pipes alike.
inline constexpr short READABLE = POLLRDNORM;
inline constexpr short WRITABLE = POLLWRNORM;

inline NativeSocket native(SocketHandle h) { return static_cast<NativeSocket>(h); }
inline NativeSocket native(const Socket& s) { return native(s.native()); }

// "call: the system's description" (defined in socket.cpp).
Failure system_failure(const std::string& call, int error);

// The error of the socket call that failed last on this thread (errno, WSAGetLastError).
int last_error();
// A non-blocking call found nothing to do now.
bool would_block(int error);
// A signal interrupted the call: it is made again.
bool interrupted(int error);
// A non-blocking connect has started and goes on without us.
bool connect_pending(int error);
// The connection was reset or abandoned before it was accepted.
bool dropped_before_accept(int error);
// The description of getaddrinfo's return code `rc`.
std::string resolver_error_text(int rc);

// A TCP socket for `family`, non-blocking and never inherited; NO_SOCKET on failure
// (last_error says why).
SocketHandle open_tcp(int family);
// Takes one pending connection and makes it non-blocking and never inherited; NO_SOCKET on
// failure (last_error says why).
SocketHandle accept_private(const Socket& listener, sockaddr_storage& peer, socklen_t& length);
// Lets a listener take a port whose earlier connections are still closing, never one on
// which another socket listens. Throws Failure.
void allow_port_reuse(const Socket& listener);

// One recv or send as the system answers it: bytes moved, 0 for the peer's end (receive),
// negative on failure (last_error). `last` marks the last bytes before the end of the
// connection, which may then travel with it.
std::ptrdiff_t receive_bytes(const Socket& socket, char* buffer, std::size_t capacity);
std::ptrdiff_t send_bytes(const Socket& socket, const char* data, std::size_t size, bool last);

// poll over `count` records, `timeout_ms` negative without limit; negative on failure
// (last_error).
int poll_sockets(pollfd* records, std::size_t count, int timeout_ms);

}  // namespace tavro::socket_system
