// Code mapping and device editing: the rules as tables over settings and result rows built here,
// the catalogue cache on the fake clock, and the routes through a real Bridge and Console against
// the in-process cloud stand-in (a failed change leaves bridge.json byte for byte as it was).
#include "bridge/console/mapping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/files.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "cloud/standin.h"
#include "net/tcp.h"
#include "support/fake_clock.h"
#include "support/wait.h"

namespace orva::bridge::console {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::FakeClock;
using test::TempDir;
using Table = std::map<std::string, std::string>;

// One byte over the limit. With kLongest, which is exactly at it, this tests both sides of the
// boundary.
const std::string kTooLong(kMaxCodeBytes + 1, 'A');
const std::string kLongest(kMaxCodeBytes, 'A');
// "กลูโคส" (glucose): a code in Thai, which has no letter case.
const std::string kThai = "\u0e01\u0e25\u0e39\u0e42\u0e04\u0e2a";

// Builds the smallest listening device the tests need. Enabled matters because a disabled device
// may share a port with another when it is saved.
Device listenDevice(std::string id, int port, bool enabled = true) {
  Device d;
  d.id = std::move(id);
  d.enabled = enabled;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = port;
  return d;
}

// The starting point of most tests: xn1 on 5001, then cobas on 5002. The order counts, since tests
// compare lists of ids and read devices[0].
Config withDevices(CodeMap codes = {}) {
  Config c;
  c.devices = {listenDevice("xn1", 5001), listenDevice("cobas", 5002)};
  c.codes = std::move(codes);
  return c;
}

// ---- deviceCodes ---------------------------------------------------------------------------------

struct RowSpec {
  int minute;  // receive time, minutes after a fixed instant
  std::string device, code, name, state, detail;
};

ResultRow row(const RowSpec& s) {
  ResultRow r;
  // The base is a fixed instant, not the current time, so results do not depend on when the test
  // runs. The label below repeats the minute, so a lastSeen of "t50" names the row it was taken
  // from.
  r.received = SysTime(std::chrono::hours(24 * 20000)) + std::chrono::minutes(s.minute);
  r.time = "t" + std::to_string(s.minute);
  r.device = s.device;
  r.testCode = s.code;
  r.testName = s.name;
  r.state = s.state;
  r.detail = s.detail;
  return r;
}

// Newest first, as spoolRows lists them.
std::vector<ResultRow> rows(std::vector<RowSpec> specs) {
  std::vector<ResultRow> out;
  for (const auto& s : specs) out.push_back(row(s));
  // Sorted by receive time, latest first. The stable sort keeps rows of the same minute in the
  // order in which they were written.
  std::stable_sort(out.begin(), out.end(), [](const ResultRow& a, const ResultRow& b) { return a.received > b.received; });
  return out;
}

DeviceCode code(std::string c, std::string name, std::string our, std::string status, int waiting,
                std::string lastSeen) {
  // The final empty value is the newest time. It is left unset here, so real results must pass
  // through shown before they are compared with these.
  DeviceCode d{std::move(c), std::move(name), std::move(our), std::move(status), waiting, std::move(lastSeen), {}};
  return d;
}

// Compared without the hidden newest time.
std::vector<DeviceCode> shown(std::vector<DeviceCode> codes) {
  // The expected entries have no newest time, so any entry that kept one would compare unequal.
  for (auto& c : codes) c.newest.reset();
  return codes;
}

// The start of the detail text for a queue that lacks the check. Rows append the code. This text
// makes a row count as waiting: HB is also unmatched, but with another detail, and ends up as seen
// with 0 waiting.
constexpr std::string_view kNoCheck = "คิว Q7 ไม่มีรายการตรวจรหัส ";

TEST(DeviceCodesTest, OneEntryPerCodeWithStatusCountsAndOrder) {
  // Glu traced: the rows at 50, 40 and 10 are one code. Minute 50 gives the spelling and t50, but
  // has no name, so Glucose comes from minute 40. Waiting is 2, because the pending row is not
  // counted.
  const auto week = rows({
      // Two spellings of one code: the newest spelling and newest non-empty name win.
      {50, "xn1", "Glu", "", "unmatched", std::string(kNoCheck) + "Glu"},
      {40, "xn1", "GLU", "Glucose", "unmatched", std::string(kNoCheck) + "GLU"},
      {10, "xn1", "glu", "old name", "pending", ""},
      // Unmatched because the tube has no queue: nothing waits on the code.
      {30, "xn1", "HB", "Hemoglobin", "unmatched", "ไม่พบคิวของเลขหลอด Q9"},
      // Accepted by the cloud: the code is the clinic's own.
      {20, "xn1", "K", "Potassium", "saved", ""},
      {21, "xn1", "NA", "Sodium", "conflict", "คิว Q7 รหัส NA มีผล \"140\" อยู่แล้ว เครื่องส่ง \"141\""},
      // Saved and also mapped: mapped wins.
      {22, "xn1", "CHOL", "Cholesterol", "saved", ""},
      // Thai codes, one waiting.
      {23, "xn1", kThai, "", "unmatched", std::string(kNoCheck) + kThai},
      // Other devices and empty codes are not this device's codes.
      {60, "cobas", "ALT", "", "unmatched", std::string(kNoCheck) + "ALT"},
      {61, "XN1", "AST", "", "unmatched", std::string(kNoCheck) + "AST"},
      {62, "xn1", "", "", "unmatched", std::string(kNoCheck)},
  });
  // The table spells chol in small letters while the row says CHOL, so the lookup must ignore
  // case. The ALT entry belongs to cobas and must not show up for xn1.
  Config cfg = withDevices({{"xn1", {{"chol", "TC"}, {"TSH", "TSH3"}}}, {"cobas", {{"ALT", "SGPT"}}}});

  // The order is part of the check: unmapped, seen, mapped, then direct. K stands before NA
  // although NA was received a minute later, so receive time does not decide among the direct
  // codes.
  EXPECT_EQ(shown(deviceCodes(week, cfg, "xn1")),
            (std::vector<DeviceCode>{
                code("Glu", "Glucose", "", "unmapped", 2, "t50"),
                code(kThai, "", "", "unmapped", 1, "t23"),
                code("HB", "Hemoglobin", "", "seen", 0, "t30"),
                code("CHOL", "Cholesterol", "TC", "mapped", 0, "t22"),
                // Known only from the settings: no name, never seen.
                code("TSH", "", "TSH3", "mapped", 0, ""),
                code("K", "Potassium", "K", "direct", 0, "t20"),
                code("NA", "Sodium", "NA", "direct", 0, "t21"),
            }));
  // With no rows and no code table there is nothing to list, and that is an empty result, not an
  // error.
  EXPECT_TRUE(deviceCodes({}, withDevices(), "xn1").empty());
}

TEST(DeviceCodesTest, NewestTimeIsTakenWhateverTheRowOrder) {
  // Rows of equal codes out of time order (a batch that arrived late in the folder listing).
  std::vector<ResultRow> week = {row({5, "xn1", "GLU", "", "pending", ""}), row({9, "xn1", "glu", "", "pending", ""})};
  // The rows are passed as they stand, without the sorting of rows(), so the older one comes
  // first.
  auto codes = deviceCodes(week, withDevices(), "xn1");
  // Fatal, because the checks below index the first entry.
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].code, "GLU");  // the spelling first met
  EXPECT_EQ(codes[0].lastSeen, "t9");
  // The newest time comes from the second row, while the spelling above comes from the first, so
  // the two are chosen independently.
  EXPECT_EQ(codes[0].newest, week[1].received);
}

// ---- mapCode / mapItems --------------------------------------------------------------------------

struct MapCodeCase {
  std::string name;
  Table before;  // xn1's table; empty: none
  std::string device, deviceCode, ourCode;
  std::string error;  // "" = success
  Table after;        // xn1's table after; empty: the device has none
};

TEST(MapCodeTest, Table) {
  const std::vector<MapCodeCase> cases = {
      {"adds", {}, "xn1", "GLU", "FBS", "", {{"GLU", "FBS"}}},
      {"lower case replaces capitals, spelled as asked", {{"GLU", "FBS"}, {"K", "K"}}, "xn1", "glu", "FBS2", "",
       {{"glu", "FBS2"}, {"K", "K"}}},
      {"trimmed", {}, "xn1", " \tGLU\u00a0", "  FBS ", "", {{"GLU", "FBS"}}},
      {"empty item code removes in any case", {{"GLU", "FBS"}, {"K", "K"}}, "xn1", "Glu", "", "", {{"K", "K"}}},
      {"removing the last one drops the table", {{"GLU", "FBS"}}, "xn1", "glu", " ", "", {}},
      {"removing what is not there", {{"K", "K"}}, "xn1", "GLU", "", "", {{"K", "K"}}},
      {"Thai code stored as given", {}, "xn1", kThai, "FBS", "", {{kThai, "FBS"}}},
      {"Thai code replaced by itself", {{kThai, "FBS"}}, "xn1", kThai, "GLU", "", {{kThai, "GLU"}}},
      {"Thai text with Latin letters folds the Latin part", {{kThai + "A", "X"}}, "xn1", kThai + "a", "Y", "",
       {{kThai + "a", "Y"}}},
      {"64 bytes", {}, "xn1", kLongest, kLongest, "", {{kLongest, kLongest}}},
      {"empty device code", {{"K", "K"}}, "xn1", "  ", "FBS", "รหัสไม่ถูกต้อง", {{"K", "K"}}},
      {"device code too long", {}, "xn1", kTooLong, "FBS", "รหัสไม่ถูกต้อง", {}},
      {"item code too long", {}, "xn1", "GLU", kTooLong, "รหัสไม่ถูกต้อง", {}},
      {"unknown device", {}, "none", "GLU", "FBS", "ไม่พบเครื่องนี้", {}},
      {"device ids are exact", {}, "XN1", "GLU", "FBS", "ไม่พบเครื่องนี้", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other device's table is always present, so each case also shows that a change to xn1
    // leaves cobas alone.
    CodeMap codes = {{"cobas", {{"ALT", "SGPT"}}}};
    // An empty table in the case means no entry for xn1 at all. The two are different under ==, so
    // a change that left an empty table behind would fail.
    if (!c.before.empty()) codes["xn1"] = c.before;
    Config cfg = withDevices(codes);
    // A copy to compare with: a refused change must leave the settings exactly as they were.
    const Config before = cfg;
    auto st = mapCode(cfg, c.device, c.deviceCode, c.ourCode);
    if (!c.error.empty()) {
      // Fatal, because the error may only be read when there is one.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_EQ(cfg, before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    CodeMap want = {{"cobas", {{"ALT", "SGPT"}}}};
    if (!c.after.empty()) want["xn1"] = c.after;
    EXPECT_EQ(cfg.codes, want);
    // Mapping a code may touch the code tables only, never the device list.
    EXPECT_EQ(cfg.devices, before.devices);
  }
}

struct MapItemsCase {
  std::string name;
  Table before;
  // Mind the direction: an item names our code first and the device's code second, while the table
  // is keyed by the device's code. So {"X", "D"} is stored as {"D", "X"}.
  std::vector<MapItem> items;
  std::string error;
  Table after;
};

TEST(MapItemsTest, Table) {
  const std::string taken = "รหัสของเครื่อง D ถูกผูกกับรายการ Y อยู่แล้ว — หนึ่งรหัสของเครื่องผูกได้รายการเดียว";
  // Items are applied in order. With D held by Y, the list {Y, ""}, {X, D} first frees D and then
  // gives it to X. The reverse order meets D while Y still holds it and is refused. Giving an item
  // a new device code drops its old one: D to X followed by {x, E} leaves only E to x.
  const std::vector<MapItemsCase> cases = {
      {"adds pairs", {}, {{"X", "D"}, {"Y", "E"}}, "", {{"D", "X"}, {"E", "Y"}}},
      {"a device code held by another item", {{"D", "Y"}}, {{"X", "D"}}, taken, {{"D", "Y"}}},
      {"held in another letter case", {{"D", "Y"}}, {{"X", "d"}},
       "รหัสของเครื่อง d ถูกผูกกับรายการ Y อยู่แล้ว — หนึ่งรหัสของเครื่องผูกได้รายการเดียว", {{"D", "Y"}}},
      {"moved when the holder comes first", {{"D", "Y"}}, {{"Y", ""}, {"X", "D"}}, "", {{"D", "X"}}},
      {"not moved when the holder comes after", {{"D", "Y"}}, {{"X", "D"}, {"Y", ""}}, taken, {{"D", "Y"}}},
      {"an item's old code is replaced", {{"D", "X"}}, {{"x", "E"}}, "", {{"E", "x"}}},
      {"an empty device code removes every mapping to the item", {{"A", "X"}, {"B", "x"}, {"C", "Y"}},
       {{"X", ""}}, "", {{"C", "Y"}}},
      {"removing the last one drops the table", {{"A", "X"}}, {{" X ", " "}}, "", {}},
      {"Thai codes", {}, {{kThai, kThai + "1"}}, "", {{kThai + "1", kThai}}},
      {"one bad item stores nothing", {{"A", "X"}}, {{"Y", "B"}, {"", "C"}, {"Z", "E"}}, "รหัสไม่ถูกต้อง", {{"A", "X"}}},
      {"item code too long", {}, {{kTooLong, "B"}}, "รหัสไม่ถูกต้อง", {}},
      {"device code too long", {}, {{"X", kTooLong}}, "รหัสไม่ถูกต้อง", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodeMap codes = {{"cobas", {{"ALT", "SGPT"}}}};
    if (!c.before.empty()) codes["xn1"] = c.before;
    Config cfg = withDevices(codes);
    const Config before = cfg;
    // The list is stored whole or not at all. In the row with one bad item, Y to B is valid and
    // comes first, yet B must not be in the table afterwards.
    auto st = mapItems(cfg, "xn1", c.items);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // Compares the complete settings, so a half-applied list would be noticed.
      EXPECT_EQ(cfg, before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    CodeMap want = {{"cobas", {{"ALT", "SGPT"}}}};
    if (!c.after.empty()) want["xn1"] = c.after;
    EXPECT_EQ(cfg.codes, want);
  }
  // An unknown device is tested apart, since the loop above always changes xn1.
  Config cfg = withDevices();
  auto st = mapItems(cfg, "nope", {{"X", "D"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ไม่พบเครื่องนี้");
}

// ---- Devices ---------------------------------------------------------------------------------------

TEST(DeviceEditTest, SaveAndDelete) {
  struct Case {
    std::string name;
    Device device;
    bool isNew;
    std::string error;
    // Left empty in the failing rows, where the settings are compared with the copy instead.
    std::vector<std::string> ids;  // after
  };
  // The spaces around the id matter: if it were not trimmed before the lookup, this would be added
  // as a third device instead of replacing xn1.
  Device renamed = listenDevice(" xn1 ", 5001);
  renamed.name = "  XN-1000 ";
  renamed.host = " 10.0.0.9 ";
  Device clash = listenDevice("new", 5002);
  // The port is free, so only the dot in the id can cause the refusal.
  Device invalid = listenDevice("lab.1", 5009);
  Device offClash = listenDevice("off", 5002, false);
  // isNew only makes a difference when the id exists: true refuses, false replaces. An unknown id
  // is added at the end either way.
  const std::vector<Case> cases = {
      {"replaces in place, trimmed", renamed, false, "", {"xn1", "cobas"}},
      {"not new and unknown: added at the end", listenDevice("new", 5003), false, "", {"xn1", "cobas", "new"}},
      {"new and unknown", listenDevice("new", 5003), true, "", {"xn1", "cobas", "new"}},
      {"new with an existing id", listenDevice("cobas", 5003), true, "มีเครื่องรหัส cobas อยู่แล้ว", {}},
      {"validation: a port taken", clash, false, "เครื่อง cobas และ new ใช้พอร์ตรับ 5002 ซ้ำกัน", {}},
      {"validation: the device's own rules", invalid, true, "รหัสเครื่อง \"lab.1\" ใช้ได้เฉพาะ a-z 0-9 - _", {}},
      {"a disabled device may share a port", offClash, true, "", {"xn1", "cobas", "off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = withDevices();
    const Config before = cfg;
    auto st = saveDevice(cfg, c.device, c.isNew);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // The port clash can only be seen with the device among the others, so this also proves that
      // the settings are unchanged after a failed validation.
      EXPECT_EQ(cfg, before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> ids;
    for (const Device& d : cfg.devices) ids.push_back(d.id);
    // Compares positions as well as ids: a replaced device keeps its place in the list.
    EXPECT_EQ(ids, c.ids);
  }

  // The loop looked at ids only. This second save checks that the other text fields are trimmed
  // too.
  Config cfg = withDevices();
  ASSERT_TRUE(saveDevice(cfg, renamed, false));
  EXPECT_EQ(cfg.devices[0].name, "XN-1000");
  EXPECT_EQ(cfg.devices[0].host, "10.0.0.9");

  cfg = withDevices({{"xn1", {{"GLU", "FBS"}}}, {"cobas", {{"ALT", "SGPT"}}}});
  cfg.result.perDevice["xn1"] = DeviceSigner{5, "A", 6, "B"};
  ASSERT_TRUE(deleteDevice(cfg, "xn1"));
  ASSERT_EQ(cfg.devices.size(), 1u);
  EXPECT_EQ(cfg.devices[0].id, "cobas");
  EXPECT_EQ(cfg.codes, (CodeMap{{"cobas", {{"ALT", "SGPT"}}}}));
  EXPECT_EQ(cfg.result.perDevice.count("xn1"), 1u);  // dropped by the next signer save, not here
  const Config before = cfg;
  // Ids are matched exactly, unlike codes: COBAS does not find cobas, and nothing is removed.
  auto st = deleteDevice(cfg, "COBAS");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ไม่พบเครื่องนี้");
  EXPECT_EQ(cfg, before);
}

// ---- portStatus ------------------------------------------------------------------------------------

TEST(PortStatusTest, Table) {
  // A port another program holds, and one that was free a moment ago.
  auto held = net::TcpListener::listen("127.0.0.1", 0);
  // Listening on port 0 lets the system pick a port. The listener stays open until the test ends,
  // so that port is really in use when it is probed.
  ASSERT_TRUE(held) << held.error().message();
  auto freePort = test::freeTcpPort();
  ASSERT_TRUE(freePort);
  constexpr int kOwn = 8008;

  Config cfg = withDevices();
  cfg.devices.push_back(listenDevice("off", 5003, false));  // disabled listeners still count
  // Has a port number too, but it is the port of the remote host, so it takes none on this
  // computer.
  Device connect = listenDevice("conn", 5004);
  connect.mode = "connect";
  connect.host = "10.0.0.2";
  cfg.devices.push_back(connect);

  struct Case {
    // Wider than a port, because the function takes numbers outside the range and has to judge
    // them itself.
    std::int64_t port;
    std::string device;
    std::string message;
    // Whether the rules are expected to get as far as the probe.
    bool probed;
  };
  const std::string range = "พอร์ตต้องอยู่ระหว่าง 1024-65535";
  const std::string other = "มีโปรแกรมอื่นใช้พอร์ตนี้อยู่";
  // The rules apply in turn: range, the other devices' listeners, the device's own port, the
  // console's port, and last the probe. 1023 and 65536 lie just outside the range. 5002 is taken
  // for xn1 but free for cobas without a probe, which might only find the bridge's own listener.
  const std::vector<Case> cases = {
      {80, "", range, false},
      {1023, "xn1", range, false},
      {70000, "", range, false},
      {65536, "", range, false},
      {0, "", range, false},
      {-5001, "", range, false},
      {5002, "xn1", "เครื่อง cobas ใช้พอร์ตนี้อยู่แล้ว", false},
      {5002, "", "เครื่อง cobas ใช้พอร์ตนี้อยู่แล้ว", false},
      {5002, "cobas", "", false},  // its own listener may hold it
      {5003, "new", "เครื่อง off ใช้พอร์ตนี้อยู่แล้ว", false},
      {kOwn, "xn1", other, false},  // the console's own HTTP port
      {held->port(), "xn1", other, true},
      {*freePort, "xn1", "", true},
      {5004, "new", "", true},  // a connecting device holds no port here (the probe decides)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    int probes = 0;
    auto probe = [&](int port) {
      ++probes;
      // 5004 is answered as free without asking the system, so the result does not depend on what
      // runs on the test machine. Other ports get the real check.
      return port == 5004 ? false : net::portInUse(port);
    };
    EXPECT_EQ(portStatus(cfg, c.port, c.device, kOwn, probe), c.message);
    // Checks that the probe is skipped once a rule has settled the answer, and is otherwise run
    // exactly once.
    EXPECT_EQ(probes, c.probed ? 1 : 0);
  }
}

// ---- openItems -------------------------------------------------------------------------------------

TEST(OpenItemsTest, EmptyLabChecksOfTheTubesSpecimen) {
  // Name and unit are built from the id, so an expected item can be traced back to its check:
  // check 2 gives name2 and u2.
  auto chk = [](int id, int type, std::string code, std::string value, std::string specimen) {
    Check c;
    c.id = id;
    c.chkTypeID = type;
    c.chkCode = std::move(code);
    c.chkName = "name" + std::to_string(id);
    c.chkUnit = "u" + std::to_string(id);
    c.chkValue = std::move(value);
    c.specimenCode = std::move(specimen);
    return c;
  };
  LookupAnswer found;
  found.found = true;
  // Checks 1, 2 and 7 should be listed; a value of only spaces or tabs counts as empty. Check 3
  // has a value, 4 is of another type, 5 has no code, and 6 belongs to specimen 02.
  found.checks = {chk(1, 2, "GLU", "", ""),       chk(2, 2, "K", " ", "01"),  chk(3, 2, "NA", "140", ""),
                  chk(4, 3, "CXR", "", ""),       chk(5, 2, "", "", ""),      chk(6, 2, "HB", "", "02"),
                  chk(7, 2, kThai, "\t", "")};
  // Checks 1 and 7 name no specimen and fit any tube. Check 2 fits because it names this one.
  found.specimen = "01";
  EXPECT_EQ(openItems(found), (std::vector<CatalogItem>{{"GLU", "name1", "u1"}, {"K", "name2", "u2"},
                                                        {kThai, "name7", "u7"}}));
  found.specimen = "";
  EXPECT_EQ(openItems(found).size(), 4u);  // any specimen: HB too
}

// ---- Catalogue cache ---------------------------------------------------------------------------------

class CatalogCacheTest : public ::testing::Test {
 protected:
  // The cache is declared last on purpose: it uses the clock, and its fetch function uses the
  // other members, so they must be built before it and destroyed after it.
  FakeClock clock;
  // Atomic because one test calls the cache from two threads at once.
  std::atomic<int> fetches{0};
  std::atomic<bool> failNext{false};
  std::function<void()> during;
  ContextPtr ctx = Context::background();
  CatalogCache cache{clock, [this](const ContextPtr&) -> orva::Result<std::vector<CatalogItem>> {
                       ++fetches;
                       // Runs after the count has gone up, so a test can recognise the first fetch
                       // by fetches == 1. Left empty, it is skipped.
                       if (during) during();
                       // The exchange clears the flag, so only one fetch fails and the next
                       // succeeds.
                       if (failNext.exchange(false)) return fail("ติดต่อ Tavo API ไม่ได้");
                       // The name carries the number of the fetch, so "Glucose 1" shows which
                       // fetch a list came from.
                       return std::vector<CatalogItem>{{"GLU", "Glucose " + std::to_string(fetches.load()), "mg/dL"}};
                     }};
};

TEST_F(CatalogCacheTest, FetchesAtMostOncePerFiveMinutes) {
  ASSERT_TRUE(cache.items(ctx));
  // One millisecond short of the limit, where the list must still be served from the cache.
  clock.advance(CatalogCache::kFreshFor - 1ms);
  auto again = cache.items(ctx);
  ASSERT_TRUE(again);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(again->front().name, "Glucose 1");

  // Now the age is exactly kFreshFor, which already counts as stale.
  clock.advance(1ms);
  ASSERT_TRUE(cache.items(ctx));
  EXPECT_EQ(fetches, 2);

  cache.forget();  // the account changed
  // The clock has not moved, so only forget can have caused this third fetch.
  auto fresh = cache.items(ctx);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(fresh->front().name, "Glucose 3");
}

TEST_F(CatalogCacheTest, AFailedFetchKeepsTheOldListButNeverServesItStale) {
  ASSERT_TRUE(cache.items(ctx));
  clock.advance(CatalogCache::kFreshFor);
  failNext = true;
  auto failed = cache.items(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "ติดต่อ Tavo API ไม่ได้");
  // The clock stands still after the failure, so this shows that a failed fetch does not renew the
  // old list. The count of 3 is the first fetch, the failed one and this one.
  auto next = cache.items(ctx);  // stale: fetched again
  ASSERT_TRUE(next);
  EXPECT_EQ(fetches, 3);
}

TEST_F(CatalogCacheTest, ASecondCallerWaitsForTheFirstFetch) {
  // Two signals: entered tells the test that the first fetch has begun, and release lets that
  // fetch finish.
  std::promise<void> entered, release;
  // Shared because the lambda below goes into a std::function, which needs a copyable callable. A
  // plain future cannot be copied.
  auto released = release.get_future().share();
  during = [&, released] {
    // Limits the hook to the first fetch. Setting the same promise twice would throw, which would
    // hide the wrong count this test looks for.
    if (fetches == 1) {
      entered.set_value();
      released.wait();
    }
  };
  // The explicit async policy is needed: a deferred call would not start before get(), and the
  // wait on the next line would never end.
  auto first = std::async(std::launch::async, [&] { return cache.items(ctx); });
  // The second caller may start only now, when the first is surely inside its fetch. Otherwise
  // either of them could be first.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return cache.items(ctx); });
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);  // held by the first fetch
  // Has to come before the get() calls, which would otherwise wait forever for a fetch that cannot
  // finish.
  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  // The second caller got the list of the first fetch and did not start its own.
  EXPECT_EQ(fetches, 1);
}

TEST_F(CatalogCacheTest, AListFetchedWhileTheAccountChangesIsNotKept) {
  during = [&] {
    // Called from within the fetch, on the same thread. If forget waited for the running fetch,
    // the test would hang here.
    if (fetches == 1) cache.forget();  // does not wait for the fetch
  };
  // The caller still gets the list it asked for. It is just not stored, so the next call fetches
  // again although the clock has not moved.
  ASSERT_TRUE(cache.items(ctx));
  ASSERT_TRUE(cache.items(ctx));
  EXPECT_EQ(fetches, 2);
}

// ---- Routes through a real bridge ----------------------------------------------------------------

cloudstandin::Queue labQueue(int id, std::string code) {
  cloudstandin::Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = "pending";
  // Today's date, taken from the same system clock that sets the start of the fixture's fake
  // clock.
  q.date = localDate(std::chrono::system_clock::now());
  int n = 0;
  for (std::string test : {"GLU", "K"}) {
    cloudstandin::Check c;
    // Ids stay unique across queues: queue 7 gets checks 71 and 72.
    c.id = id * 10 + ++n;
    c.code = test;
    // No value is set, so both checks are open until a test fills one in.
    c.name = test + " name";
    c.unit = "u";
    q.checks.push_back(c);
  }
  return q;
}

class MappingRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-mapping");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
    cloud_.setKeys("pub", "priv");
    ASSERT_TRUE(cloud_.start());

    Config cfg = withDevices({{"xn1", {{"GLU", "FBS"}}}});
    cfg.enabled = true;
    cfg.publicKey = "pub";
    cfg.privateKey = "priv";
    // The file has to exist before the bridge is created, since the bridge gets only its path and
    // takes its settings from there.
    ASSERT_TRUE(saveConfig(configPath(), cfg));

    Options o;
    o.configPath = configPath();
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = cloud_.url();
    o.version = "1.0.0";
    o.workers = Workers{};  // nothing runs: the test drives the parts
    o.clock = &clock_;
    // The console's own port as the host reports it. The port-free test relies on 8008 counting as
    // taken.
    o.hooks.port = [] { return 8008; };
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
    console_ = std::make_unique<Console>(*bridge_);
    console_->registerHTTP(router_);
  }

  std::string configPath() const { return dir_->path() + "/bridge.json"; }
  // An unreadable file gives a marker text instead of an error, so a file that vanished shows up
  // as a difference between before and after.
  std::string configText() const { return readFile(configPath()).value_or("<unreadable>"); }

  net::Response call(std::string method, std::string target, std::string body = "") {
    net::Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits at the first question mark: "/bridge/api/catalog?q=x" gives that path without the
    // mark and the query "q=x". The query must be copied out before the target is cut short.
    if (size_t q = target.find('?'); q != std::string::npos) {
      req.query = target.substr(q + 1);
      target.resize(q);
    }
    req.path = target;
    req.body = std::move(body);
    req.remoteAddr = "127.0.0.1";
    req.headers.emplace("Host", "localhost:8008");
    req.headers.emplace("Origin", "http://localhost:8008");
    req.headers.emplace("Content-Type", "application/json");
    req.context = Context::background();
    net::Response res;
    router_.dispatch(req, res);
    return res;
  }
  jsonx::Value get(std::string target) { return parse(call("GET", "/bridge/api/" + target)); }
  jsonx::Value post(std::string route, std::string body) { return parse(call("POST", "/bridge/api/" + route, body)); }
  // Every JSON route is expected to answer 200, also when it refuses. EXPECT is used because
  // ASSERT cannot stand in a function that returns a value; after a failure the caller gets
  // whatever was parsed.
  static jsonx::Value parse(const net::Response& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    jsonx::Value v;
    EXPECT_TRUE(jsonx::unmarshal(res.body, v)) << res.body;
    return v;
  }
  static std::string text(const jsonx::Value& v, std::string_view key) {
    // A missing or non-text field gives something like "<message missing>", so a comparison fails
    // with a readable reason instead of following a null pointer.
    const jsonx::Value* m = v.find(key);
    return m && m->kind() == jsonx::Value::Kind::string ? m->asString() : "<" + std::string(key) + " missing>";
  }
  static bool flag(const jsonx::Value& v, std::string_view key) {
    const jsonx::Value* m = v.find(key);
    // A field that is absent or not a boolean reads as false, so only a true result proves that it
    // was sent.
    return m && m->kind() == jsonx::Value::Kind::boolean && m->asBool();
  }
  // The standard answer's message when status is false, "ok" when true.
  static std::string outcome(const jsonx::Value& v) { return flag(v, "status") ? "ok" : text(v, "message"); }

  // Counts requests, not loads. One load of the catalogue may take several requests, so the tests
  // work with multiples of the first count.
  size_t catalogFetches() const { return cloud_.requests("/checking/search").size(); }

  // The cloud, the directory and the clock come before the bridge that uses them, so they are
  // destroyed after it.
  cloudstandin::CloudStandIn cloud_;
  std::unique_ptr<TempDir> dir_;
  FakeClock clock_{std::chrono::system_clock::now()};
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Console> console_;
  net::Router router_;
};

TEST_F(MappingRoutesTest, MapStoresRunsInPlaceDropsOrderAnswersAndWakesTheUploader) {
  cloud_.addQueue(labQueue(7, "Q7"));
  auto workers = Context::withCancel(Context::background());
  auto lookups = [&] { return cloud_.requests("/lab/search").size(); };
  bridge_->orders().answerQuery(workers, "xn1", "Q7001");
  bridge_->orders().answerQuery(workers, "xn1", "Q7001");
  ASSERT_EQ(lookups(), 1u);  // the second query was answered from the cache
  // Checked first, so that the wake seen after the change can only come from the change.
  ASSERT_FALSE(bridge_->uploader().wakePending());

  // The saved settings map GLU to FBS. The request says glu, so that entry is replaced and the new
  // spelling is kept.
  auto answer = post("map", R"({"device":"xn1","device_code":"glu","our_code":"GLU2"})");
  EXPECT_TRUE(flag(answer, "status"));
  EXPECT_EQ(text(answer, "message"), "บันทึกการผูกรหัสแล้ว");
  const CodeMap want = {{"xn1", {{"glu", "GLU2"}}}};
  EXPECT_EQ(bridge_->config().codes, want);
  // The running settings were checked above. The file is read back as well, since the change has
  // to reach both.
  auto stored = loadConfig(configPath());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->codes, want);
  EXPECT_TRUE(bridge_->uploader().wakePending());
  // The same tube a third time: without the change this would have come from the cache, like the
  // second query.
  bridge_->orders().answerQuery(workers, "xn1", "Q7001");
  EXPECT_EQ(lookups(), 2u);  // asked the cloud again

  auto listed = get("device-codes?device=xn1");
  const jsonx::Value* codes = listed.find("codes");
  ASSERT_TRUE(codes && codes->kind() == jsonx::Value::Kind::array) << call("GET", "/bridge/api/device-codes").body;
  auto encoded = jsonx::marshal(*codes);
  ASSERT_TRUE(encoded);
  // No result has been received, so the entry comes from the code table alone: no name, nothing
  // waiting and no last time.
  EXPECT_THAT(*encoded, HasSubstr(R"({"code":"glu","name":"","our_code":"GLU2","status":"mapped","waiting":0,"last_seen":""})"));
  // An unknown device is not an error here; it just has no codes.
  EXPECT_EQ(call("GET", "/bridge/api/device-codes?device=none").body, R"({"codes":[]})");
}

TEST_F(MappingRoutesTest, AFailedChangeStoresNothing) {
  // File text and running settings are both kept, since a failed change could reach one without
  // the other.
  const std::string before = configText();
  const Config running = bridge_->config();
  std::string many = R"({"device":"xn1","items":[)";
  // The loop runs up to and including kMaxMapItems, which makes one item too many. The doubled
  // braces are how fmt writes a literal brace.
  for (size_t i = 0; i <= kMaxMapItems; ++i) many += (i ? "," : "") + fmt::format(R"({{"our_code":"I{}","device_code":"D{}"}})", i, i);
  many += "]}";
  struct Case {
    std::string route, body, message;
  };
  // The messages show how far each request got. Wrong JSON types, an empty or missing list and too
  // many items are refused as invalid data. The rest fail in the mapping and device rules: glu,
  // for example, is held by FBS through the fixture's GLU entry. The device on port 5001 leaves
  // out is_new and still reaches the port rule.
  const std::vector<Case> cases = {
      {"map-items", R"({"device":"xn1","items":[{"our_code":"A","device_code":"B"},{"our_code":"","device_code":"C"}]})",
       "รหัสไม่ถูกต้อง"},
      {"map-items", R"({"device":"xn1","items":[{"our_code":"X","device_code":"glu"}]})",
       "รหัสของเครื่อง glu ถูกผูกกับรายการ FBS อยู่แล้ว — หนึ่งรหัสของเครื่องผูกได้รายการเดียว"},
      {"map-items", R"({"device":"xn1","items":[]})", "ข้อมูลไม่ถูกต้อง"},
      {"map-items", R"({"device":"xn1"})", "ข้อมูลไม่ถูกต้อง"},
      {"map-items", many, "ข้อมูลไม่ถูกต้อง"},
      {"map-items", R"({"device":"gone","items":[{"our_code":"A","device_code":"B"}]})", "ไม่พบเครื่องนี้"},
      {"map", R"({"device":"xn1","device_code":"","our_code":"A"})", "รหัสไม่ถูกต้อง"},
      {"map", R"({"device":"xn1","device_code":5})", "ข้อมูลไม่ถูกต้อง"},
      {"map", "{", "ข้อมูลไม่ถูกต้อง"},
      {"device", R"({"device":{"id":"cobas","enabled":true,"protocol":"hl7","mode":"listen","port":5009},"is_new":true})",
       "มีเครื่องรหัส cobas อยู่แล้ว"},
      {"device", R"({"device":{"id":"new","enabled":true,"protocol":"hl7","mode":"listen","port":5001}})",
       "เครื่อง xn1 และ new ใช้พอร์ตรับ 5001 ซ้ำกัน"},
      {"device", R"({"device":[]})", "ข้อมูลไม่ถูกต้อง"},
      {"device/delete", R"({"id":"XN1"})", "ไม่พบเครื่องนี้"},
      {"device/delete", R"({"id":1})", "ข้อมูลไม่ถูกต้อง"},
  };
  for (const auto& c : cases) {
    // Shortened, because the oversized list would otherwise flood the output.
    SCOPED_TRACE(c.route + " " + c.body.substr(0, 80));
    EXPECT_EQ(outcome(post(c.route, c.body)), c.message);
    EXPECT_EQ(configText(), before);
    EXPECT_EQ(bridge_->config(), running);
  }
  // The wake mark would have stayed set if any of the failed requests had raised it.
  EXPECT_FALSE(bridge_->uploader().wakePending());
}

TEST_F(MappingRoutesTest, MapItemsCountsTheItems) {
  // The first item frees GLU from FBS, so the second can take it for X. In the reverse order the
  // request would be refused.
  auto answer = post("map-items", R"({"device":"xn1","items":[{"our_code":"FBS","device_code":""},{"our_code":"X","device_code":"glu"}]})");
  EXPECT_EQ(outcome(answer), "ok");
  // The removal counts as an item too, hence 2, although only one mapping remains.
  EXPECT_EQ(text(answer, "message"), "บันทึกการผูกรหัส 2 รายการแล้ว");
  EXPECT_EQ(bridge_->config().codes, (CodeMap{{"xn1", {{"glu", "X"}}}}));
  EXPECT_TRUE(bridge_->uploader().wakePending());

  // The largest request: every item moves to a new device code, stored in one write.
  std::string most = R"({"device":"xn1","items":[)";
  // Stops before kMaxMapItems, so the list is exactly at the limit and must be accepted.
  for (size_t i = 0; i < kMaxMapItems; ++i) most += fmt::format(R"({}{{"our_code":"I{}","device_code":"D{}"}})", i ? "," : "", i, i);
  answer = post("map-items", most + "]}");
  EXPECT_EQ(text(answer, "message"), "บันทึกการผูกรหัส 5000 รายการแล้ว");
  auto stored = loadConfig(configPath());
  ASSERT_TRUE(stored);
  // The extra entry is glu from the first request: no new item uses that code or maps X, so it
  // stays.
  EXPECT_EQ(stored->codes["xn1"].size(), kMaxMapItems + 1);
  EXPECT_EQ(stored->codes["xn1"]["D4999"], "I4999");
}

TEST_F(MappingRoutesTest, DevicesAreSavedAndDeletedWithTheirCodeMap) {
  EXPECT_EQ(outcome(post("device", R"({"device":{"id":" ca ","name":" Chem ","enabled":true,"protocol":"astm","mode":"listen","port":5010},"is_new":true})")),
            "ok");
  auto stored = loadConfig(configPath());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->devices.size(), 3u);
  EXPECT_EQ(stored->devices[2].id, "ca");
  EXPECT_EQ(stored->devices[2].name, "Chem");
  // The running settings must equal the file read back, so the trimmed values are in both.
  EXPECT_EQ(bridge_->config(), *stored);

  auto answer = post("device/delete", R"({"id":"xn1"})");
  EXPECT_EQ(outcome(answer), "ok");
  EXPECT_EQ(text(answer, "message"), "ลบเครื่องแล้ว");
  stored = loadConfig(configPath());
  ASSERT_TRUE(stored);
  // Only xn1 had a code table, so deleting it leaves none at all.
  EXPECT_TRUE(stored->codes.empty());
  EXPECT_EQ(stored->devices.size(), 2u);
  EXPECT_EQ(bridge_->config(), *stored);
}

TEST_F(MappingRoutesTest, PortFreeReadsItsQuery) {
  struct Case {
    std::string query;
    bool free;
    std::string message;
  };
  // Text that is no number and a number too large for an integer both end in the range message
  // instead of an error. The fifth row swaps the two parameters, so their order must not matter.
  const std::vector<Case> cases = {
      {"port=80", false, "พอร์ตต้องอยู่ระหว่าง 1024-65535"},
      {"port=abc", false, "พอร์ตต้องอยู่ระหว่าง 1024-65535"},
      {"port=99999999999999999999", false, "พอร์ตต้องอยู่ระหว่าง 1024-65535"},
      {"port=5002&device=xn1", false, "เครื่อง cobas ใช้พอร์ตนี้อยู่แล้ว"},
      {"device=cobas&port=5002", true, ""},
      {"port=8008&device=", false, "มีโปรแกรมอื่นใช้พอร์ตนี้อยู่"},  // the host's port hook
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto answer = get("port-free?" + c.query);
    EXPECT_EQ(flag(answer, "free"), c.free);
    EXPECT_EQ(text(answer, "message"), c.message);
  }
}

TEST_F(MappingRoutesTest, CatalogIsCachedSearchesAreNot) {
  cloud_.setCatalog({{"FBS", "Glucose", "mg/dL"}, {kThai, "Thai item", ""}});
  auto first = call("GET", "/bridge/api/catalog");
  EXPECT_THAT(first.body, HasSubstr(R"({"status":true,"items":[)"));
  EXPECT_THAT(first.body, HasSubstr(R"({"code":"FBS","name":"Glucose","unit":"mg/dL"})"));
  EXPECT_THAT(first.body, HasSubstr(kThai));
  // Kept as the unit for the checks below: each further full load should add this many requests
  // again.
  const size_t fetches = catalogFetches();
  EXPECT_GE(fetches, 1u);
  EXPECT_EQ(call("GET", "/bridge/api/catalog?q=%20").body, first.body);  // a blank search is the full list
  EXPECT_EQ(catalogFetches(), fetches);

  // The clock has not moved, so the next load can only be due to this call.
  console_->mapping().forgetCatalog();
  call("GET", "/bridge/api/catalog");
  EXPECT_EQ(catalogFetches(), 2 * fetches);
  clock_.advance(CatalogCache::kFreshFor);
  call("GET", "/bridge/api/catalog");
  EXPECT_EQ(catalogFetches(), 3 * fetches);

  // A search always goes to the cloud, with the text decoded from the query.
  auto searched = get("catalog?q=" + std::string("%E0%B8%81%E0%B8%A5%E0%B8%B9%E0%B9%82%E0%B8%84%E0%B8%AA"));
  // The query above is the percent-encoded UTF-8 form of kThai.
  EXPECT_TRUE(flag(searched, "status"));
  get("catalog?q=FBS");
  auto requests = cloud_.requests("/checking/search");
  // Three full loads and two searches. The blank search added nothing, and each real search is a
  // single request.
  ASSERT_EQ(requests.size(), 3 * fetches + 2);
  // The last request is the search for FBS, so the one before it is the Thai search.
  EXPECT_THAT(requests[requests.size() - 2].body, HasSubstr(kThai));

  cloud_.injectFault(cloudstandin::Fault::refusal("ไม่มีสิทธิ์", "/checking/search"));
  // The expression must match the whole body. A failed search still sends items as an empty list,
  // next to a message that is not empty.
  EXPECT_THAT(call("GET", "/bridge/api/catalog?q=x").body, ::testing::MatchesRegex(R"(\{"status":false,"message":".+","items":\[\]\})"));
}

TEST_F(MappingRoutesTest, QueueItemsListTheTubesOpenChecks) {
  auto q = labQueue(7, "Q7");
  // Fills in the second check, K, so only GLU is left open for the answer below.
  q.checks[1].value = "4.1";
  cloud_.addQueue(q);
  // The encoded space before the barcode must be dropped, and tube Q7001 has to lead to queue Q7.
  EXPECT_EQ(call("GET", "/bridge/api/queue-items?barcode=%20Q7001").body,
            R"({"status":true,"items":[{"code":"GLU","name":"GLU name","unit":"u"}],"queue":"Q7"})");
  // A tube without a queue is a successful answer with nothing in it, unlike the failed lookup
  // below.
  EXPECT_EQ(call("GET", "/bridge/api/queue-items?barcode=ZZ9").body, R"({"status":true,"items":[],"queue":""})");
  cloud_.injectFault(cloudstandin::Fault::http(500, "/lab/search"));
  auto failed = get("queue-items?barcode=Q7001");
  EXPECT_FALSE(flag(failed, "status"));
  EXPECT_THAT(text(failed, "message"), HasSubstr("500"));
  // The list is there even after a failure, so a page can read it without checking first.
  EXPECT_EQ(failed.find("items")->asArray().size(), 0u);
}

}  // namespace
}  // namespace orva::bridge::console
