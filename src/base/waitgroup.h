// WaitGroup: waits for a set of tasks to finish (add before starting one, done when it ends).
// Thread-safe: every method may be called from any thread.
#pragma once

#include <condition_variable>

#include "base/thread_annotations.h"

namespace orva {

class WaitGroup {
 public:
  void add(int n = 1) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (count_ > 0) cv_.wait(mu_);
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;  // count_ reached zero
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace orva
