// The cloud API client against the cloud stand-in over real HTTP on loopback: login, token and
// login block, envelope and HTTP failures, paging, cancellation, the answer size cap, every
// endpoint; and the pure helpers (loginBlockFor, normBirthdate, patientOf).
#if !defined(_WIN32)
#include <curl/curl.h>
#include <dlfcn.h>
#endif
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "bridge/cloud/api.h"
#include "cloud/standin.h"
#include "support/http_client.h"
#if !defined(_WIN32)
#include "support/process.h"
#endif
#include "support/wait.h"

// The client's transfer rounds are libcurl's on Linux only (WinHTTP on Windows has none to wrap).
#if !defined(_WIN32)
namespace orva::bridge {
namespace {
// Armed by a test: the context to end right after the next round of a transfer that is still
// running.
std::atomic<Context*> endAfterNextRound{nullptr};
}  // namespace
}  // namespace orva::bridge

// Fault injection at the libcurl boundary: this program's curl_multi_perform runs libcurl's and
// then, when armed, ends a context between two rounds, a moment a test cannot hit by timing.
extern "C" CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  using Perform = CURLMcode (*)(CURLM*, int*);
  // The program's own definition is found before libcurl's, so calling the function by name would
  // recurse. RTLD_NEXT asks for the next definition in the search order, which is libcurl's. The
  // static keeps the pointer after the first lookup.
  static const auto real = reinterpret_cast<Perform>(::dlsym(RTLD_NEXT, "curl_multi_perform"));
  const CURLMcode rc = real(multi, running);
  // Fires after a round that succeeded and left the transfer unfinished; otherwise the pointer
  // stays armed for a later round. The exchange takes the pointer out, so one arming cancels one
  // context and a test can see from the null that it happened.
  if (rc == CURLM_OK && *running > 0) {
    if (orva::Context* ctx = orva::bridge::endAfterNextRound.exchange(nullptr)) ctx->cancel();
  }
  return rc;
}
#endif

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;
using cloudstandin::CatalogEntry;
using cloudstandin::CloudStandIn;
using cloudstandin::Fault;
using cloudstandin::Queue;
using cloudstandin::RecordedRequest;
using cloudstandin::StaffRow;

constexpr auto kWait = 10s;  // upper bound of every wait here
const std::string kPub = "pub-7f3a";
const std::string kPriv = "priv-SECRET-91c2";
const std::string kLoginFailed = "เข้าสู่ระบบ Tavo API ไม่สำเร็จ: ";
const std::string kStopped = " — หยุดเรียกแล้ว แก้ Public key / Private key แล้วกดบันทึกหรือทดสอบการเชื่อมต่อ";

// An empty bearer makes the login use the public key in the Authorization header.
Config account(std::string pub = kPub, std::string priv = kPriv, std::string bearer = "") {
  Config c;
  c.publicKey = std::move(pub);
  c.privateKey = std::move(priv);
  c.oauthBearer = std::move(bearer);
  return c;
}

// A fresh deadline for each call, so a call that hangs fails after 20 seconds instead of stalling
// the whole program.
ContextPtr ctx() { return Context::withTimeout(Context::background(), 20s); }

// Check ids are built from the queue id: queue 7 with two checks gets 701 and 702, coded T1 and
// T2. Tests that save results rely on these numbers.
Queue labQueue(int id, std::string code, std::string date, int checks = 1) {
  Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = "pending";
  q.date = std::move(date);
  q.customer.id = "HN" + std::to_string(id);
  for (int i = 1; i <= checks; ++i) {
    cloudstandin::Check c;
    c.id = id * 100 + i;
    c.code = "T" + std::to_string(i);
    c.unit = "mg/dL";
    q.checks.push_back(c);
  }
  return q;
}

// A member of a recorded JSON body as compact JSON ("" when absent), so its type shows too.
std::string member(const RecordedRequest& r, std::string_view key) {
  auto doc = jsonx::parse(r.body);
  // A marker that matches no expected value, so a broken body cannot pass for an absent member.
  if (!doc || doc->kind() != jsonx::Value::Kind::object) return "<not a JSON object>";
  for (const auto& [k, v] : doc->asObject()) {
    if (k == key) return jsonx::marshal(v).value_or("<bad>");
  }
  return "";
}

template <typename T>
Status asStatus(const orva::Result<T>& r) {
  // Drops the value, so that calls with different result types can stand in one list of Status.
  if (r) return {};
  return fail(r.error());
}

CatalogEntry entry(std::string code, std::string name, std::string unit) {
  CatalogEntry e;
  e.code = std::move(code);
  e.name = std::move(name);
  e.unit = std::move(unit);
  return e;
}

template <typename T>
std::string errorText(const orva::Result<T>& r) {
  // The marker for success lets a test that collects failures notice a call that unexpectedly
  // worked.
  return r ? std::string("<ok>") : r.error().message();
}

class CloudClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    cloud.addQueue(labQueue(7, "Q7", "2026-12-15", 2));
    ASSERT_TRUE(cloud.start());
    // The trailing slash must not double the one every path begins with.
    client = std::make_unique<ApiClient>(cloud.url() + "/", "1.7.5");
    client->setConfig(account());
  }

  // Counts since the last clearRequests, refused logins included.
  size_t logins() const { return cloud.requests("/auth/oauth").size(); }

  CloudStandIn cloud;
  std::unique_ptr<ApiClient> client;
};


// ---- Login ---------------------------------------------------------------------------------------

TEST_F(CloudClientTest, LoginCarriesTheKeysAndThePublicKeyAsBearer) {
  ASSERT_TRUE(client->testLogin(ctx()));
  auto checks = client->checks(ctx(), 7);
  ASSERT_TRUE(checks) << checks.error().message();

  auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  const RecordedRequest& login = reqs[0];
  EXPECT_EQ(login.method, "POST");
  EXPECT_EQ(login.path, "/auth/oauth");
  EXPECT_EQ(login.header("Authorization"), "Bearer " + kPub);
  EXPECT_EQ(login.header("User-Agent"), "RUDORuduReader-Bridge/1.7.5");
  EXPECT_EQ(login.header("Content-Type"), "application/json");
  EXPECT_EQ(member(login, "public_key"), "\"" + kPub + "\"");
  EXPECT_EQ(member(login, "private_key"), "\"" + kPriv + "\"");

  const RecordedRequest& get = reqs[1];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.path, "/queue/check/7");
  EXPECT_EQ(get.header("Authorization"), "Bearer " + cloud.lastToken());
  EXPECT_EQ(get.header("User-Agent"), "RUDORuduReader-Bridge/1.7.5");
  EXPECT_EQ(get.header("Content-Type"), "");
  EXPECT_EQ(get.body, "");
}

TEST_F(CloudClientTest, LoginUsesTheOAuthBearerWhenSet) {
  cloud.setKeys(kPub, kPriv, "bearer-55");
  client->setConfig(account(kPub, kPriv, "bearer-55"));
  ASSERT_TRUE(client->testLogin(ctx()));
  ASSERT_EQ(logins(), 1u);
  EXPECT_EQ(cloud.requests("/auth/oauth")[0].header("Authorization"), "Bearer bearer-55");
}

TEST_F(CloudClientTest, MissingKeysFailWithoutARequest) {
  for (const Config& c : {account("", kPriv), account(kPub, "")}) {
    client->setConfig(c);
    auto r = client->checks(ctx(), 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ยังไม่ได้กรอก Public key / Private key");
    // The api kind marks a refusal by the platform. This failure is found before anything is sent,
    // so it must not carry that kind.
    EXPECT_FALSE(r.error().is(ErrorKind::api));
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudClientTest, ARefusedLoginWithoutRetryTimeBlocksUntilNewSettingsOrATest) {
  struct Case {
    std::string message;
    bool byWrongKey;  // else the platform is told to refuse with the message
  };
  const Case cases[] = {{"Tavo Key Invalid!", true}, {"Invalid token.", false}, {"Invalid request data.", false}};
  // The client's clock reads this variable through the reference, so the test moves time by
  // assigning to it and never sleeps.
  SysTime now = std::chrono::system_clock::now();
  client->setClock([&now] { return now; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    cloud.clearRequests();
    if (c.byWrongKey) {
      client->setConfig(account(kPub, "wrong-private"));
    } else {
      // New settings also discard the token and any block left by the case before. Without this
      // the injected login fault would never be reached.
      client->setConfig(account());
      cloud.injectFault(Fault::refusal(c.message, "/auth/oauth"));
    }

    auto first = client->checks(ctx(), 7);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), kLoginFailed + c.message);
    EXPECT_TRUE(first.error().is(ErrorKind::api));

    // Blocked: every call fails at once, with no traffic, however long we wait.
    now += 48h;
    std::vector<StaffUser> users;
    // Reading, the staff list and saving all pass the same login gate, so one refused login stops
    // each of them with the same text.
    for (const Status& st : {asStatus(client->checks(ctx(), 7)), client->staff(ctx(), users),
                             client->saveResults(ctx(), 7, {LabUpdate{}})}) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), kLoginFailed + c.message + kStopped);
      EXPECT_TRUE(st.error().is(ErrorKind::api));
    }
    // This one request is the refused login; the checks call that caused it was never sent.
    EXPECT_EQ(cloud.requests().size(), 1u);

    // New settings lift the block; so does a connection test.
    if (c.byWrongKey) {
      client->setConfig(account());
      EXPECT_TRUE(client->checks(ctx(), 7)) << "after setConfig";
    } else {
      EXPECT_TRUE(client->testLogin(ctx()));
    }
    // The refused login and the one that succeeded after the block was lifted.
    EXPECT_EQ(logins(), 2u);
  }
}

TEST_F(CloudClientTest, AnExpiredOrInvalidLoginBlocksForOneHourNamingTheLocalTime) {
  SysTime now{};
  client->setClock([&now] { return now; });
  for (std::string message : {"Token Expired or Invalid", "User Invalid!"}) {
    SCOPED_TRACE(message);
    cloud.clearRequests();
    client->setConfig(account());
    // Set anew for each message, because the round before has moved the clock on by an hour.
    now = std::chrono::system_clock::now();
    const SysTime retryAt = now + 1h;
    cloud.injectFault(Fault::refusal(message, "/auth/oauth"));

    auto first = client->checks(ctx(), 7);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), kLoginFailed + message);

    // One minute short of the end: the call fails without traffic and names the local time of the
    // next attempt, taken from the retry time and not from the moment of asking.
    now += 59min;
    auto blocked = client->checks(ctx(), 7);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), kLoginFailed + message + " — จะลองใหม่เองเวลา " + localClock(retryAt));
    EXPECT_TRUE(blocked.error().is(ErrorKind::api));
    EXPECT_EQ(logins(), 1u);

    // The clock stands exactly at the retry time, so the block holds while now is before it and no
    // longer at it.
    now = retryAt;  // the block lifts itself
    EXPECT_TRUE(client->checks(ctx(), 7));
    EXPECT_EQ(logins(), 2u);
  }
}

TEST_F(CloudClientTest, OtherLoginRefusalsDoNotBlock) {
  // The first text contains "Expired or Invalid" yet does not block. It is not one of the known
  // refusals, so trying again may well help.
  for (std::string message : {"Error Get user Expired or Invalid", "Cannot reach database", "Maintenance"}) {
    SCOPED_TRACE(message);
    cloud.clearRequests();
    client->setConfig(account());
    cloud.injectFault(Fault::refusal(message, "/auth/oauth"));
    auto first = client->checks(ctx(), 7);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), kLoginFailed + message);
    EXPECT_TRUE(first.error().is(ErrorKind::api));
    // The injected refusal is used up, so the next call sends a second login at once, without
    // waiting or new settings.
    EXPECT_TRUE(client->checks(ctx(), 7));
    EXPECT_EQ(logins(), 2u);
  }
}

TEST_F(CloudClientTest, LoginAnswersWithoutATokenAndTransportFailuresDoNotBlock) {
  const std::string noToken = kLoginFailed + "ไม่ได้ access token";
  struct Case {
    Fault fault;
    std::string text;
  };
  const Case cases[] = {
      {Fault::answer(200, R"({"status":true,"message":"ok","data":{"access_token":""}})", "/auth/oauth"), noToken},
      {Fault::answer(200, R"({"status":true,"message":"ok"})", "/auth/oauth"), noToken},
      {Fault::answer(200, R"({"status":true,"data":{"access_token":42}})", "/auth/oauth"), noToken},
      {Fault::http(500, "/auth/oauth"), "Tavo API: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cloud.clearRequests();
    // Throws away the token from the case before, so that testLogin starts from the same state
    // each time.
    client->setConfig(account());
    cloud.injectFault(c.fault);
    auto st = client->testLogin(ctx());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.text);
    // The platform did not refuse the keys here; its answer was unusable. Such failures do not
    // carry the api kind and leave the next call free to log in.
    EXPECT_FALSE(st.error().is(ErrorKind::api));
    EXPECT_TRUE(client->checks(ctx(), 7));  // nothing blocked: logs in again
    EXPECT_EQ(logins(), 2u);
  }
}

// The message is trimmed and then matched strictly: "invalid token." fails on case, "Tavo Key
// Invalid" on the missing mark and "User Invalid!!" on one too many. An empty blocked text means
// no block. A blocked text with a zero retry time means a block without an end, and with now + 1h
// one that lifts itself.
TEST(LoginBlockFor, Rules) {
  const SysTime now = std::chrono::system_clock::now();
  struct Case {
    std::string message;
    std::string blocked;
    bool hour;
  };
  const Case cases[] = {
      {"Tavo Key Invalid!", "Tavo Key Invalid!", false},
      {"  Invalid token.\n", "Invalid token.", false},
      {"Invalid request data.", "Invalid request data.", false},
      {"Token Expired or Invalid", "Token Expired or Invalid", true},
      {" User Invalid! ", "User Invalid!", true},
      {"Error Get token: Expired or Invalid", "", false},
      {"Cannot Expired or Invalid", "", false},
      {"Tavo Key Invalid", "", false},
      {"invalid token.", "", false},
      {"User Invalid!!", "", false},
      {"Token expired", "", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    LoginBlock b = loginBlockFor(c.message, now);
    EXPECT_EQ(b.blocked, c.blocked) << quote(c.message);
    EXPECT_EQ(b.retryAt, c.hour ? now + 1h : SysTime{}) << quote(c.message);
  }
}

// ---- Calls --------------------------------------------------------------------------------------

TEST_F(CloudClientTest, ATokenComplaintLogsInAgainOnce) {
  ASSERT_TRUE(client->checks(ctx(), 7));
  const std::string oldToken = cloud.lastToken();
  cloud.expireToken();
  cloud.clearRequests();
  auto again = client->checks(ctx(), 7);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->size(), 2u);
  auto reqs = cloud.requests();
  // The refused call, the new login, and the same call repeated with the new token.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/queue/check/7");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer " + oldToken);
  EXPECT_EQ(reqs[1].path, "/auth/oauth");
  EXPECT_EQ(reqs[2].path, "/queue/check/7");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer " + cloud.lastToken());
  EXPECT_NE(cloud.lastToken(), oldToken);

  // Refused again after the fresh login: no third attempt.
  cloud.clearRequests();
  // Both the call and its repeat are refused. That makes three requests again, and the second
  // refusal goes to the caller.
  cloud.injectFault(Fault::refusal("Token expired", "/queue/check/7").repeat(2));
  auto twice = client->checks(ctx(), 7);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Tavo API GET /queue/check/7: Token expired");
  EXPECT_TRUE(twice.error().is(ErrorKind::api));
  EXPECT_EQ(cloud.requests().size(), 3u);

  // A refusal about anything else is final at once.
  cloud.clearRequests();
  cloud.injectFault(Fault::refusal("Queue is locked", "/queue/check/7"));
  auto locked = client->checks(ctx(), 7);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "Tavo API GET /queue/check/7: Queue is locked");
  EXPECT_TRUE(locked.error().is(ErrorKind::api));
  // A single request also shows that the token from the login before is still held, although the
  // call that fetched it failed.
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST_F(CloudClientTest, HttpAndEnvelopeFailuresKeepTheToken) {
  ASSERT_TRUE(client->testLogin(ctx()));
  struct Case {
    Fault fault;
    std::string text;
    // Set where the text ends in the JSON reader's own words. The start is compared, and the
    // length shows that a cause follows.
    bool prefixOnly;
  };
  const Case cases[] = {
      {Fault::http(429, "/queue/check/7"), "Tavo API: เรียกถี่เกินกำหนด (429)", false},
      {Fault::http(500, "/queue/check/7"), "Tavo API: HTTP 500", false},
      {Fault::http(404, "/queue/check/7"), "Tavo API: HTTP 404", false},
      // Not parsed for any status but 200, even when it is an envelope.
      {Fault::answer(503, R"({"status":false,"message":"Token expired"})", "/queue/check/7"), "Tavo API: HTTP 503",
       false},
      {Fault::notJSON("/queue/check/7"), "Tavo API: อ่านคำตอบไม่ได้: ", true},
      {Fault::answer(200, R"({"status":"yes"})", "/queue/check/7"), "Tavo API: อ่านคำตอบไม่ได้: ", true},
      {Fault::answer(200, R"({"status":true,"data":{"id":7}})", "/queue/check/7"),
       "Tavo API GET /queue/check/7: รูปข้อมูลไม่ตรงที่คาด: ", true},
      {Fault::answer(200, R"({"status":true,"data":[{"id":"701"}]})", "/queue/check/7"),
       "Tavo API GET /queue/check/7: รูปข้อมูลไม่ตรงที่คาด: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    cloud.injectFault(c.fault);
    auto r = client->checks(ctx(), 7);
    ASSERT_FALSE(r);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.text.size()) << "the cause is named";
    } else {
      EXPECT_EQ(r.error().message(), c.text);
    }
    // A bad status, an unreadable body and data of the wrong shape are failures of the exchange,
    // not refusals by the platform, so the api kind must be absent.
    EXPECT_FALSE(r.error().is(ErrorKind::api));
  }
  EXPECT_TRUE(client->checks(ctx(), 7));
  // Still the login from the first line. None of the failures dropped the token, not even the 503
  // whose body says "Token expired".
  EXPECT_EQ(logins(), 1u);
}

TEST_F(CloudClientTest, AnEmptyOrNullDataIsNoAnswerAndNoError) {
  ASSERT_TRUE(client->testLogin(ctx()));
  for (std::string body : {R"({"status":true,"data":null})", R"({"status":true})"}) {
    cloud.injectFault(Fault::answer(200, body, "/queue/check/7"));
    auto r = client->checks(ctx(), 7);
    ASSERT_TRUE(r) << r.error().message();
    // A missing data member comes back as an empty list, so a caller sees the same as for a queue
    // without checks.
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(CloudClientTest, ChecksCarryEveryMember) {
  Queue q = labQueue(8, "Q8", "2026-12-15", 0);
  q.customer = {"HN8", "นาย", "สมชาย", "ใจดี", "Somchai", "Jaidee", "ชาย", "1980-01-31"};
  cloudstandin::Check c;
  c.id = 801;
  c.typeID = 3;
  c.code = "CXR";
  c.name = "Chest";
  c.value = "normal";
  c.unit = "u";
  c.method = "m";
  c.flag = "N";
  c.directionID = 4;
  c.directionDetail = "dd";
  c.specimenCode = "01";
  c.defaultDirection = "def";
  c.upload = "up";
  c.xrayTextDetail = "xt";
  c.datetime = "2026-12-15 09:30:00";
  c.modality = "DX";
  q.checks.push_back(c);
  cloud.addQueue(q);

  auto r = client->checks(ctx(), 8);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  // Filled by position, so it depends on the order of Check's members; a new member in the middle
  // shifts the values behind it.
  const Check want{801,     "Q8",     3,     "CXR",   "Chest", "normal", "u",   "m",   "N",
                   4,       "dd",     "01",  "def",   "up",    "xt",     "2026-12-15 09:30:00",
                   "DX",    "HN8",    "นาย", "สมชาย", "ใจดี",  "Somchai", "Jaidee", "ชาย", "1980-01-31"};
  EXPECT_EQ(r->front(), want);
}

TEST_F(CloudClientTest, SearchReadsPagesOfAHundredUpToFive) {
  const SysTime day = std::chrono::system_clock::now();
  const std::string date = localDate(day);
  struct Case {
    int queues;
    size_t found;
    size_t requests;
  };
  // A page with fewer than 100 queues ends the search. 199 stops after the second page with its
  // 99, while 100 needs a second, empty page to find the end. 600 stops at the limit of five
  // pages, so the last 100 are not returned.
  const Case cases[] = {{600, 500, 5}, {500, 500, 5}, {199, 199, 2}, {100, 100, 2}, {99, 99, 1}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queues);
    cloudstandin::Fixture f;
    f.keys = {kPub, kPriv, ""};
    for (int i = 1; i <= c.queues; ++i) f.queues.push_back(labQueue(i, fmt::format("Q{:05}", i), date));
    f.queues.push_back(labQueue(99999, "QOTHERDAY", "2001-01-01"));  // outside the day
    cloud.setData(f);
    cloud.clearRequests();

    auto r = client->searchQueuesType(ctx(), "", "pending", 2, day);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), c.found);
    if (!r->empty()) {
      EXPECT_EQ(r->front(), (QueueRef{1, "Q00001", 1, 0}));
      // Ids run from 1 in order, so a last id equal to the count means that the pages were joined
      // in order.
      EXPECT_EQ(r->back().id, static_cast<int>(c.found));
    }
    auto reqs = cloud.requests("/lab/search");
    ASSERT_EQ(reqs.size(), c.requests);
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
      EXPECT_EQ(member(reqs[i], "active_page"), std::to_string(i + 1));
      EXPECT_EQ(member(reqs[i], "per_page"), "100");
      EXPECT_EQ(member(reqs[i], "chk_type_id"), "2");
      EXPECT_EQ(member(reqs[i], "status"), "\"pending\"");
      EXPECT_EQ(member(reqs[i], "search"), "\"\"");
      EXPECT_EQ(member(reqs[i], "search_date"), "\"\"");
      EXPECT_EQ(member(reqs[i], "date_start"), "\"" + date + "\"");
      EXPECT_EQ(member(reqs[i], "date_end"), "\"" + date + "\"");
    }
  }
}

TEST_F(CloudClientTest, ABarcodeSearchSendsNoDates) {
  cloud.addQueue(labQueue(70, "Q70", "2001-01-01"));
  // The text searched for is longer than the queue codes: the platform finds the queues whose code
  // the barcode begins with. The queue from 2001 is found because no day is given.
  auto r = client->searchQueuesType(ctx(), "Q7012", "", 2, std::chrono::system_clock::now());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 2u);  // Q7 and Q70 both lead the barcode; the caller picks the longest
  EXPECT_EQ((*r)[0].queCode, "Q7");
  EXPECT_EQ((*r)[1].queCode, "Q70");
  auto reqs = cloud.requests("/lab/search");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(member(reqs[0], "search"), "\"Q7012\"");
  EXPECT_EQ(member(reqs[0], "status"), "\"\"");
  // An empty result from member means the member is absent; an empty string in the JSON would come
  // back as two quote marks, as for status above.
  EXPECT_EQ(member(reqs[0], "date_start"), "");
  EXPECT_EQ(member(reqs[0], "date_end"), "");
}

TEST_F(CloudClientTest, AFailedPageEndsTheSearchWithoutAList) {
  const SysTime day = std::chrono::system_clock::now();
  // 250 queues fill two pages and part of a third, so the failure on the second page falls in the
  // middle of the search.
  for (int i = 1; i <= 250; ++i) cloud.addQueue(labQueue(1000 + i, fmt::format("P{}", i), localDate(day)));
  ASSERT_TRUE(client->testLogin(ctx()));
  cloud.clearRequests();
  // Faults for the same path are used up in the order they were added, one for each request.
  cloud.injectFault(Fault::slow(0ms, "/lab/search"));  // lets the first page through unchanged
  cloud.injectFault(Fault::http(500, "/lab/search"));
  auto r = client->searchQueuesType(ctx(), "", "", 2, day);
  // The hundred queues already read are not returned, so a caller cannot take a part of the day
  // for all of it.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tavo API: HTTP 500");
  EXPECT_EQ(cloud.requests("/lab/search").size(), 2u);
}

TEST_F(CloudClientTest, ACancelledContextStopsASlowCallAtOnce) {
  ASSERT_TRUE(client->testLogin(ctx()));
  // With repeat(0) the fault stays in force for later requests too; both the cancelled search and
  // the one with a deadline need a slow answer.
  cloud.injectFault(Fault::slow(60s, "/lab/search").repeat(0));

  auto cancellable = Context::withCancel(Context::background());
  std::optional<orva::Result<std::vector<QueueRef>>> got;
  std::thread caller([&] { got = client->searchQueuesType(cancellable, "", "", 2, std::chrono::system_clock::now()); });
  ASSERT_TRUE(test::waitUntil([&] { return cloud.requests("/lab/search").size() == 1; }, kWait));
  // Measures from the cancel to the end of the call. The tight limit means that cancelling must
  // wake the transfer, not merely be noticed at its next poll.
  const auto t0 = std::chrono::steady_clock::now();
  cancellable->cancel();
  caller.join();
  // Well under libcurl's own polling interval (about 200 ms while it waits for an answer).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  // Read after the join, so the other thread has finished writing it.
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_TRUE(got->error().is(ErrorKind::canceled)) << got->error().message();
  EXPECT_EQ(got->error().message(), "Post " + quote(cloud.url() + "/lab/search") + ": context canceled");

  // A deadline ends it the same way, as a timeout.
  const auto t1 = std::chrono::steady_clock::now();
  // The deadline is 200 ms and the answer would take 60 s. Five seconds leave room for a busy
  // machine and still prove that the deadline ended the call.
  auto r = client->searchQueuesType(Context::withTimeout(Context::background(), 200ms), "", "", 2,
                                    std::chrono::system_clock::now());
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 5s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::timeout)) << r.error().message();

  // An already-ended context sends nothing.
  cloud.clearRequests();
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  // The client already holds a token, so an empty request list means that the call itself was held
  // back.
  EXPECT_FALSE(client->checks(ended, 7));
  EXPECT_TRUE(cloud.requests().empty());
}

#if !defined(_WIN32)
// The end of a context that falls between two rounds of the transfer (after one
// curl_multi_perform, before the next) is reported as that end, never as the answer so far
// (which before the fix read "Tavo API: HTTP 0"). The test program's own curl_multi_perform (below)
// ends the context at exactly that point.
TEST_F(CloudClientTest, AnEndBetweenTwoTransferRoundsIsReportedAsTheEnd) {
  // The login must be over before the hook is armed, or the hook would end the login's transfer
  // instead of the one under test.
  ASSERT_TRUE(client->testLogin(ctx()));
  // A slow answer keeps the transfer running after its first round, which the hook needs in order
  // to fire.
  cloud.injectFault(Fault::slow(60s, "/queue/check/7").repeat(0));
  auto cancellable = Context::withCancel(Context::background());
  // The hook gets a raw pointer; cancellable keeps the context alive until the call has returned.
  endAfterNextRound.store(cancellable.get());
  auto got = client->checks(cancellable, 7);
  EXPECT_EQ(endAfterNextRound.load(), nullptr) << "the transfer never ran a round";
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorKind::canceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "Get " + quote(cloud.url() + "/queue/check/7") + ": context canceled");
}
#endif

TEST_F(CloudClientTest, AnAnswerOverSixteenMebibytesIsCut) {
  // The oversized answer is a valid envelope when read whole...
  cloud.injectFault(Fault::huge("/lab/search"));
  // A plain HTTP client without the size cap reads the answer whole, which shows that the body is
  // valid and larger than the limit. This uses up the fault, so it is injected again for the real
  // client.
  auto whole = test::httpRequest(cloud.url() + "/lab/search", "POST", 20000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->body.size(), size_t{16} << 20);
  Envelope env;
  ASSERT_TRUE(jsonx::unmarshal(whole->body, env));
  EXPECT_TRUE(env.status);

  // ...so only the cut makes the client fail to read it.
  cloud.injectFault(Fault::huge("/lab/search"));
  auto r = client->searchQueuesType(ctx(), "Q7", "", 2, std::chrono::system_clock::now());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Tavo API: อ่านคำตอบไม่ได้: ")) << r.error().message();
  // The error may quote the answer it could not read, and here that answer has millions of bytes.
  EXPECT_LT(r.error().message().size(), 1000u) << "the reader's quote of the answer is cut";
  EXPECT_TRUE(client->checks(ctx(), 7));
}

TEST_F(CloudClientTest, SaveResultsWritesTheLabs) {
  // The second row leaves most members empty or zero. They must still be sent, as the exact body
  // below shows, and not left out.
  const std::vector<LabUpdate> labs = {{701, "99", "mg/dL", "Hexokinase", "H", 3, "70-100"},
                                       {702, "4.5", "", "", "", 0, ""}};
  auto st = client->saveResults(ctx(), 7, labs);
  ASSERT_TRUE(st) << st.error().message();
  auto reqs = cloud.requests("/queue/checks/7");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as text, so the names, the order of the members and the number types are all fixed by
  // it.
  EXPECT_EQ(reqs[0].body,
            R"({"labs":[{"chk_id":701,"chk_value":"99","chk_unit":"mg/dL","chk_method":"Hexokinase","chk_flag":"H",)"
            R"("direction_id":3,"chk_direction_detail":"70-100"},{"chk_id":702,"chk_value":"4.5","chk_unit":"",)"
            R"("chk_method":"","chk_flag":"","direction_id":0,"chk_direction_detail":""}]})");
  auto q = cloud.queue(7);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->checks[0].value, "99");
  EXPECT_EQ(q->checks[0].flag, "H");
  EXPECT_EQ(q->checks[0].directionID, 3);
  EXPECT_EQ(q->checks[1].value, "4.5");
  EXPECT_EQ(q->done(), 2);
  EXPECT_EQ(q->status, "complete");

  // A check of another queue is refused by the platform.
  auto wrong = client->saveResults(ctx(), 7, {{999, "1", "", "", "", 0, ""}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Tavo API PUT /queue/checks/7: Check 999 is not in queue 7.");
}

TEST_F(CloudClientTest, SignersAreSetByRoleAndReadBack) {
  struct Case {
    std::string role, column;
    int user;
  };
  // The role goes into the path and the column into the body. A wrong pairing would write one
  // person's signature into another field.
  const Case cases[] = {{"labanalyst", "que_lab_analyst_id", 11},
                        {"labinspector", "que_lab_inspector_id", 12},
                        {"xrayanalyst", "que_xray_analyst_id", 13},
                        {"xrayinspector", "que_xray_inspector_id", 14}};
  for (const Case& c : cases) {
    auto st = client->setSigner(ctx(), 7, c.role, c.user);
    ASSERT_TRUE(st) << st.error().message();
    auto reqs = cloud.requests("/queue/" + c.role + "/");
    ASSERT_EQ(reqs.size(), 1u) << c.role;
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].path, "/queue/" + c.role + "/7");
    EXPECT_EQ(reqs[0].body, "{\"" + c.column + "\":" + std::to_string(c.user) + "}");
  }
  auto q = cloud.queue(7);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->labAnalystID, 11);
  EXPECT_EQ(q->labInspectorID, 12);

  auto s = client->signersOf(ctx(), 7);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, (QueueSigners{13, 14}));
  auto view = cloud.requests("/queue/7");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0].method, "GET");
  EXPECT_EQ(view[0].query, "view=1");

  cloud.clearRequests();
  auto unknown = client->setSigner(ctx(), 7, "doctor", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "setSigner: ไม่รู้จักช่อง \"doctor\"");
  // An unknown role is refused before anything is sent, as it has no column to write to.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudClientTest, StaffTakesEachUserOnceTechnologistsFirst) {
  // The first list holds the technologists and the second all users. Ids of zero or less and blank
  // names are dropped, and names are trimmed. Users 12 and 13 are in both lists and keep the name
  // and the flag from the first.
  cloud.setStaff({{12, "  Wichai  "}, {0, "System"}, {14, "   "}, {13, "Orathai"}, {-3, "Negative"}},
                 {{13, "Orathai again"}, {31, "Thana"}, {12, "Wichai again"}, {32, ""}, {33, " Pakorn "}});
  std::vector<StaffUser> users;
  ASSERT_TRUE(client->staff(ctx(), users));
  EXPECT_EQ(users, (std::vector<StaffUser>{
                       {12, "Wichai", true}, {13, "Orathai", true}, {31, "Thana", false}, {33, "Pakorn", false}}));
  auto reqs = cloud.requests("/reference/");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/reference/medtechuser");
  EXPECT_EQ(reqs[1].path, "/reference/alluser");

  // Without the technologist list everyone still comes, unflagged.
  cloud.injectFault(Fault::http(500, "/reference/medtechuser"));
  ASSERT_TRUE(client->staff(ctx(), users));
  // The list is built anew, not added to. The order is now that of the second list, and its
  // spelling of the names is used.
  EXPECT_EQ(users, (std::vector<StaffUser>{{13, "Orathai again", false},
                                           {31, "Thana", false},
                                           {12, "Wichai again", false},
                                           {33, "Pakorn", false}}));

  // Without the second list: what was collected, and the error.
  cloud.injectFault(Fault::refusal("Database busy", "/reference/alluser"));
  auto st = client->staff(ctx(), users);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Tavo API GET /reference/alluser: Database busy");
  // The caller gets an error and still has the technologists, so it must look at the status before
  // it takes the list as complete.
  EXPECT_EQ(users, (std::vector<StaffUser>{{12, "Wichai", true}, {13, "Orathai", true}}));
}

TEST_F(CloudClientTest, CatalogReadsUpToTwentyPagesAndSkipsBlankCodes) {
  struct Case {
    int entries;
    size_t kept;
    size_t requests;
  };
  // Every tenth entry has a blank code; it counts toward the page but is not kept.
  const Case cases[] = {{2500, 1800, 20}, {150, 135, 2}, {0, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<CatalogEntry> entries;
    for (int i = 1; i <= c.entries; ++i) {
      entries.push_back(entry(i % 10 == 0 ? " " : fmt::format("C{}", i), fmt::format("Item {}", i), "u"));
    }
    cloud.setCatalog(entries);
    cloud.clearRequests();
    auto r = client->catalog(ctx(), "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->size(), c.kept);
    if (!r->empty()) {
      EXPECT_EQ(r->front(), (CatalogItem{"C1", "Item 1", "u"}));
    }
    auto reqs = cloud.requests("/checking/search");
    ASSERT_EQ(reqs.size(), c.requests);
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(member(reqs[i], "active_page"), std::to_string(i + 1));
      EXPECT_EQ(member(reqs[i], "per_page"), "100");
      EXPECT_EQ(member(reqs[i], "is_active"), "\"1\"");
      EXPECT_EQ(member(reqs[i], "category_id"), "-1");
      EXPECT_EQ(member(reqs[i], "checking_type_id"), "2");
      EXPECT_EQ(member(reqs[i], "search"), "\"\"");
    }
  }
  cloud.setCatalog({entry("GLU", "Glucose", "mg/dL"), entry("HB", "Hemoglobin", "g/dL")});
  // The search text differs in case from "Glucose" and is still found.
  auto found = client->catalog(ctx(), "gluc");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, (std::vector<CatalogItem>{{"GLU", "Glucose", "mg/dL"}}));
}

TEST_F(CloudClientTest, CallsRunOneAtATime) {
  ASSERT_TRUE(client->testLogin(ctx()));
  cloud.injectFault(Fault::slow(30ms, "/queue/check/7").repeat(0));
  // Failures are counted here and checked after the joins, on the test's own thread.
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 2; ++k) {
        if (!client->checks(ctx(), 7)) ++failures;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cloud.requests("/queue/check/7").size(), 8u);
  // Eight calls from four threads, and never two open at once: the client makes callers wait for
  // one another.
  EXPECT_EQ(cloud.maxConcurrent(), 1);
}

TEST_F(CloudClientTest, ErrorTextsNeverCarryTheKeyOrTheToken) {
  ASSERT_TRUE(client->testLogin(ctx()));
  const std::string token = cloud.lastToken();
  std::vector<std::string> texts;
  // Two refusals in a row let the complaint reach the caller after the repeat, by which time both
  // the token and the key have been sent.
  cloud.injectFault(Fault::refusal("Token expired", "/queue/check/7").repeat(2));
  texts.push_back(errorText(client->checks(ctx(), 7)));
  cloud.injectFault(Fault::notJSON("/queue/check/7"));
  texts.push_back(errorText(client->checks(ctx(), 7)));
  // The wrong key still contains the real one, so one search finds a leak of either. The first
  // call below is refused at login, and the second fails on the block with its own text.
  client->setConfig(account(kPub, kPriv + "x"));
  texts.push_back(errorText(client->checks(ctx(), 7)));
  texts.push_back(errorText(client->checks(ctx(), 7)));
  client->setConfig(account());
  cloud.stop();
  texts.push_back(errorText(client->checks(ctx(), 7)));
  for (const std::string& t : texts) {
    EXPECT_NE(t, "<ok>");
    EXPECT_EQ(t.find(kPriv), std::string::npos) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
  }
  EXPECT_TRUE(texts.back().starts_with("Post " + quote(cloud.url() + "/auth/oauth") + ": ")) << texts.back();
}

// ---- Patient block ------------------------------------------------------------------------------

TEST(NormBirthdate, Forms) {
  // Two layouts are read, year first and day first, both with dashes and full-width numbers, and
  // both come out as eight digits. Anything else gives an empty text, as do the years 0 and 1,
  // which stand for no date. The letter O in "198O" and the nine bytes of "1980-01-3" are refused
  // too.
  const std::pair<std::string, std::string> cases[] = {
      {"1980-01-31", "19800131"},
      {"31-01-1980", "19800131"},
      {" 2523-01-31 ", "25230131"},          // the year as stored
      {"1980-01-31T00:00:00Z", "19800131"},  // only the first 10 bytes count
      {"31-01-1980 extra", "19800131"},
      {"0001-01-01", ""},
      {"0000-00-00", ""},
      {"1980/01/31", ""},
      {"31-1-1980", ""},
      {"1980-1-31", ""},
      {"198O-01-31", ""},
      {"", ""},
      {"1980-01-3", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normBirthdate(in), want) << quote(in);
}

TEST(PatientOf, NameSexAndBirthdate) {
  // The English names and the birthdate stay the same for all cases; the loop replaces the prefix,
  // the Thai names and the gender.
  Check c;
  c.ctmID = "HN1";
  c.ctmFnameEn = "Somchai";
  c.ctmLnameEn = "Jaidee";
  c.ctmBirthdate = "31-01-1980";
  struct Case {
    std::string encoding, prefix, fname, lname, gender;
    std::string name, sex;
  };
  // Thai names are used unless the encoding is ascii, which cannot hold them, or they are empty.
  // The prefix is joined without a space and the last name with one, which is left out when there
  // is no last name. The gender is trimmed and compared without regard to case, and anything
  // unknown becomes "U".
  const Case cases[] = {
      {"utf-8", "นาย", "สมชาย", "ใจดี", "ชาย", "นายสมชาย ใจดี", "M"},
      {"tis-620", "นาย", "สมชาย", "ใจดี", " Male ", "นายสมชาย ใจดี", "M"},
      {"ascii", "นาย", "สมชาย", "ใจดี", "หญิง", "Somchai Jaidee", "F"},
      {"utf-8", "", "", "", "FEMALE", "Somchai Jaidee", "F"},
      {"utf-8", "", "สมชาย", "", "f", "สมชาย", "F"},
      {"utf-8", "นาย", "สมชาย", "ใจดี", "", "นายสมชาย ใจดี", "U"},
      {"utf-8", "นาย", "สมชาย", "ใจดี", "x", "นายสมชาย ใจดี", "U"},
      {"utf-8", "นาย", "สมชาย", "ใจดี", "ไม่ระบุ", "นายสมชาย ใจดี", "U"},
  };
  for (const Case& k : cases) {
    c.ctmPrefix = k.prefix;
    c.ctmFname = k.fname;
    c.ctmLname = k.lname;
    c.ctmGender = k.gender;
    Patient p = patientOf(k.encoding, c);
    EXPECT_EQ(p, (Patient{"HN1", k.name, "19800131", k.sex})) << k.encoding << " " << quote(k.gender);
  }
  c.ctmFnameEn = c.ctmLnameEn = "";
  c.ctmPrefix = c.ctmFname = c.ctmLname = "";
  // With both sets of names empty the result is empty, not the single space that would join them.
  EXPECT_EQ(patientOf("utf-8", c).name, "");
}

// ---- The stand-in as a program ------------------------------------------------------------------

// A Linux test peer: the Windows build has the stand-in in-process only.
#if !defined(_WIN32)
TEST(CloudStandInProgram, ServesTheFixtureAndPrintsItsURL) {
  // Port 0 lets the system choose a free port, so runs side by side do not collide. The program
  // prints the URL it got.
  auto proc = test::Process::start(ORVA_CLOUD_STANDIN_PATH, {"--port", "0", "--fixture", ORVA_CLOUD_FIXTURE_PATH});
  ASSERT_TRUE(proc) << proc.error().message();
  std::string url;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        std::string out = (*proc)->stdoutText();
        // Output may arrive in pieces, and without the line end the URL could still be missing
        // digits of its port.
        if (!out.ends_with("\n")) return false;
        url = std::string(trimSpace(out));
        return true;
      },
      kWait));
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;

  // The same file is loaded here as well, so that the keys are written down in one place.
  auto fixture = cloudstandin::loadFixture(ORVA_CLOUD_FIXTURE_PATH);
  ASSERT_TRUE(fixture) << fixture.error().message();
  ApiClient client(url, "1.7.5");
  client.setConfig(account(fixture->keys.publicKey, fixture->keys.privateKey));
  // The barcode is the queue code "LAB2612150007" with "01" behind it, and the search finds the
  // queue whose code it begins with.
  auto found = client.searchQueuesType(ctx(), "LAB261215000701", "", 2, std::chrono::system_clock::now());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), (QueueRef{7, "LAB2612150007", 3, 0}));
  auto checks = client.checks(ctx(), 7);
  ASSERT_TRUE(checks) << checks.error().message();
  ASSERT_EQ(checks->size(), 3u);
  EXPECT_EQ(patientOf("utf-8", checks->front()), (Patient{"HN000701", "นายสมชาย ใจดี", "19800131", "M"}));
  // Today's open X-ray queues ("today" in the fixture is the local date when loaded).
  auto xray = client.searchQueuesType(ctx(), "", "pending", 3, std::chrono::system_clock::now());
  ASSERT_TRUE(xray) << xray.error().message();
  ASSERT_EQ(xray->size(), 1u);
  EXPECT_EQ(xray->front().queCode, "XR2612150021");

  // The log is read after the program has ended, so it is complete; the last line would otherwise
  // prove little about the key.
  EXPECT_EQ((*proc)->stop(), 0);
  EXPECT_NE((*proc)->stderrText().find("[CLOUD] POST /auth/oauth"), std::string::npos);
  EXPECT_EQ((*proc)->stderrText().find(fixture->keys.privateKey), std::string::npos);
}
#endif

}  // namespace
}  // namespace orva::bridge
