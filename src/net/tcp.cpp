// The portable half of net's TCP: connection buffers, deadlines, host:port texts and the error
// wording. The operating system's sockets are behind net/socket.h.
#include "net/tcp.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "net/socket.h"

namespace orva::net {
namespace {

using sys::kCanceledText;
using sys::kClosedText;
using sys::kTimeoutText;

// Deadlines are held as raw tick counts so that they fit a std::atomic<std::int64_t>. The count
// goes both ways unchanged, so kNoDeadline comes back as exactly the value that the waits compare
// against.
Clock::time_point fromTicks(std::int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }
std::int64_t toTicks(Clock::time_point t) { return t.time_since_epoch().count(); }

// Digits only: a sign, a space or a service name such as "http" gives nullopt. The five-character
// limit keeps v at 99999 or less, so the int cannot overflow; "65536" passes the loop and fails
// the range check, while "00080" gives 80.
std::optional<int> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TcpConn

struct TcpConn::State {
  std::shared_ptr<SocketBox> box;
  std::vector<char> buf = std::vector<char>(4096);
  // The unread bytes are buf[rpos, rend), with rpos <= rend <= buf.size(). Equal indexes mean an
  // empty buffer, and only then may it be refilled, since a refill writes from the start of buf.
  size_t rpos = 0;
  size_t rend = 0;
  std::atomic<std::int64_t> readDeadline{toTicks(kNoDeadline)};
  std::atomic<std::int64_t> writeDeadline{toTicks(kNoDeadline)};
  std::string localHost, remoteHost;
  int localPort = 0, remotePort = 0;
};

TcpConn::TcpConn() = default;
TcpConn::~TcpConn() = default;
TcpConn::TcpConn(TcpConn&&) noexcept = default;
TcpConn& TcpConn::operator=(TcpConn&&) noexcept = default;
TcpConn::TcpConn(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Without a State there are no addresses to name, so the text shrinks from "read tcp A->B: why" to
// "read: why".
Error TcpConn::opError(std::string_view op, std::string_view why, ErrorKind kind) const {
  std::string where = s_ ? fmt::format(" tcp {}->{}", localAddr(), remoteAddr()) : "";
  return Error(fmt::format("{}{}: {}", op, where, why), kind);
}

// Tells whether this side has closed the socket. A peer that ended its stream does not change the
// answer.
bool TcpConn::isOpen() const { return s_ && !sys::isClosed(*s_->box); }

// s_ stays in place, so the addresses still serve later error texts, and bytes already in the
// buffer can still be read.
void TcpConn::close() {
  if (s_) sys::close(*s_->box);
}

size_t TcpConn::buffered() const { return s_ ? s_->rend - s_->rpos : 0; }

void TcpConn::setReadDeadline(Clock::time_point t) {
  if (s_) s_->readDeadline = toTicks(t);
}
void TcpConn::setWriteDeadline(Clock::time_point t) {
  if (s_) s_->writeDeadline = toTicks(t);
}
void TcpConn::setDeadline(Clock::time_point t) {
  setReadDeadline(t);
  setWriteDeadline(t);
}

std::string TcpConn::remoteHost() const { return s_ ? s_->remoteHost : ""; }
int TcpConn::remotePort() const { return s_ ? s_->remotePort : 0; }
std::string TcpConn::remoteAddr() const { return s_ ? joinHostPort(s_->remoteHost, s_->remotePort) : ""; }
std::string TcpConn::localHost() const { return s_ ? s_->localHost : ""; }
int TcpConn::localPort() const { return s_ ? s_->localPort : 0; }
std::string TcpConn::localAddr() const { return s_ ? joinHostPort(s_->localHost, s_->localPort) : ""; }


// Receives straight from the socket into dst (at least one byte).
Result<size_t> TcpConn::fill(char* dst, size_t n) {
  if (!s_) return fail(opError("read", kClosedText));
  // n must not be 0: a receive of zero bytes returns 0, which would be taken for the end of the
  // stream. The deadline is loaded once here, so a later setReadDeadline() does not move a wait in
  // progress.
  auto got = sys::receive(*s_->box, dst, n, fromTicks(s_->readDeadline.load()));
  if (got) return *got;
  // The end of the stream is reported as a bare "EOF" without operation or addresses; callers
  // recognise it by its kind.
  if (got.error().kind == ErrorKind::eof) return fail("EOF", ErrorKind::eof);
  return fail(opError("read", got.error().why, got.error().kind));
}

Result<size_t> TcpConn::read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (!s_) return fail(opError("read", kClosedText));
  State& s = *s_;
  if (s.rpos == s.rend) {
    // A large read skips the buffer; a small one fills it so later small reads cost no call.
    if (n >= s.buf.size()) return fill(buf, n);
    auto got = fill(s.buf.data(), s.buf.size());
    // The indexes are still equal after a failure, so the buffer counts as empty and a read that
    // timed out can be tried again.
    if (!got) return fail(got.error());
    s.rpos = 0;
    s.rend = *got;
  }
  // Hands out what is there without waiting for more: with 10 bytes buffered and n = 100 it
  // returns 10, and the next call goes to the socket.
  size_t k = std::min(n, s.rend - s.rpos);
  std::memcpy(buf, s.buf.data() + s.rpos, k);
  s.rpos += k;
  return k;
}

Result<unsigned char> TcpConn::readByte() {
  char c;
  auto got = read(&c, 1);
  if (!got) return fail(got.error());
  return static_cast<unsigned char>(c);
}

// The read deadline is absolute, so one deadline bounds the whole loop. On an error the bytes
// received so far are already consumed and their number is not reported, so the caller cannot
// simply repeat the call.
Status TcpConn::readFull(char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = read(buf + done, n - done);
    if (!got) {
      // An end of stream before the first byte passes through as "EOF", a clean end between
      // messages; after it the text says "unexpected EOF". Both have the kind eof, so only the
      // text tells them apart.
      if (done > 0 && got.error().is(ErrorKind::eof)) return fail("unexpected EOF", ErrorKind::eof);
      return fail(got.error());
    }
    done += *got;
  }
  return {};
}

Result<int> TcpConn::peekByte() {
  if (!s_) return fail(opError("read", kClosedText));
  State& s = *s_;
  if (s.rpos == s.rend) {
    // Fills the buffer even for one byte, and rpos stays put, so the next read returns the same
    // byte again.
    auto got = fill(s.buf.data(), s.buf.size());
    if (!got) return fail(got.error());
    s.rpos = 0;
    s.rend = *got;
  }
  // The cast keeps the result in 0-255; a plain char of 0xFF could come out as -1.
  return static_cast<unsigned char>(s.buf[s.rpos]);
}

void TcpConn::ackAtOnce() {
  if (s_) sys::ackAtOnce(*s_->box);
}

// One deadline covers all the pieces sent. After an error part of the data may already have gone
// out, and how much is not reported.
Status TcpConn::writeAll(std::string_view data) {
  if (!s_) return fail(opError("write", kClosedText));
  auto sent = sys::sendAll(*s_->box, data, fromTicks(s_->writeDeadline.load()));
  if (!sent) return fail(opError("write", sent.error().why, sent.error().kind));
  return {};
}

Status TcpConn::closeWrite() {
  if (!s_) return fail(opError("close", kClosedText));
  auto done = sys::shutdownWrite(*s_->box);
  if (!done) return fail(opError("close", done.error().why, done.error().kind));
  return {};
}

TcpConn TcpConn::adopt(sys::Connected c) {
  auto s = std::make_unique<State>();
  s->box = std::move(c.box);
  s->localHost = std::move(c.localHost);
  s->localPort = c.localPort;
  s->remoteHost = std::move(c.remoteHost);
  s->remotePort = c.remotePort;
  return TcpConn(std::move(s));
}

Result<TcpConn> TcpConn::dial(std::string_view address, std::chrono::milliseconds timeout, Context* ctx) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(Error::wrap("dial tcp", hp.error()));
  auto [host, portText] = *hp;
  // A Context that ran out of time is reported as a timeout, any other end as a cancellation.
  auto canceledError = [&]() {
    auto why = ctx ? ctx->err() : std::nullopt;
    if (why && why->kind() == ErrorKind::timeout) {
      return Error(fmt::format("dial tcp {}: {}", address, kTimeoutText), ErrorKind::timeout);
    }
    return Error(fmt::format("dial tcp {}: {}", address, kCanceledText), ErrorKind::canceled);
  };
  // Checked before the port and the name lookup, so a Context that has already ended costs no
  // network call.
  if (ctx && ctx->done()) return fail(canceledError());

  if (!parsePort(portText)) return fail(fmt::format("dial tcp: address {}: invalid port", portText));
  auto connected = sys::dial(host, portText, address, timeout, ctx);
  if (!connected) return fail(connected.error());
  return adopt(std::move(*connected));
}

// ---------------------------------------------------------------------------------------------
// TcpListener

TcpListener::TcpListener() = default;
// A default-constructed or moved-from listener has no box, hence the check.
TcpListener::~TcpListener() {
  if (box_) sys::close(*box_);
}
TcpListener::TcpListener(TcpListener&&) noexcept = default;
// Closes the listener held so far before taking over the other. Without the self-check, assigning
// an object to itself would close its own socket.
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    if (box_) sys::close(*box_);
    box_ = std::move(other.box_);
    addr_ = std::move(other.addr_);
    port_ = other.port_;
  }
  return *this;
}

Result<TcpListener> TcpListener::listen(std::string_view host, int port) {
  if (port < 0 || port > 65535) return fail(fmt::format("listen tcp: address {}: invalid port", port));
  auto listening = sys::listen(host, port);
  if (!listening) return fail(listening.error());
  TcpListener ln;
  ln.box_ = std::move(listening->box);
  ln.addr_ = std::move(listening->addr);
  // The port actually bound, which differs from the argument when that was 0.
  ln.port_ = listening->port;
  return ln;
}

int TcpListener::port() const { return port_; }
std::string TcpListener::addr() const { return addr_; }
bool TcpListener::isOpen() const { return box_ && !sys::isClosed(*box_); }

void TcpListener::close() {
  if (box_) sys::close(*box_);
}

// box_ is kept but marked closed by the handover, so isOpen() turns false and a later close() does
// not touch the descriptor that now belongs to the caller.
int TcpListener::release() { return box_ ? sys::handOver(*box_) : -1; }

Result<TcpConn> TcpListener::accept(Context* ctx) {
  if (!box_) return fail(fmt::format("accept tcp {}: {}", addr_, kClosedText));
  auto accepted = sys::accept(*box_, addr_, ctx);
  if (!accepted) return fail(accepted.error());
  return TcpConn::adopt(std::move(*accepted));
}

// ---------------------------------------------------------------------------------------------
// Addresses

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  auto addrError = [&](std::string_view why) { return fail(fmt::format("address {}: {}", hostport, why)); };
  // The last colon starts the port. In "[::1]:80" that is index 5, right after the ']' at 4, so
  // the host is "::1" and the port "80".
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return addrError("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError("missing ']' in address");
    if (end + 1 == hostport.size()) return addrError("missing port in address");
    // The last colon is not the one after the bracket: "[::1]:80:90" has too many colons,
    // "[::1]80" has no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError("too many colons in address");
      return addrError("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // A bare IPv6 address ends here: "::1" splits at index 1 and leaves ":" as host.
    if (host.find(':') != std::string_view::npos) return addrError("too many colons in address");
  }
  // j and k start the searches past the brackets already matched; without brackets both are 0 and
  // the whole text is searched. The port text is not checked, so "host:" gives an empty port.
  if (hostport.find('[', j) != std::string_view::npos) return addrError("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool portInUse(int port) {
  // Port 0 passes this check and asks for any free port. Every failure to listen counts as in use,
  // whatever its cause; a listener that does open is closed again as the temporary is destroyed.
  if (port < 0 || port > 65535) return true;
  // The same socket options as every listener of the program, so the answer is theirs.
  return !TcpListener::listen("127.0.0.1", port).has_value();
}

}  // namespace orva::net
