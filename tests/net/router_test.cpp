/*
 * Checks request routing and the HTTP value types around it. The routing tests register patterns,
 * mostly through addNamed, push a path through Router::dispatch and look at which handler
 * answered, with "404" standing for none. The last tests leave the router out and call header
 * storage, plain text replies, loopback detection and query decoding directly. Each test builds
 * its own objects, so no state passes between them.
 */
#include <gtest/gtest.h>

#include "net/http.h"

namespace orva::net {
namespace {

// A router whose handlers answer with their own name, so a test sees which pattern won.
void addNamed(Router& r, std::initializer_list<const char*> patterns) {
  for (const char* p : patterns) {
    // The handler captures its own std::string, so it still has the text after the loop variable
    // is gone.
    std::string name = p;
    r.handle(p, [name](const Request&, Response& res) { res.body = name; });
  }
}

// Folds the outcome into one string: a 404 reply becomes "404" whatever its body, otherwise the
// body names the winning pattern. The 404 text itself is checked in NoMatchIsTheOrdinary404.
std::string route(const Router& r, std::string path) {
  Request req;
  req.path = std::move(path);
  Response res;
  r.dispatch(req, res);
  return res.status == 404 ? "404" : res.body;
}

TEST(RouterTest, ExactAndPrefixPatternsLongestWins) {
  Router r;
  // A trailing slash makes a pattern match by prefix. "/bridge/fonts/extrax" starts with
  // "/bridge/fonts/" but not with "/bridge/fonts/extra/", so the shorter pattern answers.
  addNamed(r, {"/reader", "/version", "/bridge", "/bridge/fonts/", "/bridge/fonts/extra/", "/bridge/api/state"});
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/reader", "/reader"},
      {"/reader/", "404"},  // exact patterns do not match below themselves
      {"/readers", "404"},
      {"/bridge", "/bridge"},
      {"/bridge/", "404"},  // only "/bridge" itself is registered
      {"/bridge/fonts", "404"},
      {"/bridge/fonts/", "/bridge/fonts/"},
      {"/bridge/fonts/sarabun-thai-400.woff2", "/bridge/fonts/"},
      {"/bridge/fonts/a/b/c", "/bridge/fonts/"},
      {"/bridge/fonts/extra/x", "/bridge/fonts/extra/"},
      {"/bridge/fonts/extrax", "/bridge/fonts/"},
      {"/bridge/api/state", "/bridge/api/state"},
      {"/bridge/api/state/", "404"},
      {"/bridge/api/", "404"},
      {"/", "404"},
      {"", "404"},
      {"reader", "404"},
  };
  for (const Case& c : cases) EXPECT_EQ(route(r, c.path), c.want) << "path " << c.path;
}

// The root pattern ends in a slash, so it is a prefix of any path that starts with one. "/a" lacks
// the closing slash of "/a/" and so falls through to "/".
TEST(RouterTest, RootPatternCatchesWhatNothingLongerMatches) {
  Router r;
  addNamed(r, {"/", "/reader", "/a/"});
  EXPECT_EQ(route(r, "/"), "/");
  EXPECT_EQ(route(r, "/anything/else"), "/");
  EXPECT_EQ(route(r, "/reader"), "/reader");
  EXPECT_EQ(route(r, "/a/b"), "/a/");
  EXPECT_EQ(route(r, "/a"), "/");
}

TEST(RouterTest, ReRegisteringReplacesAndBadPatternsAreIgnored) {
  Router r;
  addNamed(r, {"/x"});
  r.handle("/x", [](const Request&, Response& res) { res.body = "second"; });
  EXPECT_EQ(route(r, "/x"), "second");

  // Patterns without a leading slash and null handlers leave no route behind. Asking for both "y"
  // and "/y" shows that the router does not add the missing slash either.
  r.handle("y", [](const Request&, Response& res) { res.body = "y"; });
  r.handle("", [](const Request&, Response& res) { res.body = "empty"; });
  r.handle("/z", nullptr);
  EXPECT_EQ(route(r, "y"), "404");
  EXPECT_EQ(route(r, "/y"), "404");
  EXPECT_EQ(route(r, "/z"), "404");
}

TEST(RouterTest, NoMatchIsTheOrdinary404) {
  Router r;
  Request req;
  req.path = "/nothing";
  Response res;
  res.setHeader("X-Frame-Options", "DENY");  // set by a wrapper before: stays
  r.dispatch(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.header("X-Frame-Options"), "DENY");
}

TEST(RouterTest, WritePlainTextReplacesTypeAndBody) {
  Response res;
  res.setHeader("Content-Type", "application/json");
  res.body = "{}";
  writePlainText(res, 403, "forbidden");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "forbidden\n");
  EXPECT_EQ(res.headers.count("content-type"), 1u);
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST(RouterTest, HeadersIgnoreCaseAndKeepSeveralValues) {
  Response res;
  res.addHeader("Set-Cookie", "a=1");
  res.addHeader("set-cookie", "b=2");
  EXPECT_EQ(res.headers.count("SET-COOKIE"), 2u);
  // setHeader drops both cookies, stored under either spelling, before it stores its own value;
  // addHeader would have made it three.
  res.setHeader("Set-Cookie", "c=3");
  EXPECT_EQ(res.headers.count("Set-Cookie"), 1u);
  EXPECT_EQ(res.header("set-cookie"), "c=3");

  Request req;
  req.headers.emplace("Host", "localhost:8008");
  EXPECT_EQ(req.header("HOST"), "localhost:8008");
  EXPECT_EQ(req.header("Origin"), "");
}

TEST(RouterTest, IsLoopback) {
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},     {"127.255.0.9", true},  {"::1", true},         {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", false}, {"10.0.0.1", false}, {"128.0.0.1", false},  {"::", false},
      {"0.0.0.0", false},      {"fe80::1", false},     {"localhost", false},  {"", false},
      {"127.0.0.1:80", false}, {"[::1]", false},       {"127.1", false},      {"::2", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopback(c.ip), c.want) << c.ip;
}

TEST(RouterTest, QueryValuesAreFormDecoded) {
  Request req;
  // A literal plus becomes a space while %2B becomes a plus, so "a+b%2Bc" gives "a b+c". An empty
  // value, a dropped pair and an absent name read the same, as "".
  req.query = "q=a+b%2Bc&device=&port=5000&port=6000&%E0%B8%81=%E0%B8%82&bad=%zz%4";
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"q", "a b+c"}, {"device", ""}, {"port", "5000"},  // the first of repeated names
      {"\u0e01", "\u0e02"},                              // Thai, percent-encoded in both parts
      {"bad", ""},                                         // a pair with a broken escape is dropped
      {"none", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(req.queryValue(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace orva::net
