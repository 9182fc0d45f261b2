/*
 * Drives a real HttpServer over loopback TCP with hand-written request bytes, so the tests see
 * precisely what goes over the wire. A test adds its routes to the fixture's router and calls
 * start(), which binds a free port and runs serve() on another thread; two tests build a server of
 * their own instead. Requests go out through roundTrip() or a connection from connect(), and
 * readReply() turns the bytes that come back into a Reply. TearDown() closes the server first,
 * then waits for serve() to return, and destroys the server last, because the serving thread works
 * on a plain pointer to it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "net/http.h"

namespace orva::net {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // upper bound of every wait in these tests

// An answer as it came over the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // Names match without regard to case. Tests use the count to tell a missing header from an empty
  // one and to catch duplicates; header() can do neither, since it gives the first match, or ""
  // when there is none.
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [k, v] : headers) n += equalFold(k, name) ? 1 : 0;
    return n;
  }
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalFold(k, name)) return v;
    }
    return "";
  }
};

// Reads one answer; the body is as long as Content-Length says (none for HEAD).
Result<Reply> readReply(TcpConn& c, bool head = false) {
  // Goes byte by byte so that nothing after the blank line is taken: the body, or the next answer
  // on a kept-alive connection, is still there for the reads that follow.
  std::string text;
  while (!text.ends_with("\r\n\r\n")) {
    auto b = c.readByte();
    if (!b) return fail(b.error());
    text.push_back(static_cast<char>(*b));
  }
  Reply r;
  // The final four bytes are cut off first; otherwise the split would leave empty lines at the
  // end, and the loop below would refuse them for having no colon.
  auto lines = splitOn(std::string_view(text).substr(0, text.size() - 4), "\r\n");
  auto statusLine = splitOn(lines.at(0), " ");
  // Two parts are enough, so "HTTP/1.1 200" passes without a reason phrase.
  if (statusLine.size() < 2 || statusLine[0] != "HTTP/1.1") return fail("bad status line: " + std::string(lines[0]));
  // A status that is not a number becomes 0, which no test expects.
  r.status = static_cast<int>(parseInt64(statusLine[1]).value_or(0));
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return fail("bad header line: " + std::string(lines[i]));
    // Splits at the first colon only, so a value may hold colons itself.
    r.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(trimSpace(lines[i].substr(colon + 1))));
  }
  // A missing or unreadable length counts as 0. An interim 100 answer therefore ends at its blank
  // line, and the next readReply() starts at the final answer.
  size_t length = static_cast<size_t>(parseInt64(r.header("Content-Length")).value_or(0));
  // A HEAD answer announces a length but sends no bytes for it; trying to read them would block
  // until the deadline or the end of the connection.
  if (!head && length > 0) {
    r.body.resize(length);
    if (auto st = c.readFull(r.body.data(), length); !st) return fail(st.error());
  }
  return r;
}

// The deadline is set once and covers the whole life of the connection, not each call. Code that
// needs a fresh bound for reading sets the read deadline again.
Result<TcpConn> connect(int port, const std::string& host = "127.0.0.1") {
  auto c = TcpConn::dial(joinHostPort(host, port), kWait);
  if (c) c->setDeadline(Clock::now() + kWait);
  return c;
}

// One request on a connection of its own.
Result<Reply> roundTrip(int port, std::string_view request, const std::string& host = "127.0.0.1", bool head = false) {
  auto c = connect(port, host);
  if (!c) return fail(c.error());
  if (auto st = c->writeAll(request); !st) return fail(st.error());
  return readReply(*c, head);
}

// extra holds whole header lines, each with its own \r\n, for example "Accept-Encoding: gzip\r\n".
// With "Connection: close" the server is asked to hang up after this one answer.
std::string getRequest(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\n\r\n", path, extra);
}

// True when the server ends the connection (end of stream, or a reset) within the test bound.
bool closedByServer(TcpConn& c) {
  c.setReadDeadline(Clock::now() + kWait);
  char buf[256];
  // Bytes still in flight are thrown away, up to 1000 reads of 256 bytes, so a peer that keeps
  // sending cannot hold the test here for good.
  for (int i = 0; i < 1000; ++i) {
    auto n = c.read(buf, sizeof buf);
    // A timeout means the connection is still open; any other error counts as its end.
    if (!n) return !n.error().is(ErrorKind::timeout);
  }
  return false;
}

// Counts arrivals and holds them until opened; every wait is bounded.
class Gate {
 public:
  // Called on handler threads. Waiting gives up the mutex, so further handlers can arrive while
  // earlier ones are held. After kWait a handler goes on even if nobody opened the gate.
  void arrive() {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, kWait, [&] { return open_; });
  }
  // False when fewer than n have arrived within kWait.
  bool waitArrived(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return arrived_ >= n; });
  }
  // The gate stays open: a handler that arrives later finds open_ set and passes without waiting.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  bool open_ = false;
};

// Tries to bind ::1 on any free port; the listener is a temporary and is gone again when the
// function returns.
bool ipv6Loopback() { return TcpListener::listen("::1", 0).has_value(); }

// Tests add their own routes before start(). Until then server_ is null and serving_ is not valid,
// and TearDown() allows for both, so a test may also run without the fixture's server.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Answers with eight fields joined by "|": method, path, query, body, client address, the
    // X-Req values, Remote_Addr and Accept-Encoding. Each X-Req value gets a comma after it, so 1
    // and 2 give "1,2,".
    routes_.handle("/echo/", [](const Request& req, Response& res) {
      std::string xs;
      for (auto [it, end] = req.headers.equal_range("X-Req"); it != end; ++it) xs += it->second + ",";
      res.body = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", req.method, req.path, req.query, req.body, req.remoteAddr, xs,
                             req.header("Remote_Addr"), req.header("Accept-Encoding"));
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
    });
  }

  // Port 0 lets the system pick a free port, so test runs side by side do not collide; port_ then
  // holds the real one.
  void start(const std::string& host = "") {
    auto s = HttpServer::listen(host, 0, routes_);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    port_ = server_->port();
    // The thread gets a plain pointer, so server_ must not be destroyed before serve() has
    // returned.
    serving_ = std::async(std::launch::async, [srv = server_.get()] { return srv->serve(); });
  }

  // serve() has returned, and with {}.
  void expectServeEnded() {
    // get() below uses the future up. A test that has already called this leaves serving_ invalid,
    // and TearDown() then skips the check.
    ASSERT_TRUE(serving_.valid());
    ASSERT_EQ(serving_.wait_for(kWait), std::future_status::ready);
    auto st = serving_.get();
    EXPECT_TRUE(st) << st.error().message();
  }

  void TearDown() override {
    // Must come before the wait: serve() keeps running until the server is closed.
    if (server_) (void)server_->close();
    if (serving_.valid()) expectServeEnded();
    server_.reset();
  }

  Router routes_;  // outlives the server
  std::unique_ptr<HttpServer> server_;
  std::future<Status> serving_;
  int port_ = 0;
};

TEST_F(HttpServerTest, HandlerSeesTheRequestAndItsAnswerGoesOutAsWritten) {
  routes_.handle("/made", [](const Request&, Response& res) {
    res.status = 201;
    res.addHeader("X-Multi", "a");
    res.addHeader("X-Multi", "b");
    res.setHeader("Content-Type", "application/json");
    res.setHeader("Content-Length", "999");  // the server's to write
    // Written out raw, this value would start a header line of its own; the count of "Injected"
    // below shows that it does not.
    res.setHeader("X-Evil", "a\r\nInjected: yes");
    // A long run of one letter would shrink a lot if compressed, and the request offers gzip, so a
    // compressing server would show itself here.
    res.body = R"({"a":")" + std::string(2000, 'x') + R"("})";
  });
  start();
  auto r = roundTrip(port_, getRequest("/made", "Accept-Encoding: gzip, deflate, br\r\n"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->count("X-Multi"), 2u);
  EXPECT_EQ(r->header("Content-Type"), "application/json");
  EXPECT_EQ(r->count("Content-Type"), 1u);
  EXPECT_EQ(r->count("Content-Encoding"), 0u);  // never compressed
  EXPECT_EQ(r->count("Keep-Alive"), 0u);
  EXPECT_EQ(r->count("Injected"), 0u);
  // readReply() reads as many bytes as this header says, so the body check below proves the number
  // too: 6 + 2000 + 2 = 2008. Had the handler's 999 gone out, the body would end after 999 bytes.
  EXPECT_EQ(r->count("Content-Length"), 1u);
  EXPECT_EQ(r->body, R"({"a":")" + std::string(2000, 'x') + R"("})");

  // The path must arrive decoded ("a%20b" as "a b") and the query untouched ("y=%20"). X-Req and
  // x-req are one header with two values, kept in order.
  auto e = roundTrip(port_,
                    "POST /echo/a%20b?x=1&y=%20 HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\nX-Req: 1\r\n"
                    "x-req: 2\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->status, 200);
  // The server listens on all interfaces (dual-stack) and still shows the IPv4 client plainly;
  // the library's own address headers do not reach the handler, the client's do.
  EXPECT_EQ(e->body, "POST|/echo/a b|x=1&y=%20|hello|127.0.0.1|1,2,||gzip");
}

TEST_F(HttpServerTest, RemoteAddrOfIPv6Client) {
  if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  start();
  auto e = roundTrip(port_, getRequest("/echo/"), "::1");
  ASSERT_TRUE(e) << e.error().message();
  // Query and body are empty before the address; the X-Req values, Remote_Addr and Accept-Encoding
  // are empty after it.
  EXPECT_EQ(e->body, "GET|/echo/|||::1|||");
}

TEST_F(HttpServerTest, EveryMethodReachesTheRouter) {
  start();
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "TRACE"}) {
    auto r = roundTrip(port_, fmt::format("{} /echo/m HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", method));
    ASSERT_TRUE(r) << method << ": " << r.error().message();
    EXPECT_EQ(r->status, 200) << method;
    // Only the first two fields are compared; the method in the body proves that the handler
    // itself ran.
    EXPECT_TRUE(r->body.starts_with(std::string(method) + "|/echo/m|")) << method << ": " << r->body;
  }
  // HEAD runs the handler; the answer has the length of its body but no body.
  auto h = roundTrip(port_, "HEAD /echo/m HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", "127.0.0.1", true);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, 200);
  // The handler's text for this request is 27 bytes long, and that number must be announced
  // although none of them are sent.
  EXPECT_EQ(h->header("Content-Length"), std::to_string(std::string("HEAD|/echo/m|||127.0.0.1|||").size()));
  EXPECT_EQ(h->count("Accept-Ranges"), 0u);
}

TEST_F(HttpServerTest, UnknownPathGetsTheOrdinary404) {
  start();
  auto r = roundTrip(port_, getRequest("/bridge/"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->count("Content-Type"), 1u);
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
}

TEST_F(HttpServerTest, AnswerWithoutContentTypeIsNotCalledPlainTextBlindly) {
  // The lengths are given because the second part starts with a zero byte; without one, the string
  // would end right there and be empty.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR", 8);
  struct Case {
    std::string body;
    std::string want;  // "" = no Content-Type at all
  } cases[] = {
      {R"({"version":"1.7.5"})", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {png, "image/png"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"", ""},
  };
  // One route for each case, /t0 to /t4, all added before the server starts. Each handler holds
  // its own copy of the body.
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string body = cases[i].body;
    routes_.handle("/t" + std::to_string(i), [body](const Request&, Response& res) { res.body = body; });
  }
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = roundTrip(port_, getRequest("/t" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header("Content-Type"), cases[i].want) << "case " << i;
    // header() gives "" both for a missing and for an empty Content-Type, so the count is what
    // settles the last case.
    EXPECT_EQ(r->count("Content-Type"), cases[i].want.empty() ? 0u : 1u) << "case " << i;
    EXPECT_EQ(r->body, cases[i].body) << "case " << i;
  }
}

TEST_F(HttpServerTest, ThrowingHandlerAnswers500AndTheServerGoesOn) {
  routes_.handle("/throw", [](const Request&, Response& res) {
    // Set before the throw to show that a half-made answer is dropped: the client must get the
    // standard 500 text instead.
    res.body = "half";
    throw std::runtime_error("boom");
  });
  start();
  auto r = roundTrip(port_, getRequest("/throw"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Internal Server Error\n");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  auto after = roundTrip(port_, getRequest("/echo/"));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->status, 200);
}

TEST_F(HttpServerTest, SlowHandlersDoNotHoldUpOtherRequests) {
  // More slow requests at once than a small fixed pool of threads would take.
  constexpr int kSlow = 12;
  Gate gate;
  routes_.handle("/slow", [&gate](const Request&, Response& res) {
    gate.arrive();  // held here until the test opens the gate
    res.body = "slow";
  });
  start();
  std::vector<std::future<Result<Reply>>> slow;
  for (int i = 0; i < kSlow; ++i) {
    // roundTrip() blocks until its answer comes, so each slow client needs a thread of its own.
    slow.push_back(std::async(std::launch::async, [this] { return roundTrip(port_, getRequest("/slow")); }));
  }
  // The gate is still shut, so twelve arrivals mean twelve handlers inside at the same moment.
  // With fewer threads some would never start, and this wait would run out.
  ASSERT_TRUE(gate.waitArrived(kSlow)) << "the slow handlers did not all run at once";
  auto fast = roundTrip(port_, getRequest("/echo/"));
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(fast->status, 200);  // answered while every slow handler is still inside
  // Has to come before the answers are collected, since none of the slow clients can finish while
  // the gate is shut.
  gate.open();
  for (auto& f : slow) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "slow");
  }
}

TEST_F(HttpServerTest, KeepAliveCarriesSeveralRequestsIncludingPipelined) {
  start();
  auto c = connect(port_);
  ASSERT_TRUE(c) << c.error().message();
  // Carries no Connection header: HTTP/1.1 keeps the connection open by default.
  const std::string req = "GET /echo/k HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c->writeAll(req));
    auto r = readReply(*c);
    ASSERT_TRUE(r) << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->count("Connection"), 0u);
  }
  // Both requests leave in one write, before either answer is read. The server must keep the
  // second while it answers the first.
  ASSERT_TRUE(c->writeAll(req + req));
  for (int i = 0; i < 2; ++i) {
    auto r = readReply(*c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->body.starts_with("GET|/echo/k|"));
  }
  // "Connection: close" from the client is honoured.
  ASSERT_TRUE(c->writeAll(getRequest("/echo/k")));
  auto last = readReply(*c);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(closedByServer(*c));
}

TEST_F(HttpServerTest, BodiesOverOneMiBReachTheHandlerCutAndEndTheConnection) {
  // Reports the body size, whether it was cut, and X-After, a header that sized() puts after
  // Content-Length to show that reading did not stop at the length.
  routes_.handle("/size", [](const Request& req, Response& res) {
    res.body = fmt::format("{} {} {}", req.body.size(), req.bodyCut, req.header("X-After"));
  });
  start();
  const size_t kMiB = size_t{1} << 20;
  // One request whose answer must end the connection.
  auto post = [&](const std::string& request) -> Result<Reply> {
    auto c = connect(port_);
    if (!c) return fail(c.error());
    if (auto st = c->writeAll(request); !st) return fail(st.error());
    auto r = readReply(*c);
    // Checked only once an answer has arrived; a failed read is passed on with its own error.
    if (r && !closedByServer(*c)) return fail("the connection stayed open");
    return r;
  };
  auto sized = [](size_t n) {
    return fmt::format("POST /size HTTP/1.1\r\nHost: localhost\r\nContent-Length: {}\r\nX-After: yes\r\n\r\n", n);
  };
  // The limit itself is still allowed: 1048576 bytes arrive whole and uncut. This goes through
  // roundTrip() because the connection need not end here.
  auto ok = roundTrip(port_, sized(kMiB) + std::string(kMiB, 'b'));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, fmt::format("{} false yes", kMiB));

  // Announced too long: the handler sees every header (those after the length too) at once, and
  // no body.
  auto big = post(sized(kMiB + 1));
  // Only the headers were sent, so getting an answer at all shows that the server did not wait for
  // the 1048577 bytes announced.
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->body, "0 true yes");
  EXPECT_EQ(big->header("Connection"), "close");

  // A chunked body has no length up front; it is cut where it passes the limit.
  std::string chunked;
  // Three chunks of 524288 bytes, each with its size in hex (80000). The second reaches the limit
  // exactly and the third passes it, so the handler gets 1048576 of the 1572864 bytes.
  for (int i = 0; i < 3; ++i) chunked += fmt::format("{:x}\r\n{}\r\n", kMiB / 2, std::string(kMiB / 2, 'c'));
  chunked += "0\r\n\r\n";
  auto c = post("POST /size HTTP/1.1\r\nHost: localhost\r\nX-After: yes\r\nTransfer-Encoding: chunked\r\n\r\n" +
                chunked);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->body, fmt::format("{} true yes", kMiB));

  // Without a length a POST has no body (rather than one read until the client hangs up).
  auto none = roundTrip(port_, "POST /size HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(none) << none.error().message();
  // The trailing space belongs there: X-After was not sent, so the last field is empty.
  EXPECT_EQ(none->body, "0 false ");
}

TEST_F(HttpServerTest, JunkRequestsAreRefusedAndTheServerGoesOn) {
  start();
  const std::string junk[] = {
      std::string("\x00\x01\x02\xff garbage\r\n\r\n", 16),
      "GET\r\n\r\n",
      "BREW /echo/ HTTP/1.1\r\n\r\n",
      "GET /echo/ HTTP/7.0\r\n\r\n",
      "GET /" + std::string(10000, 'p') + " HTTP/1.1\r\n\r\n",
      "GET /echo/ HTTP/1.1\r\nX-Big: " + std::string(100000, 'h') + "\r\n\r\n",
      "GET /echo/ HTTP/1.1\r\nHost: x\r\n",                                    // truncated: no blank line
      "POST /echo/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",                 // body cut short
      "POST /echo/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nxx",    // bad chunk size
      "POST /echo/ HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",  // absurd length
      "\r\n\r\n\r\n",
      std::string(3000, '\xff'),
  };
  for (size_t i = 0; i < std::size(junk); ++i) {
    auto c = connect(port_);
    ASSERT_TRUE(c) << c.error().message();
    (void)c->writeAll(junk[i]);  // the server may stop reading (and reset) before all of it is sent
    (void)c->closeWrite();
    // The sending side is closed by now, so the server can tell that a cut-off request will not go
    // on. It has kWait from here to answer or hang up.
    c->setReadDeadline(Clock::now() + kWait);
    auto r = readReply(*c);
    // Either a 4xx answer or a connection ended without one is fine; a timeout or any other status
    // is not.
    if (r) {
      EXPECT_GE(r->status, 400) << "junk " << i;
      EXPECT_LT(r->status, 500) << "junk " << i;
    } else {
      EXPECT_FALSE(r.error().is(ErrorKind::timeout)) << "junk " << i << " left the connection hanging";
    }
    // Asked after every piece of junk, so a server that breaks is noticed at the piece that broke
    // it.
    auto after = roundTrip(port_, getRequest("/echo/"));
    ASSERT_TRUE(after) << "after junk " << i << ": " << after.error().message();
    EXPECT_EQ(after->status, 200);
  }
}

TEST_F(HttpServerTest, RefusalsNameWhatWasWrong) {
  start();
  // The two long requests are big enough to pass the server's limits: a path of 9001 bytes gives
  // 414, a header value of 70000 bytes gives 431.
  const struct {
    std::string request;
    int status;
  } cases[] = {
      {"BREW /echo/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /echo/ HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
      {"GET /echo/ HTTP/1.1\r\nX-Big: " + std::string(70000, 'h') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    auto r = roundTrip(port_, c.request);
    ASSERT_TRUE(r) << c.status << ": " << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // None of these requests asks for it, so ending the connection is the server's own choice.
    EXPECT_EQ(r->header("Connection"), "close") << c.status;
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << c.status;
    EXPECT_TRUE(r->body.starts_with(std::to_string(c.status) + " ")) << r->body;
  }
}

TEST_F(HttpServerTest, ClientThatWaitsForLeaveToSendItsBodyGetsIt) {
  start();
  auto c = connect(port_);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->writeAll("POST /echo/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // The body has not been sent yet. A server that waited for it before saying anything would leave
  // both sides waiting, and this read would time out.
  auto go = readReply(*c);
  ASSERT_TRUE(go) << go.error().message();
  EXPECT_EQ(go->status, 100);
  ASSERT_TRUE(c->writeAll("hello"));
  auto r = readReply(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with("POST|/echo/||hello|")) << r->body;
}

TEST_F(HttpServerTest, CloseBeforeServeFreesThePortAndServeReturnsAtOnce) {
  // Kept in a local and never started through the fixture, so server_ stays null and TearDown()
  // has nothing to do.
  auto s = HttpServer::listen(0, routes_);
  ASSERT_TRUE(s) << s.error().message();
  const int port = (*s)->port();
  // While bound, the port is taken even though nothing serves it yet.
  auto taken = TcpListener::listen("", port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "listen tcp :" + std::to_string(port) + ": bind: address already in use");

  EXPECT_TRUE((*s)->close());
  EXPECT_TRUE((*s)->close());  // again: nothing more to do
  // Binding the same port again is the proof that close() let go of it.
  auto again = TcpListener::listen("", port);
  ASSERT_TRUE(again) << again.error().message();
  again->close();
  // Runs on its own thread so that the wait for it can have a bound.
  auto served = std::async(std::launch::async, [&] { return (*s)->serve(); });
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(served.get());

  // Destroyed without serve or close: the port is freed too.
  auto t = HttpServer::listen(0, routes_);
  ASSERT_TRUE(t) << t.error().message();
  const int tport = (*t)->port();
  // The arrow reaches the unique_ptr inside the result, so this destroys the server; (*t)->port()
  // above goes one step further, to the server itself.
  t->reset();
  EXPECT_TRUE(TcpListener::listen("", tport)) << "port still taken after destruction";
}

TEST_F(HttpServerTest, CloseWhileServingEndsServeAndRefusesNewConnections) {
  start();
  auto before = roundTrip(port_, getRequest("/echo/"));
  ASSERT_TRUE(before) << before.error().message();
  EXPECT_TRUE(server_->close());
  // Also uses serving_ up, so TearDown() does not wait for it a second time.
  expectServeEnded();
  auto c = TcpConn::dial(joinHostPort("127.0.0.1", port_), kWait);
  ASSERT_FALSE(c);
  // A refusal, unlike a timeout, shows that nothing listens on the port any more.
  EXPECT_NE(c.error().message().find("connection refused"), std::string::npos) << c.error().message();
  EXPECT_TRUE(server_->close());
  // serve after close: returns at once, nothing to serve.
  EXPECT_TRUE(server_->serve());
}

TEST_F(HttpServerTest, ServeTwiceIsAnError) {
  start();
  // Wait until the first serve is surely accepting: a request gets answered.
  ASSERT_TRUE(roundTrip(port_, getRequest("/echo/")));
  // Runs on the test's own thread, so it has to return with the error rather than start accepting.
  auto second = server_->serve();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "http: serve called more than once");
}

TEST_F(HttpServerTest, CloseDropsOpenConnectionsAndEndsRequestContexts) {
  // A promise can be set only once, so /wait must be requested no more than once in this test.
  std::promise<void> entered;
  auto inHandler = entered.get_future();
  std::atomic<bool> sawEnd{false};
  routes_.handle("/wait", [&](const Request& req, Response& res) {
    entered.set_value();
    // The handler stays here until its context ends or kWait is over; sawEnd tells the two apart.
    sawEnd = req.context && req.context->waitFor(kWait);
    res.body = "late";
  });
  start();
  // An idle kept-alive connection and one whose handler is running.
  auto idle = connect(port_);
  ASSERT_TRUE(idle) << idle.error().message();
  ASSERT_TRUE(idle->writeAll("GET /echo/ HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Once the answer has been read, this connection has no request running and counts as idle.
  ASSERT_TRUE(readReply(*idle));
  auto busy = connect(port_);
  ASSERT_TRUE(busy) << busy.error().message();
  ASSERT_TRUE(busy->writeAll("GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // close() must find the handler already inside; closing earlier could drop the connection before
  // the handler ever ran.
  ASSERT_EQ(inHandler.wait_for(kWait), std::future_status::ready);

  EXPECT_TRUE(server_->close());
  EXPECT_TRUE(closedByServer(*idle));
  EXPECT_TRUE(closedByServer(*busy));  // its answer goes nowhere
  // Must come before the reset below, because serve() still uses the server through a plain
  // pointer.
  expectServeEnded();
  server_.reset();  // waits for the handler, which saw its context end
  EXPECT_TRUE(sawEnd);
}

TEST_F(HttpServerTest, ServerDestroyedByItsOwnHandler) {
  // Held here rather than in server_, because the handler itself destroys it.
  std::unique_ptr<HttpServer> self;
  std::promise<void> destroyed;
  routes_.handle("/die", [&](const Request&, Response& res) {
    // The destructor runs on the handler's own thread while serve() is still busy on another. If
    // it waited for this handler to finish, it would wait for itself forever.
    self.reset();
    // Set after the reset, so the test learns that the destructor has returned and not merely
    // begun.
    destroyed.set_value();
    res.body = "gone";
  });
  auto s = HttpServer::listen("127.0.0.1", 0, routes_);
  ASSERT_TRUE(s) << s.error().message();
  self = std::move(*s);
  const int port = self->port();
  auto served = std::async(std::launch::async, [srv = self.get()] { return srv->serve(); });
  auto c = connect(port);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->writeAll(getRequest("/die")));
  ASSERT_EQ(destroyed.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(served.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(served.get());
  // Any bytes of an answer are skipped, so the test asks only that the connection ends, not
  // whether "gone" was delivered.
  EXPECT_TRUE(closedByServer(*c));
}

}  // namespace
}  // namespace orva::net
