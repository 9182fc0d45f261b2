/*
 * Calls the reader and version handlers directly, with no server or socket between, and checks
 * status, body and cross-origin headers. Each request is built from a method, a remote address and
 * optional Origin and Host headers, which decide whether it is let in. The fake smart-card system
 * counts the contexts opened, and that count shows whether a request got as far as the card. The
 * object holding the trusted origins is shared within the process, so refusals noted by one test
 * are still there in the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_pcsc.h"
#include "jsonx/jsonx.h"
#include "service/reader.h"
#include "support/fake_clock.h"

namespace orva::service {
namespace {

constexpr char kTrusted[] = "https://app.clinic.example";

// One set of trusted origins for these tests: the built-in one above, nothing read from disk that
// matters (the settings folder of the test has no config.json).
ReaderOrigins& origins() {
  // Declared before o, which is given it, so it is also destroyed later.
  static test::FakeClock clock;
  static ReaderOrigins o({kTrusted}, platform::Fs::system(), clock);
  return o;
}
net::Handler reader() { return readerHandler(origins()); }

// An empty origin or host leaves the header out altogether, as in a request that does not come
// from a web page. It does not send an empty header.
net::Response call(const net::Handler& handler, std::string method, std::string remote, std::string origin = "",
                   std::string host = "") {
  net::Request req;
  if (!host.empty()) req.headers.emplace("Host", host);
  req.method = std::move(method);
  req.path = "/reader";
  req.remoteAddr = std::move(remote);
  if (!origin.empty()) req.headers.emplace("Origin", origin);
  net::Response res;
  ::testing::internal::CaptureStdout();
  // What the handler prints is captured and dropped, to keep the test output readable. gtest
  // allows one capture of stdout at a time, so a test must not start its own around this call.
  handler(req, res);
  ::testing::internal::GetCapturedStdout();
  return res;
}

// For answers that are open to everyone, marked by "*". A reader request with a trusted Origin
// gets that origin back instead and is checked separately.
void expectCorsHeaders(const net::Response& res, const char* methods) {
  EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(res.header("Access-Control-Allow-Methods"), methods);
  EXPECT_EQ(res.header("Access-Control-Allow-Headers"), "Content-Type");
  EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(res.header("Content-Type"), "application/json");
}

TEST(ReaderHandlerTest, OptionsAnswersTheHeadersWithoutTouchingTheCard) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  net::Response res = call(reader(), "OPTIONS", "127.0.0.1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  expectCorsHeaders(res, "GET, POST, OPTIONS");
  // No context at all was opened, so a preflight neither waits for a reader nor disturbs a card.
  EXPECT_EQ(sys.contexts, 0);
}

TEST(ReaderHandlerTest, AnotherComputerIsRefusedBeforeTheCardIsTouched) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  // Addresses of the local network and a link-local IPv6 address are other computers too; only
  // loopback counts as this one.
  for (const char* remote : {"10.213.9.2", "192.168.1.20", "fe80::1", ""}) {
    net::Response res = call(reader(), "GET", remote);
    EXPECT_EQ(res.status, 403) << remote;
    EXPECT_THAT(res.body, ::testing::EndsWith("\n"));
    // This refusal is plain text, unlike that of a foreign origin, which keeps the JSON form of a
    // card answer.
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(sys.contexts, 0);
  for (const char* remote : {"127.0.0.1", "::1", "127.0.0.2"}) {
    EXPECT_EQ(call(reader(), "GET", remote).status, 200) << remote;
  }
  EXPECT_EQ(sys.contexts, 3);
}

TEST(ReaderHandlerTest, ErrorAnswerIsCompactJSONWithEveryCardMemberEmpty) {
  testing::FakeSystem sys;
  // The card system works but has no reader. That is reported in the body with status 200, so
  // callers must look at the status member and not at the HTTP code.
  sys.readers.clear();
  testing::UseFakeSystem use(sys);
  net::Response res = call(reader(), "POST", "127.0.0.1");
  EXPECT_EQ(res.status, 200);
  expectCorsHeaders(res, "GET, POST, OPTIONS");
  // Compared as text, which fixes the order of the members and the absence of spaces as well as
  // the values.
  EXPECT_EQ(res.body,
            R"({"status":"error","message":"Error card readers not found.","card_data":{"card_use":"",)"
            R"("citizen_code":"","en_prefix":"","en_firstname":"","en_lastname":"","th_prefix":"","th_firstname":"",)"
            R"("th_lastname":"","birth_date":"","gender":"","address":"","issue_date":"","regis_date":"",)"
            R"("expire_date":"","photo":"","issuer":""}})");
}

TEST(VersionHandlerTest, AnswersTheVersionToEveryoneAndOptionsEmpty) {
  // The same kind of remote address that the reader handler refuses.
  net::Response res = call(versionHandler, "GET", "10.213.9.2");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"version":"1.7.5"})");
  expectCorsHeaders(res, "GET, OPTIONS");

  net::Response options = call(versionHandler, "OPTIONS", "127.0.0.1");
  EXPECT_EQ(options.body, "");
  expectCorsHeaders(options, "GET, OPTIONS");
}

TEST(ReaderHandlerTest, PagesOfATrustedOriginGetTheirOwnOriginBack) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  // The preflight and the request itself must agree, because a browser needs the permission in
  // both answers.
  for (const char* method : {"OPTIONS", "GET"}) {
    net::Response res = call(reader(), method, "127.0.0.1", kTrusted);
    EXPECT_EQ(res.status, 200) << method;
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), kTrusted) << method;
    // Tells caches that the answer depends on the Origin header, so that the answer for one site
    // is not reused for another.
    EXPECT_EQ(res.header("Vary"), "Origin") << method;
    EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "true") << method;
    EXPECT_EQ(res.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS") << method;
  }
  EXPECT_EQ(sys.contexts, 1) << "the GET reads the card, the preflight does not";
}

TEST(ReaderHandlerTest, PagesOfAnyOtherOriginAreRefusedBeforeTheCardIsTouched) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  // Not the trusted origin: another site, the same site over http or with a path or case browsers
  // never send, a sandboxed page ("null"), and an empty header.
  for (const char* origin : {"https://evil.example", "http://app.clinic.example", "https://APP.clinic.example",
                             "https://app.clinic.example/", "null"}) {
    // The preflight is refused like the rest, with no permission headers to let the browser go on.
    for (const char* method : {"GET", "OPTIONS", "POST"}) {
      net::Response res = call(reader(), method, "127.0.0.1", origin);
      EXPECT_EQ(res.status, 403) << origin << " " << method;
      // The text passes through fmt, so every brace meant for the JSON is doubled; the four at the
      // end come out as two.
      EXPECT_EQ(res.body, fmt::format(R"({{"status":"error","message":"{}","card_data":{{"card_use":"",)"
                                      R"("citizen_code":"","en_prefix":"","en_firstname":"","en_lastname":"",)"
                                      R"("th_prefix":"","th_firstname":"","th_lastname":"","birth_date":"",)"
                                      R"("gender":"","address":"","issue_date":"","regis_date":"","expire_date":"",)"
                                      R"("photo":"","issuer":""}}}})",
                                      kOriginRefused));
      EXPECT_EQ(res.header("Content-Type"), "application/json");
      // Without this header the browser keeps the answer from the page, even though a body is
      // sent.
      EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << origin;
      EXPECT_EQ(res.header("Access-Control-Allow-Private-Network"), "") << origin;
      EXPECT_EQ(res.header("Vary"), "Origin");
    }
  }
  EXPECT_EQ(sys.contexts, 0);
  // Refusals are grouped by origin with the latest in front. "null" came last in the loop and was
  // tried with three methods, hence a count of 3.
  auto refused = origins().refused();
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused.front().origin, "null");
  EXPECT_EQ(refused.front().count, 3);
}

TEST(ReaderHandlerTest, TheServicesOwnConsolePageIsOneOfOurs) {
  testing::FakeSystem sys;
  testing::UseFakeSystem use(sys);
  // Trusted although it is not in the list: the origin is the service's own address, as named by
  // the Host header, on localhost.
  net::Response own = call(reader(), "GET", "127.0.0.1", "http://localhost:8008", "localhost:8008");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.header("Access-Control-Allow-Origin"), "http://localhost:8008");
  // A name of another site made to point at this computer is no page of ours.
  net::Response rebound = call(reader(), "GET", "127.0.0.1", "http://evil.example:8008", "evil.example:8008");
  // Origin and Host agree here as well, so agreement alone must not be enough; the name itself has
  // to be a local one.
  EXPECT_EQ(rebound.status, 403);
  // Only the first of the two requests reached the card.
  EXPECT_EQ(sys.contexts, 1);
}

TEST(VersionHandlerTest, StaysOpenToEveryOrigin) {
  // An origin the reader handler refuses still gets the version and the open "*" headers.
  net::Response res = call(versionHandler, "GET", "127.0.0.1", "https://evil.example");
  EXPECT_EQ(res.status, 200);
  expectCorsHeaders(res, "GET, OPTIONS");
}

}  // namespace
}  // namespace orva::service
