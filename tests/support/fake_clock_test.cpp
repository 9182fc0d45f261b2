/*
 * Checks the fake clock, in two tests with a second thread parked in waitFor. Those two call
 * awaitSleepers before they move time or cancel, since a wait begun after an advance would be
 * measured from the later instant.
 */
#include "support/fake_clock.h"

#include <future>

#include <gtest/gtest.h>

namespace orva::test {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, WaiterWakesOnlyWhenTimeReachesItsInstant) {
  FakeClock clock;
  auto ctx = Context::background();
  auto start = clock.monotonic();
  auto woke = std::async(std::launch::async, [&] { return clock.waitFor(*ctx, 20s); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  clock.advance(19s);
  // 19 s is short of 20 s, so the waiter must still be parked; the 50 ms are real time.
  EXPECT_EQ(woke.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(woke.get());  // time came; the context did not end
  EXPECT_EQ(clock.monotonic() - start, 20s);
}

TEST(FakeClock, CancelEndsWaitAtOnce) {
  FakeClock clock;
  auto ctx = Context::withCancel(Context::background());
  auto woke = std::async(std::launch::async, [&] { return clock.waitFor(*ctx, 24h); });
  ASSERT_TRUE(clock.awaitSleepers(1));
  ctx->cancel();
  EXPECT_TRUE(woke.get());
  // The count drops before waitFor returns, so get() makes this reading certain.
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_TRUE(clock.waitFor(*ctx, 1s));  // an ended context never waits
}

TEST(FakeClock, WallClockMovesWithAdvanceAndCanBeSetAlone) {
  FakeClock clock(SysTime(1000h));
  clock.advance(72h);
  EXPECT_EQ(clock.now(), SysTime(1072h));
  auto mono = clock.monotonic();
  clock.setWall(SysTime(5h));
  EXPECT_EQ(clock.now(), SysTime(5h));
  EXPECT_EQ(clock.monotonic(), mono);
}

}  // namespace
}  // namespace orva::test
