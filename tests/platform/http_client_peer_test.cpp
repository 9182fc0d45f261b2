// The HTTP client adapter against a loopback server started by CTest (http_peer.py), so the same
// cases run with libcurl on Linux and with WinHTTP under Wine: status and body, redirects (relative
// targets, the maximum, the scheme rule), the body cap, the time limit and the end of a context.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/http_client.h"
#include "platform/http_client_rules.h"

namespace orva::platform {
namespace {

class HttpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream in(ORVA_HTTP_PEER_PORT_FILE);
    int port = 0;
    ASSERT_TRUE(in >> port) << "no port in " << ORVA_HTTP_PEER_PORT_FILE << " (the http_peer fixture)";
    base = fmt::format("http://127.0.0.1:{}", port);
  }
  std::string url(const std::string& path) const { return base + path; }
  std::string base;
};

TEST_F(HttpPeerTest, StatusAndBodyComeBackAsTheyAre) {
  for (long status : {200L, 201L, 404L, 500L}) {
    auto got = httpExchange(Context::background(), HttpRequest{.url = url(fmt::format("/status/{}", status))});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, fmt::format("status {}", status));
    EXPECT_FALSE(got->cut);
  }
}

TEST_F(HttpPeerTest, MethodBodyAndHeadersAreSent) {
  const std::string body = "{\"a\":1}";
  HttpRequest req{.method = "PUT", .url = url("/echo"), .headers = {"X-One: 1", "Content-Type: application/json"},
                  .userAgent = "orva-test/1", .body = body};
  auto got = httpExchange(Context::background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_NE(got->body.find("PUT /echo\nbody={\"a\":1}\n"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("x-one: 1"), std::string::npos) << got->body;
  EXPECT_NE(got->body.find("user-agent: orva-test/1"), std::string::npos) << got->body;
}

TEST_F(HttpPeerTest, RedirectsFollowRelativeTargetsUpToTheMaximum) {
  HttpRequest req{.url = url("/hop/3"), .maxRedirects = 3};
  auto got = httpExchange(Context::background(), req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");

  req.url = url("/hop/4");
  got = httpExchange(Context::background(), req);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Get \"" + req.url + "\": Maximum (3) redirects followed");

  // Dot segments and the query of the target are resolved; the fragment is not sent.
  got = httpExchange(Context::background(), HttpRequest{.url = url("/rel/a/b"), .maxRedirects = 1});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->body.starts_with("GET /rel/echo?x=1\n")) << got->body;

  // 303 continues as a GET without the body.
  const std::string body = "payload";
  got = httpExchange(Context::background(),
                     HttpRequest{.method = "POST", .url = url("/see-other"), .body = body, .maxRedirects = 1});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->body.starts_with("GET /echo\nbody=\n")) << got->body;

  // Not followed: the redirect comes back with its absolute target, its body read as any other.
  std::string seen;
  got = httpExchange(Context::background(), HttpRequest{.url = url("/hop/2")}, [&](long status, std::string_view p) {
    EXPECT_EQ(status, 302);
    seen += p;
    return true;
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->location, url("/hop/1"));
  EXPECT_EQ(seen, "moved");
}

TEST_F(HttpPeerTest, HttpsOnlyRefusesPlainHttpBeforeSending) {
  auto got = httpExchange(Context::background(), HttpRequest{.url = url("/status/200"), .httpsOnly = true});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + url("/status/200") + "\": Protocol \"http\" "))
      << got.error().message();
}

TEST_F(HttpPeerTest, TheBodyIsCutAtTheCapOrWhereTheSinkStops) {
  auto capped = httpExchange(Context::background(), HttpRequest{.url = url("/big"), .maxBody = 1000});
  ASSERT_TRUE(capped) << capped.error().message();
  EXPECT_EQ(capped->body, std::string(1000, 'x'));
  EXPECT_TRUE(capped->cut);

  std::size_t seen = 0;
  auto stopped = httpExchange(Context::background(), HttpRequest{.url = url("/big")}, [&](long, std::string_view p) {
    seen += p.size();
    return false;
  });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(stopped->cut);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 100'000u);

  auto exact = httpExchange(Context::background(), HttpRequest{.url = url("/big"), .maxBody = 100'000});
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), 100'000u);
  EXPECT_FALSE(exact->cut);
}

// The answer would take 30 seconds (headers) or its body 30 seconds (drip): a result other than
// the time-limit error means the limit did not stop the transfer.
TEST_F(HttpPeerTest, TheTimeLimitEndsTheExchangeWithKindTimeout) {
  for (const char* path : {"/stall", "/drip"}) {
    HttpRequest req{.url = url(path), .timeout = std::chrono::milliseconds(400)};
    auto got = httpExchange(Context::background(), req);
    ASSERT_FALSE(got) << path;
    EXPECT_TRUE(got.error().is(ErrorKind::timeout)) << got.error().message();
    EXPECT_TRUE(got.error().message().starts_with("Get \"" + req.url + "\": ")) << got.error().message();
  }
}

// Cancelled while the server holds back its answer (it would come after 30 seconds): the call
// returns the context's end, not the late answer.
TEST_F(HttpPeerTest, TheEndOfTheContextStopsTheTransfer) {
  const std::string marker = std::string(ORVA_HTTP_PEER_PORT_FILE) + ".stall";
  std::remove(marker.c_str());
  auto ctx = Context::withCancel(Context::background());
  std::jthread canceller([&] {
    for (int i = 0; i < 1000 && !std::ifstream(marker).good(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx->cancel();
  });
  auto got = httpExchange(ctx, HttpRequest{.url = url("/stall")});
  ASSERT_FALSE(got) << got->body;
  EXPECT_TRUE(got.error().is(ErrorKind::canceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "Get \"" + url("/stall") + "\": context canceled");

  // Ended before the call: nothing is sent.
  got = httpExchange(ctx, HttpRequest{.url = url("/status/200")});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::canceled));
}

#ifdef _WIN32
// WinHTTP trusts the system's store only: a CA file is refused, never silently ignored.
TEST_F(HttpPeerTest, ACaFileIsRefusedOnWindows) {
  auto got = httpExchange(Context::background(), HttpRequest{.url = url("/status/200"), .caFile = "ca.pem"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("Get \"" + url("/status/200") + "\": extra trusted authorities"))
      << got.error().message();
}
#endif

TEST(HttpRulesTest, ResolveReference) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;  // empty: none
  };
  const Case cases[] = {
      {"http://h/a/b?q", "/x", "http://h/x"},
      {"http://h/a/b?q", "x", "http://h/a/x"},
      {"http://h/a/b?q", "../x?y#f", "http://h/x?y"},
      {"http://h/a/b?q", "./", "http://h/a/"},
      {"http://h/a/b?q", "?z", "http://h/a/b?z"},
      {"http://h/a/b?q", "", "http://h/a/b?q"},
      {"https://h:8443/a", "//other/p", "https://other/p"},
      {"https://h/a", "HTTP://x/../y", "HTTP://x/y"},
      {"http://h", "x", "http://h/x"},
      {"http://h/a/b/c", "../../../../g", "http://h/g"},
      {"not a url", "/x", ""},
  };
  for (const auto& c : cases) {
    auto got = http::resolveReference(c.base, c.ref);
    if (*c.want == '\0') {
      EXPECT_FALSE(got) << c.base << " + " << c.ref;
    } else {
      EXPECT_EQ(got.value_or("(none)"), c.want) << c.base << " + " << c.ref;
    }
  }
}

TEST(HttpRulesTest, SplitUrl) {
  struct Case {
    const char* url;
    const char* scheme;  // empty: does not parse
    const char* host;
  };
  const Case cases[] = {
      {"HTTPS://Example.org/x", "https", "Example.org"},
      {"https://user:pw@h:8443/p?q", "https", "h"},
      {"http://[::1]:80/", "http", "[::1]"},
      {"https:///latest.json", "https", ""},
      {"ftp://h/x", "ftp", "h"},
      {"/relative", "", ""},
      {"https://h/a b", "", ""},
      {"1http://h/", "", ""},
  };
  for (const auto& c : cases) {
    auto got = splitUrl(c.url);
    if (*c.scheme == '\0') {
      EXPECT_FALSE(got) << c.url;
      continue;
    }
    ASSERT_TRUE(got) << c.url;
    EXPECT_EQ(got->scheme, c.scheme) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
  }
  EXPECT_TRUE(http::isLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(http::isLoopbackHost("127.0.0.2"));
  EXPECT_TRUE(http::isLoopbackHost("[::1]"));
  EXPECT_FALSE(http::isLoopbackHost("127.example.org"));
  EXPECT_FALSE(http::isLoopbackHost("10.0.0.1"));
}

}  // namespace
}  // namespace orva::platform
