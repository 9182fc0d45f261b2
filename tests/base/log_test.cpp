/*
 * Checks that each log call yields one line with a time prefix and one closing line break, first
 * through a sink that collects the lines, then on standard error with no sink set. The second test
 * redirects descriptor 2 to a temporary file and reads it back once the redirection has ended.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <random>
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
  // The sink holds a reference to lines, so it must be removed before that vector goes out of
  // scope.
  setLogSink({});

  ASSERT_EQ(lines.size(), 3u);
  const char* texts[] = {"[XRAY] worklist: 3 items", "ends with a break", ""};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1], texts[i]);
  }
}

// Standard error swapped for a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    std::fflush(stderr);
    // Binary mode keeps the Windows C runtime from writing \n as \r\n, which the expected pattern
    // would not match.
    file_ = std::fopen(path.c_str(), "wb");
#if defined(_WIN32)
    saved_ = ::_dup(2);
    ::_dup2(::_fileno(file_), 2);
#else
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
#endif
  }
  ~StderrToFile() {
    // Flushes while descriptor 2 still points at the file; buffered text would otherwise reach the
    // restored stream.
    std::fflush(stderr);
#if defined(_WIN32)
    ::_dup2(saved_, 2);
    ::_close(saved_);
#else
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
#endif
    std::fclose(file_);
  }
  // A copy would restore the descriptor and close the same file twice.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

TEST(LogTest, WritesToStandardErrorWithoutASink) {
  const std::string path =
      (std::filesystem::temp_directory_path() / fmt::format("orva-log-{:08x}.txt", std::random_device()())).string();
  {
    // The inner scope ends the redirection before readFile, so the output is complete and a failed
    // check prints to the real standard error.
    StderrToFile redirect(path);
    logLine("to stderr");
    logPrintf("second {}", 2);
  }
  auto text = readFile(path);
  std::remove(path.c_str());
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(std::regex_match(*text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d to stderr\n)"
                                                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d second 2\n)")))
      << *text;
}

}  // namespace
}  // namespace orva
