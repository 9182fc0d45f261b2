#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"

namespace orva {
namespace {

const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

TEST(LogTest, OneLineWithTimePrefixPerCall) {
  std::vector<std::string> lines;
  setLogSink([&](std::string_view line) { lines.emplace_back(line); });
  logPrintf("[XRAY] {}: {} items", "worklist", 3);
  logLine("ends with a break\n");
  logLine("");
  setLogSink({});

  ASSERT_EQ(lines.size(), 3u);
  const char* texts[] = {"[XRAY] worklist: 3 items", "ends with a break", ""};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], texts[i]);
  }
}

TEST(LogTest, WritesToStandardErrorWithoutASink) {
  char path[] = "/tmp/orva-log-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::fflush(stderr);
  int saved = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  logLine("to stderr");
  logPrintf("second {}", 2);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(fd);

  auto text = readFile(path);
  ::unlink(path);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stderr\n)"
                                                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n)")))
      << *text;
}

}  // namespace
}  // namespace orva
