// The console's views over a real spool folder and a real (idle or worker-less) Bridge: the result
// list's filters, counts and pages, the order of rows, raw messages and discards with the refusal
// of every name outside the spool's pattern, the devices view and the overview, and the summary
// memory, whose answers must equal a listing that reads every file again while the spool changes.
#include "bridge/console/views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/links/folder.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::bridge::console {
namespace {

using namespace std::chrono_literals;
using orva::test::TempDir;
using ::testing::ElementsAre;

// Local wall time of the given date and clock.
SysTime localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

const SysTime kNow = localTime(2026, 12, 15, 10, 30);

struct R {
  std::string barcode, code, state, detail;
};

class ViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-views");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    build(Config{});
  }
  void TearDown() override { stopRun(); }

  void build(const Config& cfg) {
    stopRun();
    router_.reset();  // its routes point into the console about to go
    console.reset();
    bridge.reset();
    ASSERT_TRUE(saveConfig(dir_->path() + "/bridge.json", cfg));
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = "http://127.0.0.1:9";
    o.version = "1.7.5";
    o.clock = &clock;
    o.workers = Workers{};  // no links or loops: the live state is set by the test
    o.syncFirewall = [](const std::vector<int>&) {};
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge = std::move(*b);
    console = std::make_unique<Console>(*bridge);
  }
  void startRun() {
    runCtx_ = Context::withCancel(Context::background());
    runner_ = std::jthread([this] { bridge->run(runCtx_); });
    ASSERT_TRUE(test::waitUntil([&] { return bridge->status().running; }, 10s));
  }
  void stopRun() {
    if (runCtx_) runCtx_->cancel();
    if (runner_.joinable()) runner_.join();
    runCtx_.reset();
  }

  const Spool& sp() const { return bridge->resultSpool(); }
  Views& views() { return console->views(); }

  // Writes an item received at t from device into sub with the given results and states.
  std::string item(std::string_view sub, SysTime t, const std::string& device, const std::vector<R>& rs,
                   int attempts = 0, std::string raw = "") {
    SpoolItem it;
    it.batch.deviceID = device;
    it.batch.protocol = "hl7";
    it.batch.receivedAt.at = t;
    it.batch.raw = std::move(raw);
    for (const R& r : rs) {
      LabResult res;
      res.barcode = r.barcode;
      res.testCode = r.code;
      res.testName = r.code + " name";
      res.value = "5.1";
      res.unit = "mg/dL";
      it.batch.results.push_back(res);
      it.states.push_back(r.state);
      it.details.push_back(r.detail);
    }
    it.attempts = attempts;
    it.name = itemName(it.batch);
    EXPECT_TRUE(sp().write(sub, it));
    return it.name;
  }
  std::string path(std::string_view sub, const std::string& name) const {
    return joinPath(joinPath(dir_->path() + "/bridge", sub), name);
  }

  // One request through the console's own routes, as the guard lets a local page send it.
  net::Response call(const std::string& method, const std::string& target, const std::string& body = "") {
    if (!router_) {
      router_ = std::make_unique<net::Router>();
      console->registerHTTP(*router_);
    }
    net::Request req;
    req.method = method;
    req.target = target;
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    req.remoteAddr = "127.0.0.1";
    req.headers.emplace("Host", "localhost:8008");
    if (method == "POST") {
      req.headers.emplace("Origin", "http://localhost:8008");
      req.headers.emplace("Content-Type", "application/json");
    }
    req.body = body;
    net::Response res;
    router_->dispatch(req, res);
    return res;
  }

  test::FakeClock clock{kNow};
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Bridge> bridge;
  std::unique_ptr<Console> console;
  std::unique_ptr<net::Router> router_;
  ContextPtr runCtx_;
  std::jthread runner_;
};

std::vector<std::string> barcodes(const std::vector<ResultRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.barcode);
  return out;
}

// ---- spoolRows -------------------------------------------------------------------------------------

TEST_F(ViewsTest, RowsAreNewestFirstWithBatchOrderAndFolderOrderForEqualTimes) {
  const SysTime t = kNow - 1h;
  item(kDone, t, "xn1", {{"D1", "GLU", "saved", ""}, {"D2", "K", "same", "เครื่องส่งค่าว่าง"}});
  item(kFailed, t, "xn2", {{"F1", "GLU", "unmatched", "x"}});
  item(kPending, t, "xn3", {{"P1", "GLU", "", ""}});
  item(kPending, t + 1min, "xn1", {{"N1", "GLU", "", ""}, {"N2", "NA", "conflict", "c"}});
  item(kDone, dayRange("today", kNow).from, "xn1", {{"MIDNIGHT", "GLU", "saved", ""}});
  item(kDone, dayRange("today", kNow).to, "xn1", {{"TOMORROW", "GLU", "saved", ""}});
  item(kDone, dayRange("today", kNow).from - 1ns, "xn1", {{"YESTERDAY", "GLU", "saved", ""}});
  // Left out: a name outside the pattern, a file that does not parse, states one short.
  ASSERT_TRUE(writeFileAtomic(path(kDone, "note.json"), "{}"));
  ASSERT_TRUE(writeFileAtomic(path(kDone, std::to_string(unixNanos(t)) + "-a.b.json"), "{}"));
  ASSERT_TRUE(writeFileAtomic(path(kPending, std::to_string(unixNanos(t)) + "-bad.json"), "{not json"));
  {
    SpoolItem short_;
    short_.batch.deviceID = "short";
    short_.batch.receivedAt.at = t;
    short_.batch.results.resize(2);
    short_.states = {"saved"};
    short_.details = {"", ""};
    short_.name = itemName(short_.batch);
    ASSERT_TRUE(sp().write(kDone, short_));
  }

  Config cfg;
  cfg.codes["xn1"] = {{"glu", "GLU-OUR"}};
  const DayRange today = dayRange("today", kNow);
  auto rows = views().spoolRows(today.from, today.to, cfg);
  EXPECT_THAT(barcodes(rows), ElementsAre("N1", "N2", "P1", "D1", "D2", "F1", "MIDNIGHT"));
  EXPECT_EQ(rows[0].state, "pending");
  EXPECT_EQ(rows[1].state, "conflict");
  EXPECT_EQ(rows[1].index, 1);
  EXPECT_EQ(rows[4].state, "saved");  // stored "same"
  EXPECT_EQ(rows[0].ourCode, "GLU-OUR");
  EXPECT_EQ(rows[1].ourCode, "NA");
  EXPECT_EQ(rows[5].ourCode, "GLU");  // another device's codes are not mapped
  EXPECT_EQ(rows[0].time, "2026-12-15 09:31");
  EXPECT_EQ(rows[0].file, itemName([&] {
              ResultBatch b;
              b.deviceID = "xn1";
              b.receivedAt.at = t + 1min;
              return b;
            }()));

  auto json = jsonx::marshal(rows[0]);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"operator\""), std::string::npos);
  EXPECT_NE(json->find("\"test_code\":\"GLU\",\"our_code\":\"GLU-OUR\",\"test_name\":\"GLU name\""), std::string::npos);
}

// ---- results ---------------------------------------------------------------------------------------

class ResultsTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    Config cfg;
    cfg.codes["xn1"] = {{"G", "GLU"}};
    build(cfg);
    const SysTime t = kNow - 2h;
    item(kDone, t, "xn1", {{"abc123", "G", "saved", ""}, {"abc123", "K", "same", ""}, {"abc123", "NA", "conflict", "มีค่าเดิม"}});
    item(kPending, t + 1s, "xn1", {{"x9", "HB", "", ""}, {"x9", "CL", "unmatched", "คิว Q1 ไม่มีรายการตรวจรหัส CL"}});
    item(kFailed, t + 2s, "cobas", {{"z7", "G", "unmatched", "ไม่พบคิวของเลขหลอด z7"}, {"z7", "ALT", "discarded", "ทิ้ง"}});
    item(kDone, kNow - 30h, "xn1", {{"old1", "G", "saved", ""}});  // yesterday
  }
};

TEST_F(ResultsTest, FiltersCountsAndSearch) {
  struct Case {
    std::string name, range, state, device, q;
    int total;
    std::map<std::string, int> counts;
    std::vector<std::string> firstCodes;
  };
  const std::map<std::string, int> all = {{"all", 7},     {"saved", 2},    {"unmatched", 2}, {"conflict", 1},
                                          {"pending", 1}, {"discarded", 1}};
  const std::vector<Case> cases = {
      {"everything today", "", "", "", "", 7, all, {"G", "ALT", "HB", "CL", "G", "K", "NA"}},
      {"an unknown range word is today", "fortnight", "all", "", "", 7, all, {"G", "ALT", "HB", "CL", "G"}},
      {"state narrows rows, not counts", "today", "saved", "", "", 2, all, {"G", "K"}},
      {"stored same is saved, empty is pending", "today", "pending", "", "", 1, all, {"HB"}},
      {"device narrows counts too", "today", "unmatched", "xn1", "", 1,
       {{"all", 5}, {"saved", 2}, {"unmatched", 1}, {"conflict", 1}, {"pending", 1}, {"discarded", 0}}, {"CL"}},
      {"device is exact", "today", "", "XN1", "", 0,
       {{"all", 0}, {"saved", 0}, {"unmatched", 0}, {"conflict", 0}, {"pending", 0}, {"discarded", 0}}, {}},
      {"capitals find a lower-case barcode", "today", "", "", "  ABC123 ", 3,
       {{"all", 3}, {"saved", 2}, {"unmatched", 0}, {"conflict", 1}, {"pending", 0}, {"discarded", 0}}, {"G", "K", "NA"}},
      {"search in the mapped code", "today", "", "xn1", "glu", 1,
       {{"all", 1}, {"saved", 1}, {"unmatched", 0}, {"conflict", 0}, {"pending", 0}, {"discarded", 0}}, {"G"}},
      {"search in the detail", "today", "", "", "มีค่าเดิม", 1,
       {{"all", 1}, {"saved", 0}, {"unmatched", 0}, {"conflict", 1}, {"pending", 0}, {"discarded", 0}}, {"NA"}},
      {"search in the test code", "today", "", "", "alt", 1,
       {{"all", 1}, {"saved", 0}, {"unmatched", 0}, {"conflict", 0}, {"pending", 0}, {"discarded", 1}}, {"ALT"}},
      {"yesterday alone", "yesterday", "", "", "", 1,
       {{"all", 1}, {"saved", 1}, {"unmatched", 0}, {"conflict", 0}, {"pending", 0}, {"discarded", 0}}, {"G"}},
      {"7d holds both days", "7d", "", "", "", 8,
       {{"all", 8}, {"saved", 3}, {"unmatched", 2}, {"conflict", 1}, {"pending", 1}, {"discarded", 1}}, {"G", "ALT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultPage p = views().results(c.range, c.state, c.device, c.q, 1);
    EXPECT_EQ(p.total, c.total);
    EXPECT_EQ(p.counts, c.counts);
    EXPECT_EQ(p.page, 1);
    EXPECT_EQ(p.pages, c.total == 0 ? 0 : 1);
    std::vector<std::string> codes;
    for (size_t i = 0; i < std::min(p.rows.size(), c.firstCodes.size()); ++i) codes.push_back(p.rows[i].testCode);
    EXPECT_EQ(codes, c.firstCodes);
  }
}

TEST_F(ViewsTest, PagesOfFifty) {
  for (int i = 0; i < 40; ++i) {
    item(kDone, kNow - 1h + std::chrono::seconds(i), "xn1",
         {{"b" + std::to_string(i), "A", "saved", ""}, {"b" + std::to_string(i), "B", "saved", ""},
          {"b" + std::to_string(i), "C", "unmatched", ""}});
  }
  struct Case {
    std::string page;
    std::int64_t wantPage;
    size_t rows;
    std::string firstBarcode;
  };
  const std::vector<Case> cases = {
      {"", 1, 50, "b39"}, {"abc", 1, 50, "b39"}, {"0", 1, 50, "b39"}, {"-4", 1, 50, "b39"},
      {"2", 2, 50, "b23"}, {"3", 3, 20, "b6"},  {"9", 9, 0, ""},      {"9223372036854775807", 9223372036854775807, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("page " + c.page);
    net::Response res = call("GET", "/bridge/api/results?range=today&page=" + c.page);
    ASSERT_EQ(res.status, 200);
    auto doc = jsonx::parse(res.body);
    ASSERT_TRUE(doc);
    ResultPage p;
    ASSERT_TRUE(jsonx::unmarshal(*doc, p));
    EXPECT_EQ(p.page, c.wantPage);
    EXPECT_EQ(p.pages, 3);
    EXPECT_EQ(p.total, 120);
    EXPECT_EQ(p.counts.at("all"), 120);
    EXPECT_EQ(p.counts.at("unmatched"), 40);
    ASSERT_EQ(p.rows.size(), c.rows);
    if (!c.rows) {
      EXPECT_NE(res.body.find("\"rows\":[]"), std::string::npos);
    } else {
      EXPECT_EQ(p.rows[0].barcode, c.firstBarcode);
    }
  }
}

TEST_F(ViewsTest, NoRowsIsPageOneOfNone) {
  net::Response res = call("GET", "/bridge/api/results?range=30d&state=saved&q=x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"rows":[],"total":0,"page":1,"pages":0,)"
            R"("counts":{"all":0,"conflict":0,"discarded":0,"pending":0,"saved":0,"unmatched":0}})");
}

// ---- raw and discard: names ----------------------------------------------------------------------

TEST_F(ViewsTest, NamesOutsideTheSpoolPatternReachNothing) {
  const std::string good = item(kPending, kNow - 1h, "xn1", {{"b", "G", "", ""}}, 0, "MSH|raw");
  // Files that a bad name could reach if it became part of a path.
  ASSERT_TRUE(writeFileAtomic(dir_->path() + "/bridge/1-outside.json", R"({"batch":{"raw":"SECRET"}})"));
  ASSERT_TRUE(writeFileAtomic(dir_->path() + "/1-outside.json", R"({"batch":{"raw":"SECRET"}})"));
  const std::string outsideBefore = *readFile(dir_->path() + "/bridge/1-outside.json");

  const std::vector<std::string> refused = {
      "",
      "../1-outside.json",
      "../../1-outside.json",
      "..%2F1-outside.json",
      dir_->path() + "/bridge/1-outside.json",
      "/etc/passwd",
      std::string("1-outside.json\0x", 16),
      good + std::string("\0", 1),
      "pending/" + good,
      "1-a\\b.json",
      "1-a/b.json",
      "-1-xn1.json",
      "+1-xn1.json",
      "1-.json",
      "-xn1.json",
      "1-xn1.JSON",
      "1-xn1.json.tmp",
      "1-xn 1.json",
      "1-xn1.json ",
      "1-ผล.json",
      "..",
      ".json",
  };
  for (const std::string& name : refused) {
    SCOPED_TRACE(quote(name));
    EXPECT_EQ(views().rawMessage(name), "");
    auto st = views().discardResult(name, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "ไม่พบรายการ");
    // And through the routes, with the name as the page would send it.
    auto body = jsonx::marshal(std::map<std::string, std::string>{{"file", name}});
    ASSERT_TRUE(body);
    net::Response res = call("POST", "/bridge/api/result/discard", *body);
    EXPECT_EQ(res.body, R"({"status":false,"message":"ไม่พบรายการ"})");
  }
  EXPECT_EQ(call("GET", "/bridge/api/result/raw?file=..%2F1-outside.json").body, R"({"raw":""})");
  EXPECT_EQ(call("GET", "/bridge/api/result/raw?file=" + good).body, R"({"raw":"MSH|raw"})");
  EXPECT_EQ(*readFile(dir_->path() + "/bridge/1-outside.json"), outsideBefore);
  EXPECT_TRUE(sp().load(kPending, good));
}

TEST_F(ViewsTest, RawComesFromTheFirstFolderAndIsCutOnACharacterBoundary) {
  const SysTime t = kNow - 1h;
  item(kFailed, t, "xn1", {{"b", "G", "unmatched", ""}}, 0, "from failed");
  EXPECT_EQ(views().rawMessage(itemName([&] {
              ResultBatch b;
              b.deviceID = "xn1";
              b.receivedAt.at = t;
              return b;
            }())),
            "from failed");
  const std::string name = item(kDone, t, "xn1", {{"b", "G", "saved", ""}}, 0, "from done");
  EXPECT_EQ(views().rawMessage(name), "from done");
  item(kPending, t, "xn1", {{"b", "G", "", ""}}, 0, "from pending");
  EXPECT_EQ(views().rawMessage(name), "from pending");
  EXPECT_EQ(views().rawMessage("1-nowhere.json"), "");

  for (size_t lead : {0, 1, 2}) {  // the cut falls on each byte of a three-byte character
    std::string thai(lead, 'a');
    while (thai.size() < 20000) thai += "ผ";
    const std::string n = item(kPending, t + std::chrono::seconds(lead + 1), "xn1", {{"b", "G", "", ""}}, 0, thai);
    const std::string raw = views().rawMessage(n);
    EXPECT_LE(raw.size(), kMaxRaw);
    EXPECT_GE(raw.size(), kMaxRaw - 2);
    EXPECT_TRUE(isValidUTF8(raw));
    EXPECT_EQ(raw, thai.substr(0, raw.size()));
  }
}

TEST_F(ViewsTest, DiscardAnswers) {
  const SysTime t = kNow - 1h;
  const std::string pending = item(kPending, t, "xn1",
                                   {{"b", "G", "saved", ""}, {"b", "K", "conflict", ""}, {"b", "NA", "", ""},
                                    {"b", "CL", "unmatched", ""}});
  const std::string done = item(kDone, t + 1s, "xn1", {{"b", "G", "saved", ""}});
  const std::string failed = item(kFailed, t + 2s, "xn1", {{"b", "G", "unmatched", ""}});
  struct Case {
    std::string body, want;
  };
  auto post = [&](const std::string& file, int index) {
    return fmt::format(R"({{"file":"{}","index":{}}})", file, index);
  };
  const std::vector<Case> cases = {
      {post(pending, 0), R"({"status":false,"message":"รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้"})"},
      {post(pending, 1), R"({"status":false,"message":"รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้"})"},
      {post(pending, 4), R"({"status":false,"message":"ไม่พบรายการ"})"},
      {post(pending, -1), R"({"status":false,"message":"ไม่พบรายการ"})"},
      {post(done, 0), R"j({"status":false,"message":"ไม่พบรายการ (อาจเข้าระบบไปแล้ว)"})j"},
      {post("1-gone.json", 0), R"j({"status":false,"message":"ไม่พบรายการ (อาจเข้าระบบไปแล้ว)"})j"},
      {R"({"file":"x","index":"1"})", R"({"status":false,"message":"ข้อมูลไม่ถูกต้อง"})"},
      {"not json", R"({"status":false,"message":"ข้อมูลไม่ถูกต้อง"})"},
      {post(failed, 0), R"({"status":true,"message":"ทิ้งผลนี้แล้ว"})"},
      {post(pending, 2), R"({"status":true,"message":"ทิ้งผลนี้แล้ว"})"},
      {post(pending, 3), R"({"status":true,"message":"ทิ้งผลนี้แล้ว"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(call("POST", "/bridge/api/result/discard", c.body).body, c.want);
  }
  // The last waiting result gone, the batch moved to done; the failed one stays in failed.
  EXPECT_FALSE(sp().load(kPending, pending));
  auto moved = sp().load(kDone, pending);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->states[2], "discarded");
  EXPECT_EQ(moved->details[3], "ผู้ใช้ทิ้งผลนี้เมื่อ 2026-12-15 10:30");
  auto f = sp().load(kFailed, failed);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->states[0], "discarded");
}

TEST_F(ViewsTest, RetryWakesTheUploadLoopAndAnswers) {
  EXPECT_FALSE(bridge->uploader().wakePending());
  EXPECT_EQ(call("POST", "/bridge/api/retry").body, R"({"status":true,"message":"กำลังลองส่งใหม่"})");
  EXPECT_TRUE(bridge->uploader().wakePending());
  EXPECT_EQ(call("POST", "/bridge/api/retry").body, R"({"status":true,"message":"กำลังลองส่งใหม่"})");
}

// ---- orders ----------------------------------------------------------------------------------------

TEST_F(ViewsTest, OrdersAreNewestFirstAtMostFiveHundredWithTestsNeverNull) {
  OrderLogFile& log = bridge->orders().log();
  log.append("query", "xn1", "yesterday", std::nullopt, {}, kNow - 24h);
  for (int i = 0; i < 502; ++i) log.append("push", "xn1", "b" + std::to_string(i), std::nullopt, {}, kNow - 1h + std::chrono::seconds(i));
  auto rows = views().orders("today");
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().barcode, "b501");
  EXPECT_EQ(views().orders("yesterday").size(), 1u);
  net::Response res = call("GET", "/bridge/api/orders?range=yesterday");
  EXPECT_NE(res.body.find(R"("tests":[])"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("null"), std::string::npos) << res.body;
}

// ---- devices and overview -----------------------------------------------------------------------------

Device device(std::string id, bool enabled) {
  Device d;
  d.id = std::move(id);
  d.name = d.id;
  d.enabled = enabled;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = 5000;
  d.encoding = "utf-8";
  return d;
}

TEST_F(ViewsTest, DevicesShowTheirLinkStateAndCounts) {
  Config cfg;
  cfg.enabled = true;
  cfg.devices = {device("xn1", true), device("off1", false), device("new1", true)};
  build(cfg);
  const SysTime t = kNow - 1h;
  item(kPending, t, "xn1",
       {{"b", "Na", "unmatched", "คิว Q1 ไม่มีรายการตรวจรหัส Na (เครื่องส่ง Na)"},
        {"b", "NA", "unmatched", "คิว Q1 ไม่มีรายการตรวจรหัส NA (เครื่องส่ง NA)"},
        {"b", "K", "unmatched", "ไม่พบคิวของเลขหลอด b"},
        {"b", "CL", "saved", "คิว"}});
  item(kDone, t + 1s, "off1", {{"c", "G", "saved", ""}});

  // The bridge not running: every device is off.
  for (const DeviceView& v : views().devicesView({})) EXPECT_EQ(v.state, "off") << v.id;

  startRun();
  bridge->setDeviceState("xn1", "listening", ":5000");
  bridge->setDeviceState("off1", "error", "stale");
  clock.advance(1min);
  bridge->seen("xn1");
  const DayRange today = dayRange("today", clock.now());
  auto views_ = views().devicesView(views().spoolRows(today.from, today.to, cfg));
  ASSERT_EQ(views_.size(), 3u);
  EXPECT_EQ(views_[0].id, "xn1");
  EXPECT_EQ(views_[0].state, "listening");
  EXPECT_EQ(views_[0].detail, ":5000");
  EXPECT_EQ(views_[0].today, 4);
  EXPECT_EQ(views_[0].unmapped, 1);  // Na and NA are one code; K has no queue, CL is saved
  EXPECT_EQ(views_[0].lastSeen, "2026-12-15 10:31");
  EXPECT_EQ(views_[1].state, "off");  // disabled, even with a state reported
  EXPECT_EQ(views_[1].detail, "");
  EXPECT_EQ(views_[1].today, 1);
  EXPECT_EQ(views_[2].state, "starting");
  EXPECT_EQ(views_[2].lastSeen, "");

  net::Response res = call("GET", "/bridge/api/devices");
  EXPECT_NE(res.body.find(R"("id":"xn1","name":"xn1","enabled":true,"protocol":"hl7")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("csv":)"), std::string::npos);
  EXPECT_NE(res.body.find(R"("state":"listening","detail":":5000","last_seen":"2026-12-15 10:31","today":4,"unmapped":1})"),
            std::string::npos)
      << res.body;
  EXPECT_NE(res.body.find(R"("local_ips":[)"), std::string::npos);
  EXPECT_NE(res.body.find(R"("default_folder":)" + jsonx::marshal(defaultFolderBase()).value_or("?")), std::string::npos)
      << res.body;
#if defined(_WIN32)
  EXPECT_NE(res.body.find(R"(","path_separator":"\\"})"), std::string::npos) << res.body;
#else
  EXPECT_NE(res.body.find(R"(","path_separator":"/"})"), std::string::npos) << res.body;
#endif

  build(Config{});
  EXPECT_EQ(call("GET", "/bridge/api/devices").body.substr(0, 13), R"({"devices":[])");
}

TEST_F(ViewsTest, Overview) {
  Config cfg;
  cfg.enabled = true;
  cfg.publicKey = "pub";
  cfg.privateKey = "priv";
  cfg.devices = {device("xn1", true)};
  build(cfg);
  for (int i = 0; i < 5; ++i) {
    item(kDone, kNow - 3h + std::chrono::minutes(i), "xn1", {{"b" + std::to_string(i), "G", "same", ""}, {"b", "K", "saved", ""}});
  }
  item(kPending, kNow - 1h, "xn1", {{"p", "G", "", ""}, {"p", "K", "unmatched", "x"}});
  item(kFailed, kNow - 100h, "xn1", {{"f", "G", "unmatched", ""}});
  item(kFailed, kNow - 101h, "xn1", {{"f", "G", "unmatched", ""}});
  OrderLogFile& log = bridge->orders().log();
  Order withTests;
  withTests.tests = {OrderTest{"G", "Glucose"}};
  log.append("push", "xn1", "a", std::nullopt, {withTests}, kNow - 1h);
  log.append("push", "xn1", "b", Error("down"), {withTests}, kNow - 1h);  // failed: not counted
  log.append("query", "xn1", "c", std::nullopt, {withTests}, kNow - 1h);
  log.append("query", "xn1", "d", std::nullopt, {withTests, withTests}, kNow - 1h);
  log.append("query", "xn1", "e", std::nullopt, {}, kNow - 1h);  // no tests: not counted
  log.append("query", "xn1", "f", std::nullopt, {withTests}, kNow - 24h);  // yesterday

  Overview o = views().overview();
  EXPECT_FALSE(o.running);
  EXPECT_FALSE(o.enabled);
  EXPECT_TRUE(o.configured);
  EXPECT_EQ(o.version, "1.7.5");
  EXPECT_EQ(o.lastOK, "");
  EXPECT_EQ(o.counts, (std::map<std::string, int>{{"all", 12}, {"saved", 10}, {"unmatched", 1}, {"conflict", 0},
                                                   {"pending", 1}, {"discarded", 0}}));
  EXPECT_EQ(o.ordersPush, 1);
  EXPECT_EQ(o.ordersQuery, 2);
  ASSERT_EQ(o.recent.size(), 8u);
  EXPECT_EQ(o.recent[0].barcode, "p");
  EXPECT_EQ(o.failed, 2);
  ASSERT_EQ(o.devices.size(), 1u);
  EXPECT_EQ(o.devices[0].today, 12);
  EXPECT_EQ(o.devices[0].state, "off");

  startRun();
  clock.advance(5min);
  bridge->setError(std::nullopt);  // a success at 10:35
  clock.advance(1min);
  bridge->setError(Error("cloud down"));
  o = views().overview();
  EXPECT_TRUE(o.running);
  EXPECT_TRUE(o.enabled);
  EXPECT_EQ(o.lastOK, "10:35");
  EXPECT_EQ(o.lastError, "10:36:00 cloud down");
  EXPECT_EQ(o.devices[0].state, "starting");

  net::Response res = call("GET", "/bridge/api/overview");
  EXPECT_TRUE(res.body.starts_with(R"({"running":true,"enabled":true,"configured":true,"version":"1.7.5","last_ok":"10:35")"))
      << res.body;

  build(Config{});
  res = call("GET", "/bridge/api/overview");
  EXPECT_NE(res.body.find(R"("devices":[],"recent":[{)"), std::string::npos) << res.body;
}

// ---- the summary memory -------------------------------------------------------------------------------

// Every answer of the remembering views equals the answer of views that read every file again.
template <typename T>
std::string js(const T& v) {
  auto text = jsonx::marshal(v);
  return text ? *text : "not written: " + text.error().message();
}

class SummaryMemoryTest : public ViewsTest {
 protected:
  void expectSameAnswers(Views& remembering, Views& reading) {
    const Config cfg = bridge->config();
    for (std::string_view range : {"today", "yesterday", "7d", "30d"}) {
      SCOPED_TRACE(std::string(range));
      const DayRange r = dayRange(range, clock.now());
      EXPECT_EQ(js(remembering.spoolRows(r.from, r.to, cfg)), js(reading.spoolRows(r.from, r.to, cfg)));
      for (std::string_view state : {"", "saved", "pending", "unmatched"}) {
        EXPECT_EQ(js(remembering.results(range, state, "", "", 1)),
                  js(reading.results(range, state, "", "", 1)));
      }
      EXPECT_EQ(js(remembering.results(range, "", "xn1", "b1", 2)),
                js(reading.results(range, "", "xn1", "b1", 2)));
    }
    EXPECT_EQ(js(remembering.overview()), js(reading.overview()));
  }
};

TEST_F(SummaryMemoryTest, AnswersEqualReadingEveryFileWhileTheSpoolChanges) {
  Views remembering(*console, SpoolSummaries::kDefaultBudget, 0ms);
  Views reading(*console, 0);
  auto reads = [&] { return remembering.cacheStats().reads; };

  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    names.push_back(item(i % 3 == 0 ? kPending : kDone, kNow - std::chrono::hours(i * 7), i % 2 ? "xn1" : "xn2",
                         {{"b" + std::to_string(i), "G", i % 3 == 0 ? "" : "saved", ""},
                          {"b1" + std::to_string(i), "K", i % 5 == 0 ? "unmatched" : "same", "d"}}));
  }
  expectSameAnswers(remembering, reading);
  // A second poll reads nothing: every file is unchanged.
  const auto afterFirst = reads();
  EXPECT_GT(afterFirst, 0u);
  expectSameAnswers(remembering, reading);
  EXPECT_EQ(reads(), afterFirst);

  struct Step {
    std::string what;
    std::function<void()> change;
    std::uint64_t newReads;  // files of 30 days that the next poll must read
  };
  const std::vector<Step> steps = {
      {"two new files", [&] {
         names.push_back(item(kPending, kNow - 1min, "xn1", {{"n1", "G", "", ""}}));
         names.push_back(item(kDone, kNow - 50h, "xn2", {{"n2", "G", "saved", ""}}));
       }, 2},
      {"a file rewritten with new states and attempts", [&] {
         auto it = sp().load(kPending, names[0]);
         ASSERT_TRUE(it);
         it->states = {"saved", "conflict"};
         it->details = {"", "มีค่าอื่นอยู่แล้ว"};
         it->attempts = 3;
         ASSERT_TRUE(sp().write(kPending, *it));
       }, 1},
      {"a result discarded (pending to done)", [&] { ASSERT_TRUE(views().discardResult(names[3], 0)); }, 1},
      {"a result discarded in place", [&] {
         auto it = sp().load(kPending, names[6]);
         ASSERT_TRUE(it);
         it->states = {"", "unmatched"};
         ASSERT_TRUE(sp().write(kPending, *it));
         ASSERT_TRUE(views().discardResult(names[6], 0));
       }, 1},
      {"filed from pending to done", [&] {
         auto it = sp().load(kPending, names[9]);
         ASSERT_TRUE(it);
         it->states = {"saved", "saved"};
         ASSERT_TRUE(sp().finish(*it, clock.now()));
       }, 1},
      {"deleted", [&] { ASSERT_TRUE(platform::Fs::system().remove(path(kDone, names[1]))); }, 0},
      {"damaged", [&] { ASSERT_TRUE(writeFileAtomic(path(kDone, names[2]), "{\"batch\":")); }, 1},
      {"a result of the same size rewritten", [&] {
         auto it = sp().load(kDone, names[4]);
         ASSERT_TRUE(it);
         it->states[0] = "zzzzz";  // as long as "saved"
         ASSERT_TRUE(sp().write(kDone, *it));
       }, 1},
      {"code map changed", [&] {
         Config c = bridge->config();
         c.codes["xn1"] = {{"G", "GLU"}};
         bridge->adoptInPlace(c);
       }, 0},
      {"a day later", [&] { clock.advance(24h); }, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const auto before = reads();
    s.change();
    // Only the changed files are read again, once, by the first listing that covers their days.
    const DayRange month = dayRange("30d", clock.now());
    (void)remembering.spoolRows(month.from, month.to, bridge->config());
    EXPECT_EQ(reads() - before, s.newReads);
    expectSameAnswers(remembering, reading);
    expectSameAnswers(remembering, reading);
  }
}

TEST_F(SummaryMemoryTest, BoundedMemoryAndFreshFilesStillAnswerExactly) {
  for (int i = 0; i < 40; ++i) {
    item(kDone, kNow - std::chrono::hours(i * 17), "xn1", {{"b" + std::to_string(i), "G", "saved", std::string(200, 'd')}});
  }
  Views reading(*console, 0);
  Views small(*console, 8 * 1024, 0ms);
  expectSameAnswers(small, reading);
  EXPECT_LE(small.cacheStats().bytes, 8u * 1024);
  EXPECT_GT(small.cacheStats().entries, 0u);
  EXPECT_LT(small.cacheStats().entries, 40u);

  // Files modified just now are read on every poll until they have settled.
  Views settling(*console, SpoolSummaries::kDefaultBudget, 1h);
  const DayRange month = dayRange("30d", clock.now());
  (void)settling.spoolRows(month.from, month.to, bridge->config());
  const auto reads = settling.cacheStats().reads;
  (void)settling.spoolRows(month.from, month.to, bridge->config());
  EXPECT_EQ(settling.cacheStats().reads, 2 * reads);
  EXPECT_EQ(settling.cacheStats().entries, 0u);
  expectSameAnswers(settling, reading);
}

// ---- query values ------------------------------------------------------------------------------------

TEST(QueryValueTest, DecodesTheFirstValue) {
  struct Case {
    std::string query, key, want;
  };
  const std::vector<Case> cases = {
      {"range=7d&page=2", "page", "2"},   {"range=7d&page=2", "q", ""},       {"q=a+b%20c", "q", "a b c"},
      {"q=%E0%B8%9C", "q", "ผ"},          {"q=1&q=2", "q", "1"},              {"q=%zz&q=ok", "q", "ok"},
      {"q", "q", ""},                     {"file=..%2Fx.json", "file", "../x.json"}, {"a=%00", "a", std::string("\0", 1)},
      {"q=%4", "q", ""},                  {"%71=x", "q", "x"},
  };
  for (const Case& c : cases) {
    net::Request req;
    req.query = c.query;
    EXPECT_EQ(req.queryValue(c.key), c.want) << c.query;
  }
}

}  // namespace
}  // namespace orva::bridge::console
