// The account, signer and X-ray routes: their rules as tables over plain values (ranges, cleaning,
// names from one staff fetch, the operator list, the repaired key pairs), and the routes themselves
// on a real Bridge and Console, dispatched through the route table, with the cloud stand-in on
// loopback HTTP: the key test and repair, what a refused request leaves behind (nothing), and
// what a good one stores and runs.
#include "bridge/console/account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "cloud/standin.h"
#include "platform/fs.h"
#include "support/wait.h"

namespace orva::bridge::console {
namespace {

using namespace std::chrono_literals;
using cloudstandin::CloudStandIn;
using cloudstandin::Fault;
using nlohmann::json;
using orva::test::TempDir;
using ::testing::IsEmpty;

// The tests compare these texts whole with the answers, so a change of wording in a route has to
// be made here as well. This one answers both a body that does not parse and a value out of range.
constexpr char kBad[] = "ข้อมูลไม่ถูกต้อง";
constexpr char kSaved[] = "บันทึกแล้ว";
constexpr char kConnected[] = "บันทึกแล้ว และเชื่อมต่อ Tavo API ได้";
constexpr char kPaddedNote[] = "คีย์ที่วางมาขาดเครื่องหมาย = ตัวท้าย โปรแกรมเติมให้แล้ว";
constexpr char kUnknownUser[] = "ไม่พบผู้ใช้ที่เลือกในรายชื่อของร้าน";

// ---- checkResultOptions / cleanResultOptions ------------------------------------------------------

ResultOptions withPerDevice(int analyst, int inspector) {
  ResultOptions o;
  // The two names stay empty, because the range check is tried on the ids alone.
  o.perDevice["xn1"] = {analyst, "", inspector, ""};
  return o;
}

TEST(ResultOptionsRules, RangesOfEverySignerAndListAreChecked) {
  // One entry above the limit: 201 devices or 501 operators. Each key carries its index, as equal
  // keys would fold into one map entry and the count would fall short.
  auto tooMany = [](bool perDevice) {
    ResultOptions o;
    const int n = perDevice ? 201 : 501;
    for (int i = 0; i < n; i++) {
      if (perDevice) {
        o.perDevice["d" + std::to_string(i)] = {};
      } else {
        o.operators["op" + std::to_string(i)] = {1, ""};
      }
    }
    return o;
  };
  // Exactly at the limit, 200 devices or 500 operators, which must still pass. Together with
  // tooMany this pins the bound from both sides.
  auto full = [](bool perDevice) {
    ResultOptions o;
    for (int i = 0; i < (perDevice ? 200 : 500); i++) {
      if (perDevice) {
        o.perDevice["d" + std::to_string(i)] = {};
      } else {
        o.operators["op" + std::to_string(i)] = {1, ""};
      }
    }
    return o;
  };
  // Builds a default ResultOptions and changes one thing in it, so a refused case can fail for
  // that one value only.
  auto with = [](auto set) {
    ResultOptions o;
    set(o);
    return o;
  };
  struct Case {
    const char* name;
    ResultOptions opts;
    bool ok;
  };
  // The lowest id allowed depends on the field: -1 for the lab analyst, 0 for the two X-ray
  // signers and -2 for a per-device signer. The range is compared with its case, so "Device" is
  // refused while "device" passes.
  const Case cases[] = {
      {"zero", {}, true},
      {"range device", with([](auto& o) { o.range = "device"; }), true},
      {"range system", with([](auto& o) { o.range = "system"; }), true},
      {"range other", with([](auto& o) { o.range = "Device"; }), false},
      {"analyst -1 (device's user)", with([](auto& o) { o.analystID = -1; }), true},
      {"analyst -2 (clinic-wide)", with([](auto& o) { o.analystID = -2; }), false},
      {"inspector -2", with([](auto& o) { o.inspectorID = -2; }), false},
      {"xray analyst -1", with([](auto& o) { o.xrayAnalystID = -1; }), false},
      {"xray inspector -1", with([](auto& o) { o.xrayInspectorID = -1; }), false},
      {"xray analyst 7", with([](auto& o) { o.xrayAnalystID = 7; }), true},
      {"per-device -2/-2", withPerDevice(-2, -2), true},
      {"per-device analyst -3", withPerDevice(-3, 0), false},
      {"per-device inspector -3", withPerDevice(0, -3), false},
      {"200 per-device entries", full(true), true},
      {"201 per-device entries", tooMany(true), false},
      {"500 operators", full(false), true},
      {"501 operators", tooMany(false), false},
  };
  for (const Case& c : cases) {
    auto st = checkResultOptions(c.opts);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    // The message is read only after a refusal, since error() on an expected that holds a value is
    // undefined behaviour.
    if (!st) {
      EXPECT_EQ(st.error().message(), kBad) << c.name;
    }
  }
}

TEST(ResultOptionsRules, CleaningKeepsConfiguredDevicesAndUsableOperatorsWithoutNames) {
  std::vector<Device> devices(2);
  devices[0].id = "xn1";
  devices[1].id = "cobas";
  ResultOptions posted;
  posted.analystName = "posted name";
  posted.perDevice["xn1"] = {-2, "x", 0, "y"};      // kept: only one side is clinic-wide
  posted.perDevice["cobas"] = {-2, "", -2, ""};     // dropped: both clinic-wide
  posted.perDevice["gone"] = {5, "", 6, ""};        // dropped: no such device
  posted.perDevice["XN1"] = {5, "", 6, ""};         // dropped: device ids compare exactly
  posted.operators["  Admin "] = {3, "posted"};     // kept under "admin"
  posted.operators[std::string(64, 'a')] = {4, ""};  // 64 bytes: kept
  posted.operators[std::string(65, 'b')] = {4, ""};  // 65 bytes: dropped
  posted.operators["nobody"] = {0, ""};             // not bound: dropped
  posted.operators["   "] = {5, ""};                // empty key: dropped
  posted.operators["สมชาย"] = {6, ""};              // Thai has no case: unchanged

  // Cleaning needs the configured devices because an entry for a device that is gone cannot be
  // recognised from the posted options alone.
  ResultOptions clean = cleanResultOptions(posted, devices);
  EXPECT_EQ(clean.analystName, "posted name");  // names are filled afterwards, from ids
  // A fatal check, so that the at() calls below do not throw when the entry is missing.
  ASSERT_EQ(clean.perDevice.size(), 1u);
  EXPECT_EQ(clean.perDevice.at("xn1").analystID, -2);
  EXPECT_EQ(clean.perDevice.at("xn1").inspectorID, 0);
  // Three of the six posted operators remain. The posted name "posted" is gone from "admin",
  // unlike analystName above, which cleaning leaves as it came.
  std::map<std::string, OperatorUser> want = {
      {"admin", {3, ""}}, {std::string(64, 'a'), {4, ""}}, {"สมชาย", {6, ""}}};
  EXPECT_EQ(clean.operators, want);
}

// ---- nameSigners ----------------------------------------------------------------------------------

struct StaffCalls {
  // Counted before the failure is considered, so a failed fetch counts as a call too.
  int calls = 0;
  std::optional<Error> fails;
  StaffFetch fetch() {
    // The lambda holds a pointer to this object, so the StaffCalls must outlive the function it
    // hands out.
    return [this](std::vector<StaffUser>& users) -> Status {
      calls++;
      if (fails) return std::unexpected(*fails);
      // The ids the NameSigners tests can resolve are 5, 6 and 7; 99 is used there as an id nobody
      // has.
      users = {{5, "Somchai", true}, {6, "Malee", false}, {7, "Kanya", false}};
      return {};
    };
  }
};

TEST(NameSigners, EveryNameComesFromOneFetchAndIdsBelowOneGetNone) {
  ResultOptions o;
  o.analystID = 5;
  // Stale names are planted on an id with a user and on ids without one, to show that the first is
  // overwritten and the others are cleared.
  o.analystName = "stale";
  o.inspectorID = -1;
  o.inspectorName = "stale";
  o.xrayAnalystID = 6;
  o.xrayInspectorID = 0;
  o.perDevice["xn1"] = {7, "", -2, "stale"};
  o.operators["admin"] = {6, ""};
  StaffCalls staff;
  ASSERT_TRUE(nameSigners(o, staff.fetch()));
  // Four ids above zero (5, 6, 7 and 6 again) are spread over the signers, a device and an
  // operator, yet the list is fetched once.
  EXPECT_EQ(staff.calls, 1);
  EXPECT_EQ(o.analystName, "Somchai");
  EXPECT_EQ(o.inspectorName, "");
  EXPECT_EQ(o.xrayAnalystName, "Malee");
  EXPECT_EQ(o.xrayInspectorName, "");
  EXPECT_EQ(o.perDevice["xn1"].analystName, "Kanya");
  EXPECT_EQ(o.perDevice["xn1"].inspectorName, "");
  EXPECT_EQ(o.operators["admin"].userName, "Malee");
}

// The ids -1 and -2 stand for a choice, not for a person, so saving them must work even when the
// staff list cannot be had.
TEST(NameSigners, NoIdAboveZeroNeedsNoFetch) {
  ResultOptions o;
  o.analystID = -1;
  o.inspectorID = -1;
  o.perDevice["xn1"] = {-2, "", -1, ""};
  StaffCalls staff;
  ASSERT_TRUE(nameSigners(o, staff.fetch()));
  EXPECT_EQ(staff.calls, 0);
}

TEST(NameSigners, AFailedFetchOrAnUnknownIdStops) {
  ResultOptions o;
  // An id above zero is needed here, otherwise no fetch would take place and the failure would go
  // unseen.
  o.inspectorID = 5;
  StaffCalls down;
  down.fails = Error("Tavo API: HTTP 500");
  auto st = nameSigners(o, down.fetch());
  ASSERT_FALSE(st);
  // The fetch error is passed on unchanged, so the console can show the cause.
  EXPECT_EQ(st.error().message(), "Tavo API: HTTP 500");

  // The inspector 5 set above is among the staff, so the refusal can come only from the operator's
  // id 99.
  o.operators["ghost"] = {99, ""};
  StaffCalls staff;
  st = nameSigners(o, staff.fetch());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kUnknownUser);
  EXPECT_EQ(staff.calls, 1);
}

// ---- deviceOperators ------------------------------------------------------------------------------

ResultRow row(std::string device, std::string op, std::string verifier, int minutesAgo) {
  // A fixed instant keeps the rows independent of the clock; minutesAgo counts back from it.
  const SysTime base = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 9h;
  ResultRow r;
  r.device = std::move(device);
  r.operatorCode = std::move(op);
  r.verifier = std::move(verifier);
  r.received = base - std::chrono::minutes(minutesAgo);
  // A label rather than a real time: "t-20" in a result tells which row the last-seen value was
  // taken from.
  r.time = "t-" + std::to_string(minutesAgo);
  return r;
}

TEST(DeviceOperators, MergesSentCodesWithMappedOnesUnmappedFirst) {
  // Newest first, as spoolRows gives them.
  const std::vector<ResultRow> rows = {
      row("xn1", " Somchai ", "LEK", 0),  // newest spelling of somchai
      row("cobas", "", "  ", 10),          // nothing to list
      row("cobas", "somchai", "lek", 20),
      row("xn1", "Zed", "", 30),
      row("astm2", "SOMCHAI", "", 40),
      row("xn1", "Malee", "somchai", 50),  // a verifier counts as well
  };
  ResultOptions opts;
  opts.operators["lek"] = {7, "Lek K."};
  opts.operators["admin"] = {3, "Admin A."};  // mapped, never sent

  const auto ops = deviceOperators(rows, opts);
  // Mirrors the fields that are compared, so a failure below names the field and the index.
  struct Want {
    std::string code;
    int userID;
    std::string userName, devices, lastSeen;
  };
  // Somchai gathers rows 0, 20 and 40 and the verifier in row 50. The code is trimmed and spelt as
  // in the newest row, the devices are listed once each in alphabetical order, and the last-seen
  // value is that of row 0. Case does not decide the order: "admin" comes before "LEK", although a
  // byte comparison would put the capital first.
  const std::vector<Want> want = {
      {"Malee", 0, "", "xn1", "t-50"},
      {"Somchai", 0, "", "astm2, cobas, xn1", "t-0"},
      {"Zed", 0, "", "xn1", "t-30"},
      {"admin", 3, "Admin A.", "", ""},
      {"LEK", 7, "Lek K.", "cobas, xn1", "t-0"},
  };
  // Fatal, because the loop and the ops[4] below index the list without a check.
  ASSERT_EQ(ops.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(ops[i].code, want[i].code) << i;
    EXPECT_EQ(ops[i].userID, want[i].userID) << i;
    EXPECT_EQ(ops[i].userName, want[i].userName) << i;
    EXPECT_EQ(ops[i].devices, want[i].devices) << i;
    EXPECT_EQ(ops[i].lastSeen, want[i].lastSeen) << i;
  }
  // Pins the JSON names and their order as the console page receives them. ops[4] is LEK, which
  // has a value in every field.
  EXPECT_EQ(*jsonx::marshal(ops[4]),
            R"({"code":"LEK","user_id":7,"user_name":"Lek K.","devices":"cobas, xn1","last_seen":"t-0"})");
}

TEST(DeviceOperators, NothingSentAndNothingMappedIsAnEmptyList) {
  EXPECT_THAT(deviceOperators({}, {}), IsEmpty());
}

// ---- repairPairs ----------------------------------------------------------------------------------

TEST(RepairPairs, OnlyPairsThatDifferFromThoseTriedInOrder) {
  using P = KeyPair;
  struct Case {
    std::string pub, priv;
    std::vector<P> want;
  };
  // Padding brings a key up to a multiple of four characters: 15 needs one "=", 14 needs two and 7
  // needs one. With both keys short the order is private key padded, public key padded, then both.
  // The pair as pasted is left out, since it has been tried already.
  const Case cases[] = {
      // 20 and 16 characters: nothing to pad.
      {"pub-account-test-001", "c2VjcmV0LWtleTEx", {}},
      // private key of 15 characters: one "=".
      {"pub-account-test-001", "c2VjcmV0LWtleTE", {{"pub-account-test-001", "c2VjcmV0LWtleTE="}}},
      // public key of 7 and private key of 14: both padded, three pairs.
      {"abcdefg",
       "c2VjcmV0LWtleQ",
       {{"abcdefg", "c2VjcmV0LWtleQ=="}, {"abcdefg=", "c2VjcmV0LWtleQ"}, {"abcdefg=", "c2VjcmV0LWtleQ=="}}},
      // a key with a character outside Base64 is never padded.
      {"pub.key", "c2VjcmV0LWtleTE", {{"pub.key", "c2VjcmV0LWtleTE="}}},
  };
  // Vectors are compared in order, so a changed sequence of attempts fails here even when the same
  // pairs are produced.
  for (const Case& c : cases) EXPECT_EQ(repairPairs(c.pub, c.priv), c.want) << c.pub << " / " << c.priv;
}

// ---- The routes on a real bridge ------------------------------------------------------------------

const std::string kPub = "pub-account-test-001";
const std::string kPriv = "c2VjcmV0LWtleTE=";  // 16 characters with its padding

// Sets the keys alone; every other setting keeps its default, and tests that need the bridge
// enabled set that themselves.
Config account(std::string pub = kPub, std::string priv = kPriv) {
  Config c;
  c.publicKey = std::move(pub);
  c.privateKey = std::move(priv);
  return c;
}

// The enabled flag is left at its default. Tests that depend on a device being on, such as the one
// for the port clash, set it explicitly.
Device device(std::string id) {
  Device d;
  d.id = std::move(id);
  d.name = "Analyser " + d.id;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = 5000;
  return d;
}

class AccountRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cloud starts out accepting the default pair; tests of refused or repaired keys replace
    // it after build.
    cloud.setKeys(kPub, kPriv);
    // Somchai is in both lists, and the signer view must show him as one user with med_tech set,
    // so three users come out of the four entries.
    cloud.setStaff({{5, "Somchai"}}, {{5, "Somchai"}, {6, "Malee"}, {7, "Kanya"}});
    // A fatal failure in SetUp keeps the test body from running without a cloud or a directory.
    ASSERT_TRUE(cloud.start());
    auto d = TempDir::create("orva-account");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
  }

  // A bridge that has not been started: apply stores the settings and hands them to the client.
  void build(const Config& cfg) {
    // The file is written first because Bridge::create is given only its path, not the settings.
    ASSERT_TRUE(saveConfig(path(), cfg));
    Options o;
    o.configPath = path();
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = cloud.url();
    o.version = "1.7.5";
    // Does nothing, so that saving settings in a test cannot alter the firewall of the machine it
    // runs on.
    o.syncFirewall = [](const std::vector<int>&) {};
    auto b = Bridge::create(std::move(o));
    ASSERT_TRUE(b) << b.error().message();
    bridge = std::move(*b);
    console = std::make_unique<Console>(*bridge);
    console->registerHTTP(router);
  }

  std::string path() const { return dir_->path() + "/bridge.json"; }
  // The raw text is compared after a refused request, which also catches a rewrite that would load
  // as equal settings.
  std::string fileText() const {
    auto text = platform::readFile(path());
    // EXPECT rather than ASSERT, as the ASSERT macros cannot be used in a function that returns a
    // value; hence the fallback on the next line.
    EXPECT_TRUE(text);
    return text ? *text : "";
  }
  // Loads from disk each time, independent of the bridge, so a test can tell what was saved from
  // what is running.
  Config stored() const {
    auto c = loadConfig(path());
    EXPECT_TRUE(c);
    return c ? *c : Config{};
  }

  // Takes the body as text, so tests can send malformed JSON that post() could not produce.
  json call(const std::string& method, const std::string& name, const std::string& body = "") {
    net::Request req;
    req.method = method;
    req.path = "/bridge/api/" + name;
    req.target = req.path;
    req.body = body;
    req.remoteAddr = "127.0.0.1";
    // The Origin matches the Host and the address is loopback, so the request looks like one from
    // the console's own page on this machine.
    req.headers = {{"Host", "localhost:8008"}, {"Origin", "http://localhost:8008"}};
    if (method == "POST") req.headers.insert({"Content-Type", "application/json"});
    req.context = Context::background();
    net::Response res;
    router.dispatch(req, res);
    // A refused request is answered with 200 too; the outcome is in the "status" field of the
    // body.
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("Content-Type"), "application/json");
    // With exceptions off, a body that is not JSON gives a discarded value, and the comparison in
    // the test fails instead of an exception being thrown.
    return json::parse(res.body, nullptr, false);
  }
  json post(const std::string& name, const json& body) { return call("POST", name, body.dump()); }
  json get(const std::string& name) { return call("GET", name); }

  // Counts since the last clearRequests, so a test clears right before the request it measures.
  size_t logins() const { return cloud.requests("/auth/oauth").size(); }

  CloudStandIn cloud;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Bridge> bridge;
  // Declared after the bridge it is built on, so it is destroyed before it.
  std::unique_ptr<Console> console;
  net::Router router;
};

// ---- account ----

TEST_F(AccountRoutesTest, KeysPastedWithoutTheirPaddingAreRepairedStoredAndRun) {
  struct Case {
    const char* name;
    std::string cloudPub, cloudPriv;  // what the cloud accepts
    std::string pastedPub, pastedPriv;
    size_t logins;  // the saved pair and each repaired pair up to the one that wins
  };
  // The login counts follow the order of repairPairs. In the second case these are the pasted
  // pair, private padded, public padded and both padded, which makes 4. In the third the public
  // key alone wins at the third attempt, and its surrounding spaces must be trimmed before its
  // length is judged.
  const Case cases[] = {
      {"private key without its \"=\"", kPub, kPriv, kPub, "c2VjcmV0LWtleTE", 2},
      {"both keys short, the last pair wins", "abcdefg=", "c2VjcmV0LWtleQ==", "abcdefg", "c2VjcmV0LWtleQ", 4},
      {"public key short", "abcdefg=", "c2VjcmV0LWtleQ", "  abcdefg ", "c2VjcmV0LWtleQ", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from other keys, so finding the cloud's pair in the file afterwards proves that this
    // request stored it.
    build(account("old-pub", "old-priv"));
    cloud.setKeys(c.cloudPub, c.cloudPriv);
    cloud.clearRequests();
    json got = post("account", {{"enabled", true}, {"public_key", c.pastedPub}, {"private_key", c.pastedPriv}});
    EXPECT_EQ(got, json({{"status", true},
                         {"message", kConnected},
                         {"tested", true},
                         {"key_ok", true},
                         {"note", kPaddedNote}}));
    EXPECT_EQ(logins(), c.logins);
    EXPECT_EQ(stored().publicKey, c.cloudPub);
    EXPECT_EQ(stored().privateKey, c.cloudPriv);
    EXPECT_TRUE(stored().enabled);
    // What runs and what is saved must agree after a repair; keeping the pasted key in either
    // would show here.
    EXPECT_EQ(bridge->config(), stored());
    // The running client holds the repaired keys: a fresh login with them passes.
    EXPECT_TRUE(bridge->api().testLogin(Context::background()));
  }
}

TEST_F(AccountRoutesTest, KeysRefusedEvenRepairedAreKeptAndTheClientGetsThemBack) {
  build(account());
  // No padding of the pasted key gives this one, so both attempts must be refused.
  cloud.setKeys(kPub, "another-key");
  cloud.clearRequests();
  // The keys are tested even though the account is being switched off.
  json got = post("account", {{"enabled", false}, {"public_key", kPub}, {"private_key", "c2VjcmV0LWtleTE"}});
  EXPECT_EQ(got, json({{"status", true},
                       {"message", "บันทึกแล้ว แต่ใช้คีย์นี้เชื่อมต่อไม่ได้"},
                       {"tested", true},
                       {"key_ok", false},
                       {"key_error", "เข้าสู่ระบบ Tavo API ไม่สำเร็จ: Tavo Key Invalid!"}}));
  EXPECT_EQ(logins(), 2u);  // as saved, then with the "=" added
  // A repaired key is stored only when it works; otherwise the user's own text is kept as pasted.
  EXPECT_EQ(stored().privateKey, "c2VjcmV0LWtleTE");
  // The trial key was taken back: the client logs in with the key as saved once the cloud takes it.
  cloud.setKeys(kPub, "c2VjcmV0LWtleTE");
  EXPECT_TRUE(bridge->api().testLogin(Context::background()));
}

TEST_F(AccountRoutesTest, ACloudThatDoesNotAnswerTriesNoRepair) {
  build(account());
  cloud.injectFault(Fault::http(500, "/auth/oauth").repeat(0));
  cloud.clearRequests();
  // The pasted key has 15 characters and could be padded, so the single login counted below is due
  // to the kind of failure and not to a lack of candidates.
  json got = post("account", {{"enabled", true}, {"public_key", kPub}, {"private_key", "c2VjcmV0LWtleTE"}});
  EXPECT_EQ(got, json({{"status", true},
                       {"message", "บันทึกแล้ว แต่ยังติดต่อ Tavo API ไม่ได้"},
                       {"tested", true},
                       {"key_ok", false},
                       {"key_error", "Tavo API: HTTP 500"},
                       {"unreachable", true}}));
  EXPECT_EQ(logins(), 1u);
  EXPECT_EQ(stored().privateKey, "c2VjcmV0LWtleTE");  // stored as pasted

  // The second form of the same case: no connection at all instead of an HTTP error. The settings
  // must be saved here as well.
  cloud.stop();
  got = post("account", {{"enabled", true}, {"public_key", kPub}, {"private_key", kPriv}});
  EXPECT_EQ(got["status"], true);
  EXPECT_EQ(got["unreachable"], true);
  EXPECT_EQ(got["key_ok"], false);
  // The text of a connection error depends on the platform, so only its presence is checked.
  EXPECT_FALSE(got.value("key_error", "").empty());
  EXPECT_FALSE(got.contains("note"));
  EXPECT_EQ(stored().privateKey, kPriv);
}

TEST_F(AccountRoutesTest, AnEmptyPrivateKeyKeepsTheStoredOneAndStillTests) {
  build(account(kPub, kPriv));
  cloud.clearRequests();
  // The label pasted along with the public key must be removed, and a field of blanks counts as
  // empty. For the private key empty means "keep the stored one", while the bearer is simply
  // stored empty.
  json got = post("account", {{"enabled", true}, {"public_key", "Public key: " + kPub}, {"private_key", "  "},
                              {"oauth_bearer", " "}});
  // No "note" is expected: the stored key already has its padding, so nothing was repaired.
  EXPECT_EQ(got, json({{"status", true}, {"message", kConnected}, {"tested", true}, {"key_ok", true}}));
  EXPECT_EQ(stored().publicKey, kPub);
  EXPECT_EQ(stored().privateKey, kPriv);
  EXPECT_EQ(stored().oauthBearer, "");
  EXPECT_EQ(logins(), 1u);
}

TEST_F(AccountRoutesTest, WithoutAPrivateKeyNothingIsTestedAndEnablingIsRefused) {
  // No keys at all, so an empty private key in the request has no stored one to fall back on.
  Config cfg;
  cfg.devices = {device("xn1")};
  build(cfg);
  const std::string before = fileText();

  json got = post("account", {{"enabled", true}, {"public_key", kPub}, {"private_key", ""}});
  EXPECT_EQ(got, json({{"status", false}, {"message", "เปิดใช้งานต้องกรอก Public key และ Private key"}}));
  // Both the file and the running settings are checked, as either could have been changed before
  // the refusal.
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(bridge->config(), cfg);

  got = post("account", {{"enabled", false}, {"public_key", kPub}, {"private_key", ""}});
  // Switched off, an incomplete account may be saved, so the public key can be entered ahead of
  // the private one.
  EXPECT_EQ(got, json({{"status", true}, {"message", kSaved}, {"tested", false}}));
  EXPECT_EQ(stored().publicKey, kPub);
  EXPECT_EQ(stored().devices, cfg.devices);  // the rest of the settings stays
  // Covers both requests above: neither the refused nor the accepted one may contact the cloud
  // without a private key.
  EXPECT_EQ(logins(), 0u);

  EXPECT_EQ(call("POST", "account", "{\"enabled\": 1"), json({{"status", false}, {"message", kBad}}));
  // Valid JSON with the wrong type for a field is refused like broken JSON; the text is not read
  // as true.
  EXPECT_EQ(call("POST", "account", R"({"enabled": "yes"})"), json({{"status", false}, {"message", kBad}}));
}

// ---- result-options ----

TEST_F(AccountRoutesTest, SignerSettingsAreCleanedNamedStoredAndRunWithoutARestart) {
  Config cfg = account();
  cfg.devices = {device("xn1"), device("cobas")};
  build(cfg);
  cloud.clearRequests();
  // Mixes entries to keep with entries that cleaning must drop: "cobas" with -2 on both sides, the
  // unknown device "gone", an operator code of 65 bytes and one bound to user 0. The posted names
  // are there to be replaced.
  json body = {{"analyst_id", 5},
               {"analyst_name", "ignored"},
               {"inspector_id", -1},
               {"xray_analyst_id", 6},
               {"xray_inspector_id", 0},
               {"range", "device"},
               {"per_device",
                {{"xn1", {{"analyst_id", -2}, {"inspector_id", 7}}},
                 {"cobas", {{"analyst_id", -2}, {"inspector_id", -2}}},
                 {"gone", {{"analyst_id", 5}, {"inspector_id", 5}}}}},
               {"operators",
                {{" Admin ", {{"user_id", 6}, {"user_name", "ignored"}}},
                 {std::string(65, 'x'), {{"user_id", 6}}},
                 {"nobody", {{"user_id", 0}}}}}};
  EXPECT_EQ(post("result-options/save", body), json({{"status", true}, {"message", kSaved}}));
  EXPECT_EQ(cloud.requests("/reference/alluser").size(), 1u);  // one staff fetch for six names

  // inspectorName and the analyst name of xn1 stay empty, because -1 and -2 name no particular
  // user.
  ResultOptions want;
  want.analystID = 5;
  want.analystName = "Somchai";
  want.inspectorID = -1;
  want.xrayAnalystID = 6;
  want.xrayAnalystName = "Malee";
  want.range = "device";
  want.perDevice["xn1"] = {-2, "", 7, "Kanya"};
  want.operators["admin"] = {6, "Malee"};
  EXPECT_EQ(stored().result, want);
  EXPECT_EQ(bridge->config().result, want);

  // The view answers what was stored, with the staff, the devices and the mapped operator.
  json view = get("result-options");
  // An empty name is left out of the JSON, so the entry has no "analyst_name" for the analyst -2.
  EXPECT_EQ(view["options"]["per_device"], json({{"xn1", {{"analyst_id", -2}, {"inspector_id", 7},
                                                            {"inspector_name", "Kanya"}}}}));
  EXPECT_EQ(view["users"].size(), 3u);
  EXPECT_EQ(view["users"][0], json({{"id", 5}, {"name", "Somchai"}, {"med_tech", true}}));
  EXPECT_EQ(view["devices"], json::parse(R"([{"id":"xn1","name":"Analyser xn1"},
                                             {"id":"cobas","name":"Analyser cobas"}])"));
  // No result has come in, so the operator is listed from the mapping alone, with no devices and
  // no last-seen time.
  EXPECT_EQ(view["operators"], json::parse(R"([{"code":"admin","user_id":6,"user_name":"Malee",
                                               "devices":"","last_seen":""}])"));
  EXPECT_EQ(view["xray_enabled"], false);
  EXPECT_EQ(view["error"], "");
}

TEST_F(AccountRoutesTest, SignerSettingsWithoutStaffIdsFetchNoStaff) {
  build(account());
  cloud.clearRequests();
  // The operator bound to user 0 is dropped, so no id above zero remains to be looked up.
  json body = {{"analyst_id", -1}, {"inspector_id", 0}, {"operators", {{"lek", {{"user_id", 0}}}}}};
  EXPECT_EQ(post("result-options/save", body), json({{"status", true}, {"message", kSaved}}));
  EXPECT_THAT(cloud.requests("/reference"), IsEmpty());
  EXPECT_EQ(stored().result.analystID, -1);
}

TEST_F(AccountRoutesTest, ARefusedSignerSaveStoresNothing) {
  Config cfg = account();
  // A signer with a name is stored beforehand, so a refused save that cleared or renamed it would
  // be noticed.
  cfg.result.analystID = 5;
  cfg.result.analystName = "Somchai";
  build(cfg);
  const std::string before = fileText();
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    std::optional<Fault> fault;
  };
  // An id of 1.5 is refused and not cut down to 1, which could silently pick another user. The
  // last case has a valid id, 6, and fails only through its injected fault.
  const Case cases[] = {
      {"not JSON", "{", kBad, std::nullopt},
      {"clinic-wide lab analyst", R"({"analyst_id": -2})", kBad, std::nullopt},
      {"device's user for the X-ray analyst", R"({"xray_analyst_id": -1})", kBad, std::nullopt},
      {"unknown range", R"({"range": "cloud"})", kBad, std::nullopt},
      {"fraction for an id", R"({"analyst_id": 1.5})", kBad, std::nullopt},
      {"user not among the staff", R"({"analyst_id": 99})", kUnknownUser, std::nullopt},
      {"operator bound to a user not among the staff", R"({"operators": {"lek": {"user_id": 99}}})", kUnknownUser,
       std::nullopt},
      {"staff list not available", R"({"inspector_id": 6})", "Tavo API: HTTP 500",
       Fault::http(500, "/reference/alluser")},
  };
  for (const Case& c : cases) {
    // Injected right before its own case, so the earlier requests are not affected by it.
    if (c.fault) cloud.injectFault(*c.fault);
    EXPECT_EQ(call("POST", "result-options/save", c.body), json({{"status", false}, {"message", c.message}}))
        << c.name;
    EXPECT_EQ(fileText(), before) << c.name;
    // The bridge must go on running the old settings; a save that applied them first and then
    // failed would be caught here.
    EXPECT_EQ(bridge->config(), cfg) << c.name;
  }
}

TEST_F(AccountRoutesTest, TheSignerViewSaysWhenTheStaffListIsMissing) {
  build(account());
  cloud.injectFault(Fault::http(500, "/reference").repeat(2));
  json view = get("result-options");
  // A missing staff list is null, not an empty array, so the page can tell "not available" from
  // "no staff". The view itself is still answered.
  EXPECT_TRUE(view["users"].is_null());
  EXPECT_EQ(view["error"], "Tavo API: HTTP 500");
  EXPECT_EQ(view["devices"], json::array());
  EXPECT_EQ(view["operators"], json::array());
  // Empty maps are omitted from the options, so a reader of the view must allow for both keys
  // being absent.
  EXPECT_FALSE(view["options"].contains("per_device"));
  EXPECT_FALSE(view["options"].contains("operators"));
}

// ---- xray ----

TEST_F(AccountRoutesTest, XraySettingsAreCompletedValidatedAndStored) {
  Config cfg = account();
  cfg.devices = {device("xn1")};
  build(cfg);
  // Neither port nor encoding is posted; they are completed to 11112 and "utf-8". The title and
  // modality are trimmed, and the modality is also put in capitals.
  json got = post("xray/save", {{"enabled", true}, {"ae_title", " XRAY1 "}, {"modality", " dx "}});
  EXPECT_EQ(got, json({{"status", true}, {"message", kSaved}}));
  XrayConfig want{true, 11112, "XRAY1", "utf-8", "DX"};
  EXPECT_EQ(stored().xray, want);
  EXPECT_EQ(bridge->config().xray, want);
  EXPECT_EQ(stored().devices, cfg.devices);
}

TEST_F(AccountRoutesTest, ARefusedXraySaveStoresNothing) {
  Config cfg = account();
  // The clash with a device's port is set up with the bridge and the device both enabled, and the
  // device on 11112.
  cfg.enabled = true;
  Device d = device("xn1");
  d.enabled = true;
  d.port = 11112;
  cfg.devices = {d};
  build(cfg);
  const std::string before = fileText();
  struct Case {
    std::string body, message;
  };
  // The modality and title cases also leave the port at 11112 and would clash with xn1, so their
  // messages show that the fields are checked before the ports. Spaces around a title are trimmed,
  // but one inside it is refused.
  const Case cases[] = {
      {"[", kBad},
      {R"({"enabled": true, "port": 80})", "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535"},
      {R"({"enabled": true, "modality": "d"})", "ชนิดเครื่อง (Modality) ไม่ถูกต้อง"},
      {R"({"enabled": true, "ae_title": "X RAY"})",
       "AE Title ใช้ได้เฉพาะตัวอักษรอังกฤษ ตัวเลข และเครื่องหมาย ไม่มีช่องว่าง"},
      // the default worklist port is the device's listening port
      {R"({"enabled": true})", "เครื่อง X-ray และ xn1 ใช้พอร์ตรับ 11112 ซ้ำกัน"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call("POST", "xray/save", c.body), json({{"status", false}, {"message", c.message}})) << c.body;
    EXPECT_EQ(fileText(), before) << c.body;
    EXPECT_EQ(bridge->config(), cfg) << c.body;
  }
}

TEST_F(AccountRoutesTest, TheXrayViewOfAStoppedBridgeIsOffWithTheDefaults) {
  Config cfg = account();
  // X-ray is switched on while the bridge is not, so the view has to report the stored setting and
  // the actual state separately.
  cfg.xray.enabled = true;
  build(cfg);
  json view = get("xray");
  // The values that were never set are shown completed, so the page displays the port and title
  // that would be used.
  EXPECT_EQ(view["config"], json({{"enabled", true}, {"port", 11112}, {"ae_title", "ORVA"}, {"encoding", "utf-8"},
                                  {"modality", "DX"}}));
  EXPECT_EQ(view["bridge_enabled"], false);
  EXPECT_TRUE(view["local_ips"].is_array());
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["state"], "off");
  EXPECT_EQ(view["detail"], "");
  EXPECT_EQ(view["error"], "");
  // Empty lists are answered as arrays and not as null, so the page can go through them without a
  // check.
  EXPECT_EQ(view["items"], json::array());
  EXPECT_EQ(view["queries"], json::array());
  EXPECT_THAT(cloud.requests(), IsEmpty());  // nothing fetched for a stopped worklist
}

}  // namespace
}  // namespace orva::bridge::console
