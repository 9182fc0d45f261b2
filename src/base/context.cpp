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

  void add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    queue_.emplace(when, std::move(ctx));
    if (!thread_.joinable()) {
      thread_ = std::jthread([this](std::stop_token st) { loop(st); });
    }
    cv_.notify_all();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (const auto when = first->first; Context::Clock::now() < when) {
        // Wake early when a nearer deadline is queued meanwhile.
        cv_.wait_until(lock, st, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      std::weak_ptr<Context> weak = std::move(first->second);
      queue_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) expire(*ctx);
      lock.lock();
    }
  }
  static void expire(Context& ctx);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> queue_;
  std::jthread thread_;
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
  std::unique_lock lock(mu_);
  if (err_) return;
  err_ = why == ErrorKind::timeout ? Error("context deadline exceeded", ErrorKind::timeout)
                                   : Error("context canceled", ErrorKind::canceled);
  firingThread_ = std::this_thread::get_id();
  cv_.notify_all();
  // One callback at a time, taken out under the lock, so one removed meanwhile (even by an
  // earlier callback) never runs, and removeOnCancel can wait for exactly the one running.
  while (!callbacks_.empty()) {
    auto node = callbacks_.extract(callbacks_.begin());
    running_ = node.key();
    lock.unlock();
    node.mapped()();
    node = {};  // release what the callback holds before it counts as finished
    lock.lock();
    running_ = 0;
    cv_.notify_all();
  }
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::waitUntil(Clock::time_point t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [&] { return err_.has_value(); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

Context::CallbackId Context::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  // On the ending thread the callback is the caller itself (or already finished): no waiting.
  if (firingThread_ == std::this_thread::get_id()) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

Error contextError(const Context& ctx) {
  if (auto e = ctx.err()) return *e;
  return Error("context canceled", ErrorKind::canceled);
}

}  // namespace orva
