// A single-use countdown latch for tests, in place of std::latch: libstdc++ 12 builds std::latch on
// its atomic waits, which on systems without futexes (the Windows build) can miss a wake-up and
// leave the waiter asleep for good. This one is a plain lock and condition variable.
// Thread-safety: every method may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>

#include "base/thread_annotations.h"

namespace orva::test {

class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}

  void countDown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ > 0) cv_.wait(mu_);
  }
  void arriveAndWait() {
    countDown();
    wait();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::size_t count_ GUARDED_BY(mu_);
};

}  // namespace orva::test
