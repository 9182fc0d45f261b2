/*
 * Drives the device links over real loopback sockets and checks what an outside observer sees:
 * bytes on the wire, host states and log lines. Helper functions build connected socket pairs,
 * device settings and order requests, while RunningLink runs a whole device task on its own thread
 * until cancelled. Single-connection tests call the protocol choice, the idle wait and the serving
 * code directly; listen and connect tests wait for one state before causing the next event, which
 * fixes the order they compare. Text encodings, dial addresses, the bridge's default workers, the
 * order address check and the firewall commands are covered without a RunningLink.
 */
#include "bridge/links/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/links/recording_host.h"
#include "platform/firewall.h"
#include "support/wait.h"
#include "log_lines.h"

namespace orva::bridge {
namespace {

using orva::bridge::testing::LogLines;

using namespace std::chrono_literals;
using orva::test::freeTcpPort;
using orva::test::waitUntil;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;


// Both ends of a loopback connection.
struct ConnPair {
  net::TcpConn server;  // the bridge's end
  net::TcpConn client;  // the analyser's end
};

// Dialling before accepting works on one thread because the kernel completes the handshake from
// the listener's backlog. The listener closes on return; the two accepted ends live on without it.
ConnPair connPair() {
  auto ln = net::TcpListener::listen("127.0.0.1", 0);
  EXPECT_TRUE(ln) << ln.error().message();
  auto client = net::TcpConn::dial(fmt::format("127.0.0.1:{}", ln->port()), 2000ms);
  EXPECT_TRUE(client) << client.error().message();
  auto server = ln->accept();
  EXPECT_TRUE(server) << server.error().message();
  return {std::move(*server), std::move(*client)};
}

// A stand-in protocol loop: reads until the connection ends, as a real loop does when idle.
void drain(std::string_view, net::TcpConn& conn, Host&, const LogFn&, OrderQueue*, const Device&) {
  char buf[256];
  // A read that fails or meets the end of the stream converts to false, so closing either end of
  // the connection is what ends the loop. The bytes are discarded.
  while (conn.read(buf, sizeof buf)) {
  }
}

// The pauses are shortened so that several retries fit inside the 3 s waits below. The redial
// pause is still long enough for a test to measure.
TransportOptions quickTimers() {
  TransportOptions o;
  o.redialPause = 300ms;
  o.relistenPause = 100ms;
  o.protocolLoop = drain;
  return o;
}

// The id is fixed to "dev1", which is why the expected states and log lines begin with it. Port 0
// serves for tests that hand over an open connection and so never listen or dial.
Device device(std::string mode, std::string protocol, int port, std::string host = "") {
  Device d;
  d.id = "dev1";
  d.enabled = true;
  d.mode = std::move(mode);
  d.protocol = std::move(protocol);
  d.port = port;
  d.host = std::move(host);
  return d;
}

int freePort() {
  auto p = freeTcpPort();
  EXPECT_TRUE(p) << p.error().message();
  // A failed lookup is recorded as a test failure and yields 0 rather than reading an empty
  // result.
  return p ? *p : 0;
}

// A device task on its own thread; stop() cancels it and reports whether it returned promptly.
class RunningLink {
 public:
  // The host is captured by reference, so it must be declared before the link in each test and
  // outlive it. The device, log and options are moved in and belong to the link or its thread.
  RunningLink(Device d, Host& host, LogFn log, TransportOptions opts)
      : ctx_(Context::withCancel(Context::background())),
        device_(std::move(d)),
        thread_([this, &host, log = std::move(log), opts = std::move(opts)] {
          run(device_, ctx_, host, log, opts);
          // Set after run() has come back, so a true value means the whole device task has ended,
          // not just that it saw the cancellation.
          returned_ = true;
        }) {}
  // Cancelling must come before the members are destroyed: the jthread joins in its destructor,
  // and run() is given the context rather than the thread's stop token. Without this line a test
  // that leaves early would block in that join.
  ~RunningLink() { ctx_->cancel(); }

  // Returns false if the task is still running after the given time. The thread is not joined
  // here; that happens on destruction.
  bool stop(std::chrono::milliseconds within = 2000ms) {
    ctx_->cancel();
    return waitUntil([&] { return returned_.load(); }, within);
  }

 private:
  ContextPtr ctx_;
  Device device_;
  // Written by the link's thread and polled by the test's, hence atomic.
  std::atomic<bool> returned_{false};
  // Declared last so that the context, device and flag exist before the thread starts using them,
  // and so that it is joined before they are destroyed.
  std::jthread thread_;
};

// Looks at the newest state alone, so one that is quickly replaced can be missed. Tests that care
// about the full sequence compare host.states() instead.
bool lastStateIs(testing::RecordingHost& host, const std::string& state) {
  return waitUntil([&] { return host.lastState() == state; }, 3000ms);
}

// ---- Addresses and encodings -------------------------------------------------------------------

TEST(DialAddress, BracketsIPv6AndTrimsTheHost) {
  // Trimming covers tabs and newlines as well as spaces, and still leads to brackets: "\t::1\n"
  // with port 2575 becomes "[::1]:2575".
  struct Case {
    std::string host;
    int port;
    std::string want;
  } cases[] = {
      {"fe80::1", 5000, "[fe80::1]:5000"},
      {" 10.0.0.5 ", 5000, "10.0.0.5:5000"},
      {"\t::1\n", 2575, "[::1]:2575"},
      {"analyser.lab", 9100, "analyser.lab:9100"},
  };
  for (const Case& c : cases) EXPECT_EQ(dialAddress(c.host, c.port), c.want) << quote(c.host);
}

TEST(Encodings, EncodeText) {
  // In the first case the three spaces between the dropped letters survive, giving three spaces
  // and "A1". Expected bytes are split into adjacent literals because a hex escape swallows every
  // hex digit after it: "\xA2A1" would be read as one escape.
  struct Case {
    std::string text, encoding, want;
  } cases[] = {
      // é has no Windows-874 code: the whole text goes out as ASCII, Thai dropped too.
      {"ก ข é A1", "tis-620", "   A1"},
      {"กขA1", "tis-620", "\xA1\xA2" "A1"},
      {"€ ฿", "tis-620", "\x80 \xDF"},
      {"กขA1", "ascii", "A1"},
      {"กขé", "utf-8", "กขé"},
      {"กขé", "", "กขé"},
  };
  for (const Case& c : cases) {
    // Compared as hex so that a mismatch in unprintable bytes can be read in the failure message.
    EXPECT_EQ(hexSpaced(encodeText(c.text, c.encoding)), hexSpaced(c.want)) << c.text << " / " << c.encoding;
  }
}

TEST(Encodings, AsciiOnly) {
  EXPECT_EQ(asciiOnly("กขA1"), "A1");
  EXPECT_EQ(asciiOnly("a\xFF" "b\xE0\xA4" "c"), "abc");  // undecodable bytes go too
  // The explicit length keeps the zero byte inside the string. Zero is an ASCII value, so it must
  // pass through rather than end the text.
  EXPECT_EQ(asciiOnly(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(Encodings, DecodeText) {
  // UTF-8 input gets one "?" for a whole run of bad bytes, so "ab\xFF\xFE" "cd\xFF" "e" turns
  // three bad bytes into two marks. The "ascii" setting still decodes Thai UTF-8. In tis-620 each
  // undefined byte gets its own U+FFFD, with no merging.
  struct Case {
    std::string bytes, encoding, want;
  } cases[] = {
      {"\xFF\xFE" "A", "utf-8", "?A"},
      {"A\xE0\xA4" "B\xFF", "", "A?B?"},  // a cut multi-byte character is one run
      {"ab\xFF\xFE" "cd\xFF" "e", "utf-8", "ab?cd?e"},  // ASCII between bad runs ends each
      {"ก\xC0" "ข", "ascii", "ก?ข"},
      {"กข", "utf-8", "กข"},
      {"\xA1\xA2" "A1", "tis-620", "กขA1"},
      {"\x80\x91\x92", "tis-620", "€‘’"},
      {"\x81\xDB\xFC", "tis-620", "\uFFFD\uFFFD\uFFFD"},  // undefined in the code page
  };
  for (const Case& c : cases) EXPECT_EQ(decodeText(c.bytes, c.encoding), c.want) << hexSpaced(c.bytes);
}

TEST(Encodings, Tis620RoundTripsEveryDefinedByte) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    std::string one(1, static_cast<char>(b));
    // Undefined bytes are recognised by their replacement character and left out, since they could
    // not be encoded back to the original value.
    if (decodeText(one, "tis-620") != "\uFFFD") bytes += one;
  }
  EXPECT_EQ(bytes.size(), 256u - 31u);  // Windows-874 leaves 31 byte values undefined
  // All defined bytes go through as one string. A single character without a code would send the
  // whole text down the ASCII path, so one bad mapping shows up as a large difference.
  EXPECT_EQ(hexSpaced(encodeText(decodeText(bytes, "tis-620"), "tis-620")), hexSpaced(bytes));
}

// ---- Protocol choice and the idle wait ---------------------------------------------------------

TEST(ChooseProtocol, FirstByteDecidesAutoAndStaysUnread) {
  // A fixed setting wins over the first byte: "astm" stays "astm" even when 0x0B arrives. With
  // "auto", 0x05 selects "astm", while 0x0B, 'M' and a close without data all give "hl7".
  struct Case {
    std::string setting;
    std::optional<char> first;  // none: the analyser closes without sending
    std::string want;
  } cases[] = {
      {"auto", '\x05', "astm"}, {"auto", '\x0B', "hl7"}, {"auto", 'M', "hl7"},
      {"auto", std::nullopt, "hl7"}, {"astm", '\x0B', "astm"}, {"hl7", '\x05', "hl7"},
      {"csv", std::nullopt, "csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting + " " + (c.first ? hexSpaced(std::string(1, *c.first)) : "close"));
    ConnPair p = connPair();
    p.server.setReadDeadline(Clock::now() + 3s);  // a wrong wait fails the case instead of hanging
    // closeWrite ends the client's sending side, so the server sees the end of the stream where it
    // expected a first byte.
    ASSERT_TRUE(c.first ? p.client.writeAll(std::string(1, *c.first)) : p.client.closeWrite());
    EXPECT_EQ(chooseProtocol(p.server, device("listen", c.setting, 0)), c.want);
    if (c.first && c.setting == "auto") {
      // The byte that decided the protocol must still be readable, otherwise the protocol loop
      // would receive a message with its start cut off.
      auto b = p.server.readByte();
      ASSERT_TRUE(b) << b.error().message();
      EXPECT_EQ(*b, static_cast<unsigned char>(*c.first));
    }
  }
}

OutReq orderRequest(std::string id) {
  OutReq r;
  r.order.id = std::move(id);
  return r;
}

TEST(WaitIdle, WithoutQueueReturnsAtOnce) {
  ConnPair p = connPair();
  auto got = waitIdle(p.server, nullptr);
  ASSERT_TRUE(got) << got.error().message();
  // Success with an empty optional means there is no order to send and the caller should go on to
  // read from the connection.
  EXPECT_FALSE(got->has_value());
}

TEST(WaitIdle, TakesAnOrderOnAQuietLineSoon) {
  ConnPair p = connPair();
  // With capacity 0 a send succeeds when a receiver takes the order, so its result tells whether
  // waitIdle picked it up. This is also why the wait runs on another thread: send blocks the test
  // until then.
  OrderQueue queue(0);
  auto idle = std::async(std::launch::async, [&] { return waitIdle(p.server, &queue); });
  auto start = Clock::now();
  ASSERT_TRUE(queue.send(orderRequest("o-1"), start + 3s));
  // The bound leaves room for a few polls on a slow machine while still catching a wait that
  // ignores the queue.
  EXPECT_LT(Clock::now() - start, 1000ms);  // polled every 300 ms
  auto got = idle.get();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->order.id, "o-1");
}

TEST(WaitIdle, TakesNoOrderWhileBytesAreBuffered) {
  ConnPair p = connPair();
  OrderQueue queue(0);
  ASSERT_TRUE(p.client.writeAll("MSH|"));
  ASSERT_TRUE(p.server.peekByte());  // the message's start is in the reader now
  auto sender = std::async(std::launch::async, [&] { return queue.send(orderRequest("o-2"), Clock::now() + 800ms); });
  // The order must be on offer before waitIdle is called; otherwise an empty result could simply
  // mean that the sender had not started yet. A blocked sender counts towards size().
  ASSERT_TRUE(waitUntil([&] { return queue.size() == 1; }, 2000ms));
  auto got = waitIdle(p.server, &queue);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  // Nobody took the order, so the send ran into its 800 ms deadline and returned false.
  EXPECT_FALSE(sender.get()) << "the order was taken in the middle of a message";
}

TEST(WaitIdle, ArrivingByteEndsTheWaitAndPeerCloseIsAnError) {
  ConnPair p = connPair();
  OrderQueue queue(0);
  auto idle = std::async(std::launch::async, [&] { return waitIdle(p.server, &queue); });
  ASSERT_TRUE(p.client.writeAll("\x05"));
  auto got = idle.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->has_value());
  // The arriving byte ends the wait but stays in the reader, ready for the protocol loop.
  EXPECT_EQ(p.server.buffered(), 1u);

  // The protocol loop's reads have no deadline left over from the polling.
  ASSERT_TRUE(p.server.readByte());
  auto read = std::async(std::launch::async, [&] { return p.server.readByte(); });
  // 700 ms spans more than two 300 ms polls, so a leftover deadline would have ended this read by
  // now.
  EXPECT_EQ(read.wait_for(700ms), std::future_status::timeout) << "a poll deadline was left on the connection";
  ASSERT_TRUE(p.client.writeAll("X"));
  auto b = read.get();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, 'X');

  // A close with nothing buffered must be an error, not the empty success that an arriving byte
  // gives, or a caller could not tell a finished connection from waiting data.
  ConnPair q = connPair();
  q.client.close();
  auto closed = waitIdle(q.server, &queue);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrorKind::eof)) << closed.error().message();
}

// ---- One connection ----------------------------------------------------------------------------

TEST(Serve, AutoHoldsOrdersUntilTheFirstByteThenRunsTheChosenLoop) {
  testing::RecordingHost host;
  LogLines log;
  Device d = device("listen", "auto", 0);
  d.sendOrders = true;
  // Test and link share this queue through the host; the pointer comparison at the end confirms
  // that the protocol loop was handed the same one.
  auto queue = host.outbox(d.id);

  // Both variables are written on the serving thread without a lock, so they may be read only
  // after serving.join().
  std::string chosen;
  OrderQueue* given = nullptr;
  TransportOptions opts;
  // Reads the first byte, then pushes one queued order back as a line, as a protocol loop would.
  opts.protocolLoop = [&](std::string_view protocol, net::TcpConn& conn, Host&, const LogFn&, OrderQueue* q,
                          const Device&) {
    chosen = protocol;
    given = q;
    if (!conn.readByte()) return;
    auto req = waitIdle(conn, q);
    if (!req || !*req) return;
    (void)conn.writeAll("order " + (**req).order.id + "\n");
    (**req).done->send(std::nullopt);
    // Keeps the connection in use until the client closes it, so the test decides when serve()
    // returns.
    drain(protocol, conn, host, log.fn(), q, d);
  };

  ConnPair p = connPair();
  // Taken before serving starts, because serve() closes the connection and the address is needed
  // for the log check afterwards.
  const std::string peer = p.server.remoteAddr();
  std::jthread serving([&] { serve(d, p.server, host, log.fn(), opts); });
  ASSERT_TRUE(waitUntil([&] { return host.lastState() == "dev1 connected " + peer; }, 2000ms));
  // No byte has arrived, so the protocol is still undecided and the offer must time out after 700
  // ms.
  EXPECT_FALSE(queue->send(orderRequest("early"), Clock::now() + 700ms)) << "an order left before the analyser spoke";

  ASSERT_TRUE(p.client.writeAll("\x0B"));
  OutReq req = orderRequest("o-3");
  // The request is passed without being moved, so its done channel can still be used here to
  // receive the loop's answer.
  ASSERT_TRUE(queue->send(req, Clock::now() + 2s));
  auto reply = req.done->recv(Clock::now() + 2s);
  ASSERT_TRUE(reply.has_value());
  // The outer optional says that an answer arrived; the inner one is the nullopt the loop sent.
  EXPECT_FALSE(reply->has_value());
  // "order o-3\n" is exactly 10 bytes, so readFull returns without waiting for the connection to
  // close.
  std::string line(10, '\0');
  ASSERT_TRUE(p.client.readFull(line.data(), line.size()));
  EXPECT_EQ(line, "order o-3\n");

  p.client.close();
  serving.join();
  EXPECT_EQ(chosen, "hl7");
  EXPECT_EQ(given, queue.get());
  EXPECT_THAT(log.lines(), ElementsAre("[BRIDGE] dev1: connected " + peer, "[BRIDGE] dev1: disconnected " + peer));
  EXPECT_FALSE(p.server.isOpen());
}

// A host with neither states nor outboxes still gets its connections served.
TEST(Serve, HostWithoutCapabilitiesGetsNoQueue) {
  struct PlainHost : Host {
    Status onResults(const ResultBatch&) override { return {}; }
    std::vector<Order> ordersForBarcode(const std::string&, const std::string&) override { return {}; }
  } host;
  Device d = device("listen", "hl7", 0);
  // Orders are switched on, so the null queue below comes from the host having no outbox and not
  // from the device's settings.
  d.sendOrders = true;
  bool ran = false;
  OrderQueue* given = nullptr;
  TransportOptions opts;
  opts.protocolLoop = [&](std::string_view, net::TcpConn&, Host&, const LogFn&, OrderQueue* q, const Device&) {
    ran = true;
    given = q;
  };
  ConnPair p = connPair();
  // The log function is null here, which serve() must accept. It can run on the test's own thread
  // because this protocol loop returns at once.
  serve(d, p.server, host, nullptr, opts);
  EXPECT_TRUE(ran);
  EXPECT_EQ(given, nullptr);
}

// ---- Listen mode -------------------------------------------------------------------------------

TEST(ListenMode, StateFollowsTheOpenConnections) {
  testing::RecordingHost host;
  LogLines log;
  const int port = freePort();
  RunningLink link(device("listen", "hl7", port), host, log.fn(), quickTimers());
  ASSERT_TRUE(lastStateIs(host, "dev1 listening"));
  // Checked without waiting, so the log line has to be written before the "listening" state is
  // reported.
  EXPECT_TRUE(log.has(fmt::format("[BRIDGE] dev1: listening on :{} (hl7)", port)));

  const std::string at = fmt::format("127.0.0.1:{}", port);
  auto c1 = net::TcpConn::dial(at, 2000ms);
  ASSERT_TRUE(c1) << c1.error().message();
  // The client's local address is the remote address on the bridge's side, which is the one that
  // states and log lines carry.
  const std::string peer1 = c1->localAddr();
  ASSERT_TRUE(lastStateIs(host, "dev1 connected " + peer1));
  auto c2 = net::TcpConn::dial(at, 2000ms);
  ASSERT_TRUE(c2) << c2.error().message();
  const std::string peer2 = c2->localAddr();
  ASSERT_TRUE(lastStateIs(host, "dev1 connected " + peer2));

  c1->close();
  // The log marks the end of the first connection, as no state change does. Waiting for it makes
  // sure the second close really is the last one.
  ASSERT_TRUE(waitUntil([&] { return log.has("[BRIDGE] dev1: disconnected " + peer1); }, 2000ms));
  c2->close();
  ASSERT_TRUE(waitUntil([&] { return log.has("[BRIDGE] dev1: disconnected " + peer2); }, 2000ms));
  ASSERT_TRUE(lastStateIs(host, "dev1 listening"));
  // The first close left the state alone: only the last open connection brings "listening" back.
  EXPECT_THAT(host.states(), ElementsAre("dev1 listening", "dev1 connected " + peer1, "dev1 connected " + peer2,
                                         "dev1 listening"));
  EXPECT_TRUE(link.stop());
}

TEST(ListenMode, CancellationClosesListenerAndConnectionsAtOnce) {
  testing::RecordingHost host;
  LogLines log;
  const int port = freePort();
  RunningLink link(device("listen", "astm", port), host, log.fn(), quickTimers());
  ASSERT_TRUE(lastStateIs(host, "dev1 listening"));
  auto c = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), 2000ms);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(lastStateIs(host, "dev1 connected " + c->localAddr()));

  // A snapshot to compare after the stop: the drop of the open connection must not add a
  // "listening" state.
  auto before = host.states();
  ASSERT_TRUE(link.stop()) << "the device task did not return";
  c->setReadDeadline(Clock::now() + 2s);
  auto b = c->readByte();
  ASSERT_FALSE(b);
  // The deadline only keeps a broken build from hanging; an end-of-stream error, as opposed to a
  // timeout, proves that the link closed the connection.
  EXPECT_TRUE(b.error().is(ErrorKind::eof)) << b.error().message();
  EXPECT_EQ(host.states(), before) << "no state change after cancellation";
  // Binding the same port again succeeds only if the link has let go of its listener.
  EXPECT_TRUE(net::TcpListener::listen("", port)) << "the port is still held";
}

TEST(ListenMode, TakenPortIsReportedAndRetried) {
  testing::RecordingHost host;
  LogLines log;
  // Port 0 lets the system choose, and the occupant keeps that port bound so that the link's first
  // attempt must fail.
  auto occupant = net::TcpListener::listen("", 0);
  ASSERT_TRUE(occupant) << occupant.error().message();
  const int port = occupant->port();
  RunningLink link(device("listen", "astm", port), host, log.fn(), quickTimers());

  // The Thai text says that the port cannot be opened and that another program may be using it.
  // The bind error itself goes to the log.
  ASSERT_TRUE(lastStateIs(host, fmt::format("dev1 error เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", port)));
  EXPECT_TRUE(log.has(fmt::format("[BRIDGE] dev1: listen :{}: listen tcp :{}: bind: address already in use", port,
                                  port)))
      << ::testing::PrintToString(log.lines());
  // Once the port is released, an attempt after the 100 ms relisten pause can succeed without the
  // link being restarted.
  occupant->close();
  ASSERT_TRUE(lastStateIs(host, "dev1 listening"));
  EXPECT_TRUE(log.has(fmt::format("[BRIDGE] dev1: listening on :{} (astm)", port)));
  EXPECT_TRUE(link.stop());
}

// ---- Connect mode ------------------------------------------------------------------------------

TEST(ConnectMode, RedialsAfterThePauseWhenThePeerCloses) {
  testing::RecordingHost host;
  LogLines log;
  auto analyser = net::TcpListener::listen("127.0.0.1", 0);
  ASSERT_TRUE(analyser) << analyser.error().message();
  const std::string at = fmt::format("127.0.0.1:{}", analyser->port());
  TransportOptions opts = quickTimers();
  // The host is padded with spaces on purpose, while the expected address has none: it must be
  // trimmed for both the dial and the states.
  RunningLink link(device("connect", "hl7", analyser->port(), " 127.0.0.1 "), host, log.fn(), opts);

  // One 5 s limit covers both accepts, so a link that does not redial fails the test instead of
  // blocking it.
  auto limit = Context::withTimeout(Context::background(), 5s);
  auto first = analyser->accept(limit.get());
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(lastStateIs(host, "dev1 connected " + at));
  const std::string local1 = first->remoteAddr();
  first->close();
  auto closedAt = Clock::now();
  auto second = analyser->accept(limit.get());
  ASSERT_TRUE(second) << second.error().message();
  // The new connection may not come sooner than the 300 ms redial pause, which keeps the link from
  // hammering a peer that closes at once.
  EXPECT_GE(Clock::now() - closedAt, opts.redialPause);
  ASSERT_TRUE(lastStateIs(host, "dev1 connected " + at));
  EXPECT_THAT(host.states(), ElementsAre("dev1 connecting " + at, "dev1 connected " + at, "dev1 connecting " + at,
                                         "dev1 connected " + at));
  EXPECT_TRUE(log.has("[BRIDGE] dev1: disconnected " + at));

  // Cancelling closes the live connection at once.
  ASSERT_TRUE(link.stop());
  second->setReadDeadline(Clock::now() + 2s);
  auto b = second->readByte();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrorKind::eof)) << b.error().message();
}

TEST(ConnectMode, FailedDialIsAStateNotALogAndIsRetried) {
  testing::RecordingHost host;
  LogLines log;
  const int port = freePort();  // nothing listens there
  const std::string at = fmt::format("127.0.0.1:{}", port);
  RunningLink link(device("connect", "astm", port, "127.0.0.1"), host, log.fn(), quickTimers());
  // Four states are two full rounds of "connecting" and error, which proves that a failed dial is
  // tried again.
  ASSERT_TRUE(waitUntil([&] { return host.states().size() >= 4; }, 3000ms));
  EXPECT_TRUE(link.stop());
  auto states = host.states();
  ASSERT_GE(states.size(), 4u);
  // Further rounds may have been recorded before the stop took effect, so just the first four are
  // compared. The Thai text says that the device at that address cannot be reached.
  EXPECT_THAT(std::vector(states.begin(), states.begin() + 4),
              ElementsAre("dev1 connecting " + at, "dev1 error ต่อเครื่องที่ " + at + " ไม่ได้",
                          "dev1 connecting " + at, "dev1 error ต่อเครื่องที่ " + at + " ไม่ได้"));
  // An analyser that is switched off would otherwise add a log line on every retry.
  EXPECT_TRUE(log.lines().empty());
}

TEST(ConnectMode, CancellationEndsTheFiveSecondPauseAtOnce) {
  testing::RecordingHost host;
  const int port = freePort();
  TransportOptions opts;  // the real pauses
  opts.protocolLoop = drain;
  RunningLink link(device("connect", "hl7", port, "127.0.0.1"), host, nullptr, opts);
  ASSERT_TRUE(waitUntil([&] { return host.states().size() == 2; }, 3000ms));  // connecting, error: now pausing
  auto start = Clock::now();
  // The 1 s limit is well below the real pause, so returning in time shows that the pause itself
  // was interrupted.
  EXPECT_TRUE(link.stop(1000ms));
  EXPECT_LT(Clock::now() - start, 1000ms);
  // The cancelled pause must not lead to another "connecting" state.
  EXPECT_EQ(host.states().size(), 2u);
}

// ---- Wiring into the bridge ---------------------------------------------------------------------

// The bridge's own workers run the device links with the bridge's log and its host's states.
TEST(BridgeWiring, DefaultWorkersRunTheDeviceLinks) {
  auto dir = orva::test::TempDir::create("device-wiring");
  ASSERT_TRUE(dir) << dir.error().message();
  LogLines log;
  Options o;
  o.configPath = dir->path() + "/bridge.json";
  o.spoolDir = dir->path() + "/bridge";
  o.baseURL = "http://127.0.0.1:9/api/";
  o.logSink = log.fn();
  const int port = freePort();
  Config cfg;
  cfg.enabled = true;
  cfg.devices = {device("listen", "hl7", port)};
  // The bridge gets its devices from this file, so it has to be written before the bridge is
  // created and run.
  ASSERT_TRUE(saveConfig(o.configPath, cfg));
  auto bridge = Bridge::create(std::move(o));
  ASSERT_TRUE(bridge) << bridge.error().message();

  auto ctx = Context::withCancel(Context::background());
  std::jthread running([&] { (*bridge)->run(ctx); });
  // Declared after the thread and therefore destroyed before it, so the context is cancelled
  // before the jthread joins. A failed ASSERT returns early, and without this the join would wait
  // for a bridge that nobody stops.
  struct CancelOnExit {
    ContextPtr ctx;
    ~CancelOnExit() { ctx->cancel(); }
  } stopAtEnd{ctx};
  auto stateOf = [&] {
    const auto states = (*bridge)->status().devices;
    auto it = states.find("dev1");
    // A device that has not reported yet gives an empty string, so polling can begin before its
    // first state.
    return it == states.end() ? std::string() : it->second.state + " " + it->second.detail;
  };
  ASSERT_TRUE(waitUntil([&] { return log.has(fmt::format("[BRIDGE] dev1: listening on :{} (hl7)", port)); }, 5000ms))
      << ::testing::PrintToString(log.lines());
  auto c = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), 2000ms);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(waitUntil([&] { return stateOf() == "connected " + c->localAddr(); }, 3000ms)) << stateOf();
}

// ---- Separate order connection -----------------------------------------------------------------

TEST(SendOrder, NeedsAnOrderAddress) {
  // A complete listen device with no address for sending orders: the call must fail with a message
  // that starts with the device id. The Thai text says that the address is not set.
  Device d = device("listen", "hl7", 5000);
  d.id = "cbc-1";
  auto st = sendOrder(d, Order{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cbc-1: ไม่ได้ตั้งที่อยู่ส่งคำสั่งตรวจ");
}

// ---- Firewall rule -----------------------------------------------------------------------------

TEST(Firewall, NetshCommands) {
  using Cmds = std::vector<std::vector<std::string>>;
  // The old rule is deleted before one is added, so applying the ports again does not pile up
  // rules with the same name. With no ports the delete stands alone and leaves none.
  const std::vector<std::string> del = {"advfirewall", "firewall", "delete", "rule", "name=RUDORudu Reader Bridge"};
  auto add = [](std::string ports) {
    // Each argument is its own element, so the spaces in the rule name need no quoting here.
    // Several ports share one rule as a comma-separated list in the order given.
    return std::vector<std::string>{"advfirewall", "firewall",     "add",          "rule",
                                    "name=RUDORudu Reader Bridge", "dir=in", "action=allow", "protocol=TCP",
                                    "localport=" + ports};
  };
  struct Case {
    std::vector<int> ports;
    Cmds want;
  } cases[] = {
      {{}, Cmds{del}},
      {{5000}, Cmds{del, add("5000")}},
      {{5000, 11112, 2575}, Cmds{del, add("5000,11112,2575")}},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::netshCommands(c.ports), c.want) << c.ports.size();

  // An empty Windows directory falls back to C:\Windows; a given one is used as the root of the
  // path.
  EXPECT_EQ(platform::netshPath(""), "C:\\Windows\\System32\\netsh.exe");
  EXPECT_EQ(platform::netshPath("D:\\WINNT"), "D:\\WINNT\\System32\\netsh.exe");
}

}  // namespace
}  // namespace orva::bridge
