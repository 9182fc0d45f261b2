// The command words of the real orva-service program: exact output and exit code.
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::test {
namespace {

struct RunResult {
  int exitCode;
  std::string out;
};

class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create("orva-cli");
    ASSERT_TRUE(dir);
    dir_ = std::make_unique<TempDir>(std::move(*dir));
  }
  RunResult run(std::vector<std::string> args) {
    auto p = Process::start(ORVA_SERVICE_PATH, args, {.env = {{"ProgramData", dir_->path()}}});
    if (!p) return {-1, p.error().message()};
    auto code = (*p)->wait(std::chrono::seconds(20));
    return {code.value_or(-1), (*p)->stdoutText()};
  }
  std::string configPath() const { return dir_->path() + "/ORVA/RUDORuduReader/config.json"; }

  std::unique_ptr<TempDir> dir_;
};

TEST_F(CommandLineTest, PortAndVersionWords) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out;
  };
  const Case cases[] = {
      {{"version"}, 0, "1.7.5\n"},
      {{"port"}, 0, "8008\n"},
      {{"port", "80"}, 1, "Failed to set port: พอร์ตต้องอยู่ระหว่าง 1024-65535\n"},
      {{"port", "abc"}, 1, "Failed to set port: พอร์ตต้องเป็นตัวเลข\n"},
      {{"port", " 9000 "}, 0, "Port set to 9000 (restart the service to apply)\n"},
      {{"port"}, 0, "9000\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
  EXPECT_EQ(readFile(configPath()).value_or(""), "{\n  \"port\": 9000\n}\n");
}

TEST_F(CommandLineTest, ABrokenSettingsFileReadsAsTheDefaultPort) {
  ASSERT_TRUE(makeDirs(dir_->path() + "/ORVA/RUDORuduReader"));
  for (std::string broken : {"{\"port\": 90", "", "\x00\xff garbage", "{\"port\": \"9000\"}", "{\"port\": 80}"}) {
    ASSERT_TRUE(writeFileAtomic(configPath(), broken));
    RunResult r = run({"port"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "8008\n") << broken;
  }
}

}  // namespace
}  // namespace orva::test
