#include "base/context.h"

#include <vector>

namespace orva {
namespace {

// One thread serves every deadline of the process, so a deadline costs no thread of its own.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  ~DeadlineTimer() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // thread_ joins as it is destroyed.
  }

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.emplace(when, std::move(ctx));
    if (!started_) {
      started_ = true;
      thread_ = std::jthread([this] { loop(); });
    }
    // Wakes the loop: the new deadline may be the nearest.
    cv_.notify_all();
  }

 private:
  void loop() EXCLUDES(mu_) {
    mu_.lock();
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(mu_);
        continue;
      }
      auto first = queue_.begin();
      if (const auto when = first->first; Context::Clock::now() < when) {
        cv_.wait_until(mu_, when);  // or earlier, when a nearer deadline is queued
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      mu_.unlock();
      if (auto ctx = weak.lock()) expire(*ctx);
      mu_.lock();
    }
    mu_.unlock();
  }
  static void expire(Context& ctx);

  Mutex mu_;
  std::condition_variable_any cv_;  // queue_ or stopping_ changed
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::jthread thread_;  // started once under mu_, joined by the destructor
};

}  // namespace

// Lets the timer end a context with the timeout reason without widening the public interface.
struct ContextExpiry {
  static void expire(Context& ctx);
};

void DeadlineTimer::expire(Context& ctx) { ContextExpiry::expire(ctx); }

Context::Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

Context::~Context() {
  if (parent_ && parentHook_ != 0) parent_->removeOnCancel(parentHook_);
}

ContextPtr Context::background() {
  static ContextPtr root = std::make_shared<Context>(Private{}, std::nullopt);
  return root;
}

ContextPtr Context::derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) {
    deadline = parent->deadline_;
  }
  auto ctx = std::make_shared<Context>(Private{}, deadline);
  if (parent) {
    ctx->parent_ = parent;
    std::weak_ptr<Context> weak = ctx;
    std::weak_ptr<Context> weakParent = parent;
    ctx->parentHook_ = parent->onCancel([weak, weakParent] {
      auto child = weak.lock();
      auto p = weakParent.lock();
      if (!child) return;
      auto why = p ? p->err() : std::nullopt;
      child->end(why ? why->kind() : ErrorKind::canceled);
    });
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      ctx->end(ErrorKind::timeout);
    } else {
      DeadlineTimer::instance().add(*deadline, ctx);
    }
  }
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return derive(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return derive(parent, Clock::now() + timeout);
}

void Context::cancel() { end(ErrorKind::canceled); }

void ContextExpiry::expire(Context& ctx) { ctx.end(ErrorKind::timeout); }

void Context::end(ErrorKind why) {
  mu_.lock();
  if (err_) {
    mu_.unlock();
    return;
  }
  err_ = why == ErrorKind::timeout ? Error("context deadline exceeded", ErrorKind::timeout)
                                   : Error("context canceled", ErrorKind::canceled);
  firingThread_ = std::this_thread::get_id();
  cv_.notify_all();
  // One callback at a time, taken out under the lock, so one removed meanwhile (even by an
  // earlier callback) never runs, and removeOnCancel can wait for exactly the one running.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    mu_.unlock();
    node.mapped()();
    node = {};  // release what the callback holds before it counts as finished
    mu_.lock();
    running_ = 0;
    cv_.notify_all();
  }
  mu_.unlock();
}

bool Context::done() const {
  MutexLock lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  MutexLock lock(mu_);
  return err_;
}

bool Context::waitUntil(Clock::time_point t) const {
  MutexLock lock(mu_);
  while (!err_) {
    if (cv_.wait_until(mu_, t) == std::cv_status::timeout) break;
  }
  return err_.has_value();
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void Context::wait() const {
  MutexLock lock(mu_);
  while (!err_) cv_.wait(mu_);
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    MutexLock lock(mu_);
    if (!err_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeOnCancel(CallbackId id) {
  if (id == 0) return;
  MutexLock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // On the ending thread the callback is the caller itself (or already finished): no waiting.
  if (firingThread_ == std::this_thread::get_id()) return;
  while (running_ == id) cv_.wait(mu_);
}

Error contextError(const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return Error("context canceled", ErrorKind::canceled);
}

}  // namespace orva
