// WaitGroup: waits for a set of tasks to finish (add before starting one, done when it ends).
#pragma once

#include <condition_variable>
#include <mutex>

namespace orva {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace orva
