/*
 * Drives TcpListener, TcpConn and the address helpers over real loopback sockets. A typical test
 * starts with listenLoopback and connectPair, then exchanges bytes, sets a deadline, cancels a
 * context or closes from another thread, and compares the error kind or its exact text.
 * BlackholeTest and Listener work on raw sockets instead, because they need a queue length or a
 * closing order that the test controls itself. Fresh listeners ask for port 0 and read the chosen
 * port back, so tests need no fixed numbers.
 */
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <future>
#include <thread>

#include "net/tcp.h"
#include "support/latch.h"

namespace orva::net {
namespace {

using namespace std::chrono_literals;

// The plain sockets these tests use as peers, on either system.
#if defined(_WIN32)
using RawSocket = SOCKET;
// SOCKET is an unsigned type, so a failed call is told by comparing with this value, not by
// testing for a negative number.
constexpr RawSocket kNoSocket = INVALID_SOCKET;
RawSocket rawTcpSocket() {
  // net starts Winsock for its own calls only; these peers may come first.
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  (void)started;
  return ::socket(AF_INET, SOCK_STREAM, 0);
}
void closeRaw(RawSocket s) { ::closesocket(s); }
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
RawSocket rawTcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
void closeRaw(RawSocket s) { ::close(s); }
#endif

// A connected pair over loopback: the dialled end and the accepted end.
struct Pair {
  TcpConn client;
  TcpConn server;
};

// One thread is enough: the kernel finishes the handshake from the listener's backlog, so dial
// returns before accept is called. The checks are EXPECT because gtest's ASSERT macros can be used
// only in functions that return void.
Pair connectPair(TcpListener& ln, const std::string& host = "127.0.0.1") {
  auto client = TcpConn::dial(joinHostPort(host, ln.port()), 5s);
  EXPECT_TRUE(client) << client.error().message();
  auto server = ln.accept();
  EXPECT_TRUE(server) << server.error().message();
  return {std::move(*client), std::move(*server)};
}

TcpListener listenLoopback() {
  // Port 0 lets the system pick a free port; port() tells which.
  auto ln = TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln) << ln.error().message();
  return std::move(*ln);
}

// Probes by listening: the temporary listener is destroyed before the function returns, so the
// caller gets just the answer.
bool ipv6Loopback() { return TcpListener::listen("::1", 0).has_value(); }

TEST(TcpTest, DialAcceptExchangeAndAddresses) {
  TcpListener ln = listenLoopback();
  EXPECT_GT(ln.port(), 0);
  EXPECT_EQ(ln.addr(), "127.0.0.1:" + std::to_string(ln.port()));
  auto [client, server] = connectPair(ln);

  ASSERT_TRUE(client.writeAll("hello"));
  char buf[16];
  auto n = server.read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf, *n), "hello");

  EXPECT_EQ(client.remoteAddr(), "127.0.0.1:" + std::to_string(ln.port()));
  EXPECT_EQ(server.remoteHost(), "127.0.0.1");
  EXPECT_EQ(server.remotePort(), client.localPort());
  EXPECT_EQ(server.remoteAddr(), client.localAddr());
}

TEST(TcpTest, DialByNameTriesEachAddress) {
  // "localhost" may name ::1 first; only 127.0.0.1 listens, so that address must be tried too.
  TcpListener ln = listenLoopback();
  auto c = TcpConn::dial("localhost:" + std::to_string(ln.port()), 5s);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->remoteHost(), "127.0.0.1");
}

TEST(TcpTest, AllInterfacesTakesIPv4AndIPv6ClientsAndShowsIPv4Plainly) {
  auto ln = TcpListener::listen("", 0);
  ASSERT_TRUE(ln) << ln.error().message();
  auto [c4, s4] = connectPair(*ln, "127.0.0.1");
  EXPECT_EQ(s4.remoteHost(), "127.0.0.1");  // not "::ffff:127.0.0.1"
  // Comes after the IPv4 checks so that those still run on a machine without IPv6.
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  EXPECT_EQ(ln->addr(), "[::]:" + std::to_string(ln->port()));
  auto [c6, s6] = connectPair(*ln, "::1");
  EXPECT_EQ(s6.remoteHost(), "::1");
  EXPECT_EQ(s6.remoteAddr(), "[::1]:" + std::to_string(c6.localPort()));
}

TEST(TcpTest, PeekDoesNotConsumeAndBufferedCounts) {
  TcpListener ln = listenLoopback();
  auto [client, server] = connectPair(ln);
  // The hex escape ends at 'r', which is not a hex digit, so five bytes go out: 0x05 and "rest".
  ASSERT_TRUE(client.writeAll("\x05rest"));
  // Bytes still waiting in the kernel do not count; the buffer fills on the first peek or read.
  EXPECT_EQ(server.buffered(), 0u);
  auto b = server.peekByte();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, 0x05);
  // At least 1, not exactly 5, because TCP may deliver the five bytes in pieces.
  EXPECT_GE(server.buffered(), 1u);
  auto again = server.peekByte();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0x05);
  auto first = server.readByte();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 0x05);
  char rest[4];
  ASSERT_TRUE(server.readFull(rest, 4));
  EXPECT_EQ(std::string(rest, 4), "rest");
  EXPECT_EQ(server.buffered(), 0u);
}

TEST(TcpTest, ReadDeadlineTimesOutAndCanBeCleared) {
  TcpListener ln = listenLoopback();
  auto [client, server] = connectPair(ln);
  server.setReadDeadline(Clock::now() + 50ms);
  char buf[8];
  auto n = server.read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::timeout));
  EXPECT_EQ(n.error().message(), "read tcp " + server.localAddr() + "->" + server.remoteAddr() + ": i/o timeout");
  // The deadline is a point in time, not a span per call, so once passed it fails this second call
  // too.
  auto p = server.peekByte();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrorKind::timeout));

  // The connection still works once the deadline is cleared.
  server.setReadDeadline(kNoDeadline);
  ASSERT_TRUE(client.writeAll("x"));
  auto got = server.readByte();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 'x');
}

TEST(TcpTest, EndOfStreamIsEof) {
  TcpListener ln = listenLoopback();
  auto [client, server] = connectPair(ln);
  ASSERT_TRUE(client.writeAll("ab"));
  client.close();
  char buf[4];
  // Two of the four bytes come before the end, which gives "unexpected EOF". The next read starts
  // at the end and reports plain "EOF"; both share the kind eof.
  auto partial = server.readFull(buf, 4);
  ASSERT_FALSE(partial);
  EXPECT_TRUE(partial.error().is(ErrorKind::eof));
  EXPECT_EQ(partial.error().message(), "unexpected EOF");
  auto n = server.read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(ErrorKind::eof));
  EXPECT_EQ(n.error().message(), "EOF");
}

TEST(TcpTest, CloseFromAnotherThreadEndsABlockedRead) {
  TcpListener ln = listenLoopback();
  auto [client, server] = connectPair(ln);
  test::Latch reading(1);
  auto result = std::async(std::launch::async, [&] {
    // The latch opens just before read, so close may come slightly before the call or while it
    // blocks; both must give the same error.
    reading.countDown();
    char buf[8];
    return server.read(buf, sizeof buf);  // no deadline: only close() ends it
  });
  reading.wait();
  server.close();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto n = result.get();
  ASSERT_FALSE(n);
  // A local close must not look like the peer ending the stream, so the kind is not eof.
  EXPECT_FALSE(n.error().is(ErrorKind::eof));
  EXPECT_NE(n.error().message().find("use of closed network connection"), std::string::npos) << n.error().message();
  EXPECT_FALSE(server.isOpen());
  EXPECT_FALSE(server.writeAll("x"));
}

TEST(TcpTest, WriteDeadlineTimesOutWhenThePeerDoesNotRead) {
  TcpListener ln = listenLoopback();
  auto [client, server] = connectPair(ln);
  // The deadline covers the whole writeAll: the first part fits into the socket buffers, then the
  // call waits for room until the 200 ms are over. The server end must stay open meanwhile, or the
  // write could fail with a reset instead of a timeout.
  client.setWriteDeadline(Clock::now() + 200ms);
  std::string big(64 << 20, 'x');  // far more than both socket buffers hold
  auto st = client.writeAll(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::timeout)) << st.error().message();
}

TEST(TcpTest, DialRefusedAndBadAddresses) {
  int port;
  {
    TcpListener ln = listenLoopback();
    port = ln.port();
  }  // closed: nothing listens there now
  auto refused = TcpConn::dial("127.0.0.1:" + std::to_string(port), 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // Bad addresses fail while being parsed, so the message has no target right after "dial tcp" and
  // no "connect:" step. 99999 is above 65535, the largest port.
  auto noPort = TcpConn::dial("127.0.0.1", 1s);
  ASSERT_FALSE(noPort);
  EXPECT_EQ(noPort.error().message(), "dial tcp: address 127.0.0.1: missing port in address");
  auto badPort = TcpConn::dial("127.0.0.1:99999", 1s);
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message(), "dial tcp: address 99999: invalid port");
}

// A listener with a backlog of 0 that never accepts: once its queue is full, further connection
// attempts get no answer, which is how a dial to an unreachable analyser behaves.
class BlackholeTest : public ::testing::Test {
 protected:
  // Leaves address_ naming a port whose queue is full. A failed ASSERT or a skip in here keeps
  // gtest from running the test body, but TearDown is still called.
  void SetUp() override {
    fd_ = rawTcpSocket();
    ASSERT_NE(fd_, kNoSocket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd_, 0), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Fill the queue: dial until one attempt hangs (bounded).
    for (int i = 0; i < 16; ++i) {
      // Each success takes one place in the queue, and the first timeout shows that it is full.
      // The 16 tries bound the loop on systems that keep queueing.
      auto c = TcpConn::dial(address_, 300ms);
      if (!c) {
        ASSERT_TRUE(c.error().is(ErrorKind::timeout)) << c.error().message();
        return;
      }
      filled_.push_back(std::move(*c));
    }
    GTEST_SKIP() << "the accept queue never filled up";
  }
  void TearDown() override {
    if (fd_ != kNoSocket) closeRaw(fd_);
  }

  RawSocket fd_ = kNoSocket;
  std::string address_;
  // The connections that filled the queue; they stay open until the fixture is destroyed.
  std::vector<TcpConn> filled_;
};

TEST_F(BlackholeTest, DialTimesOut) {
  auto start = Clock::now();
  auto c = TcpConn::dial(address_, 200ms);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::timeout));
  EXPECT_EQ(c.error().message(), "dial tcp " + address_ + ": i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(BlackholeTest, ContextEndsADial) {
  // Cancelled before the dial starts, or from another thread while it waits: canceled either way.
  auto before = Context::withCancel(Context::background());
  before->cancel();
  auto c1 = TcpConn::dial(address_, 30s, before.get());
  ASSERT_FALSE(c1);
  EXPECT_TRUE(c1.error().is(ErrorKind::canceled));

  auto during = Context::withCancel(Context::background());
  // Declared after the context, so the thread is joined before the context that it captures by
  // reference goes away.
  std::jthread canceller([&] { during->cancel(); });
  auto c2 = TcpConn::dial(address_, 30s, during.get());
  ASSERT_FALSE(c2);
  EXPECT_TRUE(c2.error().is(ErrorKind::canceled));
  EXPECT_EQ(c2.error().message(), "dial tcp " + address_ + ": operation was canceled");

  // A context that runs out of time ends the dial as a timeout, long before the dial's own 30 s.
  auto timed = Context::withTimeout(Context::background(), 100ms);
  auto start = Clock::now();
  auto c3 = TcpConn::dial(address_, 30s, timed.get());
  ASSERT_FALSE(c3);
  // The kind tells the two endings of a context apart: cancel() gives canceled, running out of
  // time gives timeout.
  EXPECT_TRUE(c3.error().is(ErrorKind::timeout)) << c3.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(TcpTest, AcceptEndsWithContextAndListenerStaysUsable) {
  TcpListener ln = listenLoopback();
  auto ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] { ctx->cancel(); });
  auto c = ln.accept(ctx.get());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrorKind::canceled));
  canceller.join();

  // Cancelling ended one accept call, not the listener: an ordinary pair still connects through
  // it.
  auto [client, server] = connectPair(ln);
  EXPECT_TRUE(server.isOpen());
}

TEST(TcpTest, CloseFromAnotherThreadEndsAcceptAndFreesThePort) {
  TcpListener ln = listenLoopback();
  const int port = ln.port();
  test::Latch accepting(1);
  auto result = std::async(std::launch::async, [&] {
    accepting.countDown();
    return ln.accept();
  });
  accepting.wait();
  ln.close();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  auto c = result.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "accept tcp 127.0.0.1:" + std::to_string(port) + ": use of closed network connection");
  EXPECT_FALSE(ln.isOpen());
  // The port is free again at once.
  auto again = TcpListener::listen("127.0.0.1", port);
  EXPECT_TRUE(again) << again.error().message();
}

TEST(TcpTest, AddressInUseReadsLikeTheSocketError) {
  auto first = TcpListener::listen("", 0);
  ASSERT_TRUE(first) << first.error().message();
  const int port = first->port();
  auto second = TcpListener::listen("", port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  // The first listener holds the port on all interfaces, so a bind to a single address on it
  // collides as well.
  auto v4 = TcpListener::listen("127.0.0.1", port);
  ASSERT_FALSE(v4);
  EXPECT_EQ(v4.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // 70000 is above 65535, so the message has an invalid port and no "bind:" step.
  auto bad = TcpListener::listen("", 70000);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "listen tcp: address 70000: invalid port");
}

TEST(TcpTest, ReleaseHandsTheDescriptorOver) {
  TcpListener ln = listenLoopback();
  const int port = ln.port();
  int fd = ln.release();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ln.isOpen());
  // The first release gave the descriptor away, so there is nothing left to hand over and -1 comes
  // back.
  EXPECT_EQ(ln.release(), -1);
  // Still listening: the descriptor now belongs to us.
  auto c = TcpConn::dial("127.0.0.1:" + std::to_string(port), 5s);
  // The dial succeeds without an accept, since the kernel completes the handshake for a listening
  // socket.
  EXPECT_TRUE(c) << c.error().message();
  closeRaw(static_cast<RawSocket>(fd));
}

TEST(TcpTest, SplitAndJoinHostPort) {
  // A null err marks a case that must parse; in the others host and port are null and not looked
  // at. Brackets are stripped from the host and the zone "%eth0" is kept. The port is not checked
  // as a number here: "host:" gives an empty one.
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80", nullptr},
      {"localhost:8008", "localhost", "8008", nullptr},
      {"[::1]:8008", "::1", "8008", nullptr},
      {"[fe80::1%eth0]:5000", "fe80::1%eth0", "5000", nullptr},
      {":8008", "", "8008", nullptr},
      {"host:", "host", "", nullptr},
      {"localhost", nullptr, nullptr, "address localhost: missing port in address"},
      {"::1", nullptr, nullptr, "address ::1: too many colons in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = splitHostPort(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
  // Brackets are added for a host that contains colons, so that the last colon can again be told
  // from the address when the text is split.
  EXPECT_EQ(joinHostPort("fe80::1", 5000), "[fe80::1]:5000");
  EXPECT_EQ(joinHostPort("10.0.0.5", 5000), "10.0.0.5:5000");
  EXPECT_EQ(joinHostPort("", 8008), ":8008");
}

TEST(TcpTest, LocalIPv4AddressesLeaveOutLoopbackAndLinkLocal) {
  for (const std::string& ip : localIPv4Addresses()) {
    in_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
    EXPECT_FALSE(ip.starts_with("169.254.")) << ip;
  }
}

// A listening socket on an ephemeral port, with SO_REUSEADDR like an ordinary server.
struct Listener {
  // The address is in host byte order. The port in the structure stays 0, so the system picks one,
  // and getsockname writes it back there.
  explicit Listener(std::uint32_t address) {
    fd = rawTcpSocket();
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    // The chain stops at the first failing call; ok is then false and port stays 0.
    ok = fd != kNoSocket && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    socklen_t len = sizeof a;
    ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd != kNoSocket) closeRaw(fd);
    // Marking the socket as closed makes a second close, such as the destructor's, do nothing. The
    // port member is kept so that a test can still ask about it.
    fd = kNoSocket;
  }
  RawSocket fd = kNoSocket;
  int port = 0;
  // gtest's ASSERT cannot be used in a constructor, so the outcome is stored for the test to
  // check.
  bool ok = false;
};

TEST(PortInUse, ListenerOnLoopbackOrAllInterfaces) {
  for (auto address : {static_cast<std::uint32_t>(INADDR_LOOPBACK), static_cast<std::uint32_t>(INADDR_ANY)}) {
    Listener l(address);
    ASSERT_TRUE(l.ok);
    EXPECT_TRUE(portInUse(l.port));
    l.close();
    EXPECT_FALSE(portInUse(l.port));
  }
  // Numbers outside the range of ports count as in use, so they are not taken for a free port.
  EXPECT_TRUE(portInUse(65536));
  EXPECT_TRUE(portInUse(-1));
}

TEST(PortInUse, ClosedConnectionsLingeringOnThePortDoNotCount) {
  // A server that closed its connection first leaves it in TIME_WAIT on its own port; the same
  // server restarted there can still listen, so the port is free.
  Listener l(INADDR_LOOPBACK);
  ASSERT_TRUE(l.ok);
  RawSocket client = rawTcpSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(l.port));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  RawSocket served = ::accept(l.fd, nullptr, nullptr);
  ASSERT_NE(served, kNoSocket);
  // The order matters: the side that closes first keeps TIME_WAIT, and here that must be the
  // accepted end, whose local port is l.port.
  closeRaw(served);
  closeRaw(client);
  l.close();
  EXPECT_FALSE(portInUse(l.port));
}

}  // namespace
}  // namespace orva::net
