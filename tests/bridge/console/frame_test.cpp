// The console's frame, without sockets: the guard's rules as tables, and the frame's routes over a
// real (not running) bridge on a temporary folder, answered through the service's kind of router.
#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/embedded_files.h"
#include "base/files.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/links/folder.h"
#include "cloud/standin.h"
#include "embedded/console_fonts.h"
#include "embedded/console_page.h"
#include "support/forwarding_fs.h"
#include "support/wait.h"

namespace orva::bridge::console {
namespace {

using nlohmann::json;
using orva::test::TempDir;
using ::testing::HasSubstr;

// Members other than the two keys keep their defaults, so a Config built here is not enabled.
// Tests that need devices or more add them afterwards.
Config keys(std::string publicKey, std::string privateKey) {
  Config c;
  c.publicKey = std::move(publicKey);
  c.privateKey = std::move(privateKey);
  return c;
}

// Compared with the whole response body, trailing newline included, so a change to the guard's
// wording must be repeated here.
const std::string kNotLocal = "เปิดหน้านี้ได้จากเครื่องที่ติดตั้งโปรแกรมเท่านั้น (http://localhost)\n";

// The defaults describe a request the guard accepts as local: a loopback peer and a Host naming
// this computer. A test overrides just the part it is about. The target equals the path, so these
// requests carry no query.
net::Request request(std::string method, std::string path, std::string host = "localhost:8008",
                     std::string remote = "127.0.0.1") {
  net::Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  req.remoteAddr = std::move(remote);
  req.remotePort = 50000;
  // An empty host leaves the header out altogether rather than sending it blank, which is how the
  // guard's table tests a request without Host.
  if (!host.empty()) req.headers.emplace("Host", std::move(host));
  // Each request gets a cancellable context of its own, so a test can end one request while it is
  // being handled. The login test relies on this.
  req.context = Context::withCancel(Context::background());
  return req;
}

// A same-origin JSON POST, as the console page sends it.
net::Request post(std::string path, std::string body) {
  // The Host comes from request()'s default, localhost:8008. The Origin below has to repeat it
  // exactly, port included, or the guard answers 403 and the handler is not reached.
  net::Request req = request("POST", std::move(path));
  req.headers.emplace("Origin", "http://localhost:8008");
  req.headers.emplace("Content-Type", "application/json");
  req.body = std::move(body);
  return req;
}

TEST(ConsoleGuardTest, LocalMeansLoopbackPeerAndAHostNamingThisComputer) {
  const struct {
    std::string remote, host;
    bool local;
  } cases[] = {
      {"127.0.0.1", "localhost:8008", true},
      {"127.0.0.1", "LOCALHOST:8008", true},
      {"::1", "[::1]:8008", true},
      {"127.0.0.1", "127.0.0.1:8008", true},
      {"127.0.0.1", "localhost", true},
      {"127.0.0.1", "[::1]", true},  // no port: the brackets are stripped all the same
      {"127.0.0.1", "::1", true},
      {"127.0.0.1", "[localhost]:8008", true},
      {"127.9.8.7", "localhost:8008", true},  // all of 127.0.0.0/8 is loopback
      {"::ffff:127.0.0.1", "localhost:8008", true},
      // DNS rebinding: names and addresses that merely reach this computer.
      {"127.0.0.1", "rebind.example:8008", false},
      {"127.0.0.1", "localhost.:8008", false},
      {"127.0.0.1", "127.0.0.2:8008", false},
      {"127.0.0.1", "192.168.1.10:8008", false},
      {"127.0.0.1", "localhost.rebind.example", false},
      {"127.0.0.1", "localhost:8008:1", false},
      {"127.0.0.1", "", false},
      // Other computers, whatever they put in Host.
      {"192.168.1.20", "localhost:8008", false},
      {"10.0.0.2", "127.0.0.1:8008", false},
      {"fe80::1", "[::1]:8008", false},
      {"::ffff:10.0.0.2", "localhost", false},
      {"", "localhost", false},
      {"localhost", "localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localRequest(request("GET", "/bridge", c.host, c.remote)), c.local) << c.remote << " Host " << c.host;
  }
}

TEST(ConsoleGuardTest, SameOriginNeedsTheExactOriginAndAJSONBody) {
  const struct {
    std::string origin, contentType;
    bool same;
  } cases[] = {
      {"http://localhost:8008", "application/json", true},
      {"http://localhost:8008", "application/json; charset=utf-8", true},
      {"http://localhost:8008", "text/plain", false},  // what a plain HTML form can send
      {"http://localhost:8008", "application/x-www-form-urlencoded", false},
      {"http://localhost:8008", "", false},
      {"", "application/json", false},
      {"null", "application/json", false},
      {"http://LOCALHOST:8008", "application/json", false},
      {"https://localhost:8008", "application/json", false},
      {"http://localhost:8008/", "application/json", false},
      {"http://localhost", "application/json", false},
      {"http://evil.example", "application/json", false},
  };
  for (const auto& c : cases) {
    net::Request req = request("POST", "/bridge/api/test");
    // An empty column means the header is absent, not present with an empty value.
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    if (!c.contentType.empty()) req.headers.emplace("Content-Type", c.contentType);
    EXPECT_EQ(sameOrigin(req), c.same) << c.origin << " / " << c.contentType;
  }
}

TEST(ConsoleGuardTest, RefusalsComeBeforeTheHandlerWithTheirCodesAndTexts) {
  int calls = 0;
  net::Router router;
  // Routes puts the guard in front of handlers registered on the plain router. add() takes the
  // path as it stands, while api("w") registers /bridge/api/w, the path the table uses.
  Routes routes(router);
  routes.add("/r", Access::read, [&](const net::Request&, net::Response& res) {
    ++calls;
    res.body = "ok";
  });
  routes.api("w", Access::write, [&](const net::Request&, net::Response& res) {
    ++calls;
    res.body = "ok";
  });
  const struct {
    std::string method, path, remote, origin, contentType;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/r", "127.0.0.1", "", "", 200, "ok"},
      {"HEAD", "/r", "127.0.0.1", "", "", 405, "method not allowed\n"},
      {"PUT", "/r", "127.0.0.1", "", "", 405, "method not allowed\n"},
      {"POST", "/r", "127.0.0.1", "http://localhost:8008", "application/json", 405, "method not allowed\n"},
      {"get", "/r", "127.0.0.1", "", "", 405, "method not allowed\n"},
      {"POST", "/bridge/api/w", "127.0.0.1", "http://localhost:8008", "application/json; charset=utf-8", 200, "ok"},
      {"GET", "/bridge/api/w", "127.0.0.1", "", "", 403, "forbidden\n"},
      {"PUT", "/bridge/api/w", "127.0.0.1", "http://localhost:8008", "application/json", 403, "forbidden\n"},
      {"POST", "/bridge/api/w", "127.0.0.1", "", "application/json", 403, "forbidden\n"},
      {"POST", "/bridge/api/w", "127.0.0.1", "http://evil.example", "application/json", 403, "forbidden\n"},
      {"POST", "/bridge/api/w", "127.0.0.1", "http://localhost:8008", "text/plain", 403, "forbidden\n"},
      // Another computer is refused before anything else is looked at.
      {"GET", "/r", "192.168.1.20", "", "", 403, kNotLocal},
      {"HEAD", "/r", "192.168.1.20", "", "", 403, kNotLocal},
      {"POST", "/bridge/api/w", "192.168.1.20", "http://localhost:8008", "application/json", 403, kNotLocal},
  };
  for (const auto& c : cases) {
    // Reset for each row, so the check below sees 1 or 0 for this request alone.
    calls = 0;
    net::Request req = request(c.method, c.path, "localhost:8008", c.remote);
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    if (!c.contentType.empty()) req.headers.emplace("Content-Type", c.contentType);
    net::Response res;
    router.dispatch(req, res);
    std::string what = c.method + " " + c.path + " from " + c.remote;
    EXPECT_EQ(res.status, c.status) << what;
    EXPECT_EQ(res.body, c.body) << what;
    // The status alone would not show that a refused request stayed away from the handler; the
    // count does.
    EXPECT_EQ(calls, c.status == 200 ? 1 : 0) << what;
    if (c.status != 200) {
      EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << what;
    }
    // These three headers are expected on accepted and refused answers alike. The handlers above
    // set none of them, so they must come from the guard.
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(res.header("Cache-Control"), "no-store") << what;
  }
}

TEST(ConsoleJSONTest, ABodyCutByTheServerNeverDecodes) {
  net::Request req = post("/x", R"({"status": true})");
  Answer a;
  ASSERT_TRUE(readJSON(req, a));
  EXPECT_TRUE(a.status);
  // A whole document in the first MiB, then more than the server takes.
  req.bodyCut = true;
  // The body is the same one that was just accepted, so the cut flag alone must cause the refusal.
  // Without it, a complete document followed by lost bytes would pass as valid.
  Answer b;
  EXPECT_FALSE(readJSON(req, b));
  req.bodyCut = false;
  // With the flag cleared, the broken JSON itself has to be refused.
  req.body = "{\"status\": tru";
  EXPECT_FALSE(readJSON(req, b));
}

TEST(EmbeddedFilesTest, OnlyCleanPathsOfFilesAreFound) {
  static constexpr EmbeddedFile kFiles[] = {
      {"a.txt", "A"}, {"fonts/x.woff2", "X"}, {"fonts/sub/y", "Y"}, {"empty", ""}};
  EmbeddedFiles files{kFiles};
  EXPECT_EQ(files.find("a.txt"), "A");
  EXPECT_EQ(files.find("fonts/x.woff2"), "X");
  EXPECT_EQ(files.find("fonts/sub/y"), "Y");
  // An empty file is found and yields empty bytes, which differs from a missing one, where find()
  // returns no value.
  EXPECT_EQ(files.find("empty"), "");
  // Paths are matched as written and not normalised: "fonts/../a.txt" would resolve to a.txt,
  // which exists, and is still refused. Folder names are not files, and case counts.
  for (std::string_view bad : {"", "fonts", "fonts/", "fonts/sub", "/a.txt", "a.txt/", "fonts//x.woff2",
                               "fonts/../a.txt", "./a.txt", "fonts/./x.woff2", "..", ".", "A.TXT", "b.txt"}) {
    EXPECT_FALSE(files.find(bad).has_value()) << bad;
  }
}

TEST(EmbeddedFilesTest, TheProgramCarriesTheTwelveFontsAsBuiltFromTheSourceTree) {
  std::vector<std::string> names;
  for (const EmbeddedFile& f : embedded::consoleFonts().files()) {
    names.emplace_back(f.path);
    // Fails when the embedded bytes and the source tree differ, for instance after a font was
    // changed without a rebuild. The ASSERT that follows keeps a missing file from being
    // dereferenced.
    auto onDisk = readFile(std::string(ORVA_CONSOLE_WEB_DIR) + "/" + std::string(f.path));
    ASSERT_TRUE(onDisk) << f.path;
    EXPECT_EQ(f.bytes, *onDisk) << f.path;
    // wOF2 is the signature that opens a WOFF2 file, so a font in another format under the right
    // name is caught.
    EXPECT_TRUE(f.bytes.starts_with("wOF2")) << f.path;
  }
  std::vector<std::string> want;
  for (std::string family : {"prompt", "sarabun"}) {
    for (std::string weight : {"400", "500", "600"}) {
      for (std::string subset : {"latin", "thai"}) {
        want.push_back("fonts/" + family + "-" + weight + "-" + subset + ".woff2");
      }
    }
  }
  // Compares order and count as well as names: 2 families x 3 weights x 2 subsets give 12, with
  // family changing slowest and subset fastest.
  EXPECT_EQ(names, want);
}

// ---- The frame's routes over a real bridge ---------------------------------------------------

class ConsoleFrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-console-frame");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    ASSERT_TRUE(cloud_.start());
  }

  // The bridge with the settings file as given (none: a fresh installation).
  void build(std::optional<Config> stored = std::nullopt, std::string logo = "", std::string icon = "") {
    // Without stored settings nothing is written, but nothing is deleted either: a second build()
    // in the same test would find the file left by the first.
    if (stored) {
      ASSERT_TRUE(saveConfig(configPath(), *stored));
    }
    // build() may run several times in one test. The old console uses the old bridge, so it goes
    // before bridge_ is replaced below, and the old router goes with the routes registered on it.
    console_.reset();
    router_ = std::make_unique<net::Router>();
    Options o;
    o.configPath = configPath();
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = cloud_.url();
    o.version = "1.7.5";
    o.workers = Workers{};  // nothing runs: the routes answer while the bridge is stopped
    o.logo = std::move(logo);
    o.icon = std::move(icon);
    o.settingsFs = settingsFs_;
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    // Made after the move into bridge_, because the console keeps working with the bridge it is
    // given here.
    console_ = std::make_unique<Console>(*bridge_);
    console_->registerHTTP(*router_);
  }
  std::string configPath() const { return dir_->path() + "/bridge.json"; }

  // Runs the handler on the test's own thread and returns when it is done. build() must have come
  // first, as router_ is null until then.
  net::Response call(const net::Request& req) {
    net::Response res;
    router_->dispatch(req, res);
    return res;
  }
  // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
  // If the body is not JSON, parse throws and gtest reports the test as failed.
  json state() {
    net::Response res = call(request("GET", "/bridge/api/state"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    return json::parse(res.body);
  }
  // A refused save also answers 200; whether it worked is told by "status" in the returned object,
  // so callers must check that.
  json save(const std::string& body) {
    net::Response res = call(post("/bridge/api/config", body));
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  }
  // Reads the file again instead of asking the bridge, so tests can compare what is on disk with
  // what is running. If loading fails, the failure is recorded and a default Config is returned.
  Config stored() {
    auto cfg = loadConfig(configPath());
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg.value_or(Config{});
  }

  // Declared first and so destroyed last: the folder outlives the bridge whose files lie in it.
  std::unique_ptr<TempDir> dir_;
  // Read by build(), so a test that wants another file system sets it beforehand. The fixture does
  // not own it.
  platform::Fs* settingsFs_ = nullptr;  // the computer's when null
  cloudstandin::CloudStandIn cloud_;
  std::unique_ptr<net::Router> router_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Console> console_;  // uses bridge_; declared after it, so it goes first
};

TEST_F(ConsoleFrameTest, StateOfAFreshInstallation) {
  build();
  json s = state();
  // nlohmann sorts members; the order as sent is checked on the text below.
  EXPECT_EQ(s["config"]["devices"], json::array());
  // Empty collections are sent as [] and {}, not as null, so the page can go through them without
  // a special case.
  EXPECT_EQ(s["config"]["code_map"], json::object());
  EXPECT_EQ(s["config"]["private_key"], "");
  EXPECT_EQ(s["config"]["has_private_key"], false);
  EXPECT_EQ(s["config"]["private_key_hint"], "");
  // An unset bearer is left out of the object, unlike an unset private key, which is sent as an
  // empty string.
  EXPECT_FALSE(s["config"].contains("oauth_bearer"));
  const json& st = s["status"];
  // The whole object is compared, so a status member that is added, dropped or renamed fails here.
  EXPECT_EQ(st, json::parse(R"({"running":false,"version":"1.7.5","last_ok":"","last_error":"","pending":0,
                                "done":0,"failed":0,"last_seen":{},"problems":[]})"));
  EXPECT_EQ(s["default_folder"], defaultFolderBase());
  // The addresses depend on the computer running the test, so just the type is checked.
  EXPECT_TRUE(s["local_ips"].is_array());

  std::string text = call(request("GET", "/bridge/api/state")).body;
  EXPECT_THAT(text, HasSubstr(R"({"config":{"enabled":false,"public_key":"","private_key":"","devices":[],)"
                              R"("code_map":{},"result":{)"));
  EXPECT_THAT(text, HasSubstr(R"(},"has_private_key":false,"private_key_hint":""},"status":{"running":false,)"));
}

// The 44-character key is described by its length and last four characters, the 10-character one
// by its length alone, since four characters would give away much of a short key.
TEST_F(ConsoleFrameTest, TheStoredPrivateKeyIsNeverSentOnlyDescribed) {
  const struct {
    std::string key, hint;
  } cases[] = {
      {"k2VbQ9xT7wLm3RpZ8sYc4HnJ6fUa1DgE5tKo0qWiXy==", "44 ตัวอักษร ลงท้ายด้วย …Xy=="},
      {"Q7mZ2pL9xR", "10 ตัวอักษร"},
  };
  for (const auto& c : cases) {
    build(keys("pub", c.key));
    json s = state();
    EXPECT_EQ(s["config"]["private_key"], "");
    EXPECT_EQ(s["config"]["has_private_key"], true);
    EXPECT_EQ(s["config"]["private_key_hint"], c.hint);
    std::string text = call(request("GET", "/bridge/api/state")).body;
    // Looks for the first six characters instead of the whole key, so a shortened key in the
    // answer is caught too. The hint shows the end of a key and does not trip it.
    EXPECT_EQ(text.find(c.key.substr(0, 6)), std::string::npos) << "the key went out";
  }
}

TEST_F(ConsoleFrameTest, SavingReplacesTheSettingsButKeepsAnUnsentPrivateKey) {
  Config initial = keys("pub-1", "stored-private-key-0123456789");
  // Stored so that the first save below has a device to clear; otherwise the check for empty
  // devices would prove nothing.
  Device cbc;
  cbc.id = "cbc";
  cbc.protocol = "hl7";
  cbc.mode = "listen";
  cbc.port = 5100;
  initial.devices.push_back(cbc);
  build(initial);
  const struct {
    std::string body;
    std::string wantPrivate;
  } cases[] = {
      {R"({"enabled":true,"public_key":" pub-2 ","private_key":""})", "stored-private-key-0123456789"},
      {R"({"enabled":true,"public_key":"pub-2","private_key":" \t "})", "stored-private-key-0123456789"},
      {R"({"enabled":true,"public_key":"pub-2"})", "stored-private-key-0123456789"},
      {R"({"enabled":true,"public_key":"pub-2","private_key":" new-key-1 "})", "new-key-1"},
  };
  // The rows run against one bridge, each starting from what the last one saved. The row with a
  // new key must stay last, because the rows before it expect the original key. An empty, blank or
  // absent key keeps the stored one, and a sent key is trimmed.
  for (const auto& c : cases) {
    json a = save(c.body);
    EXPECT_EQ(a, json::parse(R"({"status":true,"message":"บันทึกแล้ว"})")) << c.body;
    Config now = stored();
    EXPECT_EQ(now.privateKey, c.wantPrivate) << c.body;
    EXPECT_EQ(now.publicKey, "pub-2") << c.body;
    EXPECT_TRUE(now.devices.empty()) << "members left out of the body are cleared";
    EXPECT_EQ(bridge_->config(), now) << "the saved settings are the running ones";
  }
  json a = save(R"({"oauth_bearer":"  bearer-1  ","public_key":"p","private_key":""})");
  EXPECT_EQ(a["status"], true);
  EXPECT_EQ(stored().oauthBearer, "bearer-1");
}

TEST_F(ConsoleFrameTest, ASaveThatCannotBeUsedChangesNothing) {
  Config initial = keys("pub-1", "priv-1");
  build(initial);
  // Read back from the file instead of reusing initial, so that anything loading changes or fills
  // in is on both sides of the comparison.
  const Config before = stored();
  // The JSON is complete and would be saved on its own, so the refusal can come just from the cut
  // flag.
  net::Request cut = post("/bridge/api/config", R"({"enabled":false})");
  cut.bodyCut = true;
  const struct {
    net::Request req;
    std::string message;
  } cases[] = {
      {post("/bridge/api/config", "{\"enabled\": tru"), "ข้อมูลไม่ถูกต้อง"},
      {post("/bridge/api/config", R"({"enabled":"yes"})"), "ข้อมูลไม่ถูกต้อง"},
      {cut, "ข้อมูลไม่ถูกต้อง"},
      {post("/bridge/api/config", R"({"enabled":true,"public_key":" ","private_key":"x"})"),
       "เปิดใช้งานต้องกรอก Public key และ Private key"},
      {post("/bridge/api/config", R"({"xray":{"enabled":true,"port":80}})"), "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535"},
  };
  // In the fourth row the public key " " is trimmed to nothing, so enabling fails although a
  // private key was sent. In the fifth, port 80 lies below the lowest allowed, 1024. After each
  // row both the file and the running settings must be untouched.
  for (const auto& c : cases) {
    net::Response res = call(c.req);
    EXPECT_EQ(json::parse(res.body), (json{{"status", false}, {"message", c.message}})) << c.req.body;
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(bridge_->config(), before);
  }

  // The settings file cannot be written: a folder stands where it belongs.
  ASSERT_TRUE(std::filesystem::remove(configPath()));
  // A folder at this path makes writing the file fail on a real file system, without a fake one.
  // stored() cannot be used from here on, so just the running settings are checked.
  ASSERT_TRUE(std::filesystem::create_directory(configPath()));
  json a = save(R"({"public_key":"pub-2","private_key":"priv-2"})");
  EXPECT_EQ(a["status"], false);
  // Just the beginning is fixed, because the cause that follows depends on the system.
  EXPECT_THAT(a["message"].get<std::string>(), ::testing::StartsWith("บันทึกไม่สำเร็จ: "));
  EXPECT_EQ(bridge_->config(), before) << "the running settings stay";
}

// The computer's file system, except that flushing a folder fails: the disk's answer when a save
// is in place but cannot be made durable.
class FolderFlushFails final : public test::ForwardingFs {
 public:
  Status syncDir(const std::string& dir) override { return fail("fsync " + dir + ": input/output error"); }
};

TEST_F(ConsoleFrameTest, ASaveInPlaceButNotFlushedRunsWhatTheFileSays) {
  FolderFlushFails disk;
  settingsFs_ = &disk;
  // The initial settings are written by saveConfig without this file system, so the flush fails
  // just for saves made through the bridge.
  build(keys("pub-1", "priv-1"));
  json a = save(R"({"public_key":"pub-2","private_key":"priv-2"})");
  Config now = stored();
  EXPECT_EQ(now.publicKey, "pub-2");
  EXPECT_EQ(bridge_->config(), now) << "the file and the running settings agree";
  // The new file is already in place when the flush fails. Reporting failure and keeping the old
  // settings would leave the bridge running something other than the file it would load at the
  // next start.
  EXPECT_EQ(a["status"], true) << a.dump();
}

// The posted bodies are empty, so the keys can come just from the stored settings.
TEST_F(ConsoleFrameTest, LoginTestUsesTheStoredKeys) {
  cloud_.setKeys("pub-ok", "priv-ok");
  build(keys("pub-ok", "priv-ok"));
  json ok = json::parse(call(post("/bridge/api/test", "")).body);
  EXPECT_EQ(ok, json::parse(R"({"status":true,"message":"เชื่อมต่อ Tavo API สำเร็จ"})"));
  // One press of the test makes exactly one login at the cloud.
  EXPECT_EQ(cloud_.requests("/auth/oauth").size(), 1u);

  // Changes what the cloud accepts while the bridge keeps its keys, so the same request now has to
  // fail. The message just has to be non-empty.
  cloud_.setKeys("pub-ok", "another");
  json bad = json::parse(call(post("/bridge/api/test", "")).body);
  EXPECT_EQ(bad["status"], false);
  EXPECT_NE(bad["message"], "");

  // The request's end ends the login at once (a slow cloud does not hold the handler).
  cloud_.injectFault(cloudstandin::Fault::slow(std::chrono::seconds(60), "/auth/oauth"));
  net::Request req = post("/bridge/api/test", "");
  // The cloud itself cancels the context once the login request has reached it, so the cancel
  // lands while the handler is waiting and not before it starts. Without it the handler would face
  // the 60-second delay.
  cloud_.onRequest([ctx = req.context](const cloudstandin::RecordedRequest&) { ctx->cancel(); });
  json ended = json::parse(call(req).body);
  EXPECT_EQ(ended["status"], false);
}

TEST_F(ConsoleFrameTest, PageFontsLogoAndIcon) {
  // The logo starts with a byte that is not valid UTF-8 text, so the comparison below also shows
  // that the bytes go out unchanged. The hex escape ends at 89 because P is not a hex digit.
  build(std::nullopt, "\x89PNG-logo", "icon-bytes");
  net::Response page = call(request("GET", "/bridge"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Content-Security-Policy"), "default-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // The document assembled at build time, whole.
  EXPECT_EQ(page.body, embedded::consolePage().find("index.html").value_or("(none)"));
  EXPECT_THAT(page.body, ::testing::StartsWith("<!doctype html>"));

  net::Response font = call(request("GET", "/bridge/fonts/sarabun-400-thai.woff2"));
  EXPECT_EQ(font.status, 200);
  EXPECT_EQ(font.header("Content-Type"), "font/woff2");
  // The guard sets no-store by default, and the font route replaces it with one year (365 x 86400
  // seconds).
  EXPECT_EQ(font.header("Cache-Control"), "max-age=31536000, immutable");
  EXPECT_EQ(font.body, readFile(std::string(ORVA_CONSOLE_WEB_DIR) + "/fonts/sarabun-400-thai.woff2").value_or("?"));
  for (std::string path : {"/bridge/fonts/", "/bridge/fonts/none.woff2", "/bridge/fonts/../fonts/prompt-400-thai.woff2",
                           "/bridge/fonts//prompt-400-thai.woff2", "/bridge/fonts/prompt-400-thai.woff2/",
                           "/bridge/fonts/OFL-Prompt.txt"}) {
    net::Response res = call(request("GET", path));
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
    EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8") << path;
    // These paths lie under a console route, so the guard has already added its headers when the
    // handler finds no such file. The unknown paths further down match no console route and get
    // none.
    EXPECT_EQ(res.header("X-Frame-Options"), "DENY") << path;
  }

  net::Response logo = call(request("GET", "/bridge/logo.png"));
  EXPECT_EQ(logo.body, "\x89PNG-logo");
  EXPECT_EQ(logo.header("Content-Type"), "image/png");
  EXPECT_EQ(logo.header("Cache-Control"), "max-age=3600");
  net::Response icon = call(request("GET", "/bridge/favicon.ico"));
  EXPECT_EQ(icon.body, "icon-bytes");
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");

  // Not console routes: the router's ordinary 404, without the guard's headers.
  for (std::string path : {"/bridge/", "/bridge/api/none", "/bridgex"}) {
    net::Response res = call(request("GET", path));
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
    // An absent header reads as an empty string.
    EXPECT_EQ(res.header("X-Frame-Options"), "") << path;
  }
}

TEST_F(ConsoleFrameTest, WithoutLogoOrIconTheirRoutesAreOrdinary404s) {
  // Both pictures are left empty, and that must give a 404 instead of a 200 with an empty image.
  build();
  for (std::string path : {"/bridge/logo.png", "/bridge/favicon.ico"}) {
    net::Response res = call(request("GET", path));
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body, "404 page not found\n") << path;
  }
}

// ---- Status --------------------------------------------------------------------------------

TEST(ConsoleStatusTest, LiveStateForPeople) {
  BridgeStatus snap;
  snap.running = true;
  snap.version = "1.7.5";
  snap.lastOK = parseRFC3339("2026-12-15T10:11:12+07:00").value();
  snap.lastSeen["cbc"] = parseRFC3339("2026-12-15T09:00:01+07:00").value();
  // The current time is passed in, so the result does not depend on the clock. The expected texts
  // are made with localDateTime for the same reason: the test holds in whatever time zone it runs.
  UiStatus st = liveStatus(snap, parseRFC3339("2026-12-15T11:00:00+07:00").value());
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.version, "1.7.5");
  EXPECT_EQ(st.lastOK, localDateTime(*snap.lastOK));
  EXPECT_EQ(st.lastError, "");
  EXPECT_EQ(st.lastSeen, (std::map<std::string, std::string>{{"cbc", localDateTime(snap.lastSeen["cbc"])}}));
}

// Works on a spool alone, without a bridge or console, since spoolProblems takes the spool
// directly.
class ConsoleProblemsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-console-problems");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    auto sp = newSpool(dir_->path() + "/bridge");
    ASSERT_TRUE(sp) << sp.error().message();
    spool_ = std::make_unique<Spool>(std::move(*sp));
  }
  // n files in sub, one second apart from start, each with one result per state; the barcode
  // names the folder, the file's position and the result's.
  void fill(std::string_view sub, int n, SysTime start, const std::vector<std::string>& states) {
    // The one-second steps give the files a definite age order, which decides which ones count as
    // newest. states and details run parallel to results, so all three grow together in the inner
    // loop.
    for (int f = 0; f < n; ++f) {
      SpoolItem item;
      item.batch.deviceID = "dev";
      item.batch.receivedAt.at = start + std::chrono::seconds(f);
      for (size_t r = 0; r < states.size(); ++r) {
        LabResult res;
        res.barcode = fmt::format("{}-{}-{}", sub, f, r);
        res.testCode = "GLU";
        res.value = "5";
        item.batch.results.push_back(res);
        item.states.push_back(states[r]);
        item.details.push_back("detail " + states[r]);
      }
      // The name is derived from the batch, so it is set once the batch is complete.
      item.name = itemName(item.batch);
      ASSERT_TRUE(spool_->write(sub, item));
    }
  }

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Spool> spool_;
};

TEST_F(ConsoleProblemsTest, NewestFilesPerFolderAndTheLast200Gathered) {
  // Failed files 5-54 give two problems each ("saved" is none), 100 in all. Pending files 2-51
  // give one each (an empty state is none), so 50. Done files 5-104 give one each, 100, because
  // "unmatched" does not count in that folder. Of these 250 the last 200 are kept.
  const SysTime t0 = parseRFC3339("2026-12-10T08:00:00+07:00").value();
  fill(kFailed, 55, t0, {"unmatched", "saved", "conflict"});       // newest 50 read: 100 problems
  fill(kPending, 52, t0 + std::chrono::hours(1), {"", "unmatched"});  // newest 50: 50
  fill(kDone, 105, t0 + std::chrono::hours(2), {"conflict", "unmatched", "same", "discarded"});  // newest 100: 100
  std::vector<Problem> p = spoolProblems(*spool_);
  ASSERT_EQ(p.size(), 200u);
  // 250 gathered; the first 50, those of failed files 5 to 29, are dropped.
  EXPECT_EQ(p.front().barcode, "failed-30-0");
  EXPECT_EQ(p.front().state, "unmatched");
  // Same file as the entry before it, but result 2: result 1 was "saved" and is skipped.
  EXPECT_EQ(p[1].barcode, "failed-30-2");
  EXPECT_EQ(p[1].state, "conflict");
  EXPECT_EQ(p[1].detail, "detail conflict");
  // Failed files 30-54 fill places 0-49, pending files 50-99 and done files 100-199. The order is
  // by folder first, then oldest to newest within it.
  EXPECT_EQ(p[50].barcode, "pending-2-1");
  EXPECT_EQ(p[100].barcode, "done-5-0");
  EXPECT_EQ(p.back().barcode, "done-104-0");
  // File 104 was received 104 seconds after 10:00, at 10:01:44 (+07:00), and is shown to the
  // minute.
  EXPECT_EQ(p.back().time, localDateTimeMinutes(t0 + std::chrono::hours(2) + std::chrono::seconds(104)));
  EXPECT_EQ(p.back().device, "dev");
  EXPECT_EQ(p.back().testCode, "GLU");
  EXPECT_EQ(p.back().value, "5");

  // Unreadable files are left out and counted all the same (the count is of names).
  ASSERT_TRUE(writeFileAtomic(spool_->dir() + "/pending/9999999999999999999-bad.json", "{not json"));
  // 52 good files and the broken one: count() goes by names and does not open them.
  EXPECT_EQ(spool_->count(kPending), 53);
  // Even if the broken file takes one of the 50 pending places, 49 problems remain there and 249
  // in total, still enough for the full 200.
  EXPECT_EQ(spoolProblems(*spool_).size(), 200u);
}

}  // namespace
}  // namespace orva::bridge::console
