// The operating system's TCP sockets under the portable code of tcp.cpp (buffers, host:port texts,
// deadlines, error wording): one implementation per OS, posix/socket_posix.cpp here and a
// windows/socket_windows.cpp beside it, picked by the build. Both dial and accept through the plans
// of net/dial.h. Internal to net.
// Thread-safety: a SocketBox may be closed from any thread while one call uses it; every other call
// on one socket comes from the task that owns it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/tcp.h"

namespace orva::net {

struct SocketBox;  // a descriptor that close() may shut from another thread

namespace sys {

inline constexpr std::string_view kClosedText = "use of closed network connection";
inline constexpr std::string_view kTimeoutText = "i/o timeout";
inline constexpr std::string_view kCanceledText = "operation was canceled";

// Why a call on an open socket failed, in the usual socket wording; the caller names the
// operation and the addresses. kind is eof at the end of the stream, timeout past the deadline.
struct Failure {
  std::string why;
  ErrorKind kind = ErrorKind::plain;
};
template <class T>
using Outcome = std::expected<T, Failure>;

// A connected socket and both of its ends (IPv4 peers on a dual-stack socket as plain IPv4).
struct Connected {
  std::shared_ptr<SocketBox> box;
  std::string localHost, remoteHost;
  int localPort = 0, remotePort = 0;
};

// A listening socket, its address text ("[::]:8008") and port.
struct Listening {
  std::shared_ptr<SocketBox> box;
  std::string addr;
  int port = 0;
};

bool isClosed(SocketBox& box);
// Closes at once; a call in progress on another thread ends.
void close(SocketBox& box);
// The descriptor, handed to the caller; the box is closed afterwards. -1 when closed or in use.
int handOver(SocketBox& box);

// See TcpConn::ackAtOnce.
void ackAtOnce(SocketBox& box);

// At least one byte, waiting until the deadline.
Outcome<size_t> receive(SocketBox& box, char* dst, size_t n, Clock::time_point deadline);
Outcome<void> sendAll(SocketBox& box, std::string_view data, Clock::time_point deadline);
Outcome<void> shutdownWrite(SocketBox& box);

// These return whole error texts ("dial tcp ...", "listen tcp ...", "accept tcp ...").
// host may be a name or an IP literal; address is what the caller asked for, for the error texts.
Result<Connected> dial(const std::string& host, const std::string& port, std::string_view address,
                       std::chrono::milliseconds timeout, Context* ctx);
Result<Listening> listen(std::string_view host, int port);
Result<Connected> accept(SocketBox& box, std::string_view addr, Context* ctx);

// Whether ip is an IPv4 or IPv6 loopback address (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool isLoopbackIp(std::string_view ip);

}  // namespace sys
}  // namespace orva::net
