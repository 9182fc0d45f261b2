#include "base/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/waitgroup.h"
#include "support/latch.h"

namespace orva {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits that must succeed; only a broken build ever waits this long.
constexpr auto kBound = 10s;

TEST(ContextTest, CancelReachesDescendantsOnly) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  auto sibling = Context::withCancel(root);

  child->cancel();
  // Ending is synchronous on the cancelling thread: no wait needed.
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  ASSERT_TRUE(grandchild->err());
  EXPECT_EQ(grandchild->err()->message(), "context canceled");
  EXPECT_TRUE(grandchild->err()->is(ErrorKind::canceled));

  root->cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_FALSE(Context::background()->done());

  // A child of an ended parent is born ended, with the parent's reason.
  auto late = Context::withTimeout(root, 1h);
  EXPECT_TRUE(late->done());
  EXPECT_TRUE(late->err()->is(ErrorKind::canceled));
  EXPECT_TRUE(late->waitFor(0s));
}

TEST(ContextTest, ErrIsNoneWhileRunningAndContextErrorFallsBack) {
  auto ctx = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx->err());
  EXPECT_FALSE(ctx->waitFor(1ms));
  EXPECT_EQ(contextError(*ctx).message(), "context canceled");
  EXPECT_TRUE(contextError(*ctx).is(ErrorKind::canceled));
}

TEST(ContextTest, DeadlineEndsWithTimeoutEvenBehindAFartherOne) {
  // The far deadline is queued first; nearer ones added later must still fire on time.
  auto far = Context::withTimeout(Context::background(), 1h);
  for (int round = 0; round < 2; ++round) {
    auto ctx = Context::withTimeout(Context::background(), 20ms);
    ASSERT_TRUE(ctx->waitFor(kBound)) << "round " << round;
    ASSERT_TRUE(ctx->err());
    EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
    EXPECT_TRUE(ctx->err()->is(ErrorKind::timeout));
  }
  EXPECT_FALSE(far->done());

  auto past = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past->done());
  EXPECT_TRUE(past->err()->is(ErrorKind::timeout));
}

TEST(ContextTest, ParentDeadlineCapsTheChild) {
  auto parent = Context::withTimeout(Context::background(), 30ms);
  auto longer = Context::withTimeout(parent, 1h);
  auto noDeadline = Context::withCancel(parent);
  const auto nearer = *parent->deadline() - 10ms;
  auto shorter = Context::withDeadline(parent, nearer);

  EXPECT_EQ(longer->deadline(), parent->deadline());
  EXPECT_EQ(noDeadline->deadline(), parent->deadline());
  EXPECT_EQ(shorter->deadline(), nearer);

  EXPECT_TRUE(parent->waitFor(kBound));
  for (const auto& c : {longer, noDeadline, shorter}) {
    ASSERT_TRUE(c->waitFor(kBound));
    EXPECT_TRUE(c->err()->is(ErrorKind::timeout)) << c->err()->message();
  }
}

TEST(ContextTest, OnCancelRunsOnceOnTheEndingThread) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  ctx->onCancel([&] {
    ++runs;
    ranOn = std::this_thread::get_id();
  });
  int removedRuns = 0;
  ctx->removeOnCancel(ctx->onCancel([&] { ++removedRuns; }));

  // Several threads race to cancel; the callback still runs once.
  test::Latch start(4);
  std::vector<std::thread> threads;
  std::vector<std::thread::id> ids;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      start.arriveAndWait();
      ctx->cancel();
    });
    ids.push_back(threads.back().get_id());
  }
  for (auto& t : threads) t.join();
  ctx->cancel();

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removedRuns, 0);
  EXPECT_NE(std::find(ids.begin(), ids.end(), ranOn), ids.end());

  // Registered on an ended context: runs at once, on the registering thread, and only then.
  int lateRuns = 0;
  std::thread::id lateOn;
  auto id = ctx->onCancel([&] {
    ++lateRuns;
    lateOn = std::this_thread::get_id();
  });
  EXPECT_EQ(lateRuns, 1);
  EXPECT_EQ(lateOn, std::this_thread::get_id());
  ctx->removeOnCancel(id);
  ctx->cancel();
  EXPECT_EQ(lateRuns, 1);
}

TEST(ContextTest, CallbackRemovedByAnEarlierCallbackNeverRuns) {
  auto ctx = Context::withCancel(Context::background());
  bool secondRan = false;
  Context::CallbackId second = 0;
  ctx->onCancel([&] { ctx->removeOnCancel(second); });
  second = ctx->onCancel([&] { secondRan = true; });
  ctx->cancel();
  EXPECT_FALSE(secondRan);
}

TEST(ContextTest, CallbackMayRemoveItself) {
  auto ctx = Context::withCancel(Context::background());
  Context::CallbackId self = 0;
  bool ran = false;
  self = ctx->onCancel([&] {
    ctx->removeOnCancel(self);  // must not wait for itself
    ran = true;
  });
  ctx->cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, RemoveOnCancelWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  test::Latch entered(1);
  test::Latch removerStarted(1);
  std::atomic<bool> removeReturned{false};
  std::atomic<bool> returnedWhileRunning{false};

  auto id = ctx->onCancel([&] {
    entered.countDown();
    removerStarted.wait();
    // A correct removeOnCancel cannot return while this runs, so this bounded window only shows
    // an early return; it costs its full length when the code is right.
    for (int i = 0; i < 100 && !removeReturned; ++i) std::this_thread::sleep_for(1ms);
    returnedWhileRunning = removeReturned.load();
  });

  std::thread canceller([&] { ctx->cancel(); });
  entered.wait();
  std::thread remover([&] {
    removerStarted.countDown();
    ctx->removeOnCancel(id);
    removeReturned = true;
  });
  remover.join();
  canceller.join();
  EXPECT_FALSE(returnedWhileRunning);
}

TEST(ContextTest, DestroyedChildIsFreedAndUnhookedFromItsParent) {
  auto parent = Context::withCancel(Context::background());
  std::weak_ptr<Context> weak;
  bool childCallbackRan = false;
  {
    auto child = Context::withTimeout(parent, 1h);
    auto grandchild = Context::withCancel(child);
    child->onCancel([&] { childCallbackRan = true; });
    weak = child;
  }
  EXPECT_TRUE(weak.expired());
  // The dead child's hook must be gone: ending the parent touches nothing freed (ASan build).
  parent->cancel();
  EXPECT_FALSE(childCallbackRan);

  // A child keeps its parent alive and still follows it when the caller dropped the parent.
  auto p2 = Context::withTimeout(Context::background(), 20ms);
  auto c2 = Context::withCancel(p2);
  p2.reset();
  EXPECT_TRUE(c2->waitFor(kBound));
}

TEST(ContextTest, ManyShortLivedChildrenAcrossThreads) {
  auto parent = Context::withCancel(Context::background());
  WaitGroup wg;
  std::atomic<int> ended{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    wg.add();
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto c = Context::withTimeout(parent, (i % 2) ? 1h : 1ms);
        if (i % 3 == 0) c->cancel();
        if (t == 0 && i == 100) parent->cancel();
        if (c->waitFor(i % 2 ? 0ms : kBound)) ++ended;
      }
      wg.done();
    });
  }
  wg.wait();
  EXPECT_TRUE(parent->done());
  EXPECT_GE(ended, 4 * 100);
}

}  // namespace
}  // namespace orva
