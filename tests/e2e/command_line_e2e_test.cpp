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

// Without ProgramData (sudo, an empty environment) the port and open words still act on the
// installed service's settings under /var/lib, not on a file beside the program. The program runs
// in a mount namespace of its own where a temporary folder stands in for /var/lib, and from a
// copy in another temporary folder, so neither the machine's /var/lib nor the build tree is touched.
TEST(CommandLineWithoutProgramData, PortAndOpenUseTheInstalledServicesFolder) {
  auto probe = Process::start("unshare", {"--mount", "true"});
  if (!probe || (*probe)->wait(std::chrono::seconds(20)) != 0) GTEST_SKIP() << "no mount namespace for this test";

  auto dir = TempDir::create("orva-cli-noenv");
  ASSERT_TRUE(dir);
  const std::string bin = dir->path() + "/bin";
  const std::string varLib = dir->path() + "/var-lib";
  const std::string fakeBin = dir->path() + "/fake-bin";
  for (const std::string& d : {bin, varLib, fakeBin}) ASSERT_TRUE(makeDirs(d));
  const std::string program = bin + "/orva-service";
  ASSERT_TRUE(writeFileAtomic(program, readFile(ORVA_SERVICE_PATH).value_or(""), {.mode = 0755}));
  // The desktop's opener, replaced by one that notes the address it was given.
  const std::string opened = dir->path() + "/opened";
  ASSERT_TRUE(writeFileAtomic(fakeBin + "/xdg-open", "#!/bin/sh\necho \"$1\" > " + opened + ".tmp && /bin/mv " + opened +
                                                         ".tmp " + opened + "\n", {.mode = 0755}));

  auto run = [&](std::vector<std::string> env, std::vector<std::string> args) -> RunResult {
    std::vector<std::string> all = {"--mount", "sh", "-c", "mount --bind \"$1\" /var/lib && shift && exec \"$@\"",
                                    "sh", varLib, "env", "-i"};
    all.insert(all.end(), env.begin(), env.end());
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    auto p = Process::start("unshare", all);
    if (!p) return {-1, p.error().message()};
    auto code = (*p)->wait(std::chrono::seconds(20));
    return {code.value_or(-1), (*p)->stdoutText() + (*p)->stderrText()};
  };

  RunResult set = run({}, {"port", "9000"});
  EXPECT_EQ(set.exitCode, 0) << set.out;
  EXPECT_EQ(set.out, "Port set to 9000 (restart the service to apply)\n");
  EXPECT_EQ(readFile(varLib + "/ORVA/RUDORuduReader/config.json").value_or("<missing>"), "{\n  \"port\": 9000\n}\n");
  EXPECT_FALSE(fileExists(bin + "/config.json"));

  RunResult read = run({}, {"port"});
  EXPECT_EQ(read.out, "9000\n");

  RunResult open = run({"PATH=" + fakeBin}, {"open"});
  EXPECT_EQ(open.exitCode, 0) << open.out;
  ASSERT_TRUE(waitUntil([&] { return fileExists(opened); }, std::chrono::seconds(10)));
  EXPECT_EQ(readFile(opened).value_or(""), "http://localhost:9000/bridge\n");
}

}  // namespace
}  // namespace orva::test
