// Mapping a device code through the console of the real service: a result whose code the tube's
// queue lacks waits as "unmatched"; once the code is mapped through the console's map route, the
// waiting result is retried at once and its value reaches the cloud stand-in well before the
// upload loop's next 20 s tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "bridge/config.h"
#include "bridge/spool.h"
#include "cloud/standin.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using namespace std::chrono_literals;
using bridge::SpoolItem;
using cloudstandin::CloudStandIn;
using ::testing::StartsWith;

constexpr auto kWait = 15s;
// Well below the upload loop's 20 s tick: only the console's wake-up can be this quick.
constexpr auto kRetryWait = 8s;
const std::string kPub = "pub-map";
const std::string kPriv = "priv-map";

// Sends one message with mllp_send; true when it was acknowledged with AA.
bool mllpSend(int port, const std::string& message, const std::string& dir) {
  const std::string file = joinPath(dir, "send.hl7");
  if (!writeFileAtomic(file, message)) return false;
  auto p = Process::start("timeout", {"20", "mllp_send", "--loose", "-p", std::to_string(port), "-f", file, "127.0.0.1"});
  if (!p) return false;
  EXPECT_EQ((*p)->wait(30s), 0) << (*p)->stderrText();
  return (*p)->stdoutText().find("MSA|AA|") != std::string::npos;
}

TEST(MappingE2ETest, AMappedCodeIsRetriedAtOnceAndItsValueSaved) {
  CloudStandIn cloud;
  cloud.setKeys(kPub, kPriv);
  ASSERT_TRUE(cloud.start());
  cloudstandin::Queue q;
  q.id = 7;
  q.code = "Q7";
  q.status = "pending";
  q.date = localDate(std::chrono::system_clock::now());
  for (auto [id, code] : std::vector<std::pair<int, std::string>>{{71, "GLU"}, {72, "K"}}) {
    cloudstandin::Check c;
    c.id = id;
    c.code = code;
    q.checks.push_back(c);
  }
  cloud.addQueue(q);

  auto svc = ServiceHarness::create("mapping-e2e");
  ASSERT_TRUE(svc) << svc.error().message();
  auto hl7Port = freeTcpPort();
  ASSERT_TRUE(hl7Port);
  bridge::Config cfg;
  cfg.enabled = true;
  cfg.publicKey = kPub;
  cfg.privateKey = kPriv;
  bridge::Device d;
  d.id = "xn1";
  d.enabled = true;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = *hl7Port;
  d.encoding = "utf-8";
  cfg.devices = {d};
  auto text = jsonx::marshalIndent(cfg, "", "  ");
  ASSERT_TRUE(text);
  ASSERT_TRUE((*svc)->writeBridgeConfig(*text));
  ASSERT_TRUE((*svc)->start(cloud.url()));
  ASSERT_TRUE(waitForTcpPort(*hl7Port, kWait)) << (*svc)->log();

  // The analyser calls glucose "GLUC"; the clinic's item is "GLU".
  const std::string oru = joinWith(
      {
          "MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|M1|P|2.5",
          "PID|1||HN42||Somchai^Jaidee",
          "OBR|1|ORD1|Q7001",
          "OBX|1|NM|GLUC^Glucose||105|mg/dL|70-110|N|||F",
          "OBX|2|NM|K^Potassium||4.1|mmol/L|3.5-5.1|N|||F",
      },
      "\r");
  ASSERT_TRUE(mllpSend(*hl7Port, oru, (*svc)->dataDir()));

  const bridge::Spool spool((*svc)->spoolDir());
  std::vector<SpoolItem> pending;
  ASSERT_TRUE(waitUntil(
      [&] {
        pending = spool.list(bridge::kPending, 0);
        return pending.size() == 1 && pending[0].states == std::vector<std::string>{"unmatched", "saved"};
      },
      kWait))
      << (*svc)->log();
  EXPECT_THAT(pending[0].details[0], StartsWith("คิว Q7 "));
  EXPECT_EQ(cloud.queue(7)->checks[0].value, "");

  auto answer = consoleCall((*svc)->servicePort(), "POST", "map", R"({"device":"xn1","device_code":"GLUC","our_code":"GLU"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, R"({"status":true,"message":"บันทึกการผูกรหัสแล้ว"})");

  EXPECT_TRUE(waitUntil([&] { return cloud.queue(7)->checks[0].value == "105"; }, kRetryWait)) << (*svc)->log();
  ASSERT_TRUE(waitUntil(
      [&] { return spool.list(bridge::kPending, 0).empty() && spool.list(bridge::kDone, 0).size() == 1; }, kWait));
  EXPECT_EQ(spool.list(bridge::kDone, 0)[0].states, (std::vector<std::string>{"saved", "saved"}));
  auto stored = bridge::loadConfig(joinPath((*svc)->dataDir(), "bridge.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->codes, (bridge::CodeMap{{"xn1", {{"GLUC", "GLU"}}}}));
  EXPECT_EQ((*svc)->stop(), 0);
}

}  // namespace
}  // namespace orva::test
