// The X-ray worklist service against the in-process cloud stand-in: items and their cache,
// matching, data sets, signers, the query record and the listener's states.
#include "bridge/worklist/xray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/cp874.h"
#include "base/timefmt.h"
#include "bridge/cloud/api.h"
#include "cloud/standin.h"
#include "net/tcp.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

using cloudstandin::CloudStandIn;
using dicom::DcmElem;
using orva::test::waitUntil;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kPub[] = "pub-xray";
constexpr char kPriv[] = "priv-xray";

// Reads the real system clock, not the fixture's FakeClock, so advancing fake time in a test never
// moves a queue off the current day.
std::string today() { return localDate(std::chrono::system_clock::now()); }

// Type 3 is what makes the service take the check; the first test sets it to 2 to have a check
// ignored. An empty datetime falls back to the refresh time and an empty modality to the
// configured one.
cloudstandin::Check xrayCheck(int id, std::string name, std::string datetime = "", std::string modality = "") {
  cloudstandin::Check c;
  c.id = id;
  c.typeID = 3;
  c.name = std::move(name);
  c.datetime = std::move(datetime);
  c.modality = std::move(modality);
  return c;
}

// Code and patient number derive from the id, so id 2 gives Q2 and HN2 and a test can tell whose
// data came back. The customer fields are filled by position: the expected name "ใจดี^นายสมชาย"
// comes from the second to fourth strings, last name first, then title and first name joined.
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

// Leaves the VR at its default, since the matching under test goes by tag and value.
DcmElem el(dicom::DcmTag tag, std::string value) {
  DcmElem e;
  e.tag = tag;
  e.value = std::move(value);
  return e;
}

// Builds the scheduled step sequence with one item. step({}) therefore still holds an item, an
// empty one, which is a different case from a sequence with no items at all.
DcmElem step(std::vector<DcmElem> elems) {
  DcmElem e;
  e.tag = 0x00400100;
  e.items.push_back(std::move(elems));
  return e;
}

// One answer of a C-FIND as the server loop would send it.
struct CollectReply final : dicom::FindReply {
  // The view is copied into a string of its own, so the sets can be parsed after the answer has
  // ended. Returning true tells the service to carry on with the next match.
  bool pending(std::string_view dataSet) override {
    sets.emplace_back(dataSet);
    return true;
  }
  // Counting instead of setting a flag lets a test tell a finished answer (exactly 1) from one
  // that ended in an error (0).
  bool success() override {
    ++finals;
    return true;
  }
  std::vector<std::string> sets;
  int finals = 0;
};

class XrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    ASSERT_TRUE(cloud.start());
    api = std::make_unique<ApiClient>(cloud.url(), "test");
    cfg.publicKey = kPub;
    cfg.privateKey = kPriv;
    cfg.xray.enabled = true;
    // The client is handed its configuration here, whereas the service asks for it through
    // deps().settings. A later change to cfg reaches the service but not the client unless
    // setConfig is called again.
    api->setConfig(cfg);
    service = std::make_unique<WorklistService>(deps());
  }

  // The callbacks capture the fixture, and api and clock are passed as raw pointers, so these must
  // outlive any service built from the result. startTask is left unset; tests that watch or refuse
  // the signer worker fill it in.
  WorklistService::Deps deps() {
    WorklistService::Deps d;
    d.api = api.get();
    // Returns a copy made under the lock, so the service works on one consistent set of settings
    // while setSigners changes cfg on another thread.
    d.settings = [this] {
      std::lock_guard lock(mu);
      return cfg;
    };
    d.log = [this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    };
    d.reportState = [this](const std::string& state, const std::string& detail) {
      std::lock_guard lock(mu);
      this->state = {state, detail};
    };
    d.clock = &clock;
    return d;
  }

  // Returns the list even when the status is an error, because a failed refresh can still come
  // with the last good items. Pass st to see the error; without it the failure is dropped.
  std::vector<WorkItem> items(Status* st = nullptr) {
    std::vector<WorkItem> out;
    Status s = service->items(Context::background(), cfg.xray.withDefaults(), out);
    if (st) *st = s;
    return out;
  }
  // A C-FIND with these keys from MODALITY1, answered by the service.
  CollectReply find(std::vector<DcmElem> identifier, Status* st = nullptr) {
    CollectReply reply;
    // The last field asks for implicit VR, so the sets collected here must be parsed with
    // explicitVR false.
    dicom::FindRequest req{Context::background(), "MODALITY1", std::move(identifier), false};
    Status s = service->answer(req, reply, cfg.xray.withDefaults());
    if (st) *st = s;
    return reply;
  }
  std::vector<std::string> accessions(const std::vector<WorkItem>& list) {
    std::vector<std::string> out;
    for (const auto& it : list) out.push_back(it.accession);
    return out;
  }
  // Locks mu itself, and std::mutex is not recursive, so a caller must not already hold it. The
  // same goes for listenerState.
  std::string allLogs() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    return out;
  }
  std::pair<std::string, std::string> listenerState() {
    std::lock_guard lock(mu);
    return state;
  }

  // Members are destroyed in reverse order, so the service, declared last, goes first. Its threads
  // may still use the cloud, client, clock, lock, settings and logs until it has joined them; keep
  // new members that the service uses above it.
  CloudStandIn cloud;
  std::unique_ptr<ApiClient> api;
  orva::test::FakeClock clock{std::chrono::system_clock::now()};
  std::mutex mu;  // guards cfg, logs and state, which the service's threads reach
  Config cfg;
  std::vector<std::string> logs;
  std::pair<std::string, std::string> state;
  std::unique_ptr<WorklistService> service;
};

// ---- Items from the cloud ---------------------------------------------------------------------

TEST_F(XrayTest, BuildsTodaysXrayChecksOfEveryStatusLatestFirst) {
  // A lab check inside an X-ray queue: type 2 must be left out although its queue is read.
  auto lab = xrayCheck(100, "Glucose");
  lab.typeID = 2;
  auto uploaded = xrayCheck(13, "Knee", "2026-12-15 07:00:00");
  uploaded.upload = "https://files/13.jpg";
  auto reported = xrayCheck(14, "Hand", "2026-12-15 06:00:00");
  // Report text marks a check as done just as an upload does. The padding shows that surrounding
  // blanks do not prevent it.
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
  // Compared as a whole, so a field the service fills unexpectedly fails as well. Note that " cr "
  // comes out trimmed and in capitals, and 1980-01-31 as 19800131.
  WorkItem want;
  want.accession = "11";
  want.queueID = 1;
  want.queCode = "Q1";
  want.patientID = "HN1";
  want.nameTh = "ใจดี^นายสมชาย";
  want.nameEn = "Smith^John";
  want.display = "นายสมชาย ใจดี";
  want.birthdate = "19800131";
  want.sex = "M";
  want.description = "Chest PA";
  want.modality = "CR";
  // Today's date, although the check's own datetime says 2026-12-15: only the time of day, 083005,
  // is taken from the check.
  want.date = formatLocal(std::chrono::system_clock::now(), "%Y%m%d");
  want.time = "083005";
  EXPECT_EQ(chest, want);
  EXPECT_EQ(list[0].modality, "DX");  // none on the check: the configured one
  EXPECT_TRUE(list[3].done);
  EXPECT_TRUE(list[4].done);
  EXPECT_FALSE(list[0].done);
}

TEST_F(XrayTest, CheckTimeFallsBackToTheRefreshTimeUnlessItIsARealLocalDateTime) {
  // Each entry breaks one rule: empty, no time, a T as separator, a day that does not exist, hour
  // 24, a one-digit hour, a trailing zone letter. None may be half accepted.
  const char* bad[] = {"", "2026-12-15", "2026-12-15T08:30:05", "2026-02-30 08:30:05", "2026-12-15 24:00:00",
                       "2026-12-15 8:30:05", "2026-12-15 08:30:05Z"};
  int id = 1;
  for (const char* t : bad) {
    // The bad value doubles as the check's name, so it shows up as the description in a failure
    // message.
    cloud.addQueue(queueOf(id, "pending", {xrayCheck(id, t, t)}));
    ++id;
  }
  // The good counterpart: 29 February exists in 2024, and a fraction of a second is allowed but
  // cut off, giving 235959.
  cloud.addQueue(queueOf(id, "pending", {xrayCheck(id, "fraction", "2024-02-29 23:59:59.250")}));
  // Sampled on both sides of the refresh, because the second may tick over in between; a fallback
  // time has to equal one of the two.
  const std::string before = formatLocal(std::chrono::system_clock::now(), "%H%M%S");
  auto list = items();
  const std::string after = formatLocal(std::chrono::system_clock::now(), "%H%M%S");
  ASSERT_EQ(list.size(), std::size(bad) + 1);
  // First in the list despite its date in 2024: the order follows the item's time of day, and
  // 23:59:59 beats the refresh time of the others.
  EXPECT_EQ(list[0].description, "fraction");
  EXPECT_EQ(list[0].time, "235959");
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i].time == before || list[i].time == after) << list[i].description << " " << list[i].time;
  }
}

TEST_F(XrayTest, QueriesWithinThirtySecondsShareOneRefreshAndNewSettingsForceTheNext) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  EXPECT_EQ(items().size(), 1u);
  cloud.addQueue(queueOf(2, "pending", {xrayCheck(21, "Knee")}));
  clock.advance(seconds(29));
  EXPECT_EQ(items().size(), 1u);  // cached
  EXPECT_EQ(cloud.requests("/lab/search").size(), 3u);  // one search per status, once

  service->forgetItems();  // new settings: refresh at once
  EXPECT_EQ(items().size(), 2u);
  EXPECT_EQ(cloud.requests("/lab/search").size(), 6u);

  clock.advance(seconds(29));
  items();
  EXPECT_EQ(cloud.requests("/lab/search").size(), 6u);
  // 29 + 1 makes exactly 30 seconds since the forced refresh, and at that age the list already
  // counts as too old.
  clock.advance(seconds(1));
  items();
  EXPECT_EQ(cloud.requests("/lab/search").size(), 9u);

  // Wall time set back by an hour does not make the list older or younger.
  clock.setWall(clock.now() - std::chrono::hours(1));
  // Age is measured on the clock's steady time. Measured on wall time, the list would seem to come
  // from the future after such a step and could be kept for an extra hour.
  items();
  EXPECT_EQ(cloud.requests("/lab/search").size(), 9u);
}

TEST_F(XrayTest, AFailedRefreshServesTheLastGoodListWithItsError) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  ASSERT_EQ(items().size(), 1u);
  // Forgetting ends the list's freshness but not the list itself, which stays as the fallback when
  // the next refresh fails.
  service->forgetItems();
  // The fault hits the per-queue read, after the searches have worked, so this is a refresh
  // failing halfway. Its partial result must not replace the good list.
  cloud.injectFault(cloudstandin::Fault::http(500, "/queue/check/"));

  Status st;
  auto list = items(&st);
  ASSERT_FALSE(st);
  EXPECT_THAT(accessions(list), ElementsAre("11"));
  const std::string err = st.error().message();
  // Within 30 s the same answer comes back without asking the cloud.
  const size_t asked = cloud.requests().size();
  // A failure is held for 30 seconds like a success, together with its error text. Otherwise each
  // query from a modality would start another refresh while the cloud is in trouble.
  list = items(&st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), err);
  EXPECT_THAT(accessions(list), ElementsAre("11"));
  EXPECT_EQ(cloud.requests().size(), asked);
}

// With no earlier list to fall back on, the status is the only thing that tells a failure from a
// day without X-rays.
TEST_F(XrayTest, AFailedFirstRefreshGivesAnErrorAndNoItems) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  cloud.injectFault(cloudstandin::Fault::refusal("server busy", "/lab/search"));
  Status st;
  EXPECT_TRUE(items(&st).empty());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("server busy"));
}

// 200 pending and 120 partial make 320 queues. A limit per status would let all 320 through; 300
// shows that it applies to the sum. The second count shows that the queues beyond the limit are
// not even read.
TEST_F(XrayTest, TakesAtMostThreeHundredQueuesAcrossStatuses) {
  for (int i = 1; i <= 200; ++i) cloud.addQueue(queueOf(i, "pending", {xrayCheck(i, "p")}));
  for (int i = 201; i <= 320; ++i) cloud.addQueue(queueOf(i, "partial", {xrayCheck(i, "q")}));
  EXPECT_EQ(items().size(), 300u);
  EXPECT_EQ(cloud.requests("/queue/check/").size(), 300u);
}

// ---- Matching ------------------------------------------------------------------------------------

TEST(MatchWorklist, Table) {
  // One item is held against each identifier. It has both a Thai and an English name, and either
  // one, or the patient ID, may satisfy the name key. Modality and date keys count inside the step
  // sequence, which is why those rows wrap them in step().
  WorkItem item;
  item.accession = "1234";
  item.patientID = "HN0042";
  item.nameTh = "ใจดี^นายสมชาย";
  item.nameEn = "Smith^John";
  item.modality = "DX";
  item.date = "20261215";
  // An absent, empty or "*" key restricts nothing. Padding is ignored, so "1234 " finds 1234, but
  // "123" does not, as a plain value is no prefix. Date ranges include both ends: 20261201- takes
  // in 20261215, while -20261214 stops one day short.
  struct Case {
    const char* what;
    std::vector<DcmElem> identifier;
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
      {"empty sequence", {DcmElem{0x00400100, "SQ", "", {}}}, true},
      {"other keys ignored", {el(0x00100040, "F"), el(0x00321060, "nothing")}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(matchWorklist(c.identifier, item), c.match) << c.what;
}

// ---- Names and UIDs -------------------------------------------------------------------------------

TEST(DcmName, Table) {
  // Each part is trimmed, and the caret stays when one part is missing, so "^John" is still read
  // as a given name. With both blank the result is empty, not a lone caret. The ideographic space
  // U+3000 counts as blank too.
  EXPECT_EQ(dcmName(" Smith ", "\tJohn"), "Smith^John");
  EXPECT_EQ(dcmName("", "John"), "^John");
  EXPECT_EQ(dcmName("Smith", " "), "Smith^");
  EXPECT_EQ(dcmName(" ", "\u3000"), "");
}

// The UID is 2.25. followed by one large decimal number. The longer one here has 39 digits, 44
// characters in total, within DICOM's limit of 64.
TEST(StudyUID, IsTheDecimalOfTheFirstHalfOfTheDigest) {
  // Expected values computed independently (Python hashlib).
  EXPECT_EQ(studyUID("123"), "2.25.84973026449382884157517605725542684630");
  EXPECT_EQ(studyUID("701"), "2.25.248477072357313293995955027931086465758");
  // The same accession must give the same UID on each query, or a modality asking twice would see
  // two studies.
  EXPECT_EQ(studyUID("701"), studyUID("701"));
}

// ---- Data sets -------------------------------------------------------------------------------------

WorkItem sampleItem() {
  // The English name is worded differently from the Thai one, so a test can see which was sent.
  // The description is Thai only, which the ASCII test relies on.
  WorkItem it;
  it.accession = "701";
  it.patientID = "HN000701";
  it.nameTh = "ใจดี^นายสมชาย";
  it.nameEn = "Jaidee^Somchai";
  it.birthdate = "19800131";
  it.sex = "M";
  it.description = "เอกซเรย์ทรวงอก";
  it.modality = "DX";
  it.date = "20261215";
  it.time = "083005";
  return it;
}

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. A parse failure is
// recorded and yields an empty list.
std::vector<DcmElem> parsed(const std::string& bytes, bool explicitVR) {
  auto p = dicom::parseElems(bytes, explicitVR);
  EXPECT_TRUE(p) << p.error().message();
  return p ? p->elems : std::vector<DcmElem>{};
}

// The tags are compared in order as well as by content, because DICOM requires ascending tags in a
// data set. Any attribute added to the data set has to be added here at its sorted place.
TEST(WorklistDataset, HoldsExactlyTheWorklistAttributesInEitherVRMode) {
  for (bool explicitVR : {false, true}) {
    auto elems = parsed(worklistDataset(sampleItem(), "MODALITY1", "utf-8", explicitVR), explicitVR);
    std::vector<dicom::DcmTag> tags;
    for (const auto& e : elems) tags.push_back(e.tag);
    EXPECT_THAT(tags, ElementsAre(0x00080005, 0x00080050, 0x00080090, 0x00100010, 0x00100020, 0x00100030,
                                  0x00100040, 0x0020000D, 0x00321060, 0x00400100, 0x00401001));
    EXPECT_EQ(dicom::elemString(elems, 0x00080005), "ISO_IR 192");
    EXPECT_EQ(dicom::elemString(elems, 0x00100010), "ใจดี^นายสมชาย");
    EXPECT_EQ(dicom::elemString(elems, 0x00100040), "M");
    EXPECT_EQ(dicom::elemString(elems, 0x0020000D), studyUID("701"));
    EXPECT_EQ(dicom::elemString(elems, 0x00401001), "701");
    // Index 9 is the tenth tag in the list above, the step sequence 0x00400100. It must move along
    // if an attribute is inserted before it.
    ASSERT_EQ(elems[9].items.size(), 1u);
    const auto& sps = elems[9].items[0];
    std::vector<dicom::DcmTag> stepTags;
    for (const auto& e : sps) stepTags.push_back(e.tag);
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
  it.sex = "U";
  // The Ä in the AE title has to disappear, as the title is sent in ASCII whatever the text
  // encoding; MOD is what remains.
  auto tis = parsed(worklistDataset(it, "ÄMOD", "tis-620", false), false);
  EXPECT_EQ(dicom::elemString(tis, 0x00080005), "ISO_IR 166");
  const std::string name = dicom::elemString(tis, 0x00100010);
  EXPECT_EQ(name.size(), 13u);  // one byte per Thai letter
  // Length alone would not show that the right letters were written, so the bytes are decoded
  // again. The 13 bytes are 4 for the last name, 1 for the caret and 8 for title and first name.
  EXPECT_EQ(decodeWindows874(name), "ใจดี^นายสมชาย");
  EXPECT_EQ(dicom::elemString(tis, 0x00100040), "");  // U is left empty
  EXPECT_EQ(dicom::elemString(tis[9].items[0], 0x00400001), "MOD");

  // ASCII names no character set and cannot carry Thai, so the English name takes the place of the
  // Thai one.
  auto ascii = parsed(worklistDataset(it, "M", "ascii", false), false);
  EXPECT_EQ(dicom::elemString(ascii, 0x00080005), "");
  EXPECT_EQ(dicom::elemString(ascii, 0x00100010), "Jaidee^Somchai");
  EXPECT_EQ(dicom::elemString(ascii, 0x00321060), "");  // Thai only: nothing survives
  // Blanks around a caret are no usable name. The patient ID is sent in its place, so the
  // modality's list never shows a nameless entry for such a patient.
  it.nameEn = " ^ ";
  ascii = parsed(worklistDataset(it, "M", "ascii", false), false);
  EXPECT_EQ(dicom::elemString(ascii, 0x00100010), "HN000701");
}

TEST(WorklistDataset, LongTextsAreCutToSixtyFourBytesBeforeEncoding) {
  WorkItem it = sampleItem();
  std::string thai;
  for (int i = 0; i < 30; ++i) thai += "ก";  // 90 bytes of UTF-8
  it.description = thai;
  it.patientID = std::string(70, '7');
  auto utf8 = parsed(worklistDataset(it, "M", "utf-8", true), true);
  // Each letter takes 3 bytes, and 64 / 3 leaves 21 whole letters, 63 bytes. Cutting at byte 64
  // would leave a broken letter at the end.
  EXPECT_EQ(dicom::elemString(utf8, 0x00321060).size(), 63u);  // 21 whole letters
  EXPECT_EQ(dicom::elemString(utf8, 0x00100020), std::string(64, '7'));
  // The cut is made on the UTF-8 form, so the single-byte encoding also gets 21 letters, although
  // all 30 would fit in 64 bytes.
  auto tis = parsed(worklistDataset(it, "M", "tis-620", true), true);
  EXPECT_EQ(dicom::elemString(tis, 0x00321060), std::string(21, '\xA1'));
}

// ---- Signers -------------------------------------------------------------------------------------

class XraySignersTest : public XrayTest {
 protected:
  // Works on a running service: the new IDs are picked up the next time it asks for its settings.
  // An ID of 0 means that signer is not configured.
  void setSigners(int analyst, int inspector) {
    std::lock_guard lock(mu);
    cfg.result.xrayAnalystID = analyst;
    cfg.result.xrayInspectorID = inspector;
  }
  // The path also covers the /queue/check/ reads of a refresh, so the number stands for signer
  // calls only in tests that call sign directly and never load the list.
  size_t signerCalls() { return cloud.requests("/queue/").size(); }
};

TEST_F(XraySignersTest, SetsOnlyMissingSignersOnceAndLooksAgainWhenTheSettingChanges) {
  auto q1 = queueOf(1, "pending", {});
  q1.xrayInspectorID = 5;  // already signed by someone: kept
  cloud.addQueue(q1);
  cloud.addQueue(queueOf(2, "pending", {}));
  setSigners(7, 8);

  service->sign(Context::background(), {{1, "Q1"}, {2, "Q2"}, {0, "none"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);
  EXPECT_EQ(cloud.queue(1)->xrayInspectorID, 5);
  EXPECT_EQ(cloud.queue(2)->xrayAnalystID, 7);
  EXPECT_EQ(cloud.queue(2)->xrayInspectorID, 8);

  // Counted after the first round, so the comparisons below do not depend on how many requests
  // setting a signer takes.
  const size_t calls = signerCalls();
  service->sign(Context::background(), {{1, "Q1"}, {2, "Q2"}});
  EXPECT_EQ(signerCalls(), calls);  // same queues, same settings: no cloud call

  // What is remembered is the queue together with the signer settings, so going from 7 to 9 makes
  // a new key and the queue is read again.
  setSigners(9, 8);
  service->sign(Context::background(), {{1, "Q1"}});
  EXPECT_GT(signerCalls(), calls);  // a new analyst setting: looked at again
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);  // but never replaced
}

TEST_F(XraySignersTest, NothingConfiguredMeansNoCloudCall) {
  cloud.addQueue(queueOf(1, "pending", {}));
  setSigners(0, 0);
  service->sign(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(signerCalls(), 0u);
}

TEST_F(XraySignersTest, AFailureIsLoggedAndRetriedOnTheNextCall) {
  cloud.addQueue(queueOf(1, "pending", {}));
  setSigners(7, 0);
  // Refuses the write, not the read. The queue must then not be remembered as dealt with, or the
  // second call would skip it and the analyst would stay unset.
  cloud.injectFault(cloudstandin::Fault::refusal("queue locked", "/queue/xrayanalyst/"));
  service->sign(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 0);
  EXPECT_THAT(allLogs(), HasSubstr("[XRAY] queue Q1: set analyst/inspector: "));
  EXPECT_THAT(allLogs(), HasSubstr("queue locked"));

  service->sign(Context::background(), {{1, "Q1"}});
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 7);
}

// Bounds the memory of a service that runs for a long time. When the set grows past its limit it
// is emptied, at the cost of one extra read for each queue seen again.
TEST_F(XraySignersTest, MoreThanFiveThousandKeysStartAfresh) {
  auto q1 = queueOf(1, "pending", {});
  q1.xrayAnalystID = 3;  // each look is one read, nothing is written
  cloud.addQueue(q1);
  // Each analyst setting makes a key of its own.
  for (int analyst = 1; analyst <= 5001; ++analyst) {
    setSigners(analyst, 0);
    service->sign(Context::background(), {{1, "Q1"}});
  }
  // Analyst 1 was the first key stored. If it were still remembered, the next call would ask
  // nothing; the one extra request proves that the set was emptied.
  setSigners(1, 0);
  const size_t calls = signerCalls();
  service->sign(Context::background(), {{1, "Q1"}});  // the set was full: forgotten, looked at again
  EXPECT_EQ(signerCalls(), calls + 1);
  service->sign(Context::background(), {{1, "Q1"}});  // and remembered from now on
  EXPECT_EQ(signerCalls(), calls + 1);
}

// ---- Answering a C-FIND ----------------------------------------------------------------------------

TEST_F(XraySignersTest, AnswerHandsOutMatchesRecordsThemAndSignsTheirQueuesInTheBackground) {
  auto uploaded = xrayCheck(13, "Knee", "2026-12-15 07:00:00");
  uploaded.upload = "https://files/13.jpg";
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest", "2026-12-15 08:00:00"), uploaded}));
  cloud.addQueue(queueOf(2, "pending", {xrayCheck(21, "Hand", "2026-12-15 09:00:00", "CT")}));
  setSigners(7, 8);

  CollectReply all = find({});
  ASSERT_EQ(all.sets.size(), 2u);  // the uploaded check is never handed out
  EXPECT_EQ(all.finals, 1);
  EXPECT_EQ(dicom::elemString(parsed(all.sets[0], false), 0x00080050), "21");
  EXPECT_EQ(dicom::elemString(parsed(all.sets[1], false), 0x00080050), "11");
  // Signing happens after the answer has gone out, so the result has to be waited for. Checking
  // one signer on each queue shows that both queues were handled.
  EXPECT_TRUE(waitUntil([&] { return cloud.queue(1)->xrayAnalystID == 7 && cloud.queue(2)->xrayInspectorID == 8; },
                        seconds(10)));
  auto picks = service->picks();
  EXPECT_TRUE(picks.contains("11") && picks.contains("21") && !picks.contains("13"));
  // The hand-out time comes from the injected clock, which has not moved since, so it can be
  // compared exactly.
  EXPECT_EQ(picks.at("11"), clock.now());

  CollectReply ct = find({step({el(0x00080060, "CT")})});
  EXPECT_EQ(ct.sets.size(), 1u);
  auto q = service->queries();
  ASSERT_TRUE(q.contains("MODALITY1"));
  EXPECT_EQ(q.at("MODALITY1").count, 2);
  // The match count is that of the latest query, 1, not the sum of both (2 + 1), while the query
  // count above adds up.
  EXPECT_EQ(q.at("MODALITY1").matched, 1);
  EXPECT_THAT(allLogs(), HasSubstr("[XRAY] MODALITY1 asked the worklist: 2 item(s)"));
}

TEST_F(XraySignersTest, AnswerWithoutAnyListIsAnErrorAndAStaleListStillAnswers) {
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  cloud.injectFault(cloudstandin::Fault::refusal("server busy", "/lab/search"));
  Status st;
  CollectReply none = find({}, &st);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("server busy"));
  EXPECT_TRUE(none.sets.empty());
  EXPECT_EQ(none.finals, 0);  // the server answers 0xA700 instead

  // The failure itself is cached for 30 seconds, so without this step the next query would only
  // get the same error again.
  clock.advance(seconds(30));
  ASSERT_EQ(find({}).sets.size(), 1u);
  clock.advance(seconds(30));
  cloud.injectFault(cloudstandin::Fault::refusal("server busy", "/lab/search"));
  // Unlike items(), which reports the refresh error next to the old list, the answer counts as a
  // success as long as there is a list to answer from.
  CollectReply stale = find({}, &st);
  EXPECT_TRUE(st);
  EXPECT_EQ(stale.sets.size(), 1u);
}

TEST_F(XrayTest, AnswersFollowTheAskingModalityItsVRModeAndEachRefreshedList) {
  const XrayConfig xray = cfg.xray.withDefaults();
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest", "2026-12-15 08:00:00")}));
  auto ask = [&](const std::string& ae, bool explicitVR) {
    CollectReply reply;
    dicom::FindRequest req{Context::background(), ae, {}, explicitVR};
    EXPECT_TRUE(service->answer(req, reply, xray));
    return reply.sets;
  };
  // The second round is answered from what the first encoded.
  for (int round = 0; round < 2; ++round) {
    // Title and VR mode are varied separately, because both change the bytes: the title is written
    // into the step. If either were missing from the key of the stored encodings, the second round
    // would return another modality's set.
    for (const auto& [ae, explicitVR] : {std::pair{"MODALITY1", false}, {"MODALITY2", false}, {"MODALITY1", true}}) {
      auto sets = ask(ae, explicitVR);
      ASSERT_EQ(sets.size(), 1u);
      EXPECT_EQ(sets[0], worklistDataset(items()[0], ae, xray.encoding, explicitVR)) << ae << " " << explicitVR;
    }
  }

  // After a refresh the answers are the new list's, in its order (the later check first).
  cloud.addQueue(queueOf(2, "pending", {xrayCheck(21, "Knee", "2026-12-15 09:00:00")}));
  // Makes the list expire, and the encodings kept for it must go with it. Answers from the old
  // ones would lack accession 21.
  clock.advance(seconds(30));
  auto sets = ask("MODALITY1", false);
  auto list = items();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].accession, "21");
  ASSERT_EQ(sets.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sets[i], worklistDataset(list[i], "MODALITY1", xray.encoding, false));
}

TEST_F(XraySignersTest, SignersRunOnOneWorkerAtATime) {
  setSigners(7, 0);
  for (int i = 1; i <= 8; ++i) cloud.addQueue(queueOf(i, "pending", {xrayCheck(i * 10, "Chest")}));
  // Every signer call is slow, so queries arrive while the worker is busy.
  cloud.injectFault(cloudstandin::Fault::slow(milliseconds(100), "/queue/").repeat(0));
  // running is the number of workers at this moment, most its peak and started the number of
  // launches. Two overlapping workers would push the peak to 2.
  std::atomic<int> running = 0, most = 0, started = 0;
  auto d = deps();
  d.startTask = [&](std::function<void()> fn) {
    ++started;
    return std::jthread([&, fn = std::move(fn)] {
      most = std::max(most.load(), ++running);
      fn();
      --running;
    });
  };
  service = std::make_unique<WorklistService>(std::move(d));

  std::vector<std::jthread> modalities;
  for (int i = 1; i <= 8; ++i) {
    // Each modality asks for a different accession, so each query brings exactly one new queue to
    // sign.
    modalities.emplace_back([&, i] { EXPECT_EQ(find({el(0x00080050, std::to_string(i * 10))}).sets.size(), 1u); });
  }
  // Destroying the jthreads joins them, so all eight queries have been answered before the wait
  // for the signers begins.
  modalities.clear();
  EXPECT_TRUE(waitUntil([&] {
    for (int i = 1; i <= 8; ++i) {
      if (cloud.queue(i)->xrayAnalystID != 7) return false;
    }
    return true;
  }, seconds(20)));
  EXPECT_EQ(most.load(), 1);
  EXPECT_LT(started.load(), 8);  // queries that came while it worked were added to its queue
  // The worker counts into this test's locals until it ends: join it (the service does) before they go.
  service.reset();
}

TEST_F(XraySignersTest, AWorkerThatCannotStartIsLoggedAndTheQueuesAreSignedOnALaterQuery) {
  setSigners(7, 0);
  cloud.addQueue(queueOf(1, "pending", {xrayCheck(11, "Chest")}));
  std::atomic<bool> refuse = true;
  auto d = deps();
  d.startTask = [&](std::function<void()> fn) {
    // The same kind of exception std::jthread throws when the system has no thread to give, so the
    // service meets the real failure path.
    if (refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread(std::move(fn));
  };
  service = std::make_unique<WorklistService>(std::move(d));

  Status st;
  EXPECT_EQ(find({}, &st).sets.size(), 1u);  // the modality still gets its answer
  EXPECT_TRUE(st);
  EXPECT_THAT(allLogs(), HasSubstr("[XRAY] cannot start setting analyst/inspector: "));
  EXPECT_EQ(cloud.queue(1)->xrayAnalystID, 0);

  refuse = false;
  // The queue is offered again by an ordinary query. This works only if the failed start neither
  // marked it as signed nor left the service believing that a worker is running.
  EXPECT_EQ(find({}).sets.size(), 1u);
  EXPECT_TRUE(waitUntil([&] { return cloud.queue(1)->xrayAnalystID == 7; }, seconds(10)));
}

// ---- Query record --------------------------------------------------------------------------------

TEST_F(XrayTest, QueryRecordCountsFindsAndEchoesOnlyMoveTheTime) {
  // A count of -1 stands for an echo, which is noted without being counted as a find. A caller
  // without a name is filed under a placeholder, so it still shows up in the record.
  service->noteQuery("", -1);
  service->noteQuery("CR1", 4);
  service->noteQuery("CR1", 2);
  clock.advance(std::chrono::minutes(5));
  service->noteQuery("CR1", -1);
  auto q = service->queries();
  ASSERT_EQ(q.size(), 2u);
  const XrayQuery& unnamed = q.at("(ไม่ระบุชื่อ)");
  EXPECT_EQ(unnamed.ae, "(ไม่ระบุชื่อ)");
  EXPECT_EQ(unnamed.count, 0);
  // Five minutes behind the clock, because the later echo from CR1 must move only its own entry.
  EXPECT_EQ(unnamed.last, localDateTime(clock.now() - std::chrono::minutes(5)));
  EXPECT_EQ(q.at("CR1").count, 2);
  // The second find's 2 replaced the first one's 4, and the echo's -1 did not overwrite it.
  EXPECT_EQ(q.at("CR1").matched, 2);
  EXPECT_EQ(q.at("CR1").last, localDateTime(clock.now()));
}

// ---- Listener ------------------------------------------------------------------------------------

TEST_F(XrayTest, ListenerReportsABusyPortRetriesAfterFifteenSecondsAndClosesMalformedConnections) {
  // Port 0 lets the system pick a free port. The test holds on to it, so the service's own listen
  // is bound to fail.
  auto blocker = net::TcpListener::listen("", 0);
  ASSERT_TRUE(blocker);
  const int port = blocker->port();
  XrayConfig x = cfg.xray.withDefaults();
  x.port = port;
  auto ctx = Context::withCancel(Context::background());
  // run does not return until its context is cancelled, so it needs a thread of its own.
  std::jthread listener([&] { service->run(ctx, x); });

  ASSERT_TRUE(waitUntil([&] { return listenerState().first == "error"; }, seconds(5)));
  EXPECT_EQ(listenerState().second, fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", port));
  EXPECT_THAT(allLogs(), HasSubstr(fmt::format("[XRAY] listen :{}: ", port)));

  // The retry waits fifteen seconds on the clock.
  ASSERT_TRUE(clock.awaitSleepers(1));
  // The port is freed before time moves, so the retry finds it open. Waiting for the sleeper first
  // matters too: an advance made before the service went to sleep would not count towards its
  // fifteen seconds.
  blocker->close();
  clock.advance(seconds(15));
  ASSERT_TRUE(waitUntil([&] { return listenerState().first == "listening"; }, seconds(5)));
  EXPECT_EQ(listenerState().second, "");
  EXPECT_THAT(allLogs(), HasSubstr(fmt::format("[XRAY] worklist listening on :{} (AE ORVA)", port)));

  // Not an association request: the connection is closed with nothing sent back.
  auto conn = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), milliseconds(2000));
  ASSERT_TRUE(conn);
  // The length is given explicitly because the bytes contain zeros, at which a plain string
  // literal would end.
  ASSERT_TRUE(conn->writeAll(std::string("\x04\x00\x00\x00\x00\x02\x00\x00", 8)));
  // A real-time deadline, so a connection left open fails the test instead of hanging it; the
  // error kind below tells a close from a timeout.
  conn->setReadDeadline(net::Clock::now() + seconds(5));
  auto b = conn->readByte();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrorKind::eof)) << b.error().message();
  // The log line may come a moment after the close is seen, so it is waited for.
  EXPECT_TRUE(waitUntil([&] { return allLogs().find(": association: dicom: expected A-ASSOCIATE-RQ") !=
                                     std::string::npos; },
                        seconds(5)));

  // An open connection does not keep the listener from stopping.
  auto idle = net::TcpConn::dial(fmt::format("127.0.0.1:{}", port), milliseconds(2000));
  ASSERT_TRUE(idle);
  ctx->cancel();
  // Returns only once run has ended. The idle connection is still open here, so a listener that
  // waited for its clients would block at this point.
  listener.join();
}

}  // namespace
}  // namespace orva::bridge
