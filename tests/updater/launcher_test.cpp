#include <gmock/gmock.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "platform/installer.h"
#include "updater/internal.h"
#include "updater/tls_server.h"

namespace orva::updater {
namespace {

using ::testing::ElementsAre;

TEST(InstallerCommand, Windows) {
  auto c = platform::windowsInstallerCommand("D:\\Win", "C:\\Program Files\\App\\update\\RUDORudu_update_1.8.0.exe",
                                             "C:\\Program Files\\App\\update\\install.log", "RUDORuduReader");
  EXPECT_EQ(c.interpreter, "D:\\Win\\System32\\cmd.exe");
  EXPECT_EQ(c.commandLine,
            "\"D:\\Win\\System32\\cmd.exe\" /S /C \"\"C:\\Program Files\\App\\update\\RUDORudu_update_1.8.0.exe\" "
            "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP- /LOG=\"C:\\Program Files\\App\\update\\install.log\" & "
            "\"D:\\Win\\System32\\sc.exe\" start RUDORuduReader\"");
  EXPECT_EQ(platform::windowsInstallerCommand("", "i", "l", "s").interpreter, "C:\\Windows\\System32\\cmd.exe");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Waits (bounded) for a file that a detached child writes.
bool appears(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fileExists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fileExists(path);
}

#if defined(_WIN32)
// The real launcher through cmd.exe: a stand-in installer in a folder with spaces receives the
// switches and the log path as single arguments. (The service started after it does not exist;
// sc.exe only fails.)
TEST(LaunchInstaller, InstallerGetsTheSwitchesThroughCmd) {
  testing::TempDir dir;
  const std::string folder = dir.file("Program Files/RUDORudu Reader/update");
  ASSERT_TRUE(makeDirs(folder));
  const std::string installer = joinPath(folder, "RUDORudu_update_1.8.0.exe");
  auto stand_in = readFile(ORVA_INSTALLER_STAND_IN);
  ASSERT_TRUE(stand_in) << stand_in.error().message();
  ASSERT_TRUE(writeFileAtomic(installer, *stand_in));
  const std::string logPath = joinPath(folder, "install.log");
  Options o;
  o.serviceName = "OrvaLauncherTestNoSuchService";
  auto st = launchInstaller(installer, logPath, o);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(appears(installer + ".args"));
  EXPECT_THAT(lines(readFile(installer + ".args").value()),
              ElementsAre("/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-", "/LOG=" + logPath));
}
#else

// Process group and session of a process from its /proc stat line (fields 5 and 6).
std::pair<long, long> groupAndSession(const std::string& stat) {
  std::istringstream rest(stat.substr(stat.rfind(')') + 1));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  return {pgrp, session};
}

// The real launcher on a harmless script, with a stand-in systemctl first in PATH.
TEST(LaunchInstaller, RunsDetachedInItsOwnSessionThenStartsTheService) {
  testing::TempDir dir;
  const std::string bin = dir.file("bin");
  ASSERT_TRUE(makeDirs(bin));
  ASSERT_TRUE(writeFileAtomic(bin + "/systemctl", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.file("systemctl.tmp") +
                                                      "\"\nmv \"" + dir.file("systemctl.tmp") + "\" \"" +
                                                      dir.file("systemctl.args") + "\"\n",
                              {.mode = 0755}));
  const std::string installer = dir.file("RUDORudu_update_1.8.0");
  ASSERT_TRUE(writeFileAtomic(installer,
                              "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir.file("installer.args") + "\"\ncat /proc/$$/stat > \"" +
                                  dir.file("installer.stat") + "\"\n",
                              {.mode = 0600}));  // as downloaded: not executable yet

  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  Options o;
  o.serviceName = "TestSvc";
  auto st = launchInstaller(installer, dir.file("install.log"), o);
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(st) << st.error().message();

  // The chain ends with systemctl; wait for it (bounded), not for a fixed time.
  ASSERT_TRUE(appears(dir.file("systemctl.args")));
  EXPECT_THAT(lines(readFile(dir.file("systemctl.args")).value()), ElementsAre("start", "TestSvc"));
  EXPECT_THAT(lines(readFile(dir.file("installer.args")).value()),
              ElementsAre("--verysilent", "--suppressmsgboxes", "--norestart", "--log=" + dir.file("install.log")));
  struct stat sb;
  ASSERT_EQ(::stat(installer.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  auto [pgrp, session] = groupAndSession(readFile(dir.file("installer.stat")).value());
  EXPECT_NE(session, static_cast<long>(::getsid(0)));  // not in the service's session
  EXPECT_EQ(pgrp, session);                            // in the group of the new session's leader
}
#endif

TEST(LaunchInstaller, MissingInstallerIsAnError) {
  testing::TempDir dir;
  Options o;
  auto st = launchInstaller(dir.file("absent"), dir.file("install.log"), o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("absent"));
}

}  // namespace
}  // namespace orva::updater
