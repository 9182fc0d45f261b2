/*
 * Runs command lines through runCommand and checks exit codes and exact output. The fixture points
 * the ProgramData variable at a temporary folder of its own, so the port command stores its
 * config.json there and the open command reads the port back from it. Service actions go to a
 * manager that records them and fails on request, and the browser is a callback that notes the
 * address. Words that are not commands give no result at all, which is different from a command
 * that fails with exit code 1.
 */
#include "service/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "support/env.h"

namespace orva::service {
namespace {

namespace fs = std::filesystem;

class FakeManager : public platform::ServiceManager {
 public:
  // An action without an entry succeeds. An entry stays in force until the test removes it.
  std::map<std::string, std::string> failures;  // action → error text
  std::vector<std::string> calls;

  Status install() override { return act("install"); }
  Status uninstall() override { return act("uninstall"); }
  Status start() override { return act("start"); }
  Status stop() override { return act("stop"); }
  Status restart() override { return act("restart"); }
  Result<platform::ServiceState> state() override { return platform::ServiceState::unknown; }

 private:
  Status act(const std::string& name) {
    // Recorded before the failure is looked up, so failed actions count as calls too.
    calls.push_back(name);
    if (auto it = failures.find(name); it != failures.end()) return fail(it->second);
    return {};
  }
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder. What
    // an earlier process with the same id left is removed first, since a stored port would break
    // the test of the default.
    dir_ = fs::temp_directory_path() / ("orva-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Must be in place before the first command, which finds its settings through this variable.
    programData_.emplace("ProgramData", dir_.string());
  }
  void TearDown() override {
    // Ends the override before the folder it names is deleted.
    programData_.reset();
    fs::remove_all(dir_);
  }

  // Only for words that are commands: an empty result fails the test and becomes exit code -1.
  // Tests of other words call runCommand themselves.
  CommandResult run(std::vector<std::string> args) {
    auto r = runCommand(args, manager_, [this](const std::string& url) -> Status {
      // Noted before the failure switch is looked at, so a failed attempt is in the list as well.
      opened_.push_back(url);
      if (browserFails_) return fail("exec xdg-open: No such file or directory");
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return r.value_or(CommandResult{-1, ""});
  }
  fs::path configFile() const { return dir_ / "ORVA" / "RUDORuduReader" / "config.json"; }

  fs::path dir_;
  // Optional because its value depends on dir_, which is known only in SetUp, and because TearDown
  // has to end it early.
  std::optional<test::ScopedEnv> programData_;
  FakeManager manager_;
  std::vector<std::string> opened_;
  bool browserFails_ = false;
};

TEST_F(CliTest, ServiceCommandsReportSuccessAndTheManagersError) {
  struct Case {
    std::string word, success, failurePrefix;
  };
  const Case cases[] = {
      {"install", "Service installed successfully\n", "Failed to install service: "},
      {"uninstall", "Service uninstalled successfully\n", "Failed to uninstall service: "},
      {"start", "Service started successfully\n", "Failed to start service: "},
      {"stop", "Service stopped successfully\n", "Failed to stop service: "},
      {"restart", "Service restarted successfully\n", "Failed to restart service: "},
  };
  for (const auto& c : cases) {
    manager_.failures.clear();
    // The extra word must neither change the outcome nor cause an error.
    CommandResult ok = run({c.word, "ignored-extra"});
    EXPECT_EQ(ok.exitCode, 0) << c.word;
    EXPECT_EQ(ok.output, c.success);

    manager_.failures[c.word] = "service RUDORuduReader is not installed";
    CommandResult bad = run({c.word});
    EXPECT_EQ(bad.exitCode, 1) << c.word;
    EXPECT_EQ(bad.output, c.failurePrefix + "service RUDORuduReader is not installed\n");
  }
  // Five commands, each run once with success and once with failure.
  EXPECT_EQ(manager_.calls.size(), 10u);
}

TEST_F(CliTest, PortShowsTheDefaultThenStoresAValidatedValue) {
  // The folder is empty at this point, so the answer is the built-in default.
  EXPECT_EQ(run({"port"}).output, "8008\n");

  CommandResult set = run({"port", "9000"});
  EXPECT_EQ(set.exitCode, 0);
  EXPECT_EQ(set.output, "Port set to 9000 (restart the service to apply)\n");
  // Compares the file's bytes, so indentation and the final newline are part of what is checked.
  EXPECT_EQ(readFile(configFile().string()).value(), "{\n  \"port\": 9000\n}\n");
  EXPECT_EQ(run({"port"}).output, "9000\n");

  struct Case {
    std::string value, output;
  };
  const Case bad[] = {
      {"80", "Failed to set port: พอร์ตต้องอยู่ระหว่าง 1024-65535\n"},
      {"abc", "Failed to set port: พอร์ตต้องเป็นตัวเลข\n"},
      {"", "Failed to set port: พอร์ตต้องเป็นตัวเลข\n"},
  };
  for (const auto& c : bad) {
    CommandResult r = run({"port", c.value});
    EXPECT_EQ(r.exitCode, 1) << c.value;
    EXPECT_EQ(r.output, c.output);
  }
  // The rejected values must leave the stored port as it was.
  EXPECT_EQ(run({"port"}).output, "9000\n");
}

TEST_F(CliTest, OpenAimsTheBrowserAtTheConsoleOfTheConfiguredPort) {
  run({"port", "9100"});
  CommandResult ok = run({"open"});
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.output, "");
  ASSERT_EQ(opened_.size(), 1u);
  // The port comes from the file written by the command before, not from a running service.
  EXPECT_EQ(opened_[0], "http://localhost:9100/bridge");

  browserFails_ = true;
  CommandResult bad = run({"open"});
  EXPECT_EQ(bad.exitCode, 1);
  // The opener's own error text does not appear; the user gets the address to open by hand.
  EXPECT_EQ(bad.output, "เปิดเบราว์เซอร์ไม่ได้ — เปิดเองที่ http://localhost:9100/bridge\n");
}

TEST_F(CliTest, VersionAndNonCommands) {
  EXPECT_EQ(run({"version"}).output, "1.7.5\n");
  // No opener is needed here, as none of these words gets as far as the browser.
  EXPECT_FALSE(runCommand({}, manager_, nullptr).has_value());
  EXPECT_FALSE(runCommand({"Install"}, manager_, nullptr).has_value());  // compared exactly
  EXPECT_FALSE(runCommand({"serve"}, manager_, nullptr).has_value());
  EXPECT_TRUE(manager_.calls.empty());
}

}  // namespace
}  // namespace orva::service
