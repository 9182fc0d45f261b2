/*
 * Tests Chan in both its shapes, the hand-over made without a capacity and the bounded queue made
 * with one, and then WaitGroup. Blocking calls run on worker threads while the test thread plays
 * the other side, and latches tell it that the workers have started. Blocking channel calls that
 * must succeed get a far deadline, so a lost wake-up becomes a failed expectation.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "base/waitgroup.h"
#include "support/latch.h"

namespace orva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Upper bound for waits that must succeed; only a broken build ever waits this long.
constexpr auto kBound = 10s;
Clock::time_point bound() { return Clock::now() + kBound; }

TEST(ChanTest, HandOverDeliversEachValueToOneReceiver) {
  Chan<std::string> ch;
  auto got = std::async(std::launch::async, [&] { return ch.recv(bound()); });
  ASSERT_TRUE(ch.send("first", bound()));
  EXPECT_EQ(got.get(), "first");
  EXPECT_EQ(ch.size(), 0u);

  // Several senders, several receivers: each value arrives exactly once.
  std::atomic<int> sum{0};
  std::vector<std::jthread> threads;
  for (int i = 1; i <= 4; ++i) {
    // i is copied because the loop changes it while the new thread may still be starting.
    threads.emplace_back([&, i] { EXPECT_TRUE(ch.send(std::to_string(i), bound())); });
    threads.emplace_back([&] {
      auto v = ch.recv(bound());
      ASSERT_TRUE(v);
      sum += std::stoi(*v);
    });
  }
  // Destroying a jthread joins it, so this waits for all eight workers. Reading sum earlier could
  // miss receivers that are still adding.
  threads.clear();
  EXPECT_EQ(sum, 1 + 2 + 3 + 4);
}

TEST(ChanTest, HandOverTimeoutWithdrawsTheValue) {
  Chan<int> ch;
  // Nobody receives, so the send can only run into its deadline.
  EXPECT_FALSE(ch.send(1, Clock::now() + 20ms));
  EXPECT_EQ(ch.size(), 0u);
  EXPECT_FALSE(ch.tryRecv());

  // The next receiver sees the next value, never the abandoned one.
  auto got = std::async(std::launch::async, [&] { return ch.recv(bound()); });
  ASSERT_TRUE(ch.send(2, bound()));
  EXPECT_EQ(got.get(), 2);

  EXPECT_FALSE(ch.recv(Clock::now() + 20ms));
}

TEST(ChanTest, QueueHoldsUpToCapacityInOrder) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.trySend(1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));
  EXPECT_EQ(ch.size(), 2u);

  // A blocked sender goes through once a slot frees.
  test::Latch blocking(1);
  // The latch shows only that the sender is about to call send. Blocked already or not, it finds
  // the queue full until 1 is taken, so the order 1, 2, 3 holds either way.
  auto sent = std::async(std::launch::async, [&] {
    blocking.countDown();
    return ch.send(3, bound());
  });
  blocking.wait();
  EXPECT_EQ(ch.recv(bound()), 1);
  // The sender must finish first: tryRecv does not wait, so 3 has to be queued before it is asked
  // for.
  EXPECT_TRUE(sent.get());
  EXPECT_EQ(ch.tryRecv(), 2);
  EXPECT_EQ(ch.tryRecv(), 3);
  EXPECT_FALSE(ch.tryRecv());
}

TEST(ChanTest, CloseWakesEveryWaiterAndDrainsTheQueue) {
  Chan<int> handOver;
  Chan<int> full(1);
  ASSERT_TRUE(full.trySend(7));
  Chan<int> empty(1);

  test::Latch started(3);
  auto sender = std::async(std::launch::async, [&] {
    started.countDown();
    // No deadline here or in the two calls below, so close is what has to end them.
    return handOver.send(1);
  });
  auto queueSender = std::async(std::launch::async, [&] {
    started.countDown();
    return full.send(8);
  });
  auto receiver = std::async(std::launch::async, [&] {
    started.countDown();
    return empty.recv();
  });
  started.wait();
  handOver.close();
  full.close();
  empty.close();

  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(queueSender.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_FALSE(queueSender.get());
  EXPECT_FALSE(receiver.get());

  EXPECT_FALSE(handOver.tryRecv());  // the hand-over value was withdrawn
  EXPECT_EQ(full.tryRecv(), 7);      // what was queued before close is still delivered
  EXPECT_FALSE(full.tryRecv());
  // The queue is empty by now, so it is the close that refuses this value, not a lack of room.
  EXPECT_FALSE(full.trySend(9));
}

TEST(ChanTest, EndOfContextWakesWaiters) {
  auto ctx = Context::withCancel(Context::background());
  Chan<int> handOver;
  Chan<int> empty(1);

  test::Latch started(2);
  auto sender = std::async(std::launch::async, [&] {
    started.countDown();
    // ctx and the channels are declared before the futures, whose destructors wait for the
    // workers, so the raw pointer stays valid throughout.
    return handOver.send(1, Chan<int>::forever(), ctx.get());
  });
  auto receiver = std::async(std::launch::async, [&] {
    started.countDown();
    return empty.recv(Chan<int>::forever(), ctx.get());
  });
  started.wait();
  ctx->cancel();

  ASSERT_EQ(sender.wait_for(kBound), std::future_status::ready);
  ASSERT_EQ(receiver.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_FALSE(receiver.get());
  EXPECT_FALSE(handOver.tryRecv());

  // A deadline context ends a wait the same way.
  auto timed = Context::withTimeout(Context::background(), 20ms);
  EXPECT_FALSE(empty.recv(Chan<int>::forever(), timed.get()));
  EXPECT_TRUE(timed->done());
}

TEST(WaitGroupTest, WaitReturnsAfterEveryTaskIsDone) {
  WaitGroup wg;
  wg.wait();  // nothing added: no wait
  std::atomic<int> finished{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    // Counted before the worker exists. If the worker called add itself, wait could see zero and
    // return too early.
    wg.add();
    threads.emplace_back([&] {
      ++finished;
      wg.done();
    });
  }
  wg.wait();
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace orva
