// The X-ray worklist service against the in-process cloud stand-in: items and their cache,
// matching, data sets, signers, the query record and the listener's states.
#include "bridge/worklist/xray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/cp874.h"
#include "base/timefmt.h"
#include "bridge/bridge.h"
#include "cloud/standin.h"
#include "net/tcp.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

using cloudstandin::CloudStandIn;
using dicom::dcmElem;
using orva::test::TempDir;
using orva::test::waitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kPub[] = "pub-xray";
constexpr char kPriv[] = "priv-xray";

std::string today() { return localDate(std::chrono::system_clock::now()); }

cloudstandin::Check xrayCheck(int id, std::string name, std::string datetime = "", std::string modality = "") {
  cloudstandin::Check c;
  c.id = id;
  c.typeID = 3;
  c.name = std::move(name);
  c.datetime = std::move(datetime);
  c.modality = std::move(modality);
  return c;
}

cloudstandin::Queue queueOf(int id, std::string status, std::vector<cloudstandin::Check> checks,
                            std::string date = today()) {
  cloudstandin::Queue q;
  q.id = id;
  q.code = fmt::format("Q{}", id);
  q.status = std::move(status);
  q.date = std::move(date);
  q.customer = {fmt::format("HN{}", id), "นาย", "สมชาย", "ใจดี", "John", "Smith", "ชาย", "1980-01-31"};
  q.checks = std::move(checks);
  return q;
}

dcmElem el(dicom::dcmTag tag, std::string value) {
  dcmElem e;
  e.Tag = tag;
  e.Value = std::move(value);
  return e;
}

dcmElem step(std::vector<dcmElem> elems) {
  dcmElem e;
  e.Tag = 0x00400100;
  e.Items.push_back(std::move(elems));
  return e;
}

class XrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    ASSERT_TRUE(cloud.start());
    auto dir = TempDir::create("orva-xray");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    Options o;
    o.ConfigPath = dir_->path() + "/bridge.json";
    o.SpoolDir = dir_->path() + "/spool";
    o.BaseURL = cloud.url();
    o.Version = "test";
    o.xrayRetry = milliseconds(50);
    o.Logf = [this](std::string_view line) {
      std::lock_guard lock(logMu);
      logs.emplace_back(line);
    };
    auto b = Bridge::New(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge = std::move(*b);
    cfg.PublicKey = kPub;
    cfg.PrivateKey = kPriv;
    cfg.Xray.Enabled = true;
    bridge->apply(cfg);  // no Run: only stores the settings
  }

  std::vector<WorkItem> items(Status* st = nullptr) {
    std::vector<WorkItem> out;
    Status s = bridge->xrayItems(Context::background(), cfg.Xray.withDefaults(), out);
    if (st) *st = s;
    return out;
  }
  std::vector<std::string> accessions(const std::vector<WorkItem>& list) {
    std::vector<std::string> out;
    for (const auto& it : list) out.push_back(it.Accession);
    return out;
  }
  std::string allLogs() {
    std::lock_guard lock(logMu);
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    return out;
  }

  CloudStandIn cloud;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Bridge> bridge;
  Config cfg;
  std::mutex logMu;
  std::vector<std::string> logs;
};

// ---- Items from the cloud ---------------------------------------------------------------------

TEST_F(XrayTest, BuildsTodaysXrayChecksOfEveryStatusLatestFirst) {
  auto lab = xrayCheck(100, "Glucose");
  lab.typeID = 2;
  auto uploaded = xrayCheck(13, "Knee", "2026-12-15 07:00:00");
  uploaded.upload = "https://files/13.jpg";
  auto reported = xrayCheck(14, "Hand", "2026-12-15 06:00:00");
  reported.xrayTextDetail = "  normal ";
  cloud.addQueue(queueOf(1, "pending", {lab, xrayCheck(11, "Chest PA", "2026-12-15 08:30:05", " cr "), uploaded}));
  cloud.addQueue(queueOf(2, "partial", {xrayCheck(21, "Spine", "2026-12-15 09:00:00"), reported}));
  cloud.addQueue(queueOf(3, "complete", {xrayCheck(31, "Skull", "2026-12-15 08:30:05")}));
  cloud.addQueue(queueOf(4, "pending", {xrayCheck(41, "Old")}, "2001-01-01"));  // another day

  Status st;
  auto list = items(&st);
  ASSERT_TRUE(st) << st.error().message();
  // Latest time first; equal times keep the order found (queue 1 before queue 3).
  EXPECT_THAT(accessions(list), ElementsAre("21", "11", "31", "13", "14"));

  const WorkItem& chest = list[1];
  WorkItem want;
  want.Accession = "11";
  want.QueueID = 1;
  want.QueCode = "Q1";
  want.PatientID = "HN1";
  want.NameTh = "ใจดี^นายสมชาย";
  want.NameEn = "Smith^John";
  want.Display = "นายสมชาย ใจดี";
  want.Birthdate = "19800131";
  want.Sex = "M";
  want.Description = "Chest PA";
  want.Modality = "CR";
  want.Date = formatLocal(std::chrono::system_clock::now(), "%Y%m%d");
  want.Time = "083005";
  EXPECT_EQ(chest, want);
  EXPECT_EQ(list[0].Modality, "DX");  // none on the check: the configured one
  EXPECT_TRUE(list[3].Done);
  EXPECT_TRUE(list[4].Done);
  EXPECT_FALSE(list[0].Done);
}

TEST_F(XrayTest, CheckTimeFallsBackToTheRefreshTimeUnlessItIsARealLocalDateTime) {
  const char* bad[] = {"", "2026-12-15", "2026-12-15T08:30:05", "2026-02-30 08:30:05", "2026-12-15 24:00:00",
                       "2026-12-15 8:30:05", "2026-12-15 08:30:05Z"};
  int id = 1;
  for (const char* t : bad) {
    cloud.addQueue(queueOf(id, "pending", {xrayCheck(id, t, t)}));
    ++id;
  }
  cloud.addQueue(queueOf(id, "pending", {xrayCheck(id, "fraction", "2024-02-29 23:59:59.250")}));
  const std::string before = formatLocal(std::chrono::system_clock::now(), "%H%M%S");
  auto list = items();
  const std::string after = formatLocal(std::chrono::system_clock::now(), "%H%M%S");
  ASSERT_EQ(list.size(), std::size(bad) + 1);
  EXPECT_EQ(list[0].Description, "fraction");
  EXPECT_EQ(list[0].Time, "235959");
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].Time == before || list[i].Time == after) << list[i].Description << " " << list[i].Time;
  }
}

TEST_F(XrayTest, TwoQueriesWithinThirtySecondsShareOneRefreshAndApplyForcesTheNext) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  EXPECT_EQ(items().size(), 1u);
  cloud.addQueue(queueOf(2, "pending", {xrayCheck(21, "Knee")}));
  EXPECT_EQ(items().size(), 1u);  // cached
  EXPECT_EQ(cloud.requests("/lab/search").size(), 3u);  // one search per status, once

  bridge->apply(cfg);  // new settings: refresh at once
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(cloud.requests("/lab/search").size(), 6u);

  {
    MutexLock lock(bridge->worklist.mu);
    bridge->worklist.at -= seconds(31);
  }
  items();
  EXPECT_EQ(cloud.requests("/lab/search").size(), 9u);
}

TEST_F(XrayTest, AFailedRefreshServesTheLastGoodListWithItsError) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  ASSERT_EQ(items().size(), 1u);
  bridge->apply(cfg);
  cloud.injectFault(cloudstandin::Fault::http(500, "/queue/check/"));

  Status st;
  auto list = items(&st);
  ASSERT_FALSE(st);
  EXPECT_THAT(accessions(list), ElementsAre("11"));
  const std::string err = st.error().message();
  // Within 30 s the same answer comes back without asking the cloud.
  const size_t asked = cloud.requests().size();
  list = items(&st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), err);
  EXPECT_THAT(accessions(list), ElementsAre("11"));
  EXPECT_EQ(cloud.requests().size(), asked);
}

TEST_F(XrayTest, AFailedFirstRefreshGivesAnErrorAndNoItems) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  cloud.injectFault(cloudstandin::Fault::refusal("server busy", "/lab/search"));
  Status st;
  EXPECT_TRUE(items(&st).empty());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("server busy"));
}

TEST_F(XrayTest, TakesAtMostThreeHundredQueuesAcrossStatuses) {
  for (int i = 1; i <= 200; ++i) cloud.addQueue(queueOf(i, "pending", {xrayCheck(i, "p")}));
  for (int i = 201; i <= 320; ++i) cloud.addQueue(queueOf(i, "partial", {xrayCheck(i, "q")}));
  EXPECT_EQ(items().size(), 300u);
  EXPECT_EQ(cloud.requests("/queue/check/").size(), 300u);
}

// ---- Matching ------------------------------------------------------------------------------------

TEST(MatchWorklist, Table) {
  WorkItem item;
  item.Accession = "1234";
  item.PatientID = "HN0042";
  item.NameTh = "ใจดี^นายสมชาย";
  item.NameEn = "Smith^John";
  item.Modality = "DX";
  item.Date = "20261215";
  struct Case {
    const char* what;
    std::vector<dcmElem> identifier;
    bool match;
  };
  const std::vector<Case> cases = {
      {"empty identifier", {}, true},
      {"empty keys", {el(0x00100010, ""), el(0x00100020, ""), el(0x00080050, ""), step({})}, true},
      {"star keys", {el(0x00100010, "*"), el(0x00100020, "*"), step({el(0x00080060, "*"), el(0x00400002, "*")})}, true},
      {"patient id wildcard", {el(0x00100020, "HN00??")}, true},
      {"patient id other", {el(0x00100020, "HN0043")}, false},
      {"accession exact", {el(0x00080050, "1234 ")}, true},
      {"accession other", {el(0x00080050, "123")}, false},
      {"English name by prefix", {el(0x00100010, "SMITH*")}, true},
      {"Thai name", {el(0x00100010, "ใจดี*")}, true},
      {"patient id as name", {el(0x00100010, "hn0042")}, true},
      {"name matching nothing", {el(0x00100010, "DOE*")}, false},
      {"modality other", {step({el(0x00080060, "CT")})}, false},
      {"modality any case", {step({el(0x00080060, "dx")})}, true},
      {"modality has no wildcards", {step({el(0x00080060, "D?")})}, false},
      {"date exact", {step({el(0x00400002, "20261215")})}, true},
      {"date other", {step({el(0x00400002, "20261216")})}, false},
      {"date open end", {step({el(0x00400002, "20261201-")})}, true},
      {"date open start", {step({el(0x00400002, "-20261214")})}, false},
      {"date closed range", {step({el(0x00400002, "20261215-20261215")})}, true},
      {"empty sequence", {dcmElem{0x00400100, "SQ", "", {}}}, true},
      {"other keys ignored", {el(0x00100040, "F"), el(0x00321060, "nothing")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchWorklist(c.identifier, item), c.match) << c.what;
}

// ---- Names and UIDs -------------------------------------------------------------------------------

TEST(DcmName, Table) {
  EXPECT_EQ(dcmName(" Smith ", "\tJohn"), "Smith^John");
  EXPECT_EQ(dcmName("", "John"), "^John");
  EXPECT_EQ(dcmName("Smith", " "), "Smith^");
  EXPECT_EQ(dcmName(" ", "\u3000"), "");
}

TEST(StudyUID, IsTheDecimalOfTheFirstHalfOfTheDigest) {
  // Expected values computed independently (Python hashlib).
  EXPECT_EQ(studyUID("123"), "2.25.84973026449382884157517605725542684630");
  EXPECT_EQ(studyUID("701"), "2.25.248477072357313293995955027931086465758");
  EXPECT_EQ(studyUID("701"), studyUID("701"));
}

// ---- Data sets -------------------------------------------------------------------------------------

WorkItem sampleItem() {
  WorkItem it;
  it.Accession = "701";
  it.PatientID = "HN000701";
  it.NameTh = "ใจดี^นายสมชาย";
  it.NameEn = "Jaidee^Somchai";
  it.Birthdate = "19800131";
  it.Sex = "M";
  it.Description = "เอกซเรย์ทรวงอก";
  it.Modality = "DX";
  it.Date = "20261215";
  it.Time = "083005";
  return it;
}

std::vector<dcmElem> parsed(const std::string& bytes, bool explicitVR) {
  auto p = dicom::parseElems(bytes, explicitVR);
  EXPECT_TRUE(p) << p.error().message();
  return p ? p->elems : std::vector<dcmElem>{};
}

TEST(WorklistDataset, HoldsExactlyTheWorklistAttributesInEitherVRMode) {
  for (bool explicitVR : {false, true}) {
    auto elems = parsed(Bridge::worklistDataset(sampleItem(), "MODALITY1", "utf-8", explicitVR), explicitVR);
    std::vector<dicom::dcmTag> tags;
    for (const auto& e : elems) tags.push_back(e.Tag);
    EXPECT_THAT(tags, ElementsAre(0x00080005, 0x00080050, 0x00080090, 0x00100010, 0x00100020, 0x00100030,
                                  0x00100040, 0x0020000D, 0x00321060, 0x00400100, 0x00401001));
    EXPECT_EQ(dicom::elemString(elems, 0x00080005), "ISO_IR 192");
    EXPECT_EQ(dicom::elemString(elems, 0x00100010), "ใจดี^นายสมชาย");
    EXPECT_EQ(dicom::elemString(elems, 0x00100040), "M");
    EXPECT_EQ(dicom::elemString(elems, 0x0020000D), studyUID("701"));
    EXPECT_EQ(dicom::elemString(elems, 0x00401001), "701");
    ASSERT_EQ(elems[9].Items.size(), 1u);
    const auto& sps = elems[9].Items[0];
    std::vector<dicom::dcmTag> stepTags;
    for (const auto& e : sps) stepTags.push_back(e.Tag);
    EXPECT_THAT(stepTags, ElementsAre(0x00080060, 0x00400001, 0x00400002, 0x00400003, 0x00400006, 0x00400007,
                                      0x00400009));
    EXPECT_EQ(dicom::elemString(sps, 0x00400001), "MODALITY1");
    EXPECT_EQ(dicom::elemString(sps, 0x00400003), "083005");
    EXPECT_EQ(dicom::elemString(sps, 0x00400007), "เอกซเรย์ทรวงอก");
    EXPECT_EQ(dicom::elemString(sps, 0x00400009), "701");
  }
}

TEST(WorklistDataset, Tis620AndAsciiEncodings) {
  WorkItem it = sampleItem();
  it.Sex = "U";
  auto tis = parsed(Bridge::worklistDataset(it, "ÄMOD", "tis-620", false), false);
  EXPECT_EQ(dicom::elemString(tis, 0x00080005), "ISO_IR 166");
  const std::string name = dicom::elemString(tis, 0x00100010);
  EXPECT_EQ(name.size(), 13u);  // one byte per Thai letter
  EXPECT_EQ(decodeWindows874(name), "ใจดี^นายสมชาย");
  EXPECT_EQ(dicom::elemString(tis, 0x00100040), "");  // U is left empty
  EXPECT_EQ(dicom::elemString(tis[9].Items[0], 0x00400001), "MOD");

  auto ascii = parsed(Bridge::worklistDataset(it, "M", "ascii", false), false);
  EXPECT_EQ(dicom::elemString(ascii, 0x00080005), "");
  EXPECT_EQ(dicom::elemString(ascii, 0x00100010), "Jaidee^Somchai");
  EXPECT_EQ(dicom::elemString(ascii, 0x00321060), "");  // Thai only: nothing survives
  it.NameEn = " ^ ";
  ascii = parsed(Bridge::worklistDataset(it, "M", "ascii", false), false);
  EXPECT_EQ(dicom::elemString(ascii, 0x00100010), "HN000701");
}

TEST(WorklistDataset, LongTextsAreCutToSixtyFourBytesBeforeEncoding) {
  WorkItem it = sampleItem();
  std::string thai;
  for (int i = 0; i < 30; ++i) thai += "ก";  // 90 bytes of UTF-8
  it.Description = thai;
  it.PatientID = std::string(70, '7');
  auto utf8 = parsed(Bridge::worklistDataset(it, "M", "utf-8", true), true);
  EXPECT_EQ(dicom::elemString(utf8, 0x00321060).size(), 63u);  // 21 whole letters
  EXPECT_EQ(dicom::elemString(utf8, 0x00100020), std::string(64, '7'));
  auto tis = parsed(Bridge::worklistDataset(it, "M", "tis-620", true), true);
  EXPECT_EQ(dicom::elemString(tis, 0x00321060), std::string(21, '\xA1'));
}

// ---- Signers -------------------------------------------------------------------------------------

class XraySignersTest : public XrayTest {
 protected:
  void setSigners(int analyst, int inspector) {
    cfg.Result.XrayAnalystID = analyst;
    cfg.Result.XrayInspectorID = inspector;
    bridge->apply(cfg);
  }
  size_t signerCalls() { return cloud.requests("/queue/").size(); }
};

TEST_F(XraySignersTest, SetsOnlyMissingSignersOnceAndLooksAgainWhenTheSettingChanges) {
  auto q1 = queueOf(1, "pending", {});
  q1.xrayInspectorID = 5;  // already signed by someone: kept
  cloud.addQueue(q1);
  cloud.addQueue(queueOf(2, "pending", {}));
  setSigners(7, 8);

  bridge->signXray(Context::background(), {{1, "Q1"}, {2, "Q2"}, {0, "none"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);
  EXPECT_EQ(cloud.queue(1)->xrayInspectorID, 5);
  EXPECT_EQ(cloud.queue(2)->xrayAnalystID, 7);
  EXPECT_EQ(cloud.queue(2)->xrayInspectorID, 8);

  const size_t calls = signerCalls();
  bridge->signXray(Context::background(), {{1, "Q1"}, {2, "Q2"}});
  EXPECT_EQ(signerCalls(), calls);  // same queues, same settings: no cloud call

  setSigners(9, 8);
  bridge->signXray(Context::background(), {{1, "Q1"}});
  EXPECT_GT(signerCalls(), calls);  // a new analyst setting: looked at again
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);  // but never replaced
}

TEST_F(XraySignersTest, NothingConfiguredMeansNoCloudCall) {
  cloud.addQueue(queueOf(1, "pending", {}));
  setSigners(0, 0);
  bridge->signXray(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(signerCalls(), 0u);
}

TEST_F(XraySignersTest, AFailureIsLoggedAndRetriedOnTheNextCall) {
  cloud.addQueue(queueOf(1, "pending", {}));
  setSigners(7, 0);
  cloud.injectFault(cloudstandin::Fault::refusal("queue locked", "/queue/xrayanalyst/"));
  bridge->signXray(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 0);
  EXPECT_THAT(allLogs(), HasSubstr("[XRAY] queue Q1: set analyst/inspector: "));
  EXPECT_THAT(allLogs(), HasSubstr("queue locked"));

  bridge->signXray(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);
}

TEST_F(XraySignersTest, MoreThanFiveThousandKeysStartAfresh) {
  cloud.addQueue(queueOf(1, "pending", {}));
  setSigners(7, 0);
  bridge->signXray(Context::background(), {{1, "Q1"}});
  const size_t calls = signerCalls();
  {
    MutexLock lock(bridge->worklist.mu);
    for (int i = 0; i < 5000; ++i) bridge->worklist.signed_.insert(fmt::format("x{}", i));
  }
  bridge->signXray(Context::background(), {{1, "Q1"}});
  EXPECT_GT(signerCalls(), calls);
  MutexLock lock(bridge->worklist.mu);
  EXPECT_EQ(bridge->worklist.signed_.size(), 1u);
}

// ---- Query record --------------------------------------------------------------------------------

TEST_F(XrayTest, QueryRecordCountsFindsAndEchoesOnlyMoveTheTime) {
  bridge->noteXrayQuery("", -1);
  bridge->noteXrayQuery("CR1", 4);
  bridge->noteXrayQuery("CR1", 2);
  bridge->noteXrayQuery("CR1", -1);
  std::map<std::string, xrayQuery> q;
  {
    MutexLock lock(bridge->worklist.mu);
    q = bridge->worklist.queries;
  }
  ASSERT_EQ(q.size(), 2u);
  const xrayQuery& unnamed = q.at("(ไม่ระบุชื่อ)");
  EXPECT_EQ(unnamed.AE, "(ไม่ระบุชื่อ)");
  EXPECT_EQ(unnamed.Count, 0);
  EXPECT_EQ(unnamed.Last.size(), std::string_view("2026-12-15 08:30:05").size());
  EXPECT_EQ(q.at("CR1").Count, 2);
  EXPECT_EQ(q.at("CR1").Matched, 2);
}

// ---- Listener ------------------------------------------------------------------------------------

TEST_F(XrayTest, ListenerReportsABusyPortRetriesAndClosesMalformedConnections) {
  auto blocker = net::TcpListener::listen("", 0);
  ASSERT_TRUE(blocker);
  const int port = blocker->port();
  XrayConfig x = cfg.Xray.withDefaults();
  x.Port = port;
  auto ctx = Context::withCancel(Context::background());
  std::jthread listener([&] { bridge->runMWL(ctx, x); });

  auto state = [&] {
    const auto states = bridge->status().devices;
    auto it = states.find("__xray");
    return it == states.end() ? devStatus{} : it->second;
  };
  ASSERT_TRUE(waitUntil([&] { return state().State == "error"; }, seconds(5)));
  EXPECT_EQ(state().Detail, fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", port));
  EXPECT_THAT(allLogs(), HasSubstr(fmt::format("[XRAY] listen :{}: ", port)));

  blocker->close();
  ASSERT_TRUE(waitUntil([&] { return state().State == "listening"; }, seconds(5)));
  EXPECT_EQ(state().Detail, "");
  EXPECT_THAT(allLogs(), HasSubstr(fmt::format("[XRAY] worklist listening on :{} (AE ORVA)", port)));

  // Not an association request: the connection is closed with nothing sent back.
  auto conn = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), milliseconds(2000));
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->writeAll(std::string("\x04\x00\x00\x00\x00\x02\x00\x00", 8)));
  conn->setReadDeadline(net::Clock::now() + seconds(5));
  auto b = conn->readByte();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrorKind::eof)) << b.error().message();
  EXPECT_TRUE(waitUntil([&] { return allLogs().find(": association: dicom: expected A-ASSOCIATE-RQ") !=
                                     std::string::npos; },
                        seconds(5)));

  // An open connection does not keep the listener from stopping.
  auto idle = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), milliseconds(2000));
  ASSERT_TRUE(idle);
  ctx->cancel();
  listener.join();
}

}  // namespace
}  // namespace orva::bridge
