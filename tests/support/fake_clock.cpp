/*
 * Keeps a wall time and a monotonic time that move only through advance and setWall. waitUntil
 * counts itself as a sleeper and blocks until the monotonic time or the context lets it go, and
 * awaitSleepers watches that count.
 */
#include "support/fake_clock.h"

namespace orva::test {

FakeClock::FakeClock(SysTime start) : wall_(start), mono_(Mono(std::chrono::hours(1000))) {}

SysTime FakeClock::now() const {
  MutexLock lock(mu_);
  return wall_;
}

platform::Clock::Mono FakeClock::monotonic() const {
  MutexLock lock(mu_);
  return mono_;
}

bool FakeClock::waitUntil(Context& ctx, Mono t) {
  // The context's end must wake this wait, so a cancel callback nudges the condition variable.
  auto id = ctx.onCancel([this] {
    // Taking mu_ keeps the nudge from falling between the waiter's check of ctx.done() and its
    // wait, where it would be lost.
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  bool ended;
  {
    MutexLock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    while (!ctx.done() && mono_ < t) cv_.wait(mu_);
    --sleepers_;
    ended = ctx.done();
  }
  ctx.removeOnCancel(id);
  return ended;
}

void FakeClock::advance(Duration d) {
  MutexLock lock(mu_);
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  mono_ += d;
  cv_.notify_all();
}

void FakeClock::setWall(SysTime t) {
  MutexLock lock(mu_);
  wall_ = t;
  // Sleepers wake, find mono_ unchanged and wait again.
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  MutexLock lock(mu_);
  return sleepers_;
}

bool FakeClock::awaitSleepers(int n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  auto until = std::chrono::steady_clock::now() + timeout;
  while (sleepers_ < n) {
    if (cv_.wait_until(mu_, until) == std::cv_status::timeout) return sleepers_ >= n;
  }
  return true;
}

}  // namespace orva::test
