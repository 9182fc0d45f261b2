// The Winsock 2 sockets behind net's TCP: non-blocking sockets waited on with WSAPoll, a wake-up
// socket per waiting call so that close() from another thread or a Context's end ends the wait
// (Windows does not wake a poll when another thread shuts the socket), address lookup, dual-stack
// listeners that own their port exclusively, and the socket wording of the other systems.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mstcpip.h>
#include <netioapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>

#include "base/thread_annotations.h"
#include "net/dial.h"
#include "net/socket.h"

namespace orva::net {
namespace {

// Winsock is started once for the whole process, by the first call that needs it, and stays up.
void ensureWinsock() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
}

// A socket this process does not pass to the programs it starts.
SOCKET openSocket(int family, int type, int protocol) {
  ensureWinsock();
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return s;
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return s;
}

// A loopback UDP socket that a datagram to itself makes readable: what an eventfd is elsewhere,
// for WSAPoll to wait on beside a TCP socket.
class Waker {
 public:
  Waker() {
    s_ = openSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s_ == INVALID_SOCKET) {
      err_ = ::WSAGetLastError();
      return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr_), &len) != 0) {
      err_ = ::WSAGetLastError();
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  ~Waker() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Safe from any thread while another waits on socket().
  void wake() const {
    if (s_ == INVALID_SOCKET) return;
    const char one = 1;
    ::sendto(s_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
  }
  SOCKET socket() const { return s_; }
  int setupError() const { return err_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
  sockaddr_in addr_{};
  int err_ = 0;
};

}  // namespace

// A socket shared by the task that uses it and whoever may close it. close() from another thread
// marks it closed and wakes every wait on it through the box's Waker, but the socket itself is
// released only when no call holds it any more, so its handle can never be reused under a call
// that is still running. Thread-safety: any method from any thread; mu_ guards the state, which is
// private (a struct only to match the headers' declarations).
struct SocketBox {
  explicit SocketBox(SOCKET s) : s_(s) {}
  ~SocketBox() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SocketBox(const SocketBox&) = delete;
  SocketBox& operator=(const SocketBox&) = delete;

  // The socket for one call, or INVALID_SOCKET once closed; pair with release().
  SOCKET acquire() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || s_ == INVALID_SOCKET) return INVALID_SOCKET;
    ++users_;
    return s_;
  }
  void release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0 && closed_ && s_ != INVALID_SOCKET) {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (s_ == INVALID_SOCKET) return;
    if (users_ > 0) {
      ::shutdown(s_, SD_BOTH);
      // Once closed the box stays closed, so the wake-up is never taken back: every wait on it
      // ends, now or when it starts.
      if (waker_) waker_->wake();
    } else {
      ::closesocket(s_);
      s_ = INVALID_SOCKET;
    }
  }
  bool isClosed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ || s_ == INVALID_SOCKET;
  }
  SOCKET handOver() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || users_ > 0) return INVALID_SOCKET;
    SOCKET s = s_;
    s_ = INVALID_SOCKET;
    closed_ = true;
    return s;
  }
  // The socket that a close() makes readable, made on the first wait; INVALID_SOCKET when it cannot
  // be made (the wait then still ends at its deadline or on the socket's own events).
  SOCKET closeWaker() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!waker_) {
      waker_ = std::make_unique<Waker>();
      if (closed_) waker_->wake();
    }
    return waker_->socket();
  }

 private:
  Mutex mu_;
  SOCKET s_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Waker> waker_ GUARDED_BY(mu_);
};

namespace sys {
namespace {

// Holds the socket of a SocketBox for the length of one call.
class Use {
 public:
  explicit Use(SocketBox* box) : box_(box), s_(box ? box->acquire() : INVALID_SOCKET) {}
  ~Use() {
    if (s_ != INVALID_SOCKET) box_->release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return s_ != INVALID_SOCKET; }
  SOCKET socket() const { return s_; }

 private:
  SocketBox* box_;
  SOCKET s_;
};

// Winsock's codes in the wording the other systems' C libraries give the same conditions, so
// messages and the callers that read them are the same everywhere.
std::string reason(int err) {
  switch (err) {
    case WSAEADDRINUSE: return "address already in use";
    case WSAEADDRNOTAVAIL: return "cannot assign requested address";
    case WSAECONNREFUSED: return "connection refused";
    case WSAECONNRESET: return "connection reset by peer";
    case WSAECONNABORTED: return "software caused connection abort";
    case WSAETIMEDOUT: return "connection timed out";
    case WSAEHOSTUNREACH: return "no route to host";
    case WSAEHOSTDOWN: return "host is down";
    case WSAENETUNREACH: return "network is unreachable";
    case WSAENETDOWN: return "network is down";
    case WSAENETRESET: return "network dropped connection on reset";
    case WSAENOTCONN: return "transport endpoint is not connected";
    case WSAESHUTDOWN: return "cannot send after transport endpoint shutdown";
    case WSAEACCES: return "permission denied";
    case WSAEAFNOSUPPORT: return "address family not supported by protocol";
    case WSAEPROTONOSUPPORT: return "protocol not supported";
    case WSAEMFILE: return "too many open files";
    case WSAENOBUFS: return "no buffer space available";
    case WSAEINVAL: return "invalid argument";
    case WSAENOTSOCK: return "socket operation on non-socket";
    case WSAEMSGSIZE: return "message too long";
    case WSANOTINITIALISED: return "winsock is not started";
    default: break;
  }
  return fmt::format("winsock error {}", err);
}

enum class Wait { ready, timeout, woken, failed };

// Waits until s is ready for events, the deadline passes or one of the wake sockets (any may be
// INVALID_SOCKET) becomes readable. On Wait::failed, WSAGetLastError() tells why.
Wait waitSocket(SOCKET s, short events, Clock::time_point deadline, SOCKET wakeA, SOCKET wakeB = INVALID_SOCKET) {
  WSAPOLLFD fds[3] = {};
  ULONG n = 0;
  fds[n++] = {s, events, 0};
  for (SOCKET w : {wakeA, wakeB}) {
    if (w != INVALID_SOCKET) fds[n++] = {w, POLLRDNORM, 0};
  }
  for (;;) {
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        timeoutMs = 0;
      } else {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = static_cast<int>(std::min<long long>(ms, INT_MAX));
      }
    }
    for (ULONG i = 0; i < n; ++i) fds[i].revents = 0;
    int got = ::WSAPoll(fds, n, timeoutMs);
    if (got == SOCKET_ERROR) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return Wait::failed;
    }
    for (ULONG i = 1; i < n; ++i) {
      if (fds[i].revents != 0) return Wait::woken;
    }
    if (got > 0) return Wait::ready;
    if (timeoutMs == 0 || Clock::now() >= deadline) return Wait::timeout;
  }
}

// A Waker that the end of a Context wakes, for the waits of dial and accept.
class CancelWake {
 public:
  explicit CancelWake(Context* ctx) : ctx_(ctx) {
    if (!ctx_) return;
    waker_ = std::make_unique<Waker>();
    if (waker_->setupError() != 0) return;
    const Waker* w = waker_.get();
    id_ = ctx_->onCancel([w] { w->wake(); });
  }
  ~CancelWake() {
    if (ctx_ && waker_ && waker_->setupError() == 0) ctx_->removeOnCancel(id_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  SOCKET socket() const { return waker_ ? waker_->socket() : INVALID_SOCKET; }
  int setupError() const { return waker_ ? waker_->setupError() : 0; }

 private:
  Context* ctx_;
  std::unique_ptr<Waker> waker_;
  Context::CallbackId id_ = 0;
};

// Text of an IP address; an IPv4-mapped IPv6 address is shown as plain IPv4.
std::string hostOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return buf;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
      return buf;
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (a->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      host += "%";
      host += ::if_indextoname(a->sin6_scope_id, name) ? std::string(name) : std::to_string(a->sin6_scope_id);
    }
    return host;
  }
  return "";
}

int portOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

void setConnOptions(SOCKET s) {
  // Small protocol messages go out at once; dead peers are found by keep-alive probes.
  BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  tcp_keepalive keepAlive{1, 15000, 15000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepAlive, sizeof keepAlive, nullptr, 0, &returned, nullptr, nullptr);
}

std::string lookupError(int err) {
  if (err == WSAHOST_NOT_FOUND || err == WSANO_DATA) return "no such host";
  if (err == WSATRY_AGAIN) return "temporary failure in name resolution";
  return reason(err);
}

struct BindFailure {
  std::string step;
  int err;
};

// A listening socket on one address, or the step that failed and why.
std::expected<SOCKET, BindFailure> openListener(const sockaddr_storage& ss, int len, bool dualStack) {
  SOCKET s = openSocket(ss.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(BindFailure{"socket", ::WSAGetLastError()});
  // Windows' SO_REUSEADDR would let a second socket take over a port in use; exclusive use makes a
  // second listener on the port fail as it does elsewhere.
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  if (ss.ss_family == AF_INET6) {
    DWORD v6only = dualStack ? 0 : 1;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  if (::bind(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    // A port another socket holds exclusively (as every listener here does), or one the system
    // reserved, is refused as an access violation; to the operator it is simply a port in use.
    if (err == WSAEACCES) err = WSAEADDRINUSE;
    return std::unexpected(BindFailure{"bind", err});
  }
  if (::listen(s, SOMAXCONN) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return std::unexpected(BindFailure{"listen", err});
  }
  return s;
}

// The socket address of an IP literal (brackets allowed around IPv6).
std::optional<std::pair<sockaddr_storage, int>> literalAddress(std::string_view host, int port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<u_short>(port));
    return std::pair{ss, static_cast<int>(sizeof(sockaddr_in))};
  }
  ss = {};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<u_short>(port));
    return std::pair{ss, static_cast<int>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

// The ends of a connected socket, with the options every connection of the program has.
Connected connectedOf(SOCKET s) {
  setConnOptions(s);
  Connected c;
  c.box = std::make_shared<SocketBox>(s);
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    c.localHost = hostOf(ss);
    c.localPort = portOf(ss);
  }
  ss = {};
  len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    c.remoteHost = hostOf(ss);
    c.remotePort = portOf(ss);
  }
  return c;
}

// Makes the wake-up for ctx's end; else the step that failed and why.
std::optional<std::string> readyWake(std::optional<CancelWake>& wake, Context* ctx) {
  wake.emplace(ctx);
  if (wake->setupError() != 0) return "socket: " + reason(wake->setupError());
  return std::nullopt;
}

// One connect attempt to one address; the connection, or why it failed.
Outcome<Connected> connectSocket(const addrinfo& ai, Clock::time_point deadline, SOCKET wake) {
  SOCKET s = openSocket(ai.ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return std::unexpected(Failure{"socket: " + reason(::WSAGetLastError())});
  auto failWith = [&](Failure f) {
    ::closesocket(s);
    return std::unexpected(std::move(f));
  };
  if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK && err != WSAEINPROGRESS) return failWith({"connect: " + reason(err)});
    switch (waitSocket(s, POLLWRNORM, deadline, wake)) {
      case Wait::ready:
        break;
      case Wait::timeout:
        return failWith({std::string(kTimeoutText), ErrorKind::timeout});
      case Wait::woken:
        return failWith({std::string(kCanceledText), ErrorKind::canceled});
      case Wait::failed:
        return failWith({"connect: " + reason(::WSAGetLastError())});
    }
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = ::WSAGetLastError();
    if (soErr != 0) return failWith({"connect: " + reason(soErr)});
  }
  return connectedOf(s);
}

// getaddrinfo's codes, and non-blocking connects waited on with WSAPoll beside a Waker that the
// Context's end wakes.
class WinsockDial final : public DialSystem {
 public:
  explicit WinsockDial(Context* ctx) : ctx_(ctx) {}

  std::string lookupError(int code) override { return sys::lookupError(code); }
  bool maybeHiddenByAddrConfig(int code) override { return code == WSAHOST_NOT_FOUND || code == WSANO_DATA; }
  std::string textOf(const sockaddr_storage& ss) override { return joinHostPort(hostOf(ss), portOf(ss)); }
  std::optional<std::string> prepare() override { return readyWake(wake_, ctx_); }
  Outcome<Connected> connectOne(const addrinfo& ai, Clock::time_point deadline) override {
    return connectSocket(ai, deadline, wake_->socket());
  }

 private:
  Context* ctx_;
  std::optional<CancelWake> wake_;
};

// accept on the listener's socket, waiting with WSAPoll beside the Context's Waker and the box's:
// Windows does not wake a poll when another thread closes the socket, so close() sends its own.
class WinsockAccept final : public AcceptSystem {
 public:
  WinsockAccept(SocketBox& box, SOCKET s, Context* ctx) : box_(box), s_(s), ctx_(ctx) {}

  std::optional<std::string> prepare() override { return readyWake(wake_, ctx_); }
  std::expected<Connected, AcceptTurn> acceptOne() override {
    if (box_.isClosed()) return std::unexpected(AcceptTurn{AcceptNext::closed});
    sockaddr_storage ss{};
    int len = sizeof ss;
    SOCKET s = ::accept(s_, reinterpret_cast<sockaddr*>(&ss), &len);
    if (s != INVALID_SOCKET) {
      // The accepted socket takes the listener's non-blocking mode, but not its handle's
      // no-inherit flag.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
      return connectedOf(s);
    }
    int err = ::WSAGetLastError();
    if (box_.isClosed()) return std::unexpected(AcceptTurn{AcceptNext::closed});
    // A connection that was reset while it waited in the queue is not the listener's failure.
    if (err == WSAEINTR || err == WSAECONNRESET || err == WSAECONNABORTED) {
      return std::unexpected(AcceptTurn{AcceptNext::again});
    }
    if (err != WSAEWOULDBLOCK) return std::unexpected(AcceptTurn{AcceptNext::failed, reason(err)});
    return std::unexpected(AcceptTurn{AcceptNext::wait});
  }
  AcceptTurn wait() override {
    switch (waitSocket(s_, POLLRDNORM, kNoDeadline, wake_->socket(), box_.closeWaker())) {
      case Wait::ready:
      case Wait::timeout:
        break;
      case Wait::woken:
        return {box_.isClosed() ? AcceptNext::closed : AcceptNext::canceled};
      case Wait::failed:
        return {AcceptNext::failed, reason(::WSAGetLastError())};
    }
    return {AcceptNext::again};
  }

 private:
  SocketBox& box_;
  SOCKET s_;
  Context* ctx_;
  std::optional<CancelWake> wake_;
};

// After a call that did not go through: a real error ends the call (as "closed" when close() caused
// it); "would block" waits until the socket is ready for events, the deadline passes or close().
Outcome<void> awaitSocket(SocketBox& box, SOCKET s, int err, short events, Clock::time_point deadline) {
  if (err != WSAEWOULDBLOCK) {
    if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
    return std::unexpected(Failure{reason(err)});
  }
  switch (waitSocket(s, events, deadline, box.closeWaker())) {
    case Wait::ready:
    case Wait::woken:
      return {};
    case Wait::timeout:
      return std::unexpected(Failure{std::string(kTimeoutText), ErrorKind::timeout});
    case Wait::failed:
      break;
  }
  return std::unexpected(Failure{reason(::WSAGetLastError())});
}

// Calls on a socket take an int length; larger buffers go in pieces.
int chunk(size_t n) { return static_cast<int>(std::min<size_t>(n, INT_MAX)); }

}  // namespace

bool isClosed(SocketBox& box) { return box.isClosed(); }
void close(SocketBox& box) { box.close(); }
int handOver(SocketBox& box) {
  // Windows keeps socket handles within 32 bits so that they can be passed between 32- and 64-bit
  // processes; the int of this interface holds them.
  SOCKET s = box.handOver();
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}

void ackAtOnce(SocketBox& box) {
  // Every segment acknowledged at once, no delayed ACK. Unlike Linux's quick-ACK mode, the setting
  // stays for the connection's life.
  Use use(&box);
  if (!use.ok()) return;
  TCP_ACK_FREQUENCY_PARAMETERS ackEvery{1};
  DWORD returned = 0;
  ::WSAIoctl(use.socket(), SIO_TCP_SET_ACK_FREQUENCY, &ackEvery, sizeof ackEvery, nullptr, 0, &returned, nullptr,
             nullptr);
}

Outcome<size_t> receive(SocketBox& box, char* dst, size_t n, Clock::time_point deadline) {
  Use use(&box);
  if (!use.ok()) return std::unexpected(Failure{std::string(kClosedText)});
  for (;;) {
    if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
    int k = ::recv(use.socket(), dst, chunk(n), 0);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) {
      if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
      return std::unexpected(Failure{"EOF", ErrorKind::eof});
    }
    int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (auto ready = awaitSocket(box, use.socket(), err, POLLRDNORM, deadline); !ready) {
      return std::unexpected(ready.error());
    }
  }
}

Outcome<void> sendAll(SocketBox& box, std::string_view data, Clock::time_point deadline) {
  Use use(&box);
  if (!use.ok()) return std::unexpected(Failure{std::string(kClosedText)});
  while (!data.empty()) {
    if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
    int k = ::send(use.socket(), data.data(), chunk(data.size()), 0);
    if (k > 0) {
      data.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    int err = k < 0 ? ::WSAGetLastError() : WSAEWOULDBLOCK;
    if (err == WSAEINTR) continue;
    if (auto ready = awaitSocket(box, use.socket(), err, POLLWRNORM, deadline); !ready) {
      return std::unexpected(ready.error());
    }
  }
  return {};
}

Outcome<void> shutdownWrite(SocketBox& box) {
  Use use(&box);
  if (!use.ok()) return std::unexpected(Failure{std::string(kClosedText)});
  if (::shutdown(use.socket(), SD_SEND) != 0) return std::unexpected(Failure{reason(::WSAGetLastError())});
  return {};
}

Result<Connected> dial(const std::string& host, const std::string& port, std::string_view address,
                       std::chrono::milliseconds timeout, Context* ctx) {
  ensureWinsock();
  WinsockDial os(ctx);
  return dialWith(os, host, port, address, timeout, ctx);
}

Result<Listening> listen(std::string_view host, int port) {
  ensureWinsock();
  const std::string where = joinHostPort(host, port);
  std::expected<SOCKET, BindFailure> s = std::unexpected(BindFailure{"socket", WSAEAFNOSUPPORT});
  if (host.empty()) {
    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<u_short>(port));
    s = openListener(ss, sizeof(sockaddr_in6), true);
    if (!s && (s.error().err == WSAEAFNOSUPPORT || s.error().err == WSAEADDRNOTAVAIL ||
               s.error().err == WSAEPROTONOSUPPORT)) {
      // No IPv6 on this machine: all IPv4 interfaces then.
      ss = {};
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = htons(static_cast<u_short>(port));
      s = openListener(ss, sizeof(sockaddr_in), false);
    }
  } else if (auto lit = literalAddress(host, port)) {
    s = openListener(lit->first, lit->second, false);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::string h(host);
    int gai = ::getaddrinfo(h.c_str(), nullptr, &hints, &list);
    if (gai != 0) return fail(fmt::format("listen tcp {}: lookup {}: {}", where, host, lookupError(gai)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    // A name listens on its first IPv4 address, else its first IPv6 one.
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
      if (!pick && ai->ai_family == AF_INET6) pick = ai;
    }
    if (!pick) return fail(fmt::format("listen tcp {}: lookup {}: no such host", where, host));
    sockaddr_storage ss{};
    std::memcpy(&ss, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof ss));
    const u_short p = htons(static_cast<u_short>(port));
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = p;
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = p;
    s = openListener(ss, static_cast<int>(pick->ai_addrlen), false);
  }
  if (!s) return fail(fmt::format("listen tcp {}: {}: {}", where, s.error().step, reason(s.error().err)));

  Listening ln;
  ln.box = std::make_shared<SocketBox>(*s);
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getsockname(*s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    ln.port = portOf(ss);
    // The wildcard IPv6 address stays "::" (hostOf would not map it, it is not IPv4-mapped).
    ln.addr = joinHostPort(hostOf(ss), ln.port);
  }
  return ln;
}

Result<Connected> accept(SocketBox& box, std::string_view addr, Context* ctx) {
  Use use(&box);
  WinsockAccept os(box, use.socket(), ctx);
  return acceptWith(os, use.ok(), addr, ctx);
}

bool isLoopbackIp(std::string_view ip) {
  std::string text(ip);
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace sys

std::vector<std::string> localIPv4Addresses() {
  std::vector<std::string> out;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // The list's size is known only by asking; an adapter may appear between the two calls.
  std::vector<unsigned char> buf(16 * 1024);
  ULONG size = static_cast<ULONG>(buf.size());
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    rc = ::GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) buf.resize(size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* ad = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); ad; ad = ad->Next) {
    for (auto* u = ad->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      in_addr a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      uint32_t h = ntohl(a.s_addr);
      if ((h >> 24) == 127) continue;     // loopback
      if ((h >> 16) == 0xA9FE) continue;  // 169.254.0.0/16, link-local
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &a, text, sizeof text);
      out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace orva::net
