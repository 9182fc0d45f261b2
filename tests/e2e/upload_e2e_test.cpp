// The analyser-to-cloud road through the real service: ORU messages sent with mllp_send to an HL7
// device of bridge.json end as values in the cloud stand-in, through a cloud outage and through a
// crash of the service between acknowledgement and upload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/text.h"
#include "bridge/config.h"
#include "bridge/spool.h"
#include "cloud/standin.h"
#include "support/process.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using namespace std::chrono_literals;
using bridge::SpoolItem;
using cloudstandin::CloudStandIn;
using cloudstandin::Fault;
using cloudstandin::Queue;
using ::testing::HasSubstr;

constexpr auto kWait = 15s;
// The service's upload loop ticks every 20 s; a recovery without new messages waits for a tick.
constexpr auto kTickWait = 30s;
const std::string kPub = "pub-e2e";
const std::string kPriv = "priv-e2e";

Queue labQueue(int id, std::string code) {
  Queue q;
  q.id = id;
  q.code = std::move(code);
  q.status = "pending";
  q.date = "2026-12-15";
  for (auto [cid, test] : std::vector<std::pair<int, std::string>>{{id * 10 + 1, "GLU"}, {id * 10 + 2, "K"}}) {
    cloudstandin::Check c;
    c.id = cid;
    c.code = test;
    c.unit = test == "GLU" ? "" : "mmol/L";
    c.defaultDirection = test == "GLU" ? "70-110" : "";
    q.checks.push_back(c);
  }
  return q;
}

// One ORU^R01 for a tube with a glucose and a potassium result (CR-separated segments).
std::string oru(const std::string& controlID, const std::string& barcode, const std::string& glu,
                const std::string& k) {
  return joinWith(
      {
          "MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|" + controlID + "|P|2.5",
          "PID|1||HN42||Somchai^Jaidee",
          "OBR|1|ORD" + controlID + "|" + barcode + "||||20261215135501" + std::string(25, '|') + "Dr. Verify",
          "OBX|1|NM|GLU^Glucose||" + glu + "|mg/dL|3.5-5.0|HHHHHHHHHHHH|||F|||||Op A",
          "OBX|2|NM|K^Potassium||" + k + "||3.5-5.1|N|||F",
      },
      "\r");
}

// Sends the messages (one after another on one connection) and returns how many were acknowledged
// with AA.
int mllpSend(int port, const std::vector<std::string>& messages, const std::string& dir) {
  const std::string file = joinPath(dir, "send.hl7");
  EXPECT_TRUE(writeFileAtomic(file, joinWith(messages, "\r")));
  auto p = Process::start("timeout", {"20", "mllp_send", "--loose", "-p", std::to_string(port), "-f", file, "127.0.0.1"});
  EXPECT_TRUE(p) << p.error().message();
  if (!p) return 0;
  EXPECT_EQ((*p)->wait(30s), 0) << (*p)->stderrText();
  const std::string out = (*p)->stdoutText();
  int acks = 0;
  for (size_t at = out.find("MSA|AA|"); at != std::string::npos; at = out.find("MSA|AA|", at + 1)) ++acks;
  return acks;
}

std::optional<cloudstandin::Check> storedCheck(const CloudStandIn& cloud, int queueID, int checkID) {
  auto q = cloud.queue(queueID);
  if (!q) return std::nullopt;
  for (const auto& c : q->checks) {
    if (c.id == checkID) return c;
  }
  return std::nullopt;
}

bool valueStored(const CloudStandIn& cloud, int queueID, int checkID) {
  auto c = storedCheck(cloud, queueID, checkID);
  return c && !c->value.empty();
}

class UploadE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    cloud.setKeys(kPub, kPriv);
    ASSERT_TRUE(cloud.start());
    auto h = ServiceHarness::create("upload-e2e");
    ASSERT_TRUE(h) << h.error().message();
    svc = std::move(*h);
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    hl7Port = *port;
  }

  bridge::Config settings() const {
    bridge::Config c;
    c.enabled = true;
    c.publicKey = kPub;
    c.privateKey = kPriv;
    bridge::Device d;
    d.id = "xn1";
    d.name = "XN analyser";
    d.enabled = true;
    d.protocol = "hl7";
    d.mode = "listen";
    d.port = hl7Port;
    d.encoding = "utf-8";
    c.devices = {d};
    c.result.analystID = -1;
    c.result.inspectorID = 7;
    c.result.operators = {{"op a", {41, "Operator A"}}};
    return c;
  }
  void startService(const bridge::Config& cfg) {
    auto text = jsonx::marshalIndent(cfg, "", "  ");
    ASSERT_TRUE(text);
    ASSERT_TRUE(svc->writeBridgeConfig(*text));
    ASSERT_TRUE(svc->start(cloud.url()));
    ASSERT_TRUE(waitForTcpPort(hl7Port, kWait)) << svc->log();
  }
  std::vector<SpoolItem> items(std::string_view sub) const {
    return bridge::Spool(svc->spoolDir()).list(sub, 0);
  }
  // n items in done/ and none left in pending/ (filing writes the done copy before it deletes the
  // pending one).
  bool filed(size_t n) const { return items(bridge::kPending).empty() && items(bridge::kDone).size() == n; }
  size_t saves(int queueID) const { return cloud.requests("/queue/checks/" + std::to_string(queueID)).size(); }

  CloudStandIn cloud;
  std::unique_ptr<ServiceHarness> svc;
  int hl7Port = 0;
};

TEST_F(UploadE2ETest, AnORUEndsAsSavedValuesWithSigners) {
  cloud.addQueue(labQueue(7, "Q7"));
  startService(settings());
  ASSERT_EQ(mllpSend(hl7Port, {oru("M1", "Q7001", " 250 ", "4.1")}, svc->dataDir()), 1);

  ASSERT_TRUE(waitUntil([&] { return filed(1); }, kWait)) << svc->log();
  auto glu = storedCheck(cloud, 7, 71);
  ASSERT_TRUE(glu);
  EXPECT_EQ(glu->value, "250");
  EXPECT_EQ(glu->unit, "mg/dL");  // as the device sent it
  EXPECT_EQ(glu->flag, "HHHHHHHHHH");
  EXPECT_EQ(glu->directionDetail, "");  // the check has a default range: the device's is not used
  auto k = storedCheck(cloud, 7, 72);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->value, "4.1");
  EXPECT_EQ(k->unit, "mmol/L");  // the device sent none
  EXPECT_EQ(k->flag, "N");
  EXPECT_EQ(k->directionDetail, "3.5-5.1");
  auto q = cloud.queue(7);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->labAnalystID, 41);  // Op A through the operator bindings
  EXPECT_EQ(q->labInspectorID, 7);

  auto done = items(bridge::kDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].states, (std::vector<std::string>{"saved", "saved"}));
  EXPECT_EQ(done[0].attempts, 1);
  EXPECT_TRUE(svc->waitForLog("[BRIDGE] xn1: saved 2 result(s) to queue Q7", kWait));
  EXPECT_EQ(svc->stop(), 0);
}

TEST_F(UploadE2ETest, ResultsWaitOutACloudOutageAndArriveOnceItEnds) {
  cloud.addQueue(labQueue(1, "A"));
  cloud.addQueue(labQueue(2, "B"));
  cloud.addQueue(labQueue(3, "C"));
  startService(settings());
  // A tube saved before the outage.
  ASSERT_EQ(mllpSend(hl7Port, {oru("M1", "A01", "90", "4.0")}, svc->dataDir()), 1);
  ASSERT_TRUE(waitUntil([&] { return filed(1); }, kWait)) << svc->log();

  cloud.injectFault(Fault::http(500).repeat(0));
  // During the outage: two new tubes, and the first tube again (analysers repeat results).
  ASSERT_EQ(mllpSend(hl7Port, {oru("M2", "B01", "91", "4.1"), oru("M3", "C01", "92", "4.2"), oru("M4", "A01", "90", "4.0")},
                     svc->dataDir()),
            3);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto pending = items(bridge::kPending);
        return pending.size() == 3 && pending[0].attempts >= 1 && !pending[0].lastError.empty();
      },
      kWait))
      << svc->log();
  auto pending = items(bridge::kPending);
  EXPECT_THAT(pending[0].lastError, HasSubstr("500"));
  for (const SpoolItem& it : pending) EXPECT_EQ(it.states, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(svc->waitForLog("[BRIDGE] upload: ", kWait));

  cloud.clearFaults();
  ASSERT_TRUE(waitUntil([&] { return filed(4); }, kTickWait)) << svc->log();
  EXPECT_TRUE(valueStored(cloud, 2, 21) && valueStored(cloud, 2, 22));
  EXPECT_TRUE(valueStored(cloud, 3, 31) && valueStored(cloud, 3, 32));
  EXPECT_EQ(saves(1), 1u);  // the repeated tube was "same", never saved twice
  EXPECT_EQ(saves(2), 1u);
  EXPECT_EQ(saves(3), 1u);
  auto done = items(bridge::kDone);  // oldest first: M1 … M4
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0].states, (std::vector<std::string>{"saved", "saved"}));
  EXPECT_EQ(done[3].batch.results[0].barcode, "A01");
  EXPECT_EQ(done[3].states, (std::vector<std::string>{"same", "same"}));
  for (const SpoolItem& it : done) EXPECT_EQ(it.lastError, "");
  EXPECT_EQ(svc->stop(), 0);
}

TEST_F(UploadE2ETest, EveryAcknowledgedResultSurvivesACrashAndArrivesExactlyOnce) {
  constexpr int kTubes = 6;
  for (int i = 1; i <= kTubes; ++i) cloud.addQueue(labQueue(i, "T" + std::to_string(i) + "X"));
  const int cloudPort = cloud.port();
  const std::string cloudURL = cloud.url();
  cloud.stop();  // the cloud is unreachable while the results come in
  startService(settings());

  std::vector<std::string> messages;
  for (int i = 1; i <= kTubes; ++i) {
    messages.push_back(oru("M" + std::to_string(i), "T" + std::to_string(i) + "X01", std::to_string(100 + i), "4.0"));
  }
  ASSERT_EQ(mllpSend(hl7Port, messages, svc->dataDir()), kTubes);
  EXPECT_EQ(svc->kill9(), 128 + 9);

  ASSERT_TRUE(cloud.start(cloudPort)) << "the stand-in could not have its port back";
  ASSERT_EQ(cloud.url(), cloudURL);
  startService(settings());
  ASSERT_TRUE(waitUntil([&] { return filed(kTubes); }, kWait)) << svc->log();
  for (int i = 1; i <= kTubes; ++i) {
    auto glu = storedCheck(cloud, i, i * 10 + 1);
    ASSERT_TRUE(glu);
    EXPECT_EQ(glu->value, std::to_string(100 + i));
    EXPECT_EQ(saves(i), 1u) << "queue " << i;
  }
  EXPECT_TRUE(items(bridge::kFailed).empty());
  EXPECT_EQ(svc->stop(), 0);
}

}  // namespace
}  // namespace orva::test
