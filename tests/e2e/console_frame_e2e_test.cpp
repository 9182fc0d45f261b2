// The console's frame on the real orva-service: what a fresh installation shows, the private key's
// round trip, the guard against other computers (from a network namespace), DNS rebinding and
// cross-site requests, and the request limits of the service's HTTP server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "cloud/standin.h"
#include "net/tcp.h"
#include "support/other_computer.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// The service sends this text as a plain 403 body with one newline at its end, so the tests
// compare against kNotLocal + "\n".
const std::string kNotLocal = "เปิดหน้านี้ได้จากเครื่องที่ติดตั้งโปรแกรมเท่านั้น (http://localhost)";
// Bounds the dial and, as a deadline counted from then, the reads and writes that follow, so a
// service that stays silent fails a test instead of hanging it.
constexpr auto kWait = seconds(10);

// An answer as it came over the wire; header names lower-cased.
struct Reply {
  int status = 0;
  // A repeated header keeps its last value. Looking up an absent name with [] inserts an empty
  // string, so a check for a value fails normally; a test that cares about absence uses
  // contains().
  std::map<std::string, std::string> headers;
  std::string body;
};

// Reads the head one byte at a time up to the blank line, so no byte of the body is taken by
// accident and the rest can be read by exact length. The body is framed by Content-Length alone.
// Pass head = true for the answer to a HEAD request, where a Content-Length announces bytes that
// do not follow.
Result<Reply> readReply(net::TcpConn& c, bool head = false) {
  std::string text;
  while (!text.ends_with("\r\n\r\n")) {
    auto b = c.readByte();
    if (!b) return fail(b.error());
    text.push_back(static_cast<char>(*b));
  }
  Reply r;
  // The last four characters are the two line ends that close the head; cutting them off keeps
  // empty lines out of the split.
  auto lines = splitOn(std::string_view(text).substr(0, text.size() - 4), "\r\n");
  auto statusLine = splitOn(lines.at(0), " ");
  if (statusLine.size() < 2) return fail("bad status line");
  // "HTTP/1.1 403 Forbidden" gives "403" as its second word. A word that is no number becomes
  // status 0, which no test expects.
  r.status = static_cast<int>(parseInt64(statusLine[1]).value_or(0));
  for (size_t i = 1; i < lines.size(); ++i) {
    // Splits at the first colon, so a value with colons of its own, such as the content security
    // policy ending in "data:", stays whole.
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) return fail("bad header line");
    r.headers[toLowerASCII(lines[i].substr(0, colon))] = std::string(trimSpace(lines[i].substr(colon + 1)));
  }
  size_t length = static_cast<size_t>(parseInt64(r.headers["content-length"]).value_or(0));
  if (!head && length > 0) {
    r.body.resize(length);
    if (auto st = c.readFull(r.body.data(), length); !st) return fail(st.error());
  }
  return r;
}

// A request written exactly as given, so Host, Origin and the body are whatever the test says.
struct Call {
  // Tests fill these fields by designated initialisers, which C++ accepts only in the order of
  // declaration, so moving a field breaks the callers.
  std::string method = "GET";
  std::string path{};
  std::string host{};  // "" means this computer's name and the service's port
  std::vector<std::string> headers{};
  std::string body{};
};

class ConsoleFrameE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.start());
    auto h = ServiceHarness::create("orva-e2e-console");
    ASSERT_TRUE(h) << h.error().message();
    svc_ = std::move(*h);
  }
  void start() {
    auto st = svc_->start(cloud_.url());
    ASSERT_TRUE(st) << st.error().message();
  }
  // Serves both as the Host and as the host part of Origin. The two have to agree for a POST to
  // count as same-origin.
  std::string local() const { return fmt::format("localhost:{}", svc_->servicePort()); }

  // The deadline is a fixed moment for the whole connection, not a limit for each read. A caller
  // that needs longer has to replace it, as the trickling-body test does.
  Result<net::TcpConn> connect(const std::string& ip = "127.0.0.1") {
    auto c = net::TcpConn::dial(net::joinHostPort(ip, svc_->servicePort()), kWait);
    if (c) c->setDeadline(net::Clock::now() + kWait);
    return c;
  }
  // An empty host writes no Host line at all; send fills it in beforehand. "Connection: close"
  // asks the server to end the connection after its answer, which suits one connection per call.
  static std::string text(const Call& call) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", call.method, call.path);
    if (!call.host.empty()) out += "Host: " + call.host + "\r\n";
    for (const std::string& h : call.headers) out += h + "\r\n";
    // A POST states its length even when the body is empty ("Content-Length: 0"), so the server
    // knows that no body follows.
    if (!call.body.empty() || call.method == "POST") out += fmt::format("Content-Length: {}\r\n", call.body.size());
    return out + "Connection: close\r\n\r\n" + call.body;
  }
  // Takes the call by value because it may fill in the host. The ip changes just the address that
  // is dialled, not the Host. Failures are recorded without ending the test, and the empty reply
  // with status 0 then fails the caller's own checks.
  Reply send(Call call, const std::string& ip = "127.0.0.1") {
    if (call.host.empty()) call.host = local();
    auto c = connect(ip);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return {};
    EXPECT_TRUE(c->writeAll(text(call)));
    auto r = readReply(*c, call.method == "HEAD");
    EXPECT_TRUE(r) << call.method << " " << call.path << ": " << r.error().message();
    return r.value_or(Reply{});
  }
  // A same-origin JSON POST, as the console page sends it.
  Reply post(const std::string& path, std::string body) {
    return send({.method = "POST",
                 .path = path,
                 .headers = {"Origin: http://" + local(), "Content-Type: application/json"},
                 .body = std::move(body)});
  }
  json state() {
    Reply r = send({.path = "/bridge/api/state"});
    EXPECT_EQ(r.status, 200);
    // With exceptions turned off, a body that is not JSON yields a discarded value instead of
    // throwing here.
    return json::parse(r.body, nullptr, false);
  }

  cloudstandin::CloudStandIn cloud_;
  std::unique_ptr<ServiceHarness> svc_;
};

TEST_F(ConsoleFrameE2E, AFreshInstallationShowsEmptySettingsAndAQuietBridge) {
  start();
  Reply r = send({.path = "/bridge/api/state"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
  EXPECT_EQ(r.headers["x-frame-options"], "DENY");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  json s = json::parse(r.body);
  // A field that is absent reads as null, which equals neither [] nor {}. These checks thus also
  // prove that empty lists and maps are sent as such, not as null or left out.
  EXPECT_EQ(s["config"]["devices"], json::array());
  EXPECT_EQ(s["config"]["code_map"], json::object());
  EXPECT_EQ(s["config"]["private_key"], "");
  EXPECT_EQ(s["config"]["has_private_key"], false);
  EXPECT_EQ(s["config"]["private_key_hint"], "");
  EXPECT_EQ(s["status"]["last_seen"], json::object());
  EXPECT_EQ(s["status"]["problems"], json::array());
  EXPECT_EQ(s["status"]["last_ok"], "");
  // Has to change together with the service's version; the host route tests compare the same
  // string.
  EXPECT_EQ(s["status"]["version"], "1.7.5");
  EXPECT_EQ(s["status"]["pending"], 0);
  // The values depend on the computer that runs the test, so just their types are checked. The
  // loop below also passes on an empty list; what it excludes are loopback and link-local
  // addresses.
  EXPECT_TRUE(s["default_folder"].is_string());
  EXPECT_TRUE(s["local_ips"].is_array());
  for (const auto& ip : s["local_ips"]) {
    EXPECT_FALSE(ip.get<std::string>().starts_with("127.")) << ip;
    EXPECT_FALSE(ip.get<std::string>().starts_with("169.254.")) << ip;
  }

  Reply page = send({.path = "/bridge"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(page.headers["content-security-policy"], "default-src 'self' 'unsafe-inline'; img-src 'self' data:");
  Reply font = send({.path = "/bridge/fonts/prompt-600-thai.woff2"});
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.headers["content-type"], "font/woff2");
  // 31536000 seconds are 365 days. With "immutable" a browser does not ask again in that time, so
  // a changed font needs a new file name to be seen.
  EXPECT_EQ(font.headers["cache-control"], "max-age=31536000, immutable");
  // These four bytes are the signature of the WOFF2 format, which shows that the binary file
  // itself arrived.
  EXPECT_TRUE(font.body.starts_with("wOF2"));

  // The folder and an unknown name get the same answer, so the route neither lists its files nor
  // tells the two apart.
  for (std::string path : {"/bridge/fonts/", "/bridge/fonts/none.woff2"}) {
    Reply nf = send({.path = path});
    EXPECT_EQ(nf.status, 404) << path;
    EXPECT_EQ(nf.body, "404 page not found\n") << path;
    EXPECT_EQ(nf.headers["content-type"], "text/plain; charset=utf-8") << path;
  }
  Reply slash = send({.path = "/bridge/"});
  EXPECT_EQ(slash.status, 404);
  EXPECT_EQ(slash.body, "404 page not found\n");
  // Refusals by the console carry this header too, as the cross-site test checks, so its absence
  // shows that the answer came from outside the console's routes.
  EXPECT_FALSE(slash.headers.contains("x-frame-options")) << "not a console route";
}

TEST_F(ConsoleFrameE2E, TheStoredPrivateKeyStaysOnThisComputerAndSurvivesSavesWithoutIt) {
  // The length matters: this key has 44 characters, and its hint shows the count and the last
  // four. The 10-character key saved later gets a hint with the count alone.
  const std::string key = "k2VbQ9xT7wLm3RpZ8sYc4HnJ6fUa1DgE5tKo0qWiXy==";
  ASSERT_TRUE(svc_->writeBridgeConfig(json{{"public_key", "pub"}, {"private_key", key}}.dump()));
  start();
  json s = state();
  EXPECT_EQ(s["config"]["private_key"], "");
  EXPECT_EQ(s["config"]["has_private_key"], true);
  EXPECT_EQ(s["config"]["private_key_hint"], "44 ตัวอักษร ลงท้ายด้วย …Xy==");

  // Reads the file anew on each call, so it shows what a save wrote to disk and not what the
  // service holds in memory. "?" stands for an unreadable file or an absent key and equals neither
  // key used here.
  auto storedKey = [&] {
    auto text = readFile(svc_->dataDir() + "/bridge.json");
    return text ? json::parse(*text, nullptr, false).value("private_key", "?") : "?";
  };
  // A blank key, empty or just spaces and tabs, means "keep the stored one". The public key in the
  // same request is still saved, so the blank skips that single field and not the whole save.
  for (std::string sent : {"", "  \t "}) {
    Reply r = post("/bridge/api/config", json{{"public_key", "pub-2"}, {"private_key", sent}}.dump());
    EXPECT_EQ(json::parse(r.body), json::parse(R"({"status":true,"message":"บันทึกแล้ว"})"));
    EXPECT_EQ(storedKey(), key) << "sent " << json(sent);
    EXPECT_EQ(state()["config"]["public_key"], "pub-2");
  }
  Reply r = post("/bridge/api/config", R"({"public_key":"pub-2","private_key":"Q7mZ2pL9xR"})");
  EXPECT_EQ(json::parse(r.body)["status"], true);
  EXPECT_EQ(storedKey(), "Q7mZ2pL9xR");
  EXPECT_EQ(state()["config"]["private_key_hint"], "10 ตัวอักษร");

  cloud_.setKeys("pub-2", "Q7mZ2pL9xR");
  EXPECT_EQ(json::parse(post("/bridge/api/test", "").body),
            json::parse(R"({"status":true,"message":"เชื่อมต่อ Tavo API สำเร็จ"})"));
  // Nothing the service answered carried the key.
  EXPECT_EQ(send({.path = "/bridge/api/state"}).body.find("Q7mZ2p"), std::string::npos);
}

// The HTTP library (with its TLS, Kerberos and LDAP libraries, megabytes of resident memory) is
// loaded by the first cloud call, not at start: a service that makes none keeps that memory.
TEST_F(ConsoleFrameE2E, TheHttpLibraryIsLoadedByTheFirstCloudCallNotAtStart) {
  ASSERT_TRUE(svc_->writeBridgeConfig(json{{"public_key", "pub"}, {"private_key", "priv"}}.dump()));
  cloud_.setKeys("pub", "priv");
  start();
  // Linux lists each mapped file of a process in its maps file, so the library's name appears
  // there once it is loaded. An unreadable map returns false, and the EXPECT keeps that from
  // passing as "not loaded".
  auto loaded = [&] {
    auto maps = readFile(fmt::format("/proc/{}/maps", svc_->pid()));
    EXPECT_TRUE(maps) << "the service's memory map";
    return maps && maps->find("libcurl") != std::string::npos;
  };
  // The page and the state are asked for first, to show that answering the console does not load
  // the library.
  EXPECT_EQ(send({.path = "/bridge"}).status, 200);
  EXPECT_EQ(state()["config"]["has_private_key"], true);
  EXPECT_FALSE(loaded());
  EXPECT_EQ(json::parse(post("/bridge/api/test", "").body)["status"], true);
  EXPECT_TRUE(loaded());
}

TEST_F(ConsoleFrameE2E, OnlyNamesOfThisComputerPassTheHostCheck) {
  start();
  const int port = svc_->servicePort();
  std::vector<std::string> refused = {fmt::format("rebind.example:{}", port), fmt::format("127.0.0.2:{}", port),
                                      fmt::format("localhost.:{}", port), "localhost.rebind.example"};
  // The computer's own network addresses are refused as Host too, although they do lead to it.
  for (const std::string& ip : net::localIPv4Addresses()) refused.push_back(fmt::format("{}:{}", ip, port));
  for (const std::string& host : refused) {
    // A page, an API route and a static file, so a guard that covers just some kinds of route is
    // noticed.
    for (std::string path : {"/bridge", "/bridge/api/state", "/bridge/fonts/prompt-400-thai.woff2"}) {
      Reply r = send({.path = path, .host = host});
      EXPECT_EQ(r.status, 403) << host << path;
      EXPECT_EQ(r.body, kNotLocal + "\n") << host << path;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  for (const std::string& host : {fmt::format("LOCALHOST:{}", port), fmt::format("[::1]:{}", port),
                                   fmt::format("127.0.0.1:{}", port)}) {
    EXPECT_EQ(send({.path = "/bridge/api/state", .host = host}).status, 200) << host;
  }
  // This connection is a probe: where IPv6 loopback cannot be reached, the check is left out. send
  // then opens its own.
  if (auto v6 = connect("::1")) {
    EXPECT_EQ(send({.path = "/bridge/api/state", .host = fmt::format("[::1]:{}", port)}, "::1").status, 200);
  }
}

TEST_F(ConsoleFrameE2E, CrossSiteRequestsAndWrongMethodsAreRefused) {
  start();
  const std::string origin = "Origin: http://" + local();
  const std::string jsonType = "Content-Type: application/json";
  // A write route answers 403 to a wrong origin, a wrong content type and even a GET with the
  // right origin. A read route answers 405 to other methods, also when origin and type are right.
  // HEAD replies have no body, hence the empty strings.
  const struct {
    Call call;
    int status;
    std::string body;
  } cases[] = {
      {{.method = "POST", .path = "/bridge/api/test", .headers = {jsonType}}, 403, "forbidden\n"},
      {{.method = "POST", .path = "/bridge/api/test", .headers = {"Origin: http://evil.example", jsonType}}, 403,
       "forbidden\n"},
      {{.method = "POST", .path = "/bridge/api/config", .headers = {origin, "Content-Type: text/plain"}, .body = "{}"},
       403, "forbidden\n"},
      {{.method = "GET", .path = "/bridge/api/config"}, 403, "forbidden\n"},
      {{.method = "GET", .path = "/bridge/api/test", .headers = {origin}}, 403, "forbidden\n"},
      {{.method = "PUT", .path = "/bridge/api/state", .headers = {origin}}, 405, "method not allowed\n"},
      {{.method = "POST", .path = "/bridge/api/state", .headers = {origin, jsonType}}, 405, "method not allowed\n"},
      {{.method = "HEAD", .path = "/bridge"}, 405, ""},
      {{.method = "HEAD", .path = "/bridge/api/state"}, 405, ""},
  };
  for (const auto& c : cases) {
    Reply r = send(c.call);
    std::string what = c.call.method + " " + c.call.path;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.headers["x-frame-options"], "DENY") << what;
  }
  // A parameter after the media type, here the charset, must not make the JSON check fail.
  Reply ok = send({.method = "POST",
                   .path = "/bridge/api/test",
                   .headers = {origin, "Content-Type: application/json; charset=utf-8"}});
  // The outcome of the login is told in the JSON, not in the HTTP status: a failed login is still
  // a 200.
  EXPECT_EQ(ok.status, 200);
  EXPECT_THAT(ok.body, HasSubstr(R"("status":false)")) << "no keys are stored, so the login itself fails";
}

TEST_F(ConsoleFrameE2E, ABodyOverOneMiBFailsToDecodeAndASlowOneIsNotWaitedForForever) {
  start();
  const std::string origin = "Origin: http://" + local();
  const size_t kMiB = size_t{1} << 20;
  const std::string bad = R"({"status":false,"message":"ข้อมูลไม่ถูกต้อง"})";

  // Announced too long: answered at once, without waiting for the body.
  {
    auto c = connect();
    ASSERT_TRUE(c);
    // Announces 1048577 bytes, one more than the limit, and sends none of them. A server that
    // waited for the body would run into the connection's ten-second deadline.
    ASSERT_TRUE(c->writeAll(fmt::format("POST /bridge/api/config HTTP/1.1\r\nHost: {}\r\n{}\r\n"
                                        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                                        local(), origin, kMiB + 1)));
    auto r = readReply(*c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, bad);
    // The request did not ask for this. The unread body would leave the connection out of step for
    // a next request, so the server ends it.
    EXPECT_EQ(r->headers["connection"], "close");
  }
  // A chunked document that is whole JSON in its first MiB and goes on past it.
  {
    std::string doc = "{\"enabled\":false" + std::string(kMiB - 20, ' ');
    // HTTP writes chunk sizes in hexadecimal: these 1048572 bytes become "ffffc". The 65536 spaces
    // added next become "10000" and take the body past 1048576 bytes; the zero-sized chunk ends
    // it.
    std::string chunked = fmt::format("{:x}\r\n{}\r\n", doc.size(), doc);
    chunked += fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", 64 * 1024, std::string(64 * 1024, ' '));
    auto c = connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->writeAll(fmt::format("POST /bridge/api/config HTTP/1.1\r\nHost: {}\r\n{}\r\n"
                                        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                                        local(), origin) +
                            chunked));
    auto r = readReply(*c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, bad);
  }
  EXPECT_EQ(state()["config"]["enabled"], false);

  // A body that trickles in and never ends: the server's time limit for one request ends the
  // connection; the console answers others meanwhile.
  auto c = connect();
  ASSERT_TRUE(c);
  // Lifts the ten-second deadline set by connect, which would otherwise end the connection from
  // the test's side and look like the server's limit.
  c->setDeadline(net::kNoDeadline);
  // The doubled brace is fmt's escape for one, so the body begins with a single byte of the 100000
  // announced and the server has to wait for more.
  ASSERT_TRUE(c->writeAll(fmt::format("POST /bridge/api/config HTTP/1.1\r\nHost: {}\r\n{}\r\n"
                                      "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{{",
                                      local(), origin)));
  EXPECT_EQ(send({.path = "/bridge/api/state"}).status, 200);
  bool ended = false;
  for (int i = 0; i < 60 && !ended; ++i) {  // at most two minutes, a byte every two seconds
    // The read timeout also paces the loop: with nothing to read, each round takes two seconds and
    // then sends one byte. Sixty rounds add at most 60 bytes, far from completing the body.
    c->setReadDeadline(net::Clock::now() + seconds(2));
    char buf[512];
    auto n = c->read(buf, sizeof buf);
    // A timeout means the connection is still open; another error means that the server ended it.
    // A failed write below counts as the end too.
    if (!n && !n.error().is(ErrorKind::timeout)) ended = true;
    if (n) continue;  // a refusal, then the end
    if (!ended && !c->writeAll(" ")) ended = true;
  }
  EXPECT_TRUE(ended) << "the trickling body held its connection for two minutes";
  // A crashed service would have closed the connection as well, so the check above needs this one.
  EXPECT_TRUE(svc_->running());
}

// The frame's routes, and those the other parts of the console add; a route this build does not
// register yet (404 here) is left out.
const char* const kFrameGets[] = {"/bridge", "/bridge/fonts/prompt-400-thai.woff2", "/bridge/logo.png",
                                  "/bridge/favicon.ico", "/bridge/api/state"};
// Both frame lists are tried without asking first whether the routes exist; the two lists below
// are probed.
const char* const kFramePosts[] = {"/bridge/api/config", "/bridge/api/test"};
// A new read route has to be added here to be tried from the other computer. "/bridge/api/map" and
// "/bridge/api/account" stand in both lists because reading and writing are probed separately.
const char* const kOtherGets[] = {
    "/bridge/api/overview", "/bridge/api/results", "/bridge/api/result/raw", "/bridge/api/orders",
    "/bridge/api/devices", "/bridge/api/device-codes", "/bridge/api/map", "/bridge/api/map-items",
    "/bridge/api/account", "/bridge/api/catalog", "/bridge/api/queue-items", "/bridge/api/port-free",
    "/bridge/api/card", "/bridge/api/result-options", "/bridge/api/xray", "/bridge/api/update"};
const char* const kOtherPosts[] = {
    "/bridge/api/result/discard", "/bridge/api/retry", "/bridge/api/map", "/bridge/api/device",
    "/bridge/api/device/delete", "/bridge/api/account", "/bridge/api/result-options/save",
    "/bridge/api/xray/save", "/bridge/api/card/port", "/bridge/api/card/auto-update",
    "/bridge/api/card/check-update"};

TEST_F(ConsoleFrameE2E, AnotherComputerGetsNothingOfTheConsole) {
  // A computer that lacks the means for the network namespace skips the test instead of failing
  // it, here and after the setup below.
  if (auto why = OtherComputer::unavailable()) GTEST_SKIP() << *why;
  OtherComputer other;
  if (!other.ok()) GTEST_SKIP() << "a network namespace with a veth pair cannot be set up here (needs root)";
  start();
  const std::string base = fmt::format("http://{}:{}", other.hostAddr(), svc_->servicePort());
  // Even a forged Host and Origin naming this computer do not help a stranger.
  const std::vector<std::string> forged = {"-H", "Host: " + local(), "-H", "Origin: http://" + local(), "-H",
                                           "Content-Type: application/json"};
  // Which of the other parts' routes exist, asked without running any handler: a read route
  // answers HEAD with 405, a write route a POST without Origin with 403.
  std::vector<std::string> gets(std::begin(kFrameGets), std::end(kFrameGets));
  std::vector<std::string> posts(std::begin(kFramePosts), std::end(kFramePosts));
  for (const char* path : kOtherGets) {
    if (send({.method = "HEAD", .path = path}).status != 404) gets.push_back(path);
  }
  for (const char* path : kOtherPosts) {
    if (send({.method = "POST", .path = path}).status != 404) posts.push_back(path);
  }
  for (const std::string& path : gets) {
    // The body ends with its own newline; the helper's output then adds another newline and the
    // status, hence "\n\n403".
    EXPECT_EQ(other.curl(base + path), kNotLocal + "\n\n403") << path;
    EXPECT_EQ(other.curl(base + path, forged), kNotLocal + "\n\n403") << path;
  }
  for (const std::string& path : posts) {
    // A fresh copy for each path, so the POST arguments do not pile up in the forged headers.
    std::vector<std::string> args = forged;
    args.insert(args.end(), {"-X", "POST", "--data", "{}"});
    EXPECT_EQ(other.curl(base + path, args), kNotLocal + "\n\n403") << path;
  }
  // The card endpoint keeps its own rule for strangers.
  std::string reader = other.curl(base + "/reader");
  EXPECT_THAT(reader, EndsWith("\n403")) << reader;
  EXPECT_THAT(reader, HasSubstr("forbidden"));
  // And the console still answers this computer.
  EXPECT_EQ(send({.path = "/bridge/api/state"}).status, 200);
}

}  // namespace
}  // namespace orva::test
