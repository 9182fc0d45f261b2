// The real service with a bridge that cannot run: the card reader and /version must not care.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

class BrokenBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("orva-e2e-bridge");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<TempDir>(std::move(*dir));
    auto port = freeTcpPort();
    ASSERT_TRUE(port);
    port_ = *port;
  }
  // Starts the service on the prepared data folder and waits for the log line.
  void startAndExpectLog(const std::string& line) {
    auto svc = Process::start(ORVA_SERVICE_PATH, {},
                              {.env = {{"RUDORUDU_DATA_DIR", dir_->path()},
                                       {"RUDORUDU_PORT", std::to_string(port_)},
                                       {"ProgramData", dir_->path()}}});
    ASSERT_TRUE(svc) << svc.error().message();
    service_ = std::move(*svc);
    ASSERT_TRUE(waitUntil([&] { return service_->stderrText().find(line) != std::string::npos; }, seconds(10)))
        << service_->stderrText();
    // The bridge logs before the HTTP server listens: wait for the port to answer.
    auto version = httpRequest(fmt::format("http://127.0.0.1:{}/version", port_));
    ASSERT_TRUE(waitUntil(
        [&] {
          version = httpRequest(fmt::format("http://127.0.0.1:{}/version", port_));
          return version.has_value();
        },
        seconds(10)));
    EXPECT_EQ(version->body, R"({"version":"1.7.5"})");
    auto reader = httpRequest(fmt::format("http://127.0.0.1:{}/reader", port_));
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->status, 200);
    EXPECT_THAT(reader->body, HasSubstr(R"("status":"error")"));
    EXPECT_EQ(service_->stop(), 0);
  }

  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::unique_ptr<Process> service_;
};

TEST_F(BrokenBridgeTest, DamagedSettingsFileIsLoggedAndTheCardReaderServesOn) {
  ASSERT_TRUE(writeFileAtomic(dir_->path() + "/bridge.json", R"({"enabled": tru)"));
  startAndExpectLog("[BRIDGE] bridge.json เสีย: ");
}

TEST_F(BrokenBridgeTest, UncreatableSpoolDisablesTheBridgeOnly) {
  ASSERT_TRUE(writeFileAtomic(dir_->path() + "/bridge", "a file where the spool folder belongs"));
  startAndExpectLog("[BRIDGE] disabled: ");
}

}  // namespace
}  // namespace orva::test
