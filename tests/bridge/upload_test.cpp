// The upload road from the spool to the cloud: matching a result to its queue and check, the
// state and detail every result ends with, the value written (unit, flag, reference range), the
// signers, failures that stop a pass, filing, and the loop's timing (first pass, wake-ups, ticks,
// purge). A real Bridge talks to the in-process cloud stand-in over loopback HTTP.
#include "bridge/upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "bridge/bridge.h"
#include "bridge/links/log_lines.h"
#include "cloud/standin.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;
using cloudstandin::CloudStandIn;
using cloudstandin::Fault;
using cloudstandin::Queue;
using orva::bridge::testing::LogLines;
using orva::test::TempDir;
using orva::test::waitUntil;
using ::testing::ElementsAre;

// Real time, even in the test that gives the bridge a fake clock. It bounds both the polling waits
// and the contexts given to passes, so a stuck cloud call ends as a failed expectation and not as
// a hang.
constexpr auto kWait = 10s;
const std::string kPub = "pub-upload";
const std::string kPriv = "priv-upload";
const std::string kDevice = "xn1";

// An empty value means the check is still free to be written, so tests that want "same" or
// "conflict" pass one. The unit, method and directionID are read back after a save to show that
// the check's own fields survive it.
cloudstandin::Check labCheck(int id, std::string code, std::string value = "") {
  cloudstandin::Check c;
  c.id = id;
  c.code = std::move(code);
  c.value = std::move(value);
  c.unit = "mg/dL";
  c.method = "enzymatic";
  c.directionID = 4;
  return c;
}

Queue queue(int id, std::string code, std::vector<cloudstandin::Check> checks) {
  Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = "pending";
  q.date = "2026-12-15";
  q.checks = std::move(checks);
  return q;
}

LabResult result(std::string barcode, std::string code, std::string value) {
  LabResult r;
  r.barcode = std::move(barcode);
  r.testCode = std::move(code);
  r.value = std::move(value);
  return r;
}

// The receive time matters in two ways: an item's age is counted from it, and tests that store
// several batches shift it by a second to put one item behind another.
ResultBatch batch(std::vector<LabResult> results, SysTime received = std::chrono::system_clock::now()) {
  ResultBatch b;
  b.deviceID = kDevice;
  b.protocol = "hl7";
  b.receivedAt.at = received;
  b.results = std::move(results);
  return b;
}

// The keys are the ones SetUp registers with the cloud. Signer ids, code maps and the range policy
// stay at the Config defaults unless a test sets them.
Config account() {
  Config c;
  c.enabled = true;
  c.publicKey = kPub;
  c.privateKey = kPriv;
  return c;
}

// One check as the cloud holds it now.
cloudstandin::Check stored(const CloudStandIn& cloud, int queueID, int checkID) {
  // Failures here are non-fatal and end in a default Check, so the caller goes on to its own
  // comparison and the log shows which queue or check was missing.
  auto q = cloud.queue(queueID);
  EXPECT_TRUE(q) << "queue " << queueID;
  if (q) {
    for (const auto& c : q->checks) {
      if (c.id == checkID) return c;
    }
  }
  ADD_FAILURE() << "no check " << checkID << " in queue " << queueID;
  return {};
}

class UploadTest : public ::testing::Test {
 protected:
  // The cloud has to be running before build(), which takes its URL for the bridge's options.
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    ASSERT_TRUE(cloud.start());
    auto d = TempDir::create("orva-upload");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
  }
  // The thread's function takes no stop token, so the join in the jthread destructor could not end
  // the loop by itself. Cancelling the context is what lets run() return, and it has to come
  // before the join.
  void TearDown() override {
    if (runCtx_) runCtx_->cancel();
    if (runner_.joinable()) runner_.join();
  }

  // A bridge with the default workers (with no devices configured, only the upload loop runs).
  void build(Config cfg, std::chrono::milliseconds every = 1h, platform::Clock* clock = nullptr) {
    // The settings file is written first because the bridge is given just its path. An `every` of
    // 0 selects the built-in period, and one hour keeps ticks out of tests that drive the passes
    // themselves.
    ASSERT_TRUE(saveConfig(dir_->path() + "/bridge.json", cfg));
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = cloud.url();
    o.version = "1.7.5";
    o.logSink = log.fn();
    o.uploadEvery = every;
    o.clock = clock;
    // An empty callback keeps the test from touching the firewall of the machine it runs on.
    o.syncFirewall = [](const std::vector<int>&) {};
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge = std::move(*b);
  }
  // Needs a bridge from build(). The context is set before the thread starts because the thread
  // reads it, and TearDown cancels that same context.
  void startRun() {
    runCtx_ = Context::withCancel(Context::background());
    runner_ = std::jthread([this] { bridge->run(runCtx_); });
  }

  // Stores without waking the loop. The returned name is the handle that find() and discard() use,
  // and it stays the same when the item changes folder.
  std::string put(const ResultBatch& b) {
    std::string name;
    EXPECT_TRUE(bridge->resultSpool().put(b, &name));
    return name;
  }
  // The item wherever it was filed, with the sub-folder it is in.
  std::pair<std::string, SpoolItem> find(const std::string& name) {
    // Pending is tried first because items move from there to done or failed. A test polling
    // beside a running loop can therefore miss an item in pending and still meet it in the folder
    // it went to.
    for (std::string_view sub : {kPending, kDone, kFailed}) {
      if (auto item = bridge->resultSpool().load(sub, name)) return {std::string(sub), *item};
    }
    ADD_FAILURE() << "item " << name << " is nowhere";
    return {};
  }
  // Stores the batch and runs one pass over the spool on this thread.
  std::pair<std::string, SpoolItem> pass(const ResultBatch& b) {
    std::string name = put(b);
    bridge->uploader().uploadPending(Context::withTimeout(Context::background(), kWait));
    return find(name);
  }
  void onePass() { bridge->uploader().uploadPending(Context::withTimeout(Context::background(), kWait)); }

  // Members are destroyed from the bottom up: the thread is joined first, then the bridge goes,
  // and the folder, log, clock and cloud it was given outlive it.
  CloudStandIn cloud;
  test::FakeClock clock{std::chrono::system_clock::now()};  // used by the tests that pass it in
  LogLines log;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Bridge> bridge;
  ContextPtr runCtx_;
  std::jthread runner_;
};

// ---- States and details ---------------------------------------------------------------------------

TEST_F(UploadTest, EveryResultEndsWithItsStateAndDetail) {
  // Each queue isolates one outcome. Q1 and Q2 already hold 5.1, so an equal value gives "same"
  // and a different one "conflict", while Q3 to Q6 have an empty check that could be written.
  cloud.addQueue(queue(1, "Q1", {labCheck(101, "GLU", "5.1")}));
  cloud.addQueue(queue(2, "Q2", {labCheck(201, "GLU", "5.1")}));
  cloud.addQueue(queue(3, "Q3", {labCheck(301, "GLU")}));
  cloud.addQueue(queue(4, "Q4", {labCheck(401, "GLU")}));
  cloud.addQueue(queue(5, "Q5", {labCheck(501, "GLU")}));
  cloud.addQueue(queue(6, "Q6", {labCheck(601, "GLU")}));
  Config cfg = account();
  cfg.codes[kDevice] = {{"G", "GLU"}, {"H1", "HBA"}};
  build(cfg);

  struct Case {
    LabResult r;
    std::string state, detail;
  };
  // The order counts, since states[8] further down means the ZZ9 row. Barcode, code and value are
  // compared after trimming, and the code without regard to case, so " Q4 " with "glu " finds
  // queue Q4 and check GLU. The details quote the code after mapping and then the code the device
  // sent: H1 is looked for as HBA.
  const std::vector<Case> cases = {
      {result("Q1", "GLU", " 5.1 "), "same", ""},
      {result("Q2", "GLU", "5.2"), "conflict", R"(คิว Q2 รหัส GLU มีผล "5.1" อยู่แล้ว เครื่องส่ง "5.2")"},
      {result("Q3", "GLU", "  "), "same", "เครื่องส่งค่าว่าง"},
      {result(" Q4 ", "glu ", " 6.0 "), "saved", ""},
      {result("Q5", "G", "7"), "saved", ""},  // through the code map
      {result("Q6", "H1", "7"), "unmatched", "คิว Q6 ไม่มีรายการตรวจรหัส HBA (เครื่องส่ง H1)"},
      {result("Q6", "XYZ", "7"), "unmatched", "คิว Q6 ไม่มีรายการตรวจรหัส XYZ (เครื่องส่ง XYZ)"},
      {result(" \t", "GLU", "7"), "unmatched", "เครื่องไม่ได้ส่งเลขหลอดมา"},
      {result("ZZ9", "GLU", "7"), "unmatched", "ไม่พบคิวของเลขหลอด ZZ9"},
  };
  std::vector<LabResult> rs;
  for (const Case& c : cases) rs.push_back(c.r);
  auto [sub, item] = pass(batch(rs));

  // The size is asserted first because the loop indexes states and details by the position of each
  // case.
  ASSERT_EQ(item.states.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(item.states[i], cases[i].state) << "result " << i;
    EXPECT_EQ(item.details[i], cases[i].detail) << "result " << i;
  }
  EXPECT_EQ(sub, kPending);  // unmatched results keep it pending
  // Attempts counts passes over the item, not results or cloud calls. Unmatched results are a
  // normal outcome and leave lastError empty.
  EXPECT_EQ(item.attempts, 1);
  EXPECT_EQ(item.lastError, "");

  // Only empty checks were written, with the trimmed value; nothing else was sent.
  EXPECT_EQ(stored(cloud, 1, 101).value, "5.1");
  EXPECT_EQ(stored(cloud, 2, 201).value, "5.1");
  EXPECT_EQ(stored(cloud, 3, 301).value, "");
  EXPECT_EQ(stored(cloud, 4, 401).value, "6.0");
  EXPECT_EQ(stored(cloud, 5, 501).value, "7");
  // One save each for Q4 and Q5. The same, conflicting and unmatched results cost no write.
  EXPECT_EQ(cloud.requests("/queue/checks/").size(), 2u);
  EXPECT_TRUE(log.has("[BRIDGE] xn1: saved 1 result(s) to queue Q4"));
  EXPECT_TRUE(log.has("[BRIDGE] xn1: saved 1 result(s) to queue Q5"));

  // The next pass looks up only the unmatched barcodes; the tube whose queue appeared meanwhile
  // is saved.
  cloud.clearRequests();
  // The code ZZ leads the barcode ZZ9, so the queue now matches and the remaining "9" is taken as
  // the specimen. Its GLU check carries no specimen, but as the sole candidate it is accepted.
  cloud.addQueue(queue(9, "ZZ", {labCheck(901, "GLU")}));
  onePass();
  std::vector<std::string> searched;
  for (const auto& r : cloud.requests("/lab/search")) searched.push_back(r.body);
  // Two results share the barcode Q6 and still need one search. Barcodes whose results are settled
  // are not looked up again.
  EXPECT_EQ(searched.size(), 2u);  // Q6 and ZZ9; the empty barcode costs nothing
  for (const std::string& body : searched) {
    EXPECT_THAT(body, ::testing::AnyOf(::testing::HasSubstr(R"("search":"Q6")"),
                                       ::testing::HasSubstr(R"("search":"ZZ9")")));
  }
  auto [sub2, again] = find(item.name);
  EXPECT_EQ(again.states[8], "saved");
  EXPECT_EQ(again.attempts, 2);
  EXPECT_EQ(stored(cloud, 9, 901).value, "7");
}

TEST_F(UploadTest, OneSavePerQueueInCheckOrderAndTheLastResultForACheckWins) {
  // The checks are listed with the higher id first and the results arrive in that order too, so
  // finding 301 before 302 in the request shows that the save is sorted by check id.
  cloud.addQueue(queue(3, "Q3", {labCheck(302, "CHOL"), labCheck(301, "GLU")}));
  build(account());
  auto [sub, item] = pass(batch({result("Q3", "CHOL", "180"), result("Q3", "GLU", "90"), result("Q3", "CHOL", "181")}));

  EXPECT_EQ(sub, kDone);
  // The superseded 180 also ends as "saved": its check was written, though with the later 181. The
  // log line counts checks written, which is 2, and not the 3 results.
  EXPECT_THAT(item.states, ElementsAre("saved", "saved", "saved"));
  auto saves = cloud.requests("/queue/checks/3");
  ASSERT_EQ(saves.size(), 1u);
  // The request body is an object whose single key "labs" holds the list of updates.
  std::map<std::string, std::vector<LabUpdate>> labs;
  ASSERT_TRUE(jsonx::unmarshal(saves[0].body, labs));
  ASSERT_EQ(labs["labs"].size(), 2u);
  EXPECT_EQ(labs["labs"][0].chkID, 301);
  EXPECT_EQ(labs["labs"][1].chkID, 302);
  EXPECT_EQ(labs["labs"][1].chkValue, "181");
  EXPECT_TRUE(log.has("[BRIDGE] xn1: saved 2 result(s) to queue Q3"));
  // One search and one check list for the barcode.
  EXPECT_EQ(cloud.requests("/lab/search").size(), 1u);
  EXPECT_EQ(cloud.requests("/queue/check/3").size(), 1u);
}

// ---- Matching -------------------------------------------------------------------------------------

TEST_F(UploadTest, LookupTakesTheLongestLeadingQueueCodeOrTheOnlyQueue) {
  // Q1 and Q12 both lead the barcode Q1234. The longer one wins, and what is left after its code,
  // "34", becomes the specimen; taking Q1 would have given "234".
  cloud.addQueue(queue(1, "Q1", {labCheck(11, "GLU")}));
  cloud.addQueue(queue(12, "Q12", {labCheck(121, "GLU")}));
  cloud.addQueue(queue(50, "AB500X", {labCheck(501, "GLU")}));
  cloud.addQueue(queue(61, "CD61X", {labCheck(611, "GLU")}));
  cloud.addQueue(queue(62, "CD62X", {labCheck(621, "GLU")}));
  build(account());
  // One deadline covers all the lookups of the test, not each of them.
  auto ctx = Context::withTimeout(Context::background(), kWait);

  struct Case {
    std::string barcode;
    bool found;
    int queueID;
    std::string specimen;
  };
  for (const Case& c : std::vector<Case>{
           {"Q1234", true, 12, "34"},
           {"Q1", true, 1, ""},
           {"AB500", true, 50, ""},  // the only hit, though its code does not lead the barcode
           {"CD6", false, 0, ""},    // two hits, neither leads it
           {"NOPE", false, 0, ""},
       }) {
    auto got = lookupBarcode(bridge->api(), ctx, c.barcode, std::chrono::system_clock::now());
    // A barcode without a queue is a successful answer with found false. An error is kept for a
    // cloud call that failed, so the upload can tell "unmatched" from "try again later".
    ASSERT_TRUE(got) << c.barcode << ": " << got.error().message();
    EXPECT_EQ(got->found, c.found) << c.barcode;
    if (!c.found) continue;
    EXPECT_EQ(got->ref.id, c.queueID) << c.barcode;
    EXPECT_EQ(got->specimen, c.specimen) << c.barcode;
    ASSERT_EQ(got->checks.size(), 1u) << c.barcode;
    // Check ids follow the queue id, for example 12 gives 121 and 50 gives 501. Queue 1 is written
    // out because its check is 11.
    EXPECT_EQ(got->checks[0].id, c.queueID == 1 ? 11 : c.queueID * 10 + 1) << c.barcode;
  }

  // The search still succeeds here and the check list fails. The whole lookup must then be an
  // error, because a found queue with no checks would turn the results into "unmatched".
  cloud.injectFault(Fault::http(500, "/queue/check/"));
  EXPECT_FALSE(lookupBarcode(bridge->api(), ctx, "Q1234", std::chrono::system_clock::now()));
}

TEST(FindCheck, ChoosesByCodeThenSpecimen) {
  // Type 2 is the kind findCheck accepts. Rows with type 3 share the code and specimen of a wanted
  // check to prove that the type is filtered before anything is chosen.
  auto c = [](int id, std::string code, std::string specimen, int type = 2) {
    Check x;
    x.id = id;
    x.chkCode = std::move(code);
    x.specimenCode = std::move(specimen);
    x.chkTypeID = type;
    return x;
  };
  // GLU leaves two candidates here, ids 2 and 3, after padding and case are ignored and id 4 is
  // dropped for its type. Specimen "02" picks 3, an empty specimen takes the first, and "03" picks
  // none, since a wrong tube must not be guessed.
  const std::vector<Check> twoTubes = {c(1, "OTHER", "02"), c(2, "GLU", "01"), c(3, " glu ", "02"),
                                       c(4, "GLU", "02", 3)};
  // Only id 7 is a candidate, so the specimen is not consulted at all: "05" and "02" both give 7.
  const std::vector<Check> oneTube = {c(7, "GLU", "01"), c(8, "GLU", "02", 3)};
  struct Case {
    const std::vector<Check>* checks;
    std::string our, specimen;
    int want;  // 0: none
  };
  for (const Case& k : std::vector<Case>{
           {&twoTubes, "GLU", "02", 3},
           {&twoTubes, "GLU", "01", 2},
           {&twoTubes, "GLU", "03", 0},
           {&twoTubes, "GLU", "", 2},
           {&twoTubes, " Glu", "02", 3},
           {&oneTube, "GLU", "05", 7},  // a single candidate whatever its specimen
           {&oneTube, "GLU", "02", 7},  // the X-ray check of that specimen is no candidate
           {&oneTube, "HBA", "", 0},
       }) {
    auto got = findCheck(*k.checks, k.our, k.specimen);
    // Zero stands for no match, which works because no check in the tables has id 0.
    EXPECT_EQ(got ? got->id : 0, k.want) << k.our << " / " << k.specimen;
  }
}

// ---- The written value ----------------------------------------------------------------------------

TEST(NewLabUpdate, RangePolicies) {
  // Three checks that differ just in where a range could come from: nowhere, the default range, or
  // a range text of their own.
  Check blank;
  blank.id = 5;
  Check withDefault = blank;
  withDefault.defaultDirection = "70-110";
  Check withOwn = blank;
  withOwn.chkDirectionDetail = "74-106";
  LabResult r = result("Q1", "GLU", "90");
  r.refRange = " 3.5-5.0 ";

  struct Case {
    std::string policy;
    const Check* c;
    std::string deviceRange, want;
  };
  // With an empty or unknown policy the check's own text wins, a default range keeps the device's
  // range out and writes nothing, and the device's range is used when the check has neither.
  // "device" prefers a non-blank device range and falls back to the own text. "system" ignores the
  // device's range. A range taken from the device is trimmed.
  for (const Case& k : std::vector<Case>{
           {"", &blank, " 3.5-5.0 ", "3.5-5.0"},
           {"", &withDefault, " 3.5-5.0 ", ""},
           {"", &withOwn, " 3.5-5.0 ", "74-106"},
           {"whatever", &blank, " 3.5-5.0 ", "3.5-5.0"},
           {"whatever", &withDefault, " 3.5-5.0 ", ""},
           {"device", &blank, " 3.5-5.0 ", "3.5-5.0"},
           {"device", &withDefault, " 3.5-5.0 ", "3.5-5.0"},
           {"device", &withOwn, " 3.5-5.0 ", "3.5-5.0"},
           {"device", &withOwn, "  ", "74-106"},
           {"system", &blank, " 3.5-5.0 ", ""},
           {"system", &withOwn, " 3.5-5.0 ", "74-106"},
       }) {
    r.refRange = k.deviceRange;
    EXPECT_EQ(newLabUpdate(*k.c, r, k.policy).chkDirectionDetail, k.want)
        << "policy " << quote(k.policy) << " default " << quote(k.c->defaultDirection) << " own "
        << quote(k.c->chkDirectionDetail);
  }

  // A long range is cut at 255 bytes, never inside a character.
  r.refRange = std::string(253, '1') + "กข";
  // The two Thai letters take three bytes each, so the text is 259 bytes long. A plain cut at 255
  // would leave two bytes of the first letter, so that letter is dropped whole and 253 bytes
  // remain.
  EXPECT_EQ(newLabUpdate(blank, r, "device").chkDirectionDetail, std::string(253, '1'));
}

TEST(NewLabUpdate, UnitFlagAndTheCheckOwnFields) {
  Check c;
  c.id = 9;
  c.chkUnit = "mmol/L";
  c.chkMethod = "ISE";
  c.directionID = 3;
  // An old value shows that the update carries the result's value and not the one already on the
  // check.
  c.chkValue = "old";
  LabResult r = result("Q1", "K", " 4.1 ");
  r.unit = " mg/dL ";

  struct Case {
    std::string unit, flag, wantUnit, wantFlag;
  };
  // Unit and flag are treated differently: a unit that is not blank goes out with its spaces, a
  // blank one falls back to the check's unit, and the flag is trimmed and then limited to 10 bytes
  // on a character boundary. Three bytes per Thai character make 9 the most that fits.
  for (const Case& k : std::vector<Case>{
           {" mg/dL ", " H ", " mg/dL ", "H"},  // the unit as sent
           {" ", "", "mmol/L", ""},
           {"", "ABCDEFGHIJKL", "mmol/L", "ABCDEFGHIJ"},  // 12 ASCII characters cut to 10 bytes
           {"", "สูงมาก", "mmol/L", "สูง"},  // 6 Thai characters (18 bytes) cut to 3 (9 bytes)
           {"", "สูงม", "mmol/L", "สูง"},      // 4 Thai characters (12 bytes) cut to 3 (9 bytes)
       }) {
    r.unit = k.unit;
    r.flag = k.flag;
    LabUpdate u = newLabUpdate(c, r, "");
    EXPECT_EQ(u.chkUnit, k.wantUnit) << quote(k.unit);
    EXPECT_EQ(u.chkFlag, k.wantFlag) << quote(k.flag);
    EXPECT_EQ(u.chkID, 9);
    EXPECT_EQ(u.chkValue, "4.1");
    EXPECT_EQ(u.chkMethod, "ISE");
    EXPECT_EQ(u.directionID, 3);
  }
}

TEST_F(UploadTest, SavedValueCarriesUnitFlagAndRangeIntoTheCloud) {
  auto c = labCheck(101, "GLU");
  // Under the default policy this range would keep the device's range from being written. Finding
  // "3.5-5.0" in the cloud therefore proves that the "device" setting reached the upload.
  c.defaultDirection = "70-110";
  cloud.addQueue(queue(1, "Q1", {c, labCheck(102, "K")}));
  Config cfg = account();
  cfg.result.range = "device";
  build(cfg);
  LabResult glu = result("Q1", "GLU", "250");
  glu.flag = "HHHHHHHHHHHH";
  glu.refRange = "3.5-5.0";
  LabResult k = result("Q1", "K", "4.1");
  k.unit = "mmol/L";
  k.flag = "ต่ำกว่าปกติ";
  auto [sub, item] = pass(batch({glu, k}));
  ASSERT_EQ(sub, kDone);

  auto g = stored(cloud, 1, 101);
  EXPECT_EQ(g.value, "250");
  // The GLU result has no unit, so the check's own is kept, while the K result brings mmol/L and
  // replaces it.
  EXPECT_EQ(g.unit, "mg/dL");
  EXPECT_EQ(g.method, "enzymatic");
  EXPECT_EQ(g.flag, "HHHHHHHHHH");
  EXPECT_EQ(g.directionDetail, "3.5-5.0");
  EXPECT_EQ(g.directionID, 4);
  auto kk = stored(cloud, 1, 102);
  EXPECT_EQ(kk.unit, "mmol/L");
  EXPECT_EQ(kk.flag, "ต่ำ");  // three characters of three bytes each
  EXPECT_EQ(kk.directionDetail, "");
}

// ---- Signers ----------------------------------------------------------------------------------------

TEST_F(UploadTest, SignersFollowTheSettings) {
  // For analyst and inspector a positive number is a fixed user id, 0 is nobody, and -1 takes the
  // name sent with the result: op for the analyst, verifier for the inspector. In perDevice, -2
  // falls back to the general setting. A wanted id of 0 means the queue is left without that
  // signer.
  struct Case {
    std::string name;
    int analyst, inspector;
    std::optional<DeviceSigner> perDevice;
    std::map<std::string, OperatorUser> operators;
    std::string op, verifier;
    int wantAnalyst, wantInspector;
    std::string wantLog;  // "" when no signer line is expected
  };
  // Operator keys are lower case, and the device's name is trimmed and lower-cased before the
  // lookup, so " Dr. V" finds "dr. v". The log keeps the spelling sent, without the outer spaces.
  // A binding to id 0 counts as no binding, and a missing name is not worth a log line.
  const std::vector<Case> cases = {
      {"fixed ids", 5, 6, std::nullopt, {}, "Somchai", "", 5, 6, ""},
      {"operator bound", -1, 0, std::nullopt, {{"somchai", {41, "Somchai J."}}}, "Somchai ", "", 41, 0, ""},
      {"operator unbound", -1, 0, std::nullopt, {{"other", {7, ""}}}, " Somchai ", "", 0, 0,
       R"(labanalyst: device user "Somchai" is not mapped to a tavo user)"},
      {"binding to nobody", -1, 0, std::nullopt, {{"somchai", {0, ""}}}, "Somchai", "", 0, 0,
       R"(labanalyst: device user "Somchai" is not mapped to a tavo user)"},
      {"no name sent", -1, 0, std::nullopt, {}, "", "", 0, 0, ""},
      {"verifier bound", 0, -1, std::nullopt, {{"dr. v", {77, ""}}}, "", " Dr. V", 0, 77, ""},
      {"per device -2 and 0", 5, 6, DeviceSigner{-2, "", 0, ""}, {}, "", "", 5, 0, ""},
      {"per device ids", 5, 6, DeviceSigner{8, "", -2, ""}, {}, "", "", 8, 6, ""},
  };
  // Every case gets a fresh queue with an empty check, because signers are set when a value is
  // saved. A reused queue would answer "same" and show nothing.
  for (int id = 1; id <= static_cast<int>(cases.size()); ++id) {
    cloud.addQueue(queue(id, "S" + std::to_string(id), {labCheck(id * 10, "GLU")}));
  }
  // One bridge, the settings changing per case through the file a pass reads them from.
  build(account());
  int id = 0;
  for (const Case& k : cases) {
    ++id;
    SCOPED_TRACE(k.name);
    Config cfg = account();
    cfg.result.analystID = k.analyst;
    cfg.result.inspectorID = k.inspector;
    if (k.perDevice) cfg.result.perDevice[kDevice] = *k.perDevice;
    cfg.result.operators = k.operators;
    // The new settings have to be in place before the pass, which uses them for the item it
    // uploads.
    bridge->apply(cfg);
    LabResult r = result("S" + std::to_string(id), "GLU", "1");
    r.operatorName = k.op;
    r.verifier = k.verifier;
    // The log is shared by all cases, so each one looks only at the lines added since this point.
    const size_t logBefore = log.lines().size();
    auto [sub, item] = pass(batch({r}));
    EXPECT_EQ(sub, kDone);
    auto q = cloud.queue(id);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->labAnalystID, k.wantAnalyst);
    EXPECT_EQ(q->labInspectorID, k.wantInspector);
    std::vector<std::string> lines = log.lines();
    std::vector<std::string> signerLines;
    for (size_t i = logBefore; i < lines.size(); ++i) {
      // Signer lines start with "[BRIDGE] queue ", while the line about saved results starts with
      // the device id and is left out.
      if (lines[i].find("[BRIDGE] queue ") == 0) signerLines.push_back(lines[i]);
    }
    if (k.wantLog.empty()) {
      EXPECT_THAT(signerLines, ElementsAre());
    } else {
      EXPECT_THAT(signerLines, ElementsAre("[BRIDGE] queue S" + std::to_string(id) + ": " + k.wantLog));
    }
    // A role whose id stays below 1 costs no request.
    const size_t calls = (k.wantAnalyst > 0 ? 1 : 0) + (k.wantInspector > 0 ? 1 : 0);
    size_t made = 0;
    // Recorded requests also pile up over the cases, so they are filtered by queue id as the last
    // path segment. The prefix covers both roles, and adding the bool counts the matches.
    for (const auto& req : cloud.requests("/queue/lab")) made += req.path.ends_with("/" + std::to_string(id));
    EXPECT_EQ(made, calls);
  }
}

TEST_F(UploadTest, SignersComeFromTheFirstNamedSavedResultInCheckOrder) {
  // Check C already holds "x", so the result "y" becomes a conflict. The other checks are out of
  // id order and the batch is too, which separates check order from arrival order.
  cloud.addQueue(queue(1, "Q1", {labCheck(12, "B"), labCheck(11, "A"), labCheck(13, "C", "x")}));
  Config cfg = account();
  cfg.result.analystID = -1;
  cfg.result.inspectorID = -1;
  cfg.result.operators = {{"op b", {21, ""}}, {"op a", {22, ""}}, {"op c", {23, ""}}, {"ver b", {31, ""}}};
  build(cfg);
  LabResult c = result("Q1", "C", "y");  // a conflict, not a saved result
  c.operatorName = "op c";
  LabResult b = result("Q1", "B", "1");
  b.operatorName = "op b";
  b.verifier = "ver b";
  LabResult a = result("Q1", "A", "2");
  a.operatorName = "op a";
  auto [sub, item] = pass(batch({c, b, a}));
  EXPECT_THAT(item.states, ElementsAre("conflict", "saved", "saved"));
  auto q = cloud.queue(1);
  ASSERT_TRUE(q);
  // Each role is searched on its own. Arrival order would give 23 or, with the conflict skipped,
  // 21; check order gives 22. The inspector comes from a different result than the analyst.
  EXPECT_EQ(q->labAnalystID, 22);    // check 11 comes first
  EXPECT_EQ(q->labInspectorID, 31);  // check 11 has no verifier; check 12 has
}

TEST_F(UploadTest, AFailingSignerIsLoggedAndTheValuesStaySaved) {
  cloud.addQueue(queue(1, "Q1", {labCheck(11, "GLU")}));
  Config cfg = account();
  cfg.result.analystID = 5;
  cfg.result.inspectorID = 6;
  build(cfg);
  // The fault hits the analyst call, which comes after the values are written, so neither the
  // states nor the item's lastError may change.
  cloud.injectFault(Fault::http(500, "/queue/labanalyst/"));
  auto [sub, item] = pass(batch({result("Q1", "GLU", "1")}));
  EXPECT_EQ(sub, kDone);
  EXPECT_THAT(item.states, ElementsAre("saved"));
  EXPECT_EQ(item.lastError, "");
  EXPECT_EQ(log.count("[BRIDGE] queue Q1: set labanalyst: "), 1u);
  auto q = cloud.queue(1);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->labAnalystID, 0);
  // One role failing does not stop the other.
  EXPECT_EQ(q->labInspectorID, 6);
}

// ---- Failures and filing ------------------------------------------------------------------------------

TEST_F(UploadTest, AFailedSearchStopsThePassAndTheNextPassFinishes) {
  cloud.addQueue(queue(1, "A1", {labCheck(11, "GLU")}));
  cloud.addQueue(queue(2, "B2", {labCheck(21, "GLU")}));
  build(account());
  const std::string first = put(batch({result("A1", "GLU", "1"), result("B2", "GLU", "2")}));
  // The later receive time puts this item behind the first one, so it shows whether the pass went
  // on after the failure.
  const std::string second = put(batch({result("B2", "GLU", "2")}, std::chrono::system_clock::now() + 1s));
  // An injected fault answers one request and is then used up, which is why the second pass below
  // succeeds without removing it.
  cloud.injectFault(Fault::http(500, "/lab/search"));
  onePass();

  EXPECT_EQ(cloud.requests("/lab/search").size(), 1u);  // B2 not looked up, the second item not touched
  auto [sub, item] = find(first);
  EXPECT_EQ(sub, kPending);
  // An empty state means the result has not been settled, so the next pass takes it up again. The
  // attempt is counted even though it failed.
  EXPECT_THAT(item.states, ElementsAre("", ""));
  EXPECT_EQ(item.attempts, 1);
  EXPECT_THAT(item.lastError, ::testing::HasSubstr("500"));
  EXPECT_EQ(find(second).second.attempts, 0);
  EXPECT_EQ(bridge->status().lastError, item.lastError);
  EXPECT_FALSE(bridge->status().lastOK);
  EXPECT_TRUE(log.has("[BRIDGE] upload: " + item.lastError));

  onePass();
  auto [sub2, done] = find(first);
  EXPECT_EQ(sub2, kDone);
  EXPECT_EQ(done.attempts, 2);
  EXPECT_EQ(done.lastError, "");
  // The first item has just written 2 to B2's check, so the same value in the second item is
  // "same" and that item is done as well.
  EXPECT_EQ(find(second).first, kDone);
  EXPECT_EQ(bridge->status().lastError, "");
  EXPECT_TRUE(bridge->status().lastOK);
}

TEST_F(UploadTest, AFailedSaveKeepsEarlierGroupsAndRetriesOnlyTheRest) {
  cloud.addQueue(queue(1, "A1", {labCheck(11, "GLU")}));
  cloud.addQueue(queue(2, "B2", {labCheck(21, "GLU")}));
  build(account());
  // The blank barcode would need no cloud call, yet it comes last and the pass stops at the failed
  // save before it. That is why its state is empty after the first pass and "unmatched" after the
  // second.
  const std::string name = put(batch({result("A1", "GLU", "1"), result("B2", "GLU", "2"), result("", "GLU", "3")}));
  // The path limits the refusal to queue 2, so the save for queue 1 goes through first. The
  // cloud's own message has to reach lastError.
  cloud.injectFault(Fault::refusal("Queue locked.", "/queue/checks/2"));
  onePass();

  auto [sub, item] = find(name);
  EXPECT_EQ(sub, kPending);
  EXPECT_THAT(item.states, ElementsAre("saved", "", ""));  // the third group was never reached
  EXPECT_THAT(item.lastError, ::testing::HasSubstr("Queue locked."));

  cloud.clearRequests();
  onePass();
  auto [sub2, again] = find(name);
  EXPECT_THAT(again.states, ElementsAre("saved", "saved", "unmatched"));
  EXPECT_EQ(cloud.requests("/queue/checks/1").size(), 0u);  // a saved result is never sent again
  EXPECT_EQ(cloud.requests("/queue/checks/2").size(), 1u);
  EXPECT_EQ(stored(cloud, 2, 21).value, "2");
}

TEST_F(UploadTest, AnUnsettledItemFailsAfterThreeDays) {
  cloud.addQueue(queue(1, "Q1", {labCheck(11, "A"), labCheck(12, "B")}));
  build(account());
  const auto now = std::chrono::system_clock::now();
  // The limit is 72 hours from the receive time, and 73 and 71 hours lie on either side of it.
  const std::string old = put(batch({result("Q1", "A", "1"), result("NOQ", "A", "1")}, now - 73h));
  const std::string young = put(batch({result("NOQ", "A", "1")}, now - 71h));
  // Older than both, but its one result is saved in this pass. Age counts just for items that
  // still have something unsettled, so it goes to done.
  const std::string oldSettled = put(batch({result("Q1", "B", "1")}, now - 80h));
  onePass();
  EXPECT_EQ(find(old).first, kFailed);
  EXPECT_THAT(find(old).second.states, ElementsAre("saved", "unmatched"));
  EXPECT_EQ(find(young).first, kPending);
  EXPECT_EQ(find(oldSettled).first, kDone);

  // A failed item is not processed any more.
  cloud.clearRequests();
  onePass();
  // The failed item still shows one attempt while the young one has two, so the second pass did
  // run and left the failed folder alone.
  EXPECT_EQ(find(old).second.attempts, 1);
  EXPECT_EQ(find(young).second.attempts, 2);
}

// ---- The loop ---------------------------------------------------------------------------------------

TEST_F(UploadTest, LoopRunsAtOnceOnWakeUpAndPurgesOnTheFirstPassOnly) {
  cloud.addQueue(queue(1, "Q1", {labCheck(11, "A"), labCheck(12, "B")}));
  build(account(), 1h);  // no tick during the test
  // Stored before the loop exists and without a wake-up. With ticks an hour apart, nothing but the
  // pass at start can pick it up in time.
  const std::string first = put(batch({result("Q1", "A", "1")}));
  // Old enough for the purge: one file before the loop starts, one after its first pass.
  const std::string doneDir = dir_->path() + "/bridge/done";
  // The content has no date in it, so the file's modification time is set back 31 days to make it
  // old enough.
  auto stale = [&](const std::string& file) {
    ASSERT_TRUE(writeFileAtomic(file, "{}"));
    const time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - 31 * 24h);
    struct utimbuf times{t, t};
    ASSERT_EQ(::utime(file.c_str(), &times), 0);
  };
  stale(doneDir + "/1-old.json");
  startRun();
  ASSERT_TRUE(waitUntil([&] { return find(first).first == kDone; }, kWait));
  EXPECT_TRUE(waitUntil([&] { return !fileExists(doneDir + "/1-old.json"); }, kWait));

  stale(doneDir + "/2-old.json");
  const std::string second = put(batch({result("Q1", "B", "2")}, std::chrono::system_clock::now() + 1s));
  // The wake-up is the one thing that can start a second pass within the wait. The second item
  // reaching done proves that this pass ran, and the stale file still being there proves that it
  // did not purge.
  bridge->retryNow();
  ASSERT_TRUE(waitUntil([&] { return find(second).first == kDone; }, kWait));
  EXPECT_TRUE(fileExists(doneDir + "/2-old.json"));  // purged at most every 6 hours
}

TEST_F(UploadTest, LoopTicksEveryTwentySecondsWithoutWakeUps) {
  cloud.addQueue(queue(1, "Q1", {labCheck(11, "A"), labCheck(12, "B")}));
  build(account(), std::chrono::milliseconds(0), &clock);  // the default period
  startRun();
  // A sleeper on the fake clock means the loop has finished its pass and is waiting for the next
  // tick. Each later advance waits for this too, since moving the time while a pass runs would
  // make the tick times uncertain.
  ASSERT_TRUE(clock.awaitSleepers(1));  // the first pass is over

  // Stored without a wake-up: only a tick brings it up.
  const std::string name = put(batch({result("Q1", "A", "1")}));
  // 19 seconds is just short of the 20 second period, and the next second completes it.
  clock.advance(19s);
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(find(name).first, kPending);
  clock.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return find(name).first == kDone; }, kWait));

  // Ticks missed while time jumped are dropped and the period keeps its phase: a jump to 85 s
  // runs one pass, and the next tick is at 100 s.
  ASSERT_TRUE(clock.awaitSleepers(1));
  const std::string late = put(batch({result("Q1", "B", "2")}, std::chrono::system_clock::now() + 1s));
  // The clock stands at 20 s, so this reaches 85 s and skips over the ticks at 40, 60 and 80 s.
  // They bring one pass between them.
  clock.advance(65s);
  ASSERT_TRUE(waitUntil([&] { return find(late).first == kDone; }, kWait));
  ASSERT_TRUE(clock.awaitSleepers(1));
  const std::string later = put(batch({result("Q1", "B", "2")}, std::chrono::system_clock::now() + 2s));
  // Now at 99 s, one second before the next tick. Had the period restarted at the jump, the next
  // tick would be at 105 s and the step to 100 s would bring nothing.
  clock.advance(14s);
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(find(later).first, kPending);
  clock.advance(1s);
  EXPECT_TRUE(waitUntil([&] { return find(later).first == kDone; }, kWait));
}

// ---- Console actions on the spool -------------------------------------------------------------------

// Holds every queue search until opened, so a pass can be caught inside a cloud call.
class SearchGate {
 public:
  // The callback keeps a pointer to this gate, so the gate is declared before the thread that runs
  // the pass; that thread is then joined before the gate is destroyed.
  explicit SearchGate(CloudStandIn& cloud) {
    cloud.onRequest([this](const cloudstandin::RecordedRequest& r) {
      if (!r.path.starts_with("/lab/search")) return;
      std::unique_lock lock(mu_);
      held_ = true;
      cv_.notify_all();
      // Waiting releases the mutex, which lets awaitHeld() and open() get in. The 20 second limit
      // frees the request even if a failed test never opens the gate.
      cv_.wait_for(lock, 20s, [&] { return open_; });
    });
  }
  bool awaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return held_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and go from false to true once. After open(), later searches of
  // the same pass run straight through.
  bool held_ = false;
  bool open_ = false;
};

TEST_F(UploadTest, DiscardDuringAPassDoesNotWaitForItsCloudCalls) {
  cloud.addQueue(queue(1, "A1", {labCheck(11, "GLU")}));
  build(account());
  const std::string first = put(batch({result("A1", "GLU", "1")}));
  const std::string second =
      put(batch({result("B2", "GLU", "2"), result("B3", "GLU", "3")}, std::chrono::system_clock::now() + 1s));
  SearchGate gate(cloud);
  // Atomic because the pass thread sets it while the test thread reads it.
  std::atomic<bool> passOver{false};
  std::jthread pass([&] {
    onePass();
    passOver = true;
  });
  ASSERT_TRUE(gate.awaitHeld());  // the pass waits on the cloud for the first item

  // The pass is held in the first item's search, so the second item is in the spool but not in
  // work, and the discard can rewrite it at once.
  EXPECT_TRUE(bridge->discard(second, 0));
  EXPECT_FALSE(passOver.load()) << "the discard waited for the pass";
  EXPECT_THAT(find(second).second.states, ElementsAre("discarded", ""));

  // Opened before the join, because the pass cannot end while its search is held.
  gate.open();
  pass.join();
  // The pass reloaded the second item: the discard stands, the other result was worked on.
  auto [sub, item] = find(second);
  EXPECT_EQ(sub, kPending);
  EXPECT_THAT(item.states, ElementsAre("discarded", "unmatched"));
  // Only the start is compared, since the text goes on with the time of the discard.
  EXPECT_THAT(item.details[0], ::testing::StartsWith("ผู้ใช้ทิ้งผลนี้เมื่อ "));
  EXPECT_EQ(find(first).first, kDone);
}

TEST_F(UploadTest, DiscardOfTheItemInFlightAppliesToTheFiledItem) {
  cloud.addQueue(queue(1, "A1", {labCheck(11, "GLU")}));
  build(account());
  const std::string name = put(batch({result("A1", "GLU", "1"), result("Z9", "GLU", "2")}));
  SearchGate gate(cloud);
  std::jthread pass([&] { onePass(); });
  ASSERT_TRUE(gate.awaitHeld());

  // Set just before the call, so it shows that the console thread is running and not how far the
  // discard has got. The expected end is the same whether the discard meets the item during the
  // pass or after it is filed.
  std::atomic<bool> asked{false};
  // Written by the console thread and read after its join, so it needs no lock.
  Status discarded;
  std::jthread console([&] {
    asked = true;
    discarded = bridge->discard(name, 1);
  });
  ASSERT_TRUE(waitUntil([&] { return asked.load(); }, kWait));
  gate.open();
  pass.join();
  console.join();
  // Neither change is lost: the pass's saved value and the console's discard are both filed.
  ASSERT_TRUE(discarded) << discarded.error().message();
  auto [sub, item] = find(name);
  EXPECT_EQ(sub, kDone);
  EXPECT_THAT(item.states, ElementsAre("saved", "discarded"));
}

TEST_F(UploadTest, DiscardRules) {
  cloud.addQueue(queue(1, "A1", {labCheck(11, "GLU")}));
  build(account());
  const auto now = std::chrono::system_clock::now();
  // A1 is saved and Z9 stays unmatched. At 80 hours the item is past the three days and goes to
  // failed, which gives one settled and one open result in that folder.
  const std::string waiting = put(batch({result("A1", "GLU", "1"), result("Z9", "GLU", "2")}, now - 80h));
  onePass();  // saved + unmatched, older than three days: failed/
  ASSERT_EQ(find(waiting).first, kFailed);
  const std::string pending = put(batch({result("Z8", "GLU", "1"), result("Z9", "GLU", "2")}, now));
  // A1 already holds 1 from the first pass, so this result is "same" and the item goes to done.
  const std::string done = put(batch({result("A1", "GLU", "1")}, now + 1s));
  onePass();
  ASSERT_EQ(find(done).first, kDone);

  struct Case {
    std::string file;
    int index;
    std::string error;  // empty: accepted
  };
  // The rows run in order and build on each other: the second discard of waiting 1 is refused
  // because the first one took effect. A name with a path in it or an index out of range gets the
  // short "not found" text; a plain name that is in neither pending nor failed gets the longer
  // one, which adds that the item may already have gone through.
  const Case cases[] = {
      {"../" + pending, 0, "ไม่พบรายการ"},
      {"missing.json", 0, "ไม่พบรายการ (อาจเข้าระบบไปแล้ว)"},
      {done, 0, "ไม่พบรายการ (อาจเข้าระบบไปแล้ว)"},
      {pending, 2, "ไม่พบรายการ"},
      {pending, -1, "ไม่พบรายการ"},
      {waiting, 0, "รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้"},  // saved
      {waiting, 1, ""},                                  // unmatched in failed/: rewritten there
      {waiting, 1, "รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้"},  // already discarded
      {pending, 0, ""},                                  // one still waits: stays pending
      {pending, 1, ""},                                  // the last one: the item is done
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.index));
    Status st = bridge->discard(c.file, c.index);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Settling the last open result does not take an item out of failed, while in pending it moves
  // the item to done.
  EXPECT_EQ(find(waiting).first, kFailed);
  EXPECT_THAT(find(waiting).second.states, ElementsAre("saved", "discarded"));
  EXPECT_EQ(find(pending).first, kDone);
  EXPECT_THAT(find(pending).second.states, ElementsAre("discarded", "discarded"));
}

}  // namespace
}  // namespace orva::bridge
