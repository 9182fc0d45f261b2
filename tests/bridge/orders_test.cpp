// Orders for devices, end to end: a real Bridge with its real device links against the in-process
// cloud stand-in, the ASTM analyser simulator on loopback and a small MLLP order host; plus the
// sent-marks file, the order log's rotation and listing, and the local day ranges.
#include "bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "astm-sim/sim.h"
#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "bridge/links/hl7.h"
#include "cloud/standin.h"
#include "support/env.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "support/wine.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using orva::test::TempDir;
using orva::test::waitUntil;

const char* const kNoReply = "ส่งคำสั่งตรวจแล้วเครื่องไม่ตอบภายใน 60 วินาที";

// ---- Cloud fixture ---------------------------------------------------------------------------------

cloudstandin::Check lab(int id, std::string code, std::string specimen, std::string value = "") {
  cloudstandin::Check c;
  c.id = id;
  c.code = code;
  c.name = code + " test";
  c.specimenCode = std::move(specimen);
  c.value = std::move(value);
  return c;
}

cloudstandin::Queue labQueue(int id, std::string code, std::string status, std::vector<cloudstandin::Check> checks) {
  cloudstandin::Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = std::move(status);
  q.date = localDate(std::chrono::system_clock::now());
  q.customer = {"HN" + std::to_string(id), "นาง", "สมศรี", "ใจงาม", "Somsri", "Jaingam", "หญิง", "1975-03-09"};
  q.checks = std::move(checks);
  return q;
}

// Queue 101: tube 01 has FBS and HBA1C open (LDL already has a value), tube 02 has CBC open.
cloudstandin::Queue twoTubeQueue() {
  return labQueue(101, "Q0001", "pending",
                  {lab(1, "FBS", "01"), lab(2, "HBA1C", "01"), lab(3, "LDL", "01", "120"), lab(4, "CBC", "02")});
}

// ---- Peers -----------------------------------------------------------------------------------------

// An HL7 order port: acknowledges every ORM with AA and keeps each as "barcode:code,code".
class Hl7OrderHost {
 public:
  Hl7OrderHost() {
    auto l = net::TcpListener::listen("127.0.0.1", 0);
    EXPECT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (int i = 0; i < 100; ++i) {
        auto c = listener_.accept();
        if (!c) return;
        c->setDeadline(net::Clock::now() + 5s);
        auto text = readMLLP(*c);
        if (!text) continue;
        auto msg = parseHL7(*text);
        if (!msg) continue;
        std::string barcode;
        std::vector<std::string> codes;
        for (const auto& seg : msg->segments) {
          if (seg[0] != "OBR") continue;
          barcode = hl7Field(seg, 3);
          codes.push_back(std::string(splitOn(hl7Field(seg, 4), "^")[0]));
        }
        std::function<void()> beforeAck;
        {
          std::lock_guard lock(mu_);
          orders_.push_back(barcode + ":" + joinWith(codes, ","));
          beforeAck = beforeAck_;
        }
        if (beforeAck) beforeAck();
        (void)writeMLLP(*c, hl7Ack(*msg, "AA", ""));
        c->close();
      }
    });
  }
  ~Hl7OrderHost() {
    listener_.close();
    thread_.join();
  }
  int port() const { return listener_.port(); }
  // Runs on the host's task after an order is read and before it is acknowledged.
  void beforeAck(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    beforeAck_ = std::move(fn);
  }
  std::vector<std::string> orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }

 private:
  net::TcpListener listener_;
  std::mutex mu_;
  std::vector<std::string> orders_;
  std::function<void()> beforeAck_;
  std::thread thread_;
};

// "barcode:code,code" of the O records of an ASTM transfer from the host.
std::vector<std::string> astmOrders(const astmsim::Received& got) {
  std::vector<std::string> out;
  for (const std::string& r : got.records) {
    if (!r.starts_with("O|")) continue;
    auto f = splitOn(r, "|");
    std::vector<std::string> codes;
    for (auto t : splitOn(f[4], "\\")) codes.push_back(replaceAll(t, "^^^", ""));
    out.push_back(std::string(f[2]) + ":" + joinWith(codes, ","));
  }
  return out;
}

std::string member(const std::string& json, std::string_view key) {
  auto doc = jsonx::parse(json);
  if (!doc) return "";
  const jsonx::Value* v = doc->find(key);
  return v && v->kind() == jsonx::Value::Kind::string ? v->asString() : "";
}

// ---- Bridge fixture --------------------------------------------------------------------------------

Device listenDevice(std::string id, std::string protocol, bool sendOrders) {
  auto port = test::freeTcpPort();
  EXPECT_TRUE(port);
  Device d;
  d.id = std::move(id);
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.mode = "listen";
  d.port = port ? *port : 0;
  d.encoding = "ascii";
  d.sendOrders = sendOrders;
  return d;
}

class OrdersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-orders");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    cloud_.setKeys("pub", "priv");
    ASSERT_TRUE(cloud_.start());
  }
  void TearDown() override {
    if (ctx_) ctx_->cancel();
    if (runner_.joinable()) runner_.join();
    cloud_.stop();
  }

  Options options() {
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = cloud_.url();
    o.version = "1.7.5";
    o.logSink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    };
    o.pushEvery = 50ms;
    o.orderHandOver = 300ms;
    o.orderReplyWait = 400ms;
    return o;
  }

  // Builds and runs the bridge with these devices; returns once every listening link listens.
  void run(std::vector<Device> devices, CodeMap codes = {}, Options o = {}) {
    if (o.spoolDir.empty()) o = options();
    Config cfg;
    cfg.enabled = true;
    cfg.publicKey = "pub";
    cfg.privateKey = "priv";
    cfg.devices = devices;
    cfg.codes = std::move(codes);
    ASSERT_TRUE(saveConfig(o.configPath, cfg));
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    ctx_ = Context::withCancel(Context::background());
    runner_ = std::jthread([this] { bridge_->run(ctx_); });
    ASSERT_TRUE(waitUntil(
        [&] {
          const auto states = bridge_->status().devices;
          for (const Device& d : devices) {
            auto it = states.find(d.id);
            if (it == states.end() || it->second.state != "listening") return false;
          }
          return true;
        },
        5s));
  }

  // Builds the bridge with these settings stored but not running: the test drives the order desk.
  void buildIdle(std::vector<Device> devices, Options o) {
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    Config cfg;
    cfg.enabled = true;
    cfg.publicKey = "pub";
    cfg.privateKey = "priv";
    cfg.devices = std::move(devices);
    bridge_->apply(cfg);
  }

  astmsim::Analyser connect(const Device& d) {
    auto sim = astmsim::Analyser::connect(fmt::format("127.0.0.1:{}", d.port));
    EXPECT_TRUE(sim) << sim.error().message();
    return std::move(*sim);
  }

  // Cloud searches for one barcode (lookups), and for today's queues of a status (push passes).
  size_t searchesFor(std::string_view barcode) {
    size_t n = 0;
    for (const auto& r : cloud_.requests("/lab/search")) n += member(r.body, "search") == barcode;
    return n;
  }
  size_t passes() {
    size_t n = 0;
    for (const auto& r : cloud_.requests("/lab/search")) {
      n += member(r.body, "search").empty() && member(r.body, "status") == "partial";
    }
    return n;
  }
  // Waits until `more` further push passes have finished.
  bool waitPasses(size_t more) {
    const size_t target = passes() + more + 1;  // +1: the pass under way may have begun before
    return waitUntil([&] { return passes() >= target; }, 10s);
  }

  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }
  size_t logCount(std::string_view part) {
    size_t n = 0;
    for (const auto& l : logLines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::vector<std::string> sentKeys() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : bridge_->orders().sentMarks()) keys.push_back(k);
    return keys;
  }
  std::optional<PushRetry> failure(const std::string& key) { return bridge_->orders().pushFailure(key); }
  std::vector<OrderLog> orderLogs(std::string_view word, int n) {
    return bridge_->orders().log().list(word, n, std::chrono::system_clock::now());
  }
  std::string lastError() {
    return bridge_->status().lastError;
  }
  size_t pushEntries() {
    size_t n = 0;
    for (const auto& e : orderLogs("today", 0)) n += e.kind == "push";
    return n;
  }

  std::unique_ptr<TempDir> dir_;
  cloudstandin::CloudStandIn cloud_;
  // Used by the tests that pass it in. Noon of today's date: the stand-in dates its queues by the
  // real day, and the back-off test moves time on by almost two hours, which must stay on that day
  // whenever the test runs.
  test::FakeClock clock{localMidnight(std::chrono::system_clock::now(), 0) + std::chrono::hours(12)};
  std::mutex logMu_;
  std::vector<std::string> log_;
  std::unique_ptr<Bridge> bridge_;
  ContextPtr ctx_;
  std::jthread runner_;
};

// ---- Host queries ----------------------------------------------------------------------------------

TEST_F(OrdersTest, HostQueryIsAnsweredFromTheQueueOncePerDeviceWithinTwentySeconds) {
  cloud_.addQueue(twoTubeQueue());
  cloud_.addQueue(labQueue(102, "Q0002", "pending", {lab(5, "FBS", "01", "95")}));
  Device mapped = listenDevice("astm1", "astm", false);
  Device plain = listenDevice("astm2", "astm", false);
  run({mapped, plain}, CodeMap{{"astm1", {{"GLU", "FBS"}}}});
  auto sim1 = connect(mapped);
  auto sim2 = connect(plain);

  // The code map limits astm1 to GLU; the patient comes from the queue's customer.
  for (int i = 0; i < 2; ++i) {
    auto got = sim1.query({"Q000101"}, 10s);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->records.size(), 4u);
    EXPECT_EQ(got->records[1], "P|1||HN101||Somsri Jaingam||19750309|F");
    EXPECT_THAT(astmOrders(*got), ElementsAre("Q000101:GLU"));
  }
  EXPECT_EQ(searchesFor("Q000101"), 1u);

  // Another device asks for itself: its own lookup, every open check of tube 01 unmapped.
  auto got = sim2.query({"Q000101"}, 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(astmOrders(*got), ElementsAre("Q000101:FBS,HBA1C"));
  EXPECT_EQ(searchesFor("Q000101"), 2u);
  // A barcode without a specimen part covers the whole queue.
  got = sim2.query({"Q0001"}, 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(astmOrders(*got), ElementsAre("Q0001:FBS,HBA1C,CBC"));

  // Values only: no order, and that answer is cached too.
  for (int i = 0; i < 2; ++i) {
    got = sim1.query({"Q000201"}, 10s);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->records.back(), "L|1|I");
    EXPECT_TRUE(astmOrders(*got).empty());
  }
  EXPECT_EQ(searchesFor("Q000201"), 1u);

  // Only answers that were built are logged, newest first.
  auto entries = orderLogs("today", 0);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, "query");
  EXPECT_EQ(entries[0].device, "astm1");
  EXPECT_EQ(entries[0].barcode, "Q000201");
  EXPECT_TRUE(entries[0].tests.empty());
  EXPECT_TRUE(entries[0].ok);
  EXPECT_EQ(entries[0].error, "");
  EXPECT_THAT(entries[1].tests, ElementsAre("FBS", "HBA1C", "CBC"));
  EXPECT_THAT(entries[2].tests, ElementsAre("FBS", "HBA1C"));
  EXPECT_THAT(entries[3].tests, ElementsAre("GLU"));
  auto raw = readFile(options().spoolDir + "/orders.jsonl");
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, ::testing::HasSubstr(R"("kind":"query","device":"astm1","barcode":"Q000201","tests":[],"ok":true})"
                                         "\n"));
  {
    EXPECT_TRUE(bridge_->status().lastSeen.contains("astm1"));
  }
}

TEST_F(OrdersTest, QueryAnswersAgeOnTheMonotonicClock) {
  cloud_.addQueue(twoTubeQueue());
  Options o = options();
  o.clock = &clock;
  o.queryCacheFor = 20s;
  buildIdle({listenDevice("astm1", "astm", false)}, o);
  auto ask = [&] { return bridge_->orders().answerQuery(Context::background(), "astm1", "Q000101"); };

  ASSERT_EQ(ask().size(), 1u);
  clock.setWall(clock.now() + 1h);  // a change of the wall clock neither ages nor renews the answer
  clock.advance(19s);
  ASSERT_EQ(ask().size(), 1u);
  EXPECT_EQ(searchesFor("Q000101"), 1u);
  clock.advance(1s);
  ask();
  EXPECT_EQ(searchesFor("Q000101"), 2u);
}

TEST_F(OrdersTest, QueryCacheHoldsOnlyAnswersYoungerThanItsTime) {
  cloud_.addQueue(twoTubeQueue());
  Options o = options();
  o.clock = &clock;
  o.queryCacheFor = 20s;
  buildIdle({listenDevice("astm1", "astm", false)}, o);
  OrderDesk& desk = bridge_->orders();

  // A tube a second, as a busy analyser asks: the cache stays at the last twenty.
  for (int i = 0; i < 60; ++i) {
    desk.answerQuery(Context::background(), "astm1", fmt::format("T{:04d}", i));
    clock.advance(1s);
  }
  EXPECT_EQ(desk.cachedAnswers(), 20u);
  // The answers still in time are reused, an older one is asked for again.
  desk.answerQuery(Context::background(), "astm1", "T0059");
  desk.answerQuery(Context::background(), "astm1", "T0039");
  EXPECT_EQ(searchesFor("T0059"), 1u);
  EXPECT_EQ(searchesFor("T0039"), 2u);
  // After a quiet spell, one new query leaves only itself.
  clock.advance(1min);
  desk.answerQuery(Context::background(), "astm1", "Q000101");
  EXPECT_EQ(desk.cachedAnswers(), 1u);
}

TEST_F(OrdersTest, FailedQueryAnswersNoOrdersIsLoggedAndNotCached) {
  cloud_.addQueue(twoTubeQueue());
  Device d = listenDevice("astm1", "astm", false);
  run({d});
  auto sim = connect(d);
  cloud_.injectFault(cloudstandin::Fault::http(500, "/lab/search"));

  auto got = sim.query({"Q000101"}, 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->records.back(), "L|1|I");
  auto entries = orderLogs("today", 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].ok);
  EXPECT_FALSE(entries[0].error.empty());
  EXPECT_EQ(logCount("[BRIDGE] astm1: query Q000101: " + entries[0].error), 1u);
  EXPECT_EQ(lastError(), entries[0].error);

  // Nothing was cached: the next query asks the cloud again and now gets the order.
  got = sim.query({"Q000101"}, 10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(astmOrders(*got), ElementsAre("Q000101:FBS,HBA1C"));
  EXPECT_EQ(searchesFor("Q000101"), 2u);
}

// ---- Push ------------------------------------------------------------------------------------------

TEST_F(OrdersTest, PushSendsEachTubeToAnAstmAnalyserAndAnHl7OrderHost) {
  cloud_.addQueue(twoTubeQueue());
  cloud_.addQueue(labQueue(103, "Q0003", "partial", {lab(6, "TSH", ""), lab(7, "FT4", "", "1.1")}));
  Hl7OrderHost orderHost;
  Device astm = listenDevice("astmP", "astm", true);
  Device hl7 = listenDevice("hl7H", "hl7", false);
  hl7.orderHost = "127.0.0.1";
  hl7.orderPort = orderHost.port();
  // Maps nothing the queues hold: it needs no order, so it does not hold the queues back.
  Device none = listenDevice("astmN", "astm", true);
  run({astm, hl7, none}, CodeMap{{"astmN", {{"XX", "NOPE"}}}});

  auto sim = connect(astm);
  std::vector<std::string> received;
  for (int i = 0; i < 3; ++i) {
    auto got = sim.receive(10s);
    ASSERT_TRUE(got) << got.error().message();
    for (auto& o : astmOrders(*got)) received.push_back(o);
  }
  EXPECT_THAT(received, UnorderedElementsAre("Q000101:FBS,HBA1C", "Q000102:CBC", "Q0003:TSH"));
  ASSERT_TRUE(waitUntil(
      [&] {
        auto keys = sentKeys();
        return std::count(keys.begin(), keys.end(), "q|101|4") && std::count(keys.begin(), keys.end(), "q|103|2");
      },
      10s));
  EXPECT_THAT(orderHost.orders(), UnorderedElementsAre("Q000101:FBS,HBA1C", "Q000102:CBC", "Q0003:TSH"));
  EXPECT_THAT(sentKeys(), UnorderedElementsAre("o|astmP|Q000101|FBS,HBA1C", "o|astmP|Q000102|CBC",
                                               "o|astmP|Q0003|TSH", "o|hl7H|Q000101|FBS,HBA1C",
                                               "o|hl7H|Q000102|CBC", "o|hl7H|Q0003|TSH", "q|101|4", "q|103|2"));
  EXPECT_EQ(logCount("[BRIDGE] astmP: order sent Q000101 (2 tests)"), 1u);
  EXPECT_EQ(logCount("[BRIDGE] hl7H: order sent Q0003 (1 tests)"), 1u);
  for (const auto& e : orderLogs("today", 0)) {
    EXPECT_EQ(e.kind, "push");
    EXPECT_TRUE(e.ok) << e.device << " " << e.barcode << " " << e.error;
  }
  EXPECT_EQ(pushEntries(), 6u);

  // Marked queues are left alone; sent.json holds the marks, readable by the owner only.
  const size_t checkReads = cloud_.requests("/queue/check/").size();
  ASSERT_TRUE(waitPasses(3));
  EXPECT_EQ(cloud_.requests("/queue/check/").size(), checkReads);
  EXPECT_EQ(pushEntries(), 6u);
#if !defined(_WIN32)  // permission bits are POSIX's
  struct stat st{};
  ASSERT_EQ(::stat((options().spoolDir + "/sent.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  auto text = readFile(options().spoolDir + "/sent.json");
  ASSERT_TRUE(text);
  std::map<std::string, Time> onDisk;
  ASSERT_TRUE(jsonx::unmarshal(*text, onDisk));
  EXPECT_EQ(onDisk.size(), 8u);

  // A new check changes chk_total: tube 01 was delivered and stays so, tube 02 goes again in full.
  auto q = twoTubeQueue();
  q.checks.push_back(lab(8, "ESR", "02"));
  cloudstandin::Fixture f;
  f.keys = {"pub", "priv", ""};
  f.queues = {q, labQueue(103, "Q0003", "partial", {lab(6, "TSH", ""), lab(7, "FT4", "", "1.1")})};
  cloud_.setData(f);
  auto got = sim.receive(10s);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(astmOrders(*got), ElementsAre("Q000102:CBC,ESR"));
  ASSERT_TRUE(waitUntil(
      [&] {
        auto keys = sentKeys();
        return std::count(keys.begin(), keys.end(), "q|101|5") > 0;
      },
      10s));
  EXPECT_EQ(pushEntries(), 8u);
  EXPECT_EQ(orderHost.orders().back(), "Q000102:CBC,ESR");
}

TEST_F(OrdersTest, AnOrderDeliveredJustAsTheWorkersStopIsStillMarkedAndLogged) {
  cloud_.addQueue(labQueue(101, "Q0001", "pending", {lab(1, "FBS", "01")}));
  Hl7OrderHost orderHost;
  Device d = listenDevice("cobas", "hl7", false);
  d.orderHost = "127.0.0.1";
  d.orderPort = orderHost.port();
  buildIdle({d}, options());

  // The workers are stopped while the order host acknowledges: the order has reached the device.
  auto workers = Context::withCancel(Context::background());
  orderHost.beforeAck([&] { workers->cancel(); });
  EXPECT_FALSE(bridge_->orders().pushOrders(workers));

  EXPECT_THAT(orderHost.orders(), ElementsAre("Q000101:FBS"));
  EXPECT_THAT(sentKeys(), ::testing::Contains("o|cobas|Q000101|FBS"));
  auto entries = orderLogs("today", 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "push");
  EXPECT_TRUE(entries[0].ok);
  // The mark is on disk too, so a restart does not send the order again.
  auto text = readFile(options().spoolDir + "/sent.json");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr("o|cobas|Q000101|FBS"));
}

TEST_F(OrdersTest, DeviceThatNeverConnectsIsOfferedEveryPassWithoutLogOrBackOff) {
  cloud_.addQueue(twoTubeQueue());
  Device ghost = listenDevice("ghost", "astm", true);
  run({ghost});
  ASSERT_TRUE(waitPasses(4));

  EXPECT_TRUE(orderLogs("today", 0).empty());
  EXPECT_TRUE(sentKeys().empty());
  EXPECT_FALSE(failure("o|ghost|Q000102|CBC"));
  EXPECT_FALSE(failure("o|ghost|Q000101|FBS,HBA1C"));
  EXPECT_EQ(logCount("order"), 0u);
  EXPECT_EQ(lastError(), "");
  EXPECT_FALSE(fileExists(options().spoolDir + "/sent.json"));
  // The checks are read again on every pass: the queue is not marked.
  EXPECT_GE(cloud_.requests("/queue/check/101").size(), 4u);
}

TEST_F(OrdersTest, FailedPassIsLoggedAndRecordedAndTheLoopGoesOn) {
  cloud_.addQueue(twoTubeQueue());
  cloud_.injectFault(cloudstandin::Fault::refusal("ระบบไม่ว่าง", "/lab/search"));
  Device ghost = listenDevice("ghost", "astm", true);
  run({ghost});
  ASSERT_TRUE(waitPasses(1));
  std::vector<std::string> failed;
  for (const auto& l : logLines()) {
    if (l.starts_with("[BRIDGE] push orders: ")) failed.push_back(l);
  }
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0], ::testing::HasSubstr("ระบบไม่ว่าง"));
  EXPECT_EQ("[BRIDGE] push orders: " + lastError(), failed[0]);
}

TEST_F(OrdersTest, LinkThatTakesTheOrderButNeverAnswersCountsAFailureAndWaitsFiveMinutes) {
  cloud_.addQueue(labQueue(101, "Q0001", "pending", {lab(1, "FBS", "01")}));
  Device mute = listenDevice("mute", "astm", true);
  run({mute});
  auto sim = connect(mute);

  // The link took the order and bid for the line; the analyser never answers the ENQ.
  sim.conn().setReadDeadline(net::Clock::now() + 10s);
  auto enq = sim.conn().readByte();
  ASSERT_TRUE(enq) << enq.error().message();
  EXPECT_EQ(*enq, 0x05);

  ASSERT_TRUE(waitUntil([&] { return failure("o|mute|Q000101|FBS").has_value(); }, 10s));
  const auto now = std::chrono::steady_clock::now();
  auto r = failure("o|mute|Q000101|FBS");
  EXPECT_EQ(r->n, 1);
  EXPECT_GT(r->next, now + 4min + 50s);
  EXPECT_LE(r->next, now + 5min);
  auto entries = orderLogs("today", 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "push");
  EXPECT_FALSE(entries[0].ok);
  EXPECT_EQ(entries[0].error, kNoReply);
  EXPECT_THAT(entries[0].tests, ElementsAre("FBS"));
  EXPECT_EQ(logCount(std::string("[BRIDGE] mute: send order Q000101: ") + kNoReply), 1u);
  EXPECT_EQ(lastError(), std::string("ส่งคำสั่งตรวจไปเครื่อง mute ไม่สำเร็จ: ") + kNoReply);

  ASSERT_TRUE(waitPasses(3));
  EXPECT_EQ(orderLogs("today", 0).size(), 1u);
  EXPECT_EQ(failure("o|mute|Q000101|FBS")->n, 1);
  EXPECT_TRUE(sentKeys().empty());
}

TEST_F(OrdersTest, BackOffGrowsByFiveMinutesAndGivesUpAfterSixFailures) {
  cloud_.addQueue(labQueue(101, "Q0001", "pending", {lab(1, "FBS", "01")}));
  auto closed = test::freeTcpPort();  // nothing listens there: every delivery fails at once
  ASSERT_TRUE(closed);
  Device d = listenDevice("refuser", "hl7", false);
  d.orderHost = "127.0.0.1";
  d.orderPort = *closed;
  Options o = options();
  o.clock = &clock;
  o.pushEvery = 30s;
  run({d}, {}, o);
  const std::string key = "o|refuser|Q000101|FBS";

  // Moves time on by d and waits until the push pass this starts has ended (the push and the
  // upload loop both parked again).
  auto tick = [&](std::chrono::seconds by) {
    ASSERT_TRUE(clock.awaitSleepers(2));
    const size_t before = passes();
    clock.advance(by);
    ASSERT_TRUE(waitUntil([&] { return passes() > before; }, 10s));
    ASSERT_TRUE(clock.awaitSleepers(2));
  };

  ASSERT_TRUE(waitUntil([&] { return failure(key).has_value(); }, 10s));
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(failure(key)->n, n);
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::min<std::chrono::minutes>(n * 5min, 30min));
    EXPECT_EQ(failure(key)->next, clock.monotonic() + wait);
    const size_t entries = pushEntries();
    // Passes within the wait do not offer the order again.
    tick(wait - 30s);
    EXPECT_EQ(failure(key)->n, n);
    EXPECT_EQ(pushEntries(), entries);
    // The first pass after it does, until the sixth failure: then never again.
    tick(30s);
    EXPECT_EQ(failure(key)->n, std::min(n + 1, 6));
    EXPECT_EQ(pushEntries(), entries + (n < 6 ? 1 : 0));
  }
  EXPECT_TRUE(sentKeys().empty());
}

TEST_F(OrdersTest, PushLoopRunsAtOnceThenOnEveryThirtySecondTick) {
  cloud_.addQueue(twoTubeQueue());
  Options o = options();
  o.clock = &clock;
  o.pushEvery = std::chrono::milliseconds(0);  // the default period
  run({listenDevice("ghost", "astm", true)}, {}, o);
  ASSERT_TRUE(waitUntil([&] { return passes() == 1; }, 10s));
  ASSERT_TRUE(clock.awaitSleepers(2));
  clock.advance(29s);
  ASSERT_TRUE(clock.awaitSleepers(2));
  EXPECT_EQ(passes(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(waitUntil([&] { return passes() == 2; }, 10s));
  // A long stall is one pass, not a burst of the ticks it missed.
  ASSERT_TRUE(clock.awaitSleepers(2));
  clock.advance(10min);
  ASSERT_TRUE(waitUntil([&] { return passes() == 3; }, 10s));
  ASSERT_TRUE(clock.awaitSleepers(2));
  EXPECT_EQ(passes(), 3u);
}

// ---- Sent-marks and the order log ------------------------------------------------------------------

class OrderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-order-files");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    spoolDir_ = dir_->path() + "/bridge";
    ASSERT_TRUE(makeDirs(spoolDir_));
  }
  void build() {
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = spoolDir_;
    o.baseURL = "http://127.0.0.1:9";
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  std::vector<OrderLog> orderLogs(std::string_view word, int n) {
    return bridge_->orders().log().list(word, n, std::chrono::system_clock::now());
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(spoolDir_ + "/" + name, std::ios::binary) << text;
  }

  std::unique_ptr<TempDir> dir_;
  std::string spoolDir_;
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(OrderFilesTest, SavingMarksDropsThoseOlderThanSevenDays) {
  const auto now = std::chrono::system_clock::now();
  std::map<std::string, Time> marks = {{"q|1|3", Time{now - std::chrono::hours(24 * 8)}},
                                       {"q|2|3", Time{now - std::chrono::hours(24 * 6)}}};
  write("sent.json", *jsonx::marshal(marks));
  build();
  EXPECT_TRUE(bridge_->orders().wasSent("q|1|3"));  // read back by New, still there until the next save

  bridge_->orders().markSent("o|dev|Q1|A,B");
  bridge_->orders().saveSent();
  EXPECT_FALSE(bridge_->orders().wasSent("q|1|3"));
  auto text = readFile(spoolDir_ + "/sent.json");
  ASSERT_TRUE(text);
  std::map<std::string, Time> onDisk;
  ASSERT_TRUE(jsonx::unmarshal(*text, onDisk));
  ASSERT_EQ(onDisk.size(), 2u);
  EXPECT_EQ(onDisk.at("q|2|3"), marks.at("q|2|3"));
  EXPECT_TRUE(onDisk.contains("o|dev|Q1|A,B"));
}

std::string entryLine(const std::string& time, const std::string& barcode) {
  OrderLog e{time, "push", "dev", barcode, {"GLU"}, true, ""};
  return *jsonx::marshal(e) + "\n";
}

TEST_F(OrderFilesTest, LogRotatesOnlyPastTwoMiBAndIsListedFromBothFilesNewestFirst) {
  const std::string today = localDate(std::chrono::system_clock::now());
  const std::string yesterday = localDate(std::chrono::system_clock::now() - 24h);
  for (size_t size : {size_t{2'097'152}, size_t{2'097'153}}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(spoolDir_ + "/orders.jsonl");
    write("orders.jsonl.1", entryLine(today + " 00:00:00", "GONE"));
    // Two of today's entries, one of yesterday, and lines that are not entries up to the size.
    std::string big = entryLine(today + " 00:00:01", "OLD1") + entryLine(yesterday + " 23:59:59", "YDAY") +
                      "not json\n" + entryLine(today + " 00:00:02", "OLD2");
    const std::string filler(1000, 'x');
    while (big.size() + filler.size() + 1 < size) big += filler + "\n";
    big += std::string(size - big.size() - 1, 'y') + "\n";
    ASSERT_EQ(big.size(), size);
    write("orders.jsonl", big);
    build();

    bridge_->orders().log().append("query", "dev", "NEW", std::nullopt, {}, std::chrono::system_clock::now());
    const bool rotated = size > 2'097'152;
    auto current = readFile(spoolDir_ + "/orders.jsonl");
    ASSERT_TRUE(current);
    std::vector<std::string> barcodes;
    for (const auto& e : orderLogs("today", 0)) barcodes.push_back(e.barcode);
    if (rotated) {
      EXPECT_EQ(readFile(spoolDir_ + "/orders.jsonl.1").value_or(""), big);
      // A fresh file with just the new entry.
      ASSERT_GE(current->size(), 28u);
      EXPECT_EQ(*current, R"({"time":")" + current->substr(9, 19) +
                              R"(","kind":"query","device":"dev","barcode":"NEW","tests":[],"ok":true})" + "\n");
      EXPECT_TRUE(current->substr(9, 19).starts_with(today));
      EXPECT_THAT(barcodes, ElementsAre("NEW", "OLD2", "OLD1"));
    } else {
      EXPECT_TRUE(current->starts_with(big));
      EXPECT_GT(current->size(), big.size());
      EXPECT_EQ(readFile(spoolDir_ + "/orders.jsonl.1").value_or(""), entryLine(today + " 00:00:00", "GONE"));
      EXPECT_THAT(barcodes, ElementsAre("NEW", "OLD2", "OLD1", "GONE"));
    }
    std::vector<std::string> newest;
    for (const auto& e : orderLogs("today", 2)) newest.push_back(e.barcode);
    EXPECT_THAT(newest, ElementsAre("NEW", "OLD2"));
    std::vector<std::string> before;
    for (const auto& e : orderLogs("yesterday", 0)) before.push_back(e.barcode);
    EXPECT_THAT(before, ElementsAre("YDAY"));
  }
}

// ---- Day ranges ------------------------------------------------------------------------------------

// Runs the test body in a fixed time zone with a daylight-saving change.
class OrderLogDayRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Berlin's rules in the POSIX form, which the Windows C library reads too.
    tz_.emplace("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
  }
  void TearDown() override {
    tz_.reset();
    ::tzset();
  }
  static SysTime local(int y, int mon, int d, int h, int min) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = min;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  }

  std::optional<test::ScopedEnv> tz_;
};

struct DayRangeCase {
  std::string word;
  SysTime now;
  std::string from, to;
};

void expectDayRanges(const std::vector<DayRangeCase>& cases) {
  for (const DayRangeCase& c : cases) {
    SCOPED_TRACE(c.word + " at " + localDateTime(c.now));
    const DayRange r = dayRange(c.word, c.now);
    EXPECT_EQ(localDateTime(r.from), c.from);
    EXPECT_EQ(localDateTime(r.to), c.to);
  }
}

TEST_F(OrderLogDayRangeTest, WordsCoverWholeLocalCalendarDays) {
  expectDayRanges({
      {"today", local(2026, 12, 15, 12, 0), "2026-12-15 00:00:00", "2026-12-16 00:00:00"},
      {"anything", local(2026, 12, 15, 0, 0), "2026-12-15 00:00:00", "2026-12-16 00:00:00"},
      {"yesterday", local(2026, 12, 15, 0, 30), "2026-12-14 00:00:00", "2026-12-15 00:00:00"},
      {"7d", local(2026, 12, 15, 23, 59), "2026-12-09 00:00:00", "2026-12-16 00:00:00"},
      {"30d", local(2026, 3, 1, 10, 0), "2026-01-31 00:00:00", "2026-03-02 00:00:00"},
      {"yesterday", local(2027, 1, 1, 8, 0), "2026-12-31 00:00:00", "2027-01-01 00:00:00"},
  });
}

TEST_F(OrderLogDayRangeTest, DaysAroundTheSpringChangeAreWholeCalendarDays) {
  if (test::underWine()) {
    GTEST_SKIP() << "Wine's C library drops the daylight-saving rules of TZ once it has read the system's zone";
  }
  expectDayRanges({
      {"today", local(2026, 3, 29, 12, 0), "2026-03-29 00:00:00", "2026-03-30 00:00:00"},
      {"7d", local(2026, 4, 2, 9, 0), "2026-03-27 00:00:00", "2026-04-03 00:00:00"},
  });
  const DayRange dst = dayRange("today", local(2026, 3, 29, 12, 0));
  EXPECT_EQ(dst.to - dst.from, std::chrono::hours(23));
}

}  // namespace
}  // namespace orva::bridge
