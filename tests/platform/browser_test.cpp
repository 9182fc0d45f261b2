/*
 * Checks the order of browser paths built from a lookup of folder variables and, outside Windows,
 * how real programs are run. The path test passes its own lookup, so the result does not depend on
 * the machine. The process test covers a program that exits with an error code and one that cannot
 * be executed.
 */
#include "platform/browser.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/process.h"

namespace orva::platform {
namespace {

TEST(BrowserTest, WindowsAppBrowsersTriesEdgeThenChromeUnderEachBaseSkippingEmptyOnes) {
  std::map<std::string, std::string> env = {
      {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
      {"ProgramFiles", ""},
      {"LocalAppData", R"(C:\Users\nurse\AppData\Local)"},
  };
  // A name missing from the map also reads as "", like ProgramFiles here. Two usable bases times
  // two browsers give four paths.
  auto paths = windowsAppBrowsers([&](const std::string& name) { return env[name]; });
  std::vector<std::string> want = {
      R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Users\nurse\AppData\Local\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
      R"(C:\Users\nurse\AppData\Local\Google\Chrome\Application\chrome.exe)",
  };
  EXPECT_EQ(paths, want);
}

// Linux only: it runs the POSIX shell.
#if !defined(_WIN32)
TEST(ProcessTest, RunAndWaitCollectsOutputAndExitCodeAndReportsMissingPrograms) {
  // A non-zero exit is still a successful run: the caller gets code 3 and both streams in one
  // text.
  auto r = runAndWait("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->output, "out\nerr\n");

  auto missing = runAndWait("/nonexistent/orva-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec /nonexistent/orva-no-such-program: No such file or directory");
  EXPECT_FALSE(startDetached("/nonexistent/orva-no-such-program", {}));
}
#endif

}  // namespace
}  // namespace orva::platform
