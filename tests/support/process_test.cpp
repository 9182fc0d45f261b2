#include "support/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ProcessTest, PassesEnvironmentAndCapturesOutputAndExitCode) {
  auto p = Process::start("sh", {"-c", "echo \"$ORVA_PROBE\"; echo oops >&2; exit 3"},
                          {.env = {{"ORVA_PROBE", "hello"}}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->wait(seconds(10)), 3);
  EXPECT_EQ((*p)->stdoutText(), "hello\n");
  EXPECT_EQ((*p)->stderrText(), "oops\n");
}

TEST(ProcessTest, StopEndsWithSigtermAndEscalatesToSigkill) {
  auto polite = Process::start("sleep", {"30"});
  ASSERT_TRUE(polite) << polite.error().message();
  EXPECT_FALSE((*polite)->wait(milliseconds(20)).has_value()) << "still running";
  EXPECT_EQ((*polite)->stop(), 128 + SIGTERM);

  // A child that ignores SIGTERM: stop() must not hang past its grace time.
  auto stubborn = Process::start("sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"});
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  ASSERT_TRUE(waitUntil([&] { return (*stubborn)->stdoutText() == "ready\n"; }, seconds(10)));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ((*stubborn)->stop(milliseconds(200)), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
}

TEST(ProcessTest, DestructorLeavesNoChildBehind) {
  pid_t pid;
  {
    auto p = Process::start("sleep", {"30"});
    ASSERT_TRUE(p) << p.error().message();
    pid = (*p)->pid();
  }
  // Reaped as well as ended: the pid is no longer ours to signal.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto p = Process::start("/nonexistent/orva-no-such-program", {});
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("No such file"), std::string::npos) << p.error().message();
}

TEST(WaitUntilTest, GivesUpAfterTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitUntil([] { return false; }, milliseconds(50)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, seconds(5));
  int calls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++calls == 3; }, seconds(5)));
}

}  // namespace
}  // namespace orva::test
