// Starting programs on either system with a real child (args_child.cpp, built beside this test):
// the arguments arrive exactly as given, whatever spaces, quotes and backslashes they hold.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/wait.h"

namespace orva::platform {
namespace {

// Accepts either separator, so "/b/t" gives "/b". A path without one comes back whole, because
// substr takes npos as "to the end".
std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("/\\")); }

std::string childPath() {
  auto self = executablePath();
  if (!self) return "";
#if defined(_WIN32)
  return folderOf(*self) + "\\orva-args-child.exe";
#else
  return folderOf(*self) + "/orva-args-child";
#endif
}

// Each entry can break a different quoting step on Windows, where arguments travel as one command
// line. An empty one vanishes unless quoted, and a final backslash after a space-holding text
// would escape the closing quote unless doubled.
const std::vector<std::string> kTrickyArguments = {
    "plain",
    "two words",
    "",
    R"(say "hi")",
    R"(ends with backslash\)",
    R"(C:\Program Files\ORVA\)",
    R"(back\\slashes\\"and quote)",
    "\"",
    "tab\there",
    "name=RUDORudu Reader Bridge",
    "--app=http://localhost:8008/bridge?a=1&b=2",
    "ไทย ภาษา",
};

// Must match the format the child prints, byte for byte; an empty argument becomes "[]".
std::string lines(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]\n";
  return out;
}

TEST(ProcessTest, ExecutablePathNamesThisProgram) {
  auto self = executablePath();
  ASSERT_TRUE(self) << self.error().message();
#if defined(_WIN32)
  EXPECT_TRUE(self->ends_with("\\platform_test.exe")) << *self;
#else
  EXPECT_TRUE(self->ends_with("/platform_test")) << *self;
#endif
}

TEST(ProcessTest, RunAndWaitPassesEveryArgumentUnchangedAndCollectsBothStreams) {
  auto r = runAndWait(childPath(), kTrickyArguments);
  ASSERT_TRUE(r) << r.error().message();
  // "done" comes last because the child flushes standard output before it writes to standard
  // error.
  EXPECT_EQ(r->output, lines(kTrickyArguments) + "done\n");
  // The child exits with its argument count, 12 here, so a split or lost argument shows in the
  // code too.
  EXPECT_EQ(r->exitCode, static_cast<int>(kTrickyArguments.size()));

  auto none = runAndWait(childPath(), {});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->output, "done\n");
  EXPECT_EQ(none->exitCode, 0);
}

TEST(ProcessTest, StartDetachedPassesArgumentsAndDoesNotWait) {
  auto dir = test::TempDir::create("process");
  ASSERT_TRUE(dir) << dir.error().message();
  const std::string report = dir->path() + "/report";
  // The option has to come first: the child looks only at its first argument and removes it, so
  // the report holds just the tricky ones.
  std::vector<std::string> args = {"--write=" + report};
  args.insert(args.end(), kTrickyArguments.begin(), kTrickyArguments.end());
  ASSERT_TRUE(startDetached(childPath(), args));
  auto read = [&] {
    std::ifstream in(report, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  // A file not there yet reads as empty, so polling goes on. The child renames its finished file
  // into place, so the first non-empty read is complete.
  ASSERT_TRUE(test::waitUntil([&] { return !read().empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(read(), lines(kTrickyArguments));
}

TEST(ProcessTest, AMissingProgramIsAnErrorNamingIt) {
#if defined(_WIN32)
  const std::string missing = R"(C:\nonexistent\orva-no-such-program.exe)";
#else
  const std::string missing = "/nonexistent/orva-no-such-program";
#endif
  auto r = runAndWait(missing, {});
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the reason after it is worded by the system; the error kind
  // is the same on both.
  EXPECT_TRUE(r.error().message().starts_with("exec " + missing + ": ")) << r.error().message();
  EXPECT_TRUE(r.error().is(ErrorKind::not_found)) << r.error().message();
  auto detached = startDetached(missing, {});
  ASSERT_FALSE(detached);
  EXPECT_TRUE(detached.error().message().starts_with("exec " + missing + ": ")) << detached.error().message();
}

}  // namespace
}  // namespace orva::platform
