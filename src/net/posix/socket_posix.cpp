// The POSIX sockets behind net's TCP: descriptors shut from other threads, poll-based waits with
// deadlines and an eventfd that a Context's end wakes, address lookup, dual-stack listeners.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "base/thread_annotations.h"
#include "net/dial.h"
#include "net/socket.h"

namespace orva::net {

// A socket descriptor shared by the task that uses it and whoever may close it. close() from
// another thread shuts the socket down (which wakes a blocked poll, accept or recv) but the number
// itself is released only when no call holds it any more, so it can never be reused under a call
// that is still running. Thread-safety: any method from any thread; mu_ guards the state, which is
// private (a struct only to match the headers' declarations).
struct SocketBox {
  explicit SocketBox(int fd) : fd_(fd) {}
  ~SocketBox() {
    if (fd_ >= 0) ::close(fd_);
  }
  SocketBox(const SocketBox&) = delete;
  SocketBox& operator=(const SocketBox&) = delete;

  // The descriptor for one call, or -1 once closed; pair with release().
  int acquire() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || fd_ < 0) return -1;
    ++users_;
    return fd_;
  }
  void release() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--users_ == 0 && closed_ && fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (fd_ < 0) return;
    if (users_ > 0) {
      ::shutdown(fd_, SHUT_RDWR);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  bool isClosed() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_ || fd_ < 0;
  }
  // Whether waits for data first acknowledge what has arrived; set and read by the owning task.
  void setAckAtOnce() { ackAtOnce_.store(true, std::memory_order_relaxed); }
  bool ackAtOnce() const { return ackAtOnce_.load(std::memory_order_relaxed); }
  int handOver() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_ || users_ > 0) return -1;
    int f = fd_;
    fd_ = -1;
    closed_ = true;
    return f;
  }

 private:
  Mutex mu_;
  int fd_ GUARDED_BY(mu_);
  int users_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> ackAtOnce_{false};
};

namespace sys {
namespace {

// Holds the descriptor of a SocketBox for the length of one call.
class Use {
 public:
  explicit Use(SocketBox* box) : box_(box), fd_(box ? box->acquire() : -1) {}
  ~Use() {
    if (fd_ >= 0) box_->release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  int fd() const { return fd_; }

 private:
  SocketBox* box_;
  int fd_;
};

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The system's text for an error number in the usual lower-case socket wording.
std::string reason(int errnum) {
  char buf[256];
  return lowerFirst(strerror_r(errnum, buf, sizeof buf));
}

// An eventfd that becomes readable when the context ends, for poll() to wait on beside a socket.
class CancelWake {
 public:
  explicit CancelWake(Context* ctx) : ctx_(ctx) {
    if (!ctx_) return;
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd_ < 0) {
      err_ = errno;
      return;
    }
    int efd = efd_;
    id_ = ctx_->onCancel([efd] {
      std::uint64_t one = 1;
      ssize_t n = ::write(efd, &one, sizeof one);
      (void)n;
    });
  }
  ~CancelWake() {
    if (ctx_ && efd_ >= 0) ctx_->removeOnCancel(id_);
    if (efd_ >= 0) ::close(efd_);
  }
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;

  int fd() const { return efd_; }
  int setupError() const { return err_; }

 private:
  Context* ctx_;
  int efd_ = -1;
  int err_ = 0;
  Context::CallbackId id_ = 0;
};

enum class Wait { ready, timeout, woken, failed };

// Waits until fd is ready for events, the deadline passes or wakeFd becomes readable.
Wait waitFd(int fd, short events, Clock::time_point deadline, int wakeFd = -1) {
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
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (wakeFd >= 0 && fds[1].revents != 0) return Wait::woken;
    if (n > 0) return Wait::ready;
    if (timeoutMs == 0 || Clock::now() >= deadline) return Wait::timeout;
  }
}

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
      if (::if_indextoname(a->sin6_scope_id, name)) {
        host += "%";
        host += name;
      }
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

void setConnOptions(int fd) {
  // Small protocol messages go out at once; dead peers are found by keep-alive probes.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Acknowledges at once what has arrived, before waiting for the rest (see TcpConn::ackAtOnce). The
// kernel forgets the setting after the next exchange, so it is set before every wait.
void ackNow(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string lookupError(int gai) {
  if (gai == EAI_NONAME || gai == EAI_NODATA) return "no such host";
  if (gai == EAI_SYSTEM) return reason(errno);
  return lowerFirst(::gai_strerror(gai));
}

struct BindFailure {
  std::string step;
  int err;
};

// A listening socket on one address, or the step that failed and why.
std::expected<int, BindFailure> openListener(const sockaddr_storage& ss, socklen_t len, bool dualStack) {
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(BindFailure{"socket", errno});
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ss.ss_family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(BindFailure{"bind", err});
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(BindFailure{"listen", err});
  }
  return fd;
}

// The socket address of an IP literal (brackets allowed around IPv6).
std::optional<std::pair<sockaddr_storage, socklen_t>> literalAddress(std::string_view host, int port) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  sockaddr_storage ss{};
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (::inet_pton(AF_INET, h.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
  }
  ss = {};
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET6, h.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  return std::nullopt;
}

// The ends of a connected socket, with the options every connection of the program has.
Connected connectedOf(int fd) {
  setConnOptions(fd);
  Connected c;
  c.box = std::make_shared<SocketBox>(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    c.localHost = hostOf(ss);
    c.localPort = portOf(ss);
  }
  ss = {};
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    c.remoteHost = hostOf(ss);
    c.remotePort = portOf(ss);
  }
  return c;
}

// Makes the wake-up for ctx's end; else the step that failed and why.
std::optional<std::string> readyWake(std::optional<CancelWake>& wake, Context* ctx) {
  wake.emplace(ctx);
  if (wake->setupError() != 0) return "eventfd: " + reason(wake->setupError());
  return std::nullopt;
}

// One connect attempt to one address; the connection, or why it failed.
Outcome<Connected> connectFd(const addrinfo& ai, Clock::time_point deadline, int wakeFd) {
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(Failure{"socket: " + reason(errno)});
  auto failWith = [&](Failure f) {
    ::close(fd);
    return std::unexpected(std::move(f));
  };
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failWith({"connect: " + reason(errno)});
    switch (waitFd(fd, POLLOUT, deadline, wakeFd)) {
      case Wait::ready:
        break;
      case Wait::timeout:
        return failWith({std::string(kTimeoutText), ErrorKind::timeout});
      case Wait::woken:
        return failWith({std::string(kCanceledText), ErrorKind::canceled});
      case Wait::failed:
        return failWith({"connect: " + reason(errno)});
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return failWith({"connect: " + reason(soErr)});
  }
  return connectedOf(fd);
}

// getaddrinfo's codes, and non-blocking connects waited on with poll beside an eventfd that the
// Context's end wakes.
class PosixDial final : public DialSystem {
 public:
  explicit PosixDial(Context* ctx) : ctx_(ctx) {}

  std::string lookupError(int code) override { return sys::lookupError(code); }
  bool maybeHiddenByAddrConfig(int code) override { return code == EAI_NONAME || code == EAI_ADDRFAMILY; }
  std::string textOf(const sockaddr_storage& ss) override { return joinHostPort(hostOf(ss), portOf(ss)); }
  std::optional<std::string> prepare() override { return readyWake(wake_, ctx_); }
  Outcome<Connected> connectOne(const addrinfo& ai, Clock::time_point deadline) override {
    return connectFd(ai, deadline, wake_->fd());
  }

 private:
  Context* ctx_;
  std::optional<CancelWake> wake_;
};

// accept4 on the listener's descriptor, waiting with poll beside an eventfd the Context's end wakes.
// close() wakes the poll itself (it shuts the socket down), and the accept after it fails.
class PosixAccept final : public AcceptSystem {
 public:
  PosixAccept(SocketBox& box, int fd, Context* ctx) : box_(box), fd_(fd), ctx_(ctx) {}

  std::optional<std::string> prepare() override { return readyWake(wake_, ctx_); }
  std::expected<Connected, AcceptTurn> acceptOne() override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return connectedOf(fd);
    int err = errno;
    if (box_.isClosed()) return std::unexpected(AcceptTurn{AcceptNext::closed});
    // A connection that was reset while it waited in the queue is not the listener's failure.
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) return std::unexpected(AcceptTurn{AcceptNext::again});
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(AcceptTurn{AcceptNext::failed, reason(err)});
    return std::unexpected(AcceptTurn{AcceptNext::wait});
  }
  AcceptTurn wait() override {
    switch (waitFd(fd_, POLLIN, kNoDeadline, wake_->fd())) {
      case Wait::ready:
      case Wait::timeout:
        break;
      case Wait::woken:
        return {AcceptNext::canceled};
      case Wait::failed:
        return {AcceptNext::failed, reason(errno)};
    }
    return {AcceptNext::again};
  }

 private:
  SocketBox& box_;
  int fd_;
  Context* ctx_;
  std::optional<CancelWake> wake_;
};

}  // namespace

bool isClosed(SocketBox& box) { return box.isClosed(); }
void close(SocketBox& box) { box.close(); }
int handOver(SocketBox& box) { return box.handOver(); }
void ackAtOnce(SocketBox& box) { box.setAckAtOnce(); }

// After a call that did not go through: a real error ends the call (as "closed" when close() caused
// it); "would block" waits until the socket is ready for events, the deadline passes or close().
static Outcome<void> awaitSocket(SocketBox& box, int fd, int err, short events, Clock::time_point deadline) {
  if (err != EAGAIN && err != EWOULDBLOCK) {
    if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
    return std::unexpected(Failure{reason(err)});
  }
  switch (waitFd(fd, events, deadline)) {
    case Wait::ready:
    case Wait::woken:
      return {};
    case Wait::timeout:
      return std::unexpected(Failure{std::string(kTimeoutText), ErrorKind::timeout});
    case Wait::failed:
      break;
  }
  return std::unexpected(Failure{reason(errno)});
}

Outcome<size_t> receive(SocketBox& box, char* dst, size_t n, Clock::time_point deadline) {
  Use use(&box);
  if (use.fd() < 0) return std::unexpected(Failure{std::string(kClosedText)});
  for (;;) {
    ssize_t k = ::recv(use.fd(), dst, n, MSG_DONTWAIT);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) {
      if (box.isClosed()) return std::unexpected(Failure{std::string(kClosedText)});
      return std::unexpected(Failure{"EOF", ErrorKind::eof});
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && box.ackAtOnce()) ackNow(use.fd());
    if (auto ready = awaitSocket(box, use.fd(), err, POLLIN, deadline); !ready) return std::unexpected(ready.error());
  }
}

Outcome<void> sendAll(SocketBox& box, std::string_view data, Clock::time_point deadline) {
  Use use(&box);
  if (use.fd() < 0) return std::unexpected(Failure{std::string(kClosedText)});
  while (!data.empty()) {
    ssize_t k = ::send(use.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      data.remove_prefix(static_cast<size_t>(k));
      continue;
    }
    int err = k < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (auto ready = awaitSocket(box, use.fd(), err, POLLOUT, deadline); !ready) return std::unexpected(ready.error());
  }
  return {};
}

Outcome<void> shutdownWrite(SocketBox& box) {
  Use use(&box);
  if (use.fd() < 0) return std::unexpected(Failure{std::string(kClosedText)});
  if (::shutdown(use.fd(), SHUT_WR) != 0) return std::unexpected(Failure{reason(errno)});
  return {};
}

Result<Connected> dial(const std::string& host, const std::string& port, std::string_view address,
                       std::chrono::milliseconds timeout, Context* ctx) {
  PosixDial os(ctx);
  return dialWith(os, host, port, address, timeout, ctx);
}

Result<Listening> listen(std::string_view host, int port) {
  const std::string where = joinHostPort(host, port);
  std::expected<int, BindFailure> fd = std::unexpected(BindFailure{"socket", EAFNOSUPPORT});
  if (host.empty()) {
    sockaddr_storage ss{};
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    fd = openListener(ss, sizeof(sockaddr_in6), true);
    if (!fd && (fd.error().err == EAFNOSUPPORT || fd.error().err == EADDRNOTAVAIL || fd.error().err == EPROTONOSUPPORT)) {
      // No IPv6 on this machine: all IPv4 interfaces then.
      ss = {};
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_ANY);
      a4->sin_port = htons(static_cast<uint16_t>(port));
      fd = openListener(ss, sizeof(sockaddr_in), false);
    }
  } else if (auto lit = literalAddress(host, port)) {
    fd = openListener(lit->first, lit->second, false);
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
    if (ss.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
    if (ss.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
    fd = openListener(ss, static_cast<socklen_t>(pick->ai_addrlen), false);
  }
  if (!fd) return fail(fmt::format("listen tcp {}: {}: {}", where, fd.error().step, reason(fd.error().err)));

  Listening ln;
  ln.box = std::make_shared<SocketBox>(*fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    ln.port = portOf(ss);
    // The wildcard IPv6 address stays "::" (hostOf would not map it, it is not IPv4-mapped).
    ln.addr = joinHostPort(hostOf(ss), ln.port);
  }
  return ln;
}

Result<Connected> accept(SocketBox& box, std::string_view addr, Context* ctx) {
  Use use(&box);
  PosixAccept os(box, use.fd(), ctx);
  return acceptWith(os, use.fd() >= 0, addr, ctx);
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
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    in_addr a{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) continue;
      std::memcpy(&a, &a6->sin6_addr.s6_addr[12], sizeof a);
    } else {
      continue;
    }
    uint32_t h = ntohl(a.s_addr);
    if ((h >> 24) == 127) continue;          // loopback
    if ((h >> 16) == 0xA9FE) continue;       // 169.254.0.0/16, link-local
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace orva::net
