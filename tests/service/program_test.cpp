#include "service/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "support/fault_fs.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "net/tcp.h"

namespace orva::service {
namespace {

namespace fs = std::filesystem;
using orva::test::httpRequest;

using orva::test::waitUntil;
using std::chrono::seconds;

int freePort() { return orva::test::freeTcpPort().value_or(0); }

// The whole body is compared, so this literal has to change together with the version the service
// reports; otherwise start() waits out its 10 seconds and fails.
bool answersVersion(int port) {
  auto a = httpRequest("http://127.0.0.1:" + std::to_string(port) + "/version", "GET", 2000);
  return a && a->status == 200 && a->body == R"({"version":"1.7.5"})";
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side in separate folders; a leftover
    // from an earlier process with the same id is removed first.
    dir_ = fs::temp_directory_path() / ("orva-program-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "data");
    ::setenv("ProgramData", dir_.c_str(), 1);
    ::unsetenv("RUDORUDU_DATA_DIR");
    ::unsetenv("RUDORUDU_PORT");
  }
  void TearDown() override {
    // Stopping comes before the folder is removed, so that no running service still uses it. prog_
    // is null once a test has reset it, and the result is ignored because a test may have stopped
    // the service already.
    if (prog_) (void)prog_->stop();
    ::unsetenv("RUDORUDU_DATA_DIR");
    ::unsetenv("RUDORUDU_PORT");
    ::unsetenv("ProgramData");
    fs::remove_all(dir_);
  }

  // Starts the service and waits until it answers on the given port.
  void start(bool interactive, int expectedPort) {
    prog_ = std::make_unique<Program>(interactive);
    prog_->start();
    // A failed ASSERT here leaves only start(), not the test that called it.
    ASSERT_TRUE(waitUntil([&] { return prog_->currentPort() == expectedPort && answersVersion(expectedPort); }, seconds(10)));
  }
  std::string configText() { return readFile(appconfig::configPath()).value_or("<none>"); }

  fs::path dir_;
  std::unique_ptr<Program> prog_;
};

TEST_F(ProgramTest, SwitchMovesToTheNewPortKeepsTheOldOneBrieflyAndStoresIt) {
  int first = freePort(), second = freePort();
  ASSERT_TRUE(appconfig::save(first));
  start(false, first);

  EXPECT_TRUE(prog_->setPort(first));  // the current port: nothing to do
  ASSERT_TRUE(prog_->setPort(second));
  EXPECT_EQ(prog_->currentPort(), second);
  EXPECT_TRUE(answersVersion(second));
  EXPECT_TRUE(answersVersion(first)) << "the old port must still answer right after the switch";
  EXPECT_EQ(appconfig::load(), second);
  // Polled because the old port closes by itself some time after setPort returns; no answer at all
  // counts as refused.
  EXPECT_TRUE(waitUntil([&] { return !httpRequest("http://127.0.0.1:" + std::to_string(first) + "/version"); }, seconds(10)))
      << "the old port must refuse once the grace time is over";
  auto reader = httpRequest("http://127.0.0.1:" + std::to_string(second) + "/reader", "OPTIONS");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->status, 200);
}

// config.json and the port the service answers on must agree whatever part of the save fails.
TEST_F(ProgramTest, ASwitchWhoseSaveFailsAfterTheRenameStillMovesAndOneFailingBeforeDoesNot) {
  using Op = test::FaultFs::Op;
  // Hides the namespace alias fs in this test. Program, save and load share this one object, so
  // the faults set below reach the service's own save.
  test::FaultFs fs;
  int first = freePort(), second = freePort(), third = freePort();
  ASSERT_TRUE(appconfig::save(first, fs));
  prog_ = std::make_unique<Program>(false, fs);
  prog_->start();
  ASSERT_TRUE(waitUntil([&] { return prog_->currentPort() == first && answersVersion(first); }, seconds(10)));

  auto failOn = [&](Op which) {
    // The hook runs after failOn has returned, so it has to capture which by value.
    fs.setFault([which](Op op, const std::string& path) -> std::optional<Error> {
      if (op == which) return systemError("fault", path, EIO);
      return std::nullopt;
    });
  };
  failOn(Op::syncDir);  // written and renamed, the folder not flushed
  // The rename has already put the new file in place, so the switch must succeed although the save
  // reports an error: a restart would read the second port.
  ASSERT_TRUE(prog_->setPort(second));
  EXPECT_EQ(prog_->currentPort(), second);
  EXPECT_TRUE(answersVersion(second));
  EXPECT_EQ(appconfig::load(fs), second);

  failOn(Op::rename);  // nothing changed on disk
  EXPECT_FALSE(prog_->setPort(third));
  EXPECT_EQ(prog_->currentPort(), second);
  EXPECT_EQ(appconfig::load(fs), second);
  EXPECT_FALSE(httpRequest("http://127.0.0.1:" + std::to_string(third) + "/version", "GET", 2000));
}

TEST_F(ProgramTest, RefusedSwitchesLeaveTheServiceWhereItWas) {
  int first = freePort();
  ASSERT_TRUE(appconfig::save(first));
  start(false, first);

  auto low = prog_->setPort(80);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().message(), "พอร์ตต้องอยู่ระหว่าง 1024-65535");

  // Port 0 lets the system pick a free port. The listener stays open to the end of the test, which
  // keeps that port busy for setPort.
  auto taken = net::TcpListener::listen("", 0);
  ASSERT_TRUE(taken);
  auto busy = prog_->setPort(taken->port());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), fmt::format("พอร์ต {} มีโปรแกรมอื่นใช้อยู่", taken->port()));
  EXPECT_EQ(prog_->currentPort(), first);
  EXPECT_TRUE(answersVersion(first));
  EXPECT_EQ(appconfig::load(), first);
}

TEST_F(ProgramTest, TestModeServesItsOwnPortAndNeverStoresASwitch) {
  int configured = freePort(), testPort = freePort(), next = freePort();
  ASSERT_TRUE(appconfig::save(configured));
  // The raw text is compared, not just the loaded port, so any rewrite that alters the file is
  // noticed.
  std::string before = configText();
  ::setenv("RUDORUDU_DATA_DIR", (dir_ / "data").c_str(), 1);
  ::setenv("RUDORUDU_PORT", std::to_string(testPort).c_str(), 1);
  start(true, testPort);
  EXPECT_TRUE(prog_->testMode());
  ASSERT_TRUE(prog_->setPort(next));
  EXPECT_TRUE(answersVersion(next));
  EXPECT_EQ(configText(), before);
}

TEST_F(ProgramTest, AnUnusableTestPortKeepsTheConfiguredOne) {
  int configured = freePort();
  ASSERT_TRUE(appconfig::save(configured));
  ::setenv("RUDORUDU_DATA_DIR", (dir_ / "data").c_str(), 1);
  // One value is below the lowest allowed port, 1024, and the other is set but empty; both fall
  // back to the stored port.
  for (const char* value : {"80", ""}) {
    ::setenv("RUDORUDU_PORT", value, 1);
    start(true, configured);
    // The next round starts on the same configured port, so this server has to let go of it first.
    ASSERT_TRUE(prog_->stop());
    prog_.reset();
  }
}

TEST_F(ProgramTest, UnderTheServiceManagerTheTestFolderIsIgnored) {
  int configured = freePort();
  ASSERT_TRUE(appconfig::save(configured));
  ::setenv("RUDORUDU_DATA_DIR", (dir_ / "data").c_str(), 1);
  ::setenv("RUDORUDU_PORT", std::to_string(freePort()).c_str(), 1);
  start(false, configured);
  EXPECT_FALSE(prog_->testMode());
}

TEST_F(ProgramTest, StopClosesTheServerAndIsSafeToRepeat) {
  int port = freePort();
  ASSERT_TRUE(appconfig::save(port));
  start(false, port);
  ASSERT_TRUE(prog_->stop());
  EXPECT_FALSE(httpRequest("http://127.0.0.1:" + std::to_string(port) + "/version", "GET", 2000));
  EXPECT_TRUE(prog_->stop());
}

TEST_F(ProgramTest, SwitchAfterStopIsRefusedAndLeavesNothingServing) {
  int port = freePort(), next = freePort();
  ASSERT_TRUE(appconfig::save(port));
  start(false, port);
  ASSERT_TRUE(prog_->stop());
  // The port is free and within range, so only the earlier stop can be the reason for the refusal.
  auto late = prog_->setPort(next);
  ASSERT_FALSE(late) << "a switch after Stop would start a server nothing closes";
  EXPECT_EQ(late.error().message(), "บริการกำลังหยุดทำงาน เปลี่ยนพอร์ตไม่ได้");
  EXPECT_FALSE(httpRequest("http://127.0.0.1:" + std::to_string(next) + "/version", "GET", 2000));
  EXPECT_EQ(appconfig::load(), port);
}

}  // namespace
}  // namespace orva::service
