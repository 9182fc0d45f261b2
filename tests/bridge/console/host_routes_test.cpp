// The service-host routes over the console's real route table and guard, with hooks the test lends:
// each route with its hook present and missing, and the bodies that cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "support/wait.h"

namespace orva::bridge::console {
namespace {

// What the lent hooks were asked.
struct Calls {
  // Each hook call appends its argument here, in call order, so a test can compare a whole
  // sequence of requests in one check.
  std::vector<bool> updateInfo;
  std::vector<int> setPort;
  std::vector<bool> setAutoUpdate;
  // A plain count, because this hook is called without an argument that could be recorded.
  int checkUpdate = 0;
};

// The lambdas hold a reference to calls, so requests may only be sent while that Calls object is
// still in scope. The table test therefore builds a new bridge for each new Calls before it sends
// anything.
Hooks fakeHooks(Calls& calls) {
  Hooks h;
  // The values are given by position. In the card answer they come out as readers, card_present,
  // error, last_ok and today.
  h.cardStatus = [] { return CardStatus{{"Reader A", "Reader B"}, true, "", "2026-12-15 09:30", 3}; };
  h.port = [] { return 8008; };
  h.setPort = [&calls](int port) -> Status {
    // The port is recorded before the refusal below, so a refused 8079 still counts as having
    // reached the host. Other numbers are accepted, even 0.
    calls.setPort.push_back(port);
    if (port == 8079) return fail("พอร์ต 8079 มีโปรแกรมอื่นใช้อยู่");
    return {};
  };
  // By position these become auto, supported and last in the card answer.
  h.updateStatus = [] { return UpdateStatus{true, true, "10:02 เป็นรุ่นล่าสุดแล้ว ไม่มีรุ่นใหม่ให้ติดตั้ง"}; };
  h.updateInfo = [&calls](bool force) {
    calls.updateInfo.push_back(force);
    // Only the version and the check time are set. The other members keep their defaults, which
    // the expected text of the update route shows as empty strings, false and {}.
    UpdateInfo info;
    info.version = "1.7.5";
    info.checkedAt = "2026-12-15 10:00";
    return info;
  };
  h.setAutoUpdate = [&calls](bool on) -> Status {
    calls.setAutoUpdate.push_back(on);
    return {};
  };
  h.checkUpdate = [&calls] {
    ++calls.checkUpdate;
    return std::string("กำลังตรวจหาอัปเดต…");
  };
  return h;
}

class HostRoutesTest : public ::testing::Test {
 protected:
  // A bridge (never run) with the hooks, its console on a route table.
  void build(Hooks hooks) {
    // Each call replaces the directory, bridge and console, so a test may build several times. The
    // ASSERT macros return from the enclosing function, which is why this helper is void and
    // leaves its results in members.
    auto dir = test::TempDir::create("orva-host-routes");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<test::TempDir>(std::move(*dir));
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = dir_->path() + "/bridge";
    // A loopback address, so a stray cloud request could not leave this computer.
    o.baseURL = "http://127.0.0.1:9/api/";
    o.version = "1.7.5";
    o.hooks = std::move(hooks);
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    console_ = std::make_unique<Console>(*bridge_);
    console_->registerHTTP(router_);
  }

  // A request from this computer's own console page.
  net::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& query = "") {
    // The request goes straight into the router without a socket, so what the guard looks at has
    // to be filled in by hand.
    net::Request req;
    req.method = method;
    req.path = "/bridge/api/" + path;
    req.query = query;
    req.body = body;
    req.remoteAddr = "127.0.0.1";
    // Host and Origin name the same host and port. Together with the loopback address above, this
    // makes the request one from the same origin, as the write routes require.
    req.headers.emplace("Host", "localhost:8008");
    req.headers.emplace("Origin", "http://localhost:8008");
    req.headers.emplace("Content-Type", "application/json");
    net::Response res;
    router_.dispatch(req, res);
    return res;
  }

  // Members are destroyed from last to first: the console goes before the bridge it was built on,
  // and the directory goes last.
  std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Console> console_;
  net::Router router_;
};

TEST_F(HostRoutesTest, EveryRouteWithItsHookAndWithout) {
  const std::string info =
      R"({"version":"1.7.5","latest":"","newer":false,"download_url":"","downloads":{},"checked_at":"2026-12-15 10:00",)"
      R"("error":"","auto":false,"supported":false,"installing":false,"last":""})";
  struct Case {
    std::string name, method, path, body, query;
    // False builds the bridge with an empty Hooks, so no hook is set at all.
    bool hooks;
    // The whole body is compared as text, so the order of the JSON fields matters too.
    std::string want;
  };
  const Case cases[] = {
      {"card", "GET", "card", "", "", true,
       R"({"available":true,"version":"1.7.5","card":{"readers":["Reader A","Reader B"],"card_present":true,)"
       R"("error":"","last_ok":"2026-12-15 09:30","today":3},"port":8008,)"
       R"("update":{"auto":true,"supported":true,"last":"10:02 เป็นรุ่นล่าสุดแล้ว ไม่มีรุ่นใหม่ให้ติดตั้ง"}})"},
      {"card without hooks", "GET", "card", "", "", false, R"({"available":false,"version":"1.7.5"})"},
      {"update", "GET", "update", "", "", true, R"({"available":true,"info":)" + info + "}"},
      {"update without hook", "GET", "update", "", "refresh=1", false, R"({"available":false,"version":"1.7.5"})"},
      {"port", "POST", "card/port", R"({"port":9090})", "", true,
       R"({"status":true,"message":"เปลี่ยนพอร์ตแล้ว","port":9090})"},
      {"port refused by the host", "POST", "card/port", R"({"port":8079})", "", true,
       R"({"status":false,"message":"พอร์ต 8079 มีโปรแกรมอื่นใช้อยู่"})"},
      {"port body not JSON", "POST", "card/port", "port=9090", "", true,
       R"({"status":false,"message":"เปลี่ยนพอร์ตจากหน้านี้ไม่ได้"})"},
      {"port as text", "POST", "card/port", R"({"port":"9090"})", "", true,
       R"({"status":false,"message":"เปลี่ยนพอร์ตจากหน้านี้ไม่ได้"})"},
      {"port without hook", "POST", "card/port", R"({"port":9090})", "", false,
       R"({"status":false,"message":"เปลี่ยนพอร์ตจากหน้านี้ไม่ได้"})"},
      {"auto off", "POST", "card/auto-update", R"({"auto":false})", "", true,
       R"({"status":true,"message":"บันทึกแล้ว"})"},
      {"auto body not JSON", "POST", "card/auto-update", "{", "", true,
       R"({"status":false,"message":"ตั้งค่านี้จากหน้านี้ไม่ได้"})"},
      {"auto without hook", "POST", "card/auto-update", R"({"auto":true})", "", false,
       R"({"status":false,"message":"ตั้งค่านี้จากหน้านี้ไม่ได้"})"},
      {"check, body not read", "POST", "card/check-update", "not json at all", "", true,
       R"({"status":true,"message":"กำลังตรวจหาอัปเดต…"})"},
      {"check without hook", "POST", "card/check-update", "{}", "", false,
       R"({"status":false,"message":"ตรวจหาอัปเดตจากหน้านี้ไม่ได้"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls calls;
    build(c.hooks ? fakeHooks(calls) : Hooks{});
    net::Response res = call(c.method, c.path, c.body, c.query);
    // A missing hook, a refusal and an unreadable body are answered with 200 as well. Only the
    // status or available field in the body tells them apart.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    EXPECT_EQ(res.body, c.want);
    // An unreadable body never reaches the host.
    if (c.name.find("not JSON") != std::string::npos || c.name == "port as text") {
      // Rows are picked by name, so a new row with an unreadable body needs "not JSON" in its name
      // to be covered. The 8079 row does not belong here, since that port does reach the hook.
      EXPECT_TRUE(calls.setPort.empty());
      EXPECT_TRUE(calls.setAutoUpdate.empty());
    }
  }
}

TEST_F(HostRoutesTest, ArgumentsReachTheHooks) {
  Calls calls;
  build(fakeHooks(calls));
  // Only a value that decodes to exactly 1 forces a refresh: %31 is an encoded 1, while 0, true
  // and a bare refresh all arrive as false.
  for (const char* query : {"", "refresh=1", "refresh=0", "refresh=true", "x=1&refresh=%31", "refresh"}) {
    EXPECT_EQ(call("GET", "update", "", query).status, 200) << query;
  }
  EXPECT_THAT(calls.updateInfo, ::testing::ElementsAre(false, true, false, false, true, false));

  call("POST", "card/port", R"({"port":9090})");
  call("POST", "card/port", "{}");  // no port: the host's range rule answers
  // A missing port arrives as 0 and is handed on, not stopped in the route.
  EXPECT_THAT(calls.setPort, ::testing::ElementsAre(9090, 0));

  call("POST", "card/auto-update", R"({"auto":true})");
  call("POST", "card/auto-update", R"({"AUTO":false})");
  EXPECT_THAT(calls.setAutoUpdate, ::testing::ElementsAre(true, false));

  // Sent without a body at all, and the hook still runs once.
  call("POST", "card/check-update");
  EXPECT_EQ(calls.checkUpdate, 1);
}

TEST_F(HostRoutesTest, ReadsAreGetsAndWritesAreSameOriginPosts) {
  Calls calls;
  build(fakeHooks(calls));
  // A read route answers a wrong method with 405. The write routes below answer a GET with 403 and
  // a plain text body instead.
  EXPECT_EQ(call("POST", "card").status, 405);
  EXPECT_EQ(call("POST", "update").status, 405);
  for (const char* write : {"card/port", "card/auto-update", "card/check-update"}) {
    net::Response res = call("GET", write);
    EXPECT_EQ(res.status, 403) << write;
    EXPECT_EQ(res.body, "forbidden\n") << write;
  }
  // The status alone would not show whether a hook had already run before the request was refused.
  EXPECT_TRUE(calls.setPort.empty());
  EXPECT_EQ(calls.checkUpdate, 0);
}

}  // namespace
}  // namespace orva::bridge::console
