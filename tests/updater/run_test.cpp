#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "updater/updater.h"

namespace orva::updater {
namespace {

using namespace std::chrono_literals;

// Runs the loop with a timer that returns at once, for the given number of waits.
std::vector<std::chrono::nanoseconds> delaysOfRun(Options o, int waits) {
  std::vector<std::chrono::nanoseconds> seen;
  o.wait = [&](Context&, std::chrono::nanoseconds d) {
    seen.push_back(d);
    return std::ssize(seen) >= waits;
  };
  updater::run(Context::background(), o);
  return seen;
}

TEST(Run, FirstCheckWithinOneToTenMinutesThenEverySixToSixAndAHalfHours) {
  Options o;  // no keys: every check fails at once, without a request, and is logged
  o.currentVersion = "1.7.5";
  std::vector<std::string> logs;
  o.logSink = [&](std::string_view line) { logs.emplace_back(line); };

  std::chrono::nanoseconds firstMin = 1h, firstMax = 0s;
  for (int run = 0; run < 200; ++run) {
    auto d = delaysOfRun(o, 4);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_GE(d[0], 60s);
    EXPECT_LE(d[0], 600s);
    for (size_t i = 1; i < d.size(); ++i) {
      EXPECT_GE(d[i], 6h);
      EXPECT_LE(d[i], 6h + 30min);
    }
    firstMin = std::min(firstMin, d[0]);
    firstMax = std::max(firstMax, d[0]);
  }
  // The draw is random, not a constant: 200 draws over nine minutes spread far apart.
  EXPECT_GT(firstMax - firstMin, 5min);
  ASSERT_EQ(logs.size(), 200u * 3);
  EXPECT_EQ(logs[0], "[UPDATE] updater is not configured (no public key / manifest URL)");
}

TEST(Run, ReturnsWhenTheContextEnds) {
  Options o;
  auto ctx = Context::withCancel(Context::background());
  std::jthread stopper([ctx] { ctx->cancel(); });
  auto start = std::chrono::steady_clock::now();
  updater::run(ctx, o);  // the real timer: a cancel ends the first wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace orva::updater
