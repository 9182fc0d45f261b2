// The real orva-service's console routes for the account keys, the signers and the X-ray worklist,
// called over loopback HTTP as the console page calls them (Host localhost:port, the same Origin,
// JSON), with the in-process cloud stand-in as the cloud: the key repair, the signer and worklist
// settings and views, and two pages saving different settings at the same time.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/timefmt.h"
#include "cloud/standin.h"
#include "platform/fs.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using cloudstandin::CloudStandIn;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kPub = "pub-account-e2e-0001";  // 20 characters: nothing to pad
const std::string kPriv = "c2VjcmV0LWtleTE=";     // its padding is what gets lost when pasting

// One console call answered 200 with JSON; none otherwise.
std::optional<json> consoleJSON(int port, const std::string& method, const std::string& name,
                                const std::string& body = "") {
  auto got = consoleCall(port, method, name, body, 40000);  // the key test may take up to 30 s
  if (!got || got->status != 200) return std::nullopt;
  json parsed = json::parse(got->body, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

cloudstandin::Fixture fixture() {
  cloudstandin::Fixture f;
  f.keys = {kPub, kPriv, ""};
  for (int id = 1; id <= 60; id++) f.allUsers.push_back({id, fmt::format("User {}", id)});
  f.medtechUsers = {{7, "User 7"}};
  cloudstandin::Queue q;
  q.id = 1;
  q.code = "Q1";
  q.status = "pending";
  q.date = localDate(std::chrono::system_clock::now());
  q.customer = {"HN0001", "นาย", "สมชาย", "ใจดี", "John", "Smith", "ชาย", "1980-01-31"};
  cloudstandin::Check chest;
  chest.id = 11;
  chest.typeID = 3;
  chest.name = "Chest PA";
  chest.datetime = q.date + " 08:30:00";
  q.checks = {chest};
  f.queues = {q};
  return f;
}

class AccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud = std::make_unique<CloudStandIn>(fixture());
    ASSERT_TRUE(cloud->start());
    auto h = ServiceHarness::create("orva-e2e-account");
    ASSERT_TRUE(h) << h.error().message();
    service = std::move(*h);
  }
  void TearDown() override {
    if (service) service->stop();
  }

  void start(const std::string& settings) {
    ASSERT_TRUE(service->writeBridgeConfig(settings));
    ASSERT_TRUE(service->start(cloud->url())) << service->log();
  }

  json post(const std::string& name, const json& body) {
    auto got = consoleJSON(service->servicePort(), "POST", name, body.dump());
    EXPECT_TRUE(got) << "POST " << name;
    return got.value_or(json());
  }
  json get(const std::string& name) {
    auto got = consoleJSON(service->servicePort(), "GET", name);
    EXPECT_TRUE(got) << "GET " << name;
    return got.value_or(json());
  }
  // bridge.json as the service stored it last; null when it cannot be read.
  json stored() const {
    auto text = platform::readFile(service->dataDir() + "/bridge.json");
    return text ? json::parse(*text, nullptr, false) : json();
  }

  std::unique_ptr<CloudStandIn> cloud;
  std::unique_ptr<ServiceHarness> service;
};

TEST_F(AccountE2E, AKeyPastedWithoutItsPaddingIsRepairedAndAnUnreachableCloudIsSaid) {
  ASSERT_NO_FATAL_FAILURE(start(R"({"enabled": false})"));
  const std::string pasted = kPriv.substr(0, kPriv.size() - 1);
  json got = post("account", {{"enabled", true}, {"public_key", kPub}, {"private_key", "Private key: " + pasted}});
  EXPECT_EQ(got, json({{"status", true},
                       {"message", "บันทึกแล้ว และเชื่อมต่อ Tavo API ได้"},
                       {"tested", true},
                       {"key_ok", true},
                       {"note", "คีย์ที่วางมาขาดเครื่องหมาย = ตัวท้าย โปรแกรมเติมให้แล้ว"}}));
  EXPECT_EQ(stored()["private_key"], kPriv);
  EXPECT_EQ(stored()["public_key"], kPub);
  EXPECT_EQ(stored()["enabled"], true);
  const auto logins = cloud->requests("/auth/oauth");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_NE(logins[1].body.find(kPriv), std::string::npos);

  cloud->stop();
  got = post("account", {{"enabled", true}, {"public_key", kPub}, {"private_key", pasted}});
  EXPECT_EQ(got["status"], true);
  EXPECT_EQ(got["message"], "บันทึกแล้ว แต่ยังติดต่อ Tavo API ไม่ได้");
  EXPECT_EQ(got["tested"], true);
  EXPECT_EQ(got["key_ok"], false);
  EXPECT_EQ(got["unreachable"], true);
  EXPECT_FALSE(got.contains("note"));
  EXPECT_EQ(stored()["private_key"], pasted);  // stored as pasted: nothing could be repaired
}

TEST_F(AccountE2E, SignerSettingsAreSavedAndShownWithTheStaff) {
  ASSERT_NO_FATAL_FAILURE(start(fmt::format(
      R"({{"enabled": false, "public_key": "{}", "private_key": "{}",
          "devices": [{{"id": "xn1", "name": "XN-1000", "protocol": "hl7", "mode": "listen", "port": 5000}}]}})",
      kPub, kPriv)));
  json body = {{"analyst_id", 7},
               {"inspector_id", -1},
               {"xray_analyst_id", 12},
               {"per_device", {{"xn1", {{"analyst_id", -2}, {"inspector_id", 9}}}, {"gone", {{"analyst_id", 1}}}}},
               {"operators", {{" Admin ", {{"user_id", 9}}}}}};
  EXPECT_EQ(post("result-options/save", body), json({{"status", true}, {"message", "บันทึกแล้ว"}}));
  const json want = json::parse(R"({"analyst_id":7,"analyst_name":"User 7","inspector_id":-1,"inspector_name":"",
      "xray_analyst_id":12,"xray_analyst_name":"User 12","xray_inspector_id":0,"xray_inspector_name":"",
      "range":"","per_device":{"xn1":{"analyst_id":-2,"inspector_id":9,"inspector_name":"User 9"}},
      "operators":{"admin":{"user_id":9,"user_name":"User 9"}}})");
  EXPECT_EQ(stored()["result"], want);

  json view = get("result-options");
  EXPECT_EQ(view["options"], want);
  EXPECT_EQ(view["users"].size(), 60u);
  EXPECT_EQ(view["users"][0], json({{"id", 7}, {"name", "User 7"}, {"med_tech", true}}));
  EXPECT_EQ(view["devices"], json::parse(R"([{"id":"xn1","name":"XN-1000"}])"));
  EXPECT_EQ(view["operators"][0]["code"], "admin");
  EXPECT_EQ(view["operators"][0]["user_name"], "User 9");
  EXPECT_EQ(view["error"], "");

  // A refused save changes nothing.
  const json before = stored();
  EXPECT_EQ(post("result-options/save", {{"analyst_id", 99}}),
            json({{"status", false}, {"message", "ไม่พบผู้ใช้ที่เลือกในรายชื่อของร้าน"}}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(get("result-options")["options"], want);
}

TEST_F(AccountE2E, TheWorklistSavedFromTheConsoleRunsAndShowsItsItemsAndQueries) {
  ASSERT_NO_FATAL_FAILURE(start(fmt::format(R"({{"enabled": true, "public_key": "{}", "private_key": "{}"}})",
                                            kPub, kPriv)));
  json view = get("xray");
  EXPECT_EQ(view["running"], true);
  EXPECT_EQ(view["state"], "off");  // the worklist is not enabled
  EXPECT_EQ(view["items"], json::array());

  auto port = freeTcpPort();
  ASSERT_TRUE(port);
  json got = post("xray/save", {{"enabled", true}, {"port", *port}, {"ae_title", " ORVA "}, {"modality", " cr "}});
  EXPECT_EQ(got, json({{"status", true}, {"message", "บันทึกแล้ว"}}));
  EXPECT_EQ(stored()["xray"], json({{"enabled", true}, {"port", *port}, {"ae_title", "ORVA"}, {"encoding", "utf-8"},
                                    {"modality", "CR"}}));
  ASSERT_TRUE(waitUntil([&] { return get("xray")["state"] == "listening"; }, 10s)) << get("xray").dump();

  auto echo = Process::start("/usr/bin/echoscu", {"-aet", "MODALITY1", "-aec", "ORVA", "127.0.0.1",
                                                   std::to_string(*port)});
  ASSERT_TRUE(echo);
  auto rc = (*echo)->wait(30s);
  ASSERT_TRUE(rc && *rc == 0) << (*echo)->stderrText();

  view = get("xray");
  EXPECT_EQ(view["config"]["modality"], "CR");
  EXPECT_EQ(view["bridge_enabled"], true);
  EXPECT_EQ(view["error"], "");
  ASSERT_EQ(view["items"].size(), 1u) << view.dump();
  EXPECT_EQ(view["items"][0]["accession"], "11");
  EXPECT_EQ(view["items"][0]["modality"], "CR");  // the check names none: the configured one
  EXPECT_EQ(view["items"][0]["queried"], "");     // not handed to a modality yet
  ASSERT_EQ(view["queries"].size(), 1u) << view.dump();
  EXPECT_EQ(view["queries"][0]["ae"], "MODALITY1");
  EXPECT_EQ(view["queries"][0]["count"], 0);  // an echo only

  // A signer change runs in place, while a worklist change restarts the worklist on its new port:
  // by the time that one listens, the first port was opened exactly once.
  EXPECT_EQ(post("result-options/save", {{"xray_analyst_id", 7}}), json({{"status", true}, {"message", "บันทึกแล้ว"}}));
  auto port2 = freeTcpPort();
  ASSERT_TRUE(port2);
  EXPECT_EQ(post("xray/save", {{"enabled", true}, {"port", *port2}}), json({{"status", true}, {"message", "บันทึกแล้ว"}}));
  ASSERT_TRUE(service->waitForLog(fmt::format("worklist listening on :{} ", *port2), 10s)) << service->log();
  const std::string log = service->log();
  const std::string first = fmt::format("worklist listening on :{} ", *port);
  size_t opened = 0;
  for (size_t at = log.find(first); at != std::string::npos; at = log.find(first, at + 1)) opened++;
  EXPECT_EQ(opened, 1u) << log;

  // An invalid worklist setting is refused and the running worklist stays as it was.
  const json before = stored();
  got = post("xray/save", {{"enabled", true}, {"port", 80}});
  EXPECT_EQ(got, json({{"status", false}, {"message", "พอร์ตของ X-ray ต้องอยู่ระหว่าง 1024-65535"}}));
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(get("xray")["config"]["port"], *port2);
}

// Two pages save different settings at the same time: every change must survive the other's, in
// the file and in the running bridge. Each thread checks its own setting after each of its saves
// (no one else changes it, so it must still hold its latest value) and both are checked at the end.
TEST_F(AccountE2E, ConcurrentSavesOfDifferentSettingsLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(start(fmt::format(R"({{"enabled": false, "public_key": "{}", "private_key": "{}"}})",
                                            kPub, kPriv)));
  constexpr int kRounds = 50;
  std::atomic<int> signerLost{0}, xrayLost{0}, failed{0};
  const int port = service->servicePort();

  std::jthread signers([&] {
    for (int i = 1; i <= kRounds; i++) {
      auto got = consoleJSON(port, "POST", "result-options/save",
                             json({{"analyst_id", -1}, {"xray_analyst_id", i}}).dump());
      if (!got || (*got)["status"] != true) {
        failed++;
        continue;
      }
      auto view = consoleJSON(port, "GET", "result-options");
      if (!view || (*view)["options"]["xray_analyst_id"] != i) signerLost++;
      if (stored()["result"]["xray_analyst_id"] != i) signerLost++;
    }
  });
  std::jthread xray([&] {
    for (int i = 1; i <= kRounds; i++) {
      auto got = consoleJSON(port, "POST", "xray/save", json({{"enabled", true}, {"port", 20000 + i}}).dump());
      if (!got || (*got)["status"] != true) {
        failed++;
        continue;
      }
      auto view = consoleJSON(port, "GET", "xray");
      if (!view || (*view)["config"]["port"] != 20000 + i) xrayLost++;
      if (stored()["xray"]["port"] != 20000 + i) xrayLost++;
    }
  });
  signers.join();
  xray.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(signerLost, 0);
  EXPECT_EQ(xrayLost, 0);
  const json file = stored();
  EXPECT_EQ(file["result"]["xray_analyst_id"], kRounds);
  EXPECT_EQ(file["result"]["xray_analyst_name"], fmt::format("User {}", kRounds));
  EXPECT_EQ(file["xray"]["port"], 20000 + kRounds);
  EXPECT_EQ(get("result-options")["options"]["xray_analyst_id"], kRounds);
  EXPECT_EQ(get("xray")["config"]["port"], 20000 + kRounds);
}

}  // namespace
}  // namespace orva::test
