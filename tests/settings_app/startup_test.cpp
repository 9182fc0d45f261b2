// The program itself: without a window system it ends at once with exit code 1 and says why,
// instead of letting the toolkit abort.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.h"

#ifndef ORVA_SETTINGS_PATH
#error "ORVA_SETTINGS_PATH is set by the build"
#endif

namespace {

TEST(SettingsProgram, NoWindowSystemEndsWithExitCodeOne) {
  char tmpl[] = "/tmp/settings-startup-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string errFile = std::string(tmpl) + "/stderr.txt";
  const std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ProgramData=") + tmpl +
                          " timeout 20 '" ORVA_SETTINGS_PATH "' 2>'" + errFile + "'";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(orva::readFile(errFile).value_or("").find("no window system"), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

}  // namespace
