// TCP for the whole service: listeners (all interfaces means IPv4 and IPv6 on one socket), dialing
// with a timeout and a Context, connections with read and write deadlines and a buffered reader
// that can peek, host:port texts, the port probe, and this computer's IPv4 addresses. The portable
// part is tcp.cpp; the operating system's sockets are behind net/socket.h, one file per OS.
// Error texts follow the usual socket wording ("listen tcp :8008: bind: address already in use").
// Owns no threads; every blocking call is bounded by a deadline, a Context or close().
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orva::net {

using Clock = std::chrono::steady_clock;
// A deadline that never passes: set it to clear a deadline.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

struct SocketBox;  // internal: a descriptor that close() may shut from another thread
namespace sys {
struct Connected;  // internal: a connected socket of the OS
}  // namespace sys

// One TCP connection. Reads go through a 4096-byte buffer, so peekByte() and buffered() show what
// has arrived without consuming it. A connection is read and written by one task; close() (and only
// close()) may be called from any other thread, and it ends a blocked read or write at once.
class TcpConn {
 public:
  TcpConn();
  ~TcpConn();
  TcpConn(TcpConn&&) noexcept;
  TcpConn& operator=(TcpConn&&) noexcept;

  // address: "host:port" or "[v6]:port"; host may be a name. timeout <= 0 means none. The end of
  // ctx ends the dial ("operation was canceled", or "i/o timeout" when ctx ran out of time).
  static Result<TcpConn> dial(std::string_view address, std::chrono::milliseconds timeout,
                              Context* ctx = nullptr);

  // At least one byte (at most n); an ErrorKind::eof error at the end of the stream, ErrorKind::timeout
  // when the read deadline passes first.
  Result<size_t> read(char* buf, size_t n);
  Result<unsigned char> readByte();
  // Exactly n bytes or an error (an early end of stream is ErrorKind::eof).
  Status readFull(char* buf, size_t n);
  // The next byte without consuming it, waiting for it like read().
  Result<int> peekByte();
  // Bytes already received and not yet read.
  size_t buffered() const;

  // Acknowledges what arrives at once instead of delaying the ACK, for the life of the connection.
  // For protocols whose peers hold back the rest of a message until its first part is acknowledged
  // (Nagle, the default of many DICOM and HL7 stacks), which would otherwise wait for our delayed
  // ACK, 40 ms, per message. Off by default: on Linux it costs a system call before each read that
  // waits. Called by the task that reads the connection.
  void ackAtOnce();

  Status writeAll(std::string_view data);
  // Ends the sending direction: the peer reads end of stream; reading goes on.
  Status closeWrite();

  // Deadlines are absolute and apply to the calls that start after they are set.
  void setReadDeadline(Clock::time_point t);
  void setWriteDeadline(Clock::time_point t);
  void setDeadline(Clock::time_point t);

  // "host:port" ("[::1]:5000" for IPv6); IPv4 peers on a dual-stack socket show as plain IPv4.
  std::string remoteAddr() const;
  std::string remoteHost() const;
  int remotePort() const;
  std::string localAddr() const;
  std::string localHost() const;
  int localPort() const;

  bool isOpen() const;
  // Closes at once; safe from another thread, where it ends a blocked read or write.
  void close();

 private:
  friend class TcpListener;
  struct State;
  explicit TcpConn(std::unique_ptr<State> s);
  static TcpConn adopt(sys::Connected c);
  Result<size_t> fill(char* dst, size_t n);
  Error opError(std::string_view op, std::string_view reason, ErrorKind kind = ErrorKind::plain) const;

  std::unique_ptr<State> s_;
};

class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;

  // host "" listens on every interface, IPv6 and IPv4 together ("::" with IPV6_V6ONLY off), or on
  // 0.0.0.0 where IPv6 is unavailable. port 0 picks a free port.
  static Result<TcpListener> listen(std::string_view host, int port);

  // Waits for the next connection. Ends with ErrorKind::canceled when ctx ends (the listener stays
  // usable) and with "use of closed network connection" once close() was called.
  Result<TcpConn> accept(Context* ctx = nullptr);

  int port() const;
  // "[::]:8008", "0.0.0.0:8008", "127.0.0.1:8008".
  std::string addr() const;
  bool isOpen() const;
  // Stops listening at once (the port is free again); safe from another thread, where it ends a
  // blocked accept().
  void close();
  // Hands the descriptor over to the caller and leaves this object closed; -1 when closed.
  // Not while another thread is inside accept().
  int release();

 private:
  std::shared_ptr<SocketBox> box_;
  std::string addr_;
  int port_ = 0;
};

// "host:port" → {host, port} ("[::1]:80" → {"::1", "80"}); errors read "address X: missing port
// in address", "... too many colons in address" and the like.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);
// Brackets a host that contains a colon: ("::1", 80) → "[::1]:80"; ("", 8008) → ":8008".
std::string joinHostPort(std::string_view host, int port);

// Whether a listener on 127.0.0.1 and this port cannot be opened right now: the one probe of the
// program for "is this port taken". A port outside 0-65535 counts as taken. Connections lingering
// in TIME_WAIT do not make a port taken (the service's own listener would open beside them).
bool portInUse(int port);

// The IPv4 addresses of this computer's interfaces in the order the system lists them, without
// loopback (127.0.0.0/8) and link-local (169.254.0.0/16) ones; empty when the system call fails.
std::vector<std::string> localIPv4Addresses();

}  // namespace orva::net
