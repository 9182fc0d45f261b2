/*
 * Exercises Process against real children: output capture, exit codes, forced endings, cleanup by
 * the destructor and failed starts. Windows uses a small child program built for these tests,
 * other systems use sh and sleep, and the two sets check the same promises with the means of each
 * platform. Where a child must have reached a certain state before it is signalled, the test first
 * waits for "ready" in its output. The last test covers the waitUntil helper and runs on both.
 */
#include "support/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

#include <gtest/gtest.h>

#include "support/wait.h"

namespace orva::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#if defined(_WIN32)
// The child program of these tests, built beside this one.
const char* const kChild = ORVA_PROCESS_CHILD;

TEST(ProcessTest, PassesEnvironmentAndCapturesOutputAndExitCode) {
  // The space in the value shows that it reaches the child in one piece.
  auto p = Process::start(kChild, {"print", "ORVA_PROBE", "3"}, {.env = {{"ORVA_PROBE", "hello there"}}});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->wait(seconds(10)), 3);
  EXPECT_EQ((*p)->stdoutText(), "hello there\n");
  EXPECT_EQ((*p)->stderrText(), "oops\n");
  // The test's own variables reach the child too.
  auto inherited = Process::start(kChild, {"print", "PATH", "0"});
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ((*inherited)->wait(seconds(10)), 0);
  // The line break alone is 1 byte, so more than 1 means that PATH arrived with a value.
  EXPECT_GT((*inherited)->stdoutText().size(), 1u);
}

TEST(ProcessTest, Kill9AndStopEndAChildWithinBounds) {
  auto killed = Process::start(kChild, {"sleep"});
  ASSERT_TRUE(killed) << killed.error().message();
  ASSERT_TRUE(waitUntil([&] { return (*killed)->stdoutText() == "ready\n"; }, seconds(10)));
  EXPECT_FALSE((*killed)->wait(milliseconds(20)).has_value()) << "still running";
  EXPECT_EQ((*killed)->kill9(), Process::kKilled);
  // kill9() has already waited for the end, so the state must be settled with no further wait.
  EXPECT_FALSE((*killed)->running());

  // The child does not take Ctrl+Break (and under Wine none reaches it): stop() forces it after
  // its grace time and does not hang.
  auto stubborn = Process::start(kChild, {"sleep"});
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  auto t0 = std::chrono::steady_clock::now();
  const int code = (*stubborn)->stop(milliseconds(200));
  // Either ending is accepted: by force, or by Ctrl+Break where a console delivers it.
  EXPECT_TRUE(code == Process::kKilled || code == static_cast<int>(STATUS_CONTROL_C_EXIT)) << code;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, seconds(5));
}

TEST(ProcessTest, DestructorLeavesNoChildBehind) {
  // Kept outside the block because the Process, and with it pid(), is gone when the check runs.
  DWORD pid = 0;
  {
    auto p = Process::start(kChild, {"sleep"});
    ASSERT_TRUE(p) << p.error().message();
    pid = static_cast<DWORD>((*p)->pid());
  }
  // Either the id is gone or it names a process that has ended.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h != nullptr) {
    // A process handle is signalled once the process has ended. With a timeout of 0, a child still
    // running would give WAIT_TIMEOUT at once.
    EXPECT_EQ(::WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    ::CloseHandle(h);
  }
}

TEST(ProcessTest, MissingProgramIsAnError) {
  auto p = Process::start("C:\\nonexistent\\orva-no-such-program.exe", {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().is(ErrorKind::not_found)) << p.error().message();
  EXPECT_NE(p.error().message().find("orva-no-such-program"), std::string::npos) << p.error().message();
}

#else
TEST(ProcessTest, PassesEnvironmentAndCapturesOutputAndExitCode) {
  auto p = Process::start("sh", {"-c", "echo \"$ORVA_PROBE\"; echo oops >&2; exit 3"},
                          {.env = {{"ORVA_PROBE", "hello"}}});
  ASSERT_TRUE(p) << p.error().message();
  // Waiting first means that the child has written all its output before the files are read. A
  // timeout would give none, which is not equal to 3.
  EXPECT_EQ((*p)->wait(seconds(10)), 3);
  EXPECT_EQ((*p)->stdoutText(), "hello\n");
  EXPECT_EQ((*p)->stderrText(), "oops\n");
}

TEST(ProcessTest, StopEndsWithSigtermAndEscalatesToSigkill) {
  auto polite = Process::start("sleep", {"30"});
  ASSERT_TRUE(polite) << polite.error().message();
  EXPECT_FALSE((*polite)->wait(milliseconds(20)).has_value()) << "still running";
  // sleep leaves SIGTERM at its default action, so it ends within the grace time with 128 + 15 =
  // 143.
  EXPECT_EQ((*polite)->stop(), 128 + SIGTERM);

  // A child that ignores SIGTERM: stop() must not hang past its grace time.
  auto stubborn = Process::start("sh", {"-c", "trap '' TERM; echo ready; exec sleep 30"});
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  // Before the trap is set, SIGTERM would still end the shell and the result would be 143 instead
  // of 137.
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
  // The error has to come from start() itself, not as the exit code of a child that could not run
  // the program.
  EXPECT_NE(p.error().message().find("No such file"), std::string::npos) << p.error().message();
}

#endif

TEST(WaitUntilTest, GivesUpAfterTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitUntil([] { return false; }, milliseconds(50)));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, seconds(5));
  // The condition is false twice and true on the third call, so success shows that it is evaluated
  // again until it holds.
  int calls = 0;
  EXPECT_TRUE(waitUntil([&] { return ++calls == 3; }, seconds(5)));
}

}  // namespace
}  // namespace orva::test
