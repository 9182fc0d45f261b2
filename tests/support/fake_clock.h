// A clock for tests whose time moves only when the test says so. Waiters on waitUntil wake when
// advance() reaches their instant or their context ends; sleepers() lets a test wait until a loop
// is parked before it advances time, so nothing depends on real sleeps.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>

#include "base/thread_annotations.h"
#include "platform/clock.h"

namespace orva::test {

class FakeClock final : public platform::Clock {
 public:
  // Wall time starts at start; monotonic time at an arbitrary fixed instant.
  explicit FakeClock(SysTime start = SysTime(std::chrono::hours(24 * 20000)));

  SysTime now() const override EXCLUDES(mu_);
  Mono monotonic() const override EXCLUDES(mu_);
  bool waitUntil(Context& ctx, Mono t) override EXCLUDES(mu_);

  // Moves both clocks forward by d and wakes the waiters whose instant has come.
  void advance(Duration d) EXCLUDES(mu_);
  // Sets the wall clock alone (a clock change); monotonic time is untouched.
  void setWall(SysTime t) EXCLUDES(mu_);
  // How many calls are inside waitUntil now.
  int sleepers() const EXCLUDES(mu_);
  // Waits (really) until at least n calls are inside waitUntil; false after the real timeout.
  bool awaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  SysTime wall_ GUARDED_BY(mu_);
  Mono mono_ GUARDED_BY(mu_);
  int sleepers_ GUARDED_BY(mu_) = 0;
};

}  // namespace orva::test
