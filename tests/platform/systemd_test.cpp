/*
 * Drives the systemd service manager against a shell script that stands in for systemctl, so the
 * machine's own services are not touched. A test puts the script's answers into files in a
 * temporary folder, calls the manager, then reads back the recorded calls, the poll count and the
 * unit file. The last two tests check how a process decides whether systemd started it, first with
 * given values and then through the real environment, which has to be restored afterwards.
 */
#include "platform/posix/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "base/files.h"

namespace orva::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A stand-in systemctl: records every call, fails the commands listed in fail-<word> files with the
// file's text, and answers is-active from a queue of states (the last one repeats).
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls"
if [ -f "$dir/fail-$1" ]; then cat "$dir/fail-$1" >&2; exit 1; fi
if [ "$1" = is-active ]; then
  n=$(cat "$dir/polls" 2>/dev/null || echo 0); echo $((n+1)) > "$dir/polls"
  state=$(sed -n "$((n+1))p" "$dir/states"); [ -n "$state" ] || state=$(tail -n 1 "$dir/states")
  echo "$state"; [ "$state" = active ] && exit 0; exit 3
fi
exit 0
)";

// Gives each test its own folder, named after the process id and the test, so parallel runs do not
// share calls or states.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("orva-systemd-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would bring old calls and poll counts
    // into this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "units");
    write("systemctl", kFakeSystemctl);
    fs::permissions(dir_ / "systemctl", fs::perms::owner_all);
    // The default answer: a stop without other states set up sees "inactive" at its first poll and
    // need not wait.
    write("states", "inactive\n");
    SystemdSettings s;
    s.unitDir = (dir_ / "units").string();
    s.systemctl = (dir_ / "systemctl").string();
    s.executable = "/opt/orva/orva-service";
    s.stopPoll = std::chrono::milliseconds(1);
    manager_ = newSystemdManager({"RUDORuduReader", "RUDORudu Reader Service", "reads cards"}, s);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces the file's old content. The temporary stream closes at the end of the statement, so
  // the text is on disk before the script reads it.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // A missing file reads as "", the same as an empty one.
  std::string read(const std::string& name) { return readFile((dir_ / name).string()).value_or(""); }
  fs::path unit() const { return dir_ / "units" / "RUDORuduReader.service"; }

  fs::path dir_;
  std::unique_ptr<ServiceManager> manager_;
};

TEST_F(SystemdTest, InstallWritesABootTimeUnitThatRestartsTheProgram) {
  ASSERT_TRUE(manager_->install());
  std::string text = readFile(unit().string()).value();
  EXPECT_THAT(text, HasSubstr("Description=RUDORudu Reader Service\n"));
  EXPECT_THAT(text, HasSubstr("ExecStart=\"/opt/orva/orva-service\"\n"));
  EXPECT_THAT(text, HasSubstr("Restart=always\n"));
  EXPECT_THAT(text, HasSubstr("KillMode=process\n"));
  EXPECT_THAT(text, HasSubstr("User=root\n"));
  EXPECT_THAT(text, HasSubstr("Environment=ProgramData=/var/lib\n"));
  EXPECT_THAT(text, HasSubstr("WantedBy=multi-user.target\n"));
  // An exact match: systemd must reread its units before it can enable the new one, and install
  // does not start the service.
  EXPECT_EQ(read("calls"), "daemon-reload\nenable RUDORuduReader.service\n");

  auto again = manager_->install();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service RUDORuduReader already exists");
}

TEST_F(SystemdTest, FailedEnableLeavesNothingInstalled) {
  // The script prints this to standard error and exits with 1. The expected message lacks the
  // final line feed, so the manager has to trim it.
  write("fail-enable", "Failed to enable unit: Access denied\n");
  auto st = manager_->install();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to enable unit: Access denied");
  EXPECT_FALSE(fs::exists(unit()));
}

TEST_F(SystemdTest, UninstallRemovesTheUnitAndRefusesAMissingOne) {
  auto missing = manager_->uninstall();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "service RUDORuduReader is not installed");

  ASSERT_TRUE(manager_->install());
  ASSERT_TRUE(manager_->uninstall());
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_THAT(read("calls"), HasSubstr("disable RUDORuduReader.service\n"));
}

TEST_F(SystemdTest, StopWaitsUntilTheServiceReportsStopped) {
  ASSERT_TRUE(manager_->install());
  // One line is used per poll. A stop that took "deactivating" for stopped would return at the
  // second poll; the count of 4 shows it went on to "inactive". With --no-block systemctl itself
  // does not wait, so the manager must.
  write("states", "active\ndeactivating\ndeactivating\ninactive\n");
  ASSERT_TRUE(manager_->stop());
  EXPECT_EQ(read("polls"), "4\n");
  EXPECT_THAT(read("calls"), HasSubstr("stop --no-block RUDORuduReader.service\n"));
}

TEST_F(SystemdTest, RestartStopsThenStartsAndStateFollowsTheManager) {
  ASSERT_TRUE(manager_->install());
  ASSERT_TRUE(manager_->restart());
  std::string calls = read("calls");
  // Calls are appended in order, so a smaller position means an earlier call.
  EXPECT_LT(calls.find("stop --no-block"), calls.find("start --no-block"));

  // The poll counter is not reset, but once it is past the end the script repeats the last line,
  // so this one line answers every later query.
  write("states", "active\n");
  EXPECT_EQ(manager_->state().value(), ServiceState::running);
  ASSERT_TRUE(manager_->uninstall());
  // The script would still answer "active" here, so the missing unit has to take precedence over
  // what systemctl says.
  EXPECT_EQ(manager_->state().value(), ServiceState::notInstalled);
}

TEST_F(SystemdTest, TheManagersOwnErrorTextReachesTheCaller) {
  // Nothing is installed here, yet start still reaches systemctl, and its text comes back without
  // the final line feed.
  write("fail-start", "Failed to start RUDORuduReader.service: Unit RUDORuduReader.service not found.\n");
  auto st = manager_->start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Failed to start RUDORuduReader.service: Unit RUDORuduReader.service not found.");
}

// Only the process systemd itself started counts as the service: a shell or a program that merely
// inherited a unit's environment is a hand run (no update loop, test mode allowed).
TEST(StartedBySystemd, OnlyTheManagersOwnProcess) {
  struct Case {
    const char* name;
    SystemdEnvironment env;
    std::optional<int> mainPid;  // what the unit's MainPID lookup answers
    bool started;
  };
  // A set exec pid decides alone: 41 is refused although the main pid matches, and "4x2" neither
  // counts as 4 nor falls back to the lookup. Only an empty one leads to the main pid, and without
  // an invocation id nothing else matters.
  const Case cases[] = {
      {"no invocation id", {"", "42"}, 42, false},
      {"exec pid is ours", {"abc", "42"}, std::nullopt, true},
      {"exec pid is another process", {"abc", "41"}, 42, false},
      {"exec pid unreadable", {"abc", "4x2"}, 42, false},
      {"older systemd, main pid is ours", {"abc", ""}, 42, true},
      {"older systemd, main pid is another", {"abc", ""}, 7, false},
      {"older systemd, no main pid known", {"abc", ""}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The process's own pid is passed as 42, so the table does not depend on the real one.
    EXPECT_EQ(startedBySystemd(c.env, 42, [&] { return c.mainPid; }), c.started) << c.name;
  }
}

// The same rule through the process's real environment and pid.
TEST(StartedBySystemd, AnInheritedInvocationIdIsAHandRun) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // The values are copied because setenv may invalidate the pointer from getenv; nullopt keeps
  // "not set" apart from "set but empty".
  std::vector<Saved> saved;
  for (const char* name : {"INVOCATION_ID", "SYSTEMD_EXEC_PID"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("INVOCATION_ID", "0123456789abcdef", 1);
  ::setenv("SYSTEMD_EXEC_PID", std::to_string(::getppid()).c_str(), 1);
  // The parent's pid plays the process systemd started, with this one having merely inherited its
  // variables.
  EXPECT_TRUE(runsInteractively());
  ::setenv("SYSTEMD_EXEC_PID", std::to_string(::getpid()).c_str(), 1);
  EXPECT_FALSE(runsInteractively());
  // Reached even when a check above fails, because EXPECT does not leave the test, so later tests
  // see the old environment.
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace orva::platform
