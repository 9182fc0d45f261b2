#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>

#include "base/files.h"
#include "base/text.h"
#include "support/wait.h"

namespace orva::platform {
namespace {

// The standard signals (1-31) a process blocks and ignores, from its /proc/<pid>/status, as
// "blocked <hex> ignored <hex>". glibc's own real-time signals (32, 33) are left out: its spawn
// ignores them in every child on purpose and the program's libc takes them over.
std::string stopSignalsOf(std::string_view status) {
  std::string out;
  for (std::string_view line : splitOn(status, "\n")) {
    for (auto [key, word] : {std::pair{"SigBlk:", "blocked"}, std::pair{"SigIgn:", "ignored"}}) {
      if (!line.starts_with(key)) continue;
      const unsigned long long mask = std::stoull(std::string(trimSpace(line.substr(7))), nullptr, 16);
      out += fmt::format("{}{} {:x}", out.empty() ? "" : " ", word, mask & 0x7fffffffULL);
    }
  }
  return out;
}
constexpr const char* kNoSignals = "blocked 0 ignored 0";

// Blocks the service's stop signals and ignores SIGPIPE on this thread, as the running service
// does, and puts everything back afterwards.
class ServiceSignals {
 public:
  ServiceSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, &savedMask_);
    savedPipe_ = std::signal(SIGPIPE, SIG_IGN);
  }
  ~ServiceSignals() {
    std::signal(SIGPIPE, savedPipe_);
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

 private:
  sigset_t savedMask_;
  void (*savedPipe_)(int);
};

// A child the service starts must be stoppable by its own manager, so it must not inherit the
// blocked or ignored signals; both ways of starting a program are checked with a real child.
TEST(ProcessTest, ChildrenStartWithNoSignalBlockedOrIgnored) {
  ServiceSignals service;

  // The children read their own status directly: a shell between would reset its mask itself.
  auto waited = runAndWait("cat", {"/proc/self/status"});
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ(stopSignalsOf(waited->output), kNoSignals);

  auto dir = test::TempDir::create("orva-process");
  ASSERT_TRUE(dir);
  const std::string report = dir->path() + "/status";
  ASSERT_TRUE(startDetached("cp", {"/proc/self/status", report}));
  // SigCgt follows both masks, so once it is there they are complete.
  ASSERT_TRUE(test::waitUntil([&] { return readFile(report).value_or("").find("SigCgt:") != std::string::npos; },
                              std::chrono::seconds(10)));
  EXPECT_EQ(stopSignalsOf(readFile(report).value_or("")), kNoSignals);
}

}  // namespace
}  // namespace orva::platform
