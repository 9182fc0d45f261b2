// The HTTP client adapter against a real server on loopback: what it owns beyond what the cloud
// client and the updater test through it (redirect maximum, header values, the body cap).
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/http.h"

namespace orva::platform {
namespace {

// Runs a real server on its own thread for each test. The thread ends only when serve() returns,
// so the server must be closed before the destructor of serving joins it.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // /hop/N redirects to /hop/N-1; /hop/0 answers "done".
    routes.handle("/hop/", [this](const net::Request& req, net::Response& res) {
      requests.fetch_add(1);
      // Drops the five characters of "/hop/": "/hop/3" gives 3 and redirects to "/hop/2".
      const int n = std::stoi(req.path.substr(5));
      if (n == 0) {
        res.body = "done";
        return;
      }
      res.status = 302;
      res.setHeader("Location", "/hop/" + std::to_string(n - 1));
    });
    routes.handle("/big", [this](const net::Request&, net::Response& res) {
      requests.fetch_add(1);
      res.body = std::string(100'000, 'x');
    });
    // Port 0 lets the system pick a free port; url() asks the server which one it got.
    auto s = net::HttpServer::listen("127.0.0.1", 0, routes);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    serving = std::jthread([this] { (void)server->serve(); });
  }
  void TearDown() override {
    // The server is null when listen failed, since the assertion leaves SetUp early and TearDown
    // still runs.
    if (server) (void)server->close();
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", server->port(), path); }

  net::Router routes;
  std::unique_ptr<net::HttpServer> server;
  std::jthread serving;
  // Atomic because the handlers count on the server's side while the test reads from its own
  // thread.
  std::atomic<int> requests{0};
};

TEST_F(HttpClientTest, RedirectsAreFollowedUpToTheMaximumOrHandedBack) {
  HttpRequest req;
  req.maxRedirects = 3;
  // Three redirects (3 to 2, 2 to 1, 1 to 0) use up the maximum exactly, so the final answer still
  // arrives.
  req.url = url("/hop/3");
  auto got = httpExchange(Context::background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");

  // One redirect more than allowed is an error, and its text names the URL first asked for, not
  // the hop where following stopped.
  req.url = url("/hop/4");
  got = httpExchange(Context::background(), req);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + req.url + "\": ")) << got.error().message();

  // Not followed: the redirect comes back with its absolute target.
  req.maxRedirects = 0;
  // The URL is still /hop/4, so the relative "/hop/3" sent by the server must come back with
  // scheme, host and port.
  got = httpExchange(Context::background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->location, url("/hop/3"));
}

TEST_F(HttpClientTest, AHeaderValueWithALineBreakIsRefusedBeforeAnyRequest) {
  HttpRequest req;
  req.method = "POST";
  req.url = url("/big");
  // Sent as it is, the CR LF would end this header and start a second one. The error names the
  // header but not its value, and the zero count shows that no handler ran.
  req.headers = {"Authorization: Bearer x\r\nX-Injected: 1"};
  auto got = httpExchange(Context::background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Post \"" + req.url + "\": invalid header field value for \"Authorization\"");
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(HttpClientTest, TheBodyIsCutAtTheCapOrWhereTheSinkStops) {
  HttpRequest req;
  req.url = url("/big");
  // Reaching the cap is not an error: the status stays 200, the first 1000 of 100,000 bytes are
  // kept and cut is set.
  req.maxBody = 1000;
  auto capped = httpExchange(Context::background(), req);
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->status, 200);
  EXPECT_EQ(capped->body.size(), 1000u);
  EXPECT_TRUE(capped->cut);

  std::size_t seen = 0;
  // The sink refuses after its first piece. How large that piece is depends on the transfer, so
  // only the bounds are checked; body stays empty because the pieces went to the sink.
  auto stopped = httpExchange(Context::background(), HttpRequest{.url = url("/big")},
                              [&](long status, std::string_view piece) {
                                EXPECT_EQ(status, 200);
                                seen += piece.size();
                                return false;
                              });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->cut);
  EXPECT_TRUE(stopped->body.empty());
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 100'000u);

  // Without maxBody or a sink the default must let all 100,000 bytes through uncut.
  auto whole = httpExchange(Context::background(), HttpRequest{.url = url("/big")});
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->body.size(), 100'000u);
  EXPECT_FALSE(whole->cut);
}

}  // namespace
}  // namespace orva::platform
