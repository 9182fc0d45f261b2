// The Windows build of the service under Wine, driven from Linux on loopback: it starts in test mode,
// answers /version and the console, stores and acknowledges an HL7 message sent with mllp_send, and
// answers /reader with the no-reader error (Wine has no smart-card service). The program comes from
// the environment (ORVA_WINDOWS_SERVICE, with ORVA_WINE and ORVA_WINE_PREFIX), which scripts/test's
// Windows stage sets; without it the test is skipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/files.h"
#include "base/text.h"
#include "bridge/spool.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/service_harness.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using namespace std::chrono_literals;

std::string env(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

class WindowsServiceE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string exe = env("ORVA_WINDOWS_SERVICE");
    if (exe.empty()) GTEST_SKIP() << "ORVA_WINDOWS_SERVICE is not set (scripts/test's Windows stage sets it)";
    ASSERT_TRUE(fileExists(exe)) << exe;
    const std::string wine = env("ORVA_WINE", "/usr/lib/wine/wine64");
    const std::string prefix = env("ORVA_WINE_PREFIX", joinPath(dirName(dirName(dirName(exe))), "wine-prefix"));
    auto h = ServiceHarness::create("windows-e2e", wineLaunch(wine, exe, prefix));
    ASSERT_TRUE(h) << h.error().message();
    svc = std::move(*h);
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    hl7Port = *port;
    // One HL7 device listening; the cloud address leads nowhere, so a stored batch stays pending.
    ASSERT_TRUE(svc->writeBridgeConfig(fmt::format(R"({{
  "enabled": true, "public_key": "pub", "private_key": "priv",
  "devices": [{{"id": "hl7a", "name": "HL7 analyser", "enabled": true, "protocol": "hl7", "mode": "listen",
               "port": {}, "encoding": "utf-8"}}]
}})",
                                                   hl7Port)));
    // Wine's first start in a prefix takes a while.
    ASSERT_TRUE(svc->start("http://127.0.0.1:9/api", 90s));
    ASSERT_TRUE(waitForTcpPort(hl7Port, 30s)) << svc->log();
  }

  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", svc->servicePort(), path); }

  std::unique_ptr<ServiceHarness> svc;
  int hl7Port = 0;
};

TEST_F(WindowsServiceE2ETest, ServesStoresAndAnswersWithoutAReader) {
  auto version = httpRequest(url("/version"));
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);
  EXPECT_EQ(version->body, R"({"version":"1.7.5"})");

  auto page = httpRequest(url("/bridge"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<html"), std::string::npos);
  auto state = consoleCall(svc->servicePort(), "GET", "state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  auto stateJson = nlohmann::json::parse(state->body, nullptr, false);
  ASSERT_TRUE(stateJson.is_object()) << state->body;
  EXPECT_EQ(stateJson["config"]["devices"][0]["id"], "hl7a") << state->body;
  EXPECT_EQ(stateJson["status"]["running"], true) << state->body;

  // An ORU sent with mllp_send: acknowledged AA once it is in the spool's pending folder.
  const std::string message = joinWith({"MSH|^~\\&|XN1|LAB|ORVA|CLINIC|20261215140307||ORU^R01|W1|P|2.5",
                                        "PID|1||HN42||Somchai^Jaidee", "OBR|1|ORDW1|W0001",
                                        "OBX|1|NM|GLU^Glucose||95|mg/dL|70-110|N|||F"},
                                       "\r");
  const std::string file = joinPath(svc->dataDir(), "send.hl7");
  ASSERT_TRUE(writeFileAtomic(file, message));
  auto sent = Process::start("timeout", {"30", "mllp_send", "--loose", "-p", std::to_string(hl7Port), "-f", file, "127.0.0.1"});
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ((*sent)->wait(40s), 0) << (*sent)->stderrText() << svc->log();
  EXPECT_NE((*sent)->stdoutText().find("MSA|AA|W1"), std::string::npos) << (*sent)->stdoutText();
  auto pending = bridge::Spool(svc->spoolDir()).list(bridge::kPending, 0);
  ASSERT_EQ(pending.size(), 1u) << svc->log();
  EXPECT_EQ(pending[0].batch.deviceID, "hl7a");
  ASSERT_EQ(pending[0].batch.results.size(), 1u);
  EXPECT_EQ(pending[0].batch.results[0].barcode, "W0001");
  EXPECT_EQ(pending[0].batch.results[0].value, "95");

  // No smart-card service: the answer names no reader, with every card member empty.
  auto reader = httpRequest(url("/reader"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->status, 200);
  auto answer = nlohmann::json::parse(reader->body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << reader->body;
  EXPECT_EQ(answer["status"], "error");
  EXPECT_EQ(answer["message"], "Error card readers not found.");
  ASSERT_TRUE(answer["card_data"].is_object());
  for (const auto& [key, value] : answer["card_data"].items()) EXPECT_EQ(value, "") << key;

  EXPECT_EQ(svc->stop(), 0) << svc->log();
}

}  // namespace
}  // namespace orva::test
