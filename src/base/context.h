// Context: a cancel signal with an optional deadline, derived from a parent, that tasks share.
// Contract:
//  1. cancel() is safe to call any number of times from any thread; the first call wins.
//  2. A context ends when it is cancelled, its deadline passes or its parent ends.
//  3. onCancel callbacks run exactly once, on the thread that ended the context (or at once when
//     registered on an ended context). removeOnCancel() returns only when the callback is no longer
//     running and will not run, so a callback that closes a socket cannot touch it after the owner
//     has moved on. A callback may remove itself or others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace orva {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  static ContextPtr background();
  static ContextPtr withCancel(const ContextPtr& parent);
  static ContextPtr withDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void cancel() EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);
  // Why the context ended ("context canceled" or "context deadline exceeded"), or none yet.
  std::optional<Error> err() const EXCLUDES(mu_);
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until the context ends or the time passes; true when it has ended.
  bool waitFor(Clock::duration d) const EXCLUDES(mu_);
  bool waitUntil(Clock::time_point t) const EXCLUDES(mu_);
  void wait() const EXCLUDES(mu_);

  using CallbackId = std::uint64_t;
  CallbackId onCancel(std::function<void()> fn) EXCLUDES(mu_);
  void removeOnCancel(CallbackId id) EXCLUDES(mu_);

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline);

 private:
  friend struct ContextExpiry;
  void end(ErrorKind why) EXCLUDES(mu_);
  static ContextPtr derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  // Constant after construction (derive sets the parent link before the context is shared).
  const std::optional<Clock::time_point> deadline_;
  ContextPtr parent_;
  CallbackId parentHook_ = 0;

  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;  // err_ set, or a callback finished
  std::optional<Error> err_ GUARDED_BY(mu_);
  std::map<CallbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  CallbackId nextId_ GUARDED_BY(mu_) = 1;
  CallbackId running_ GUARDED_BY(mu_) = 0;  // the callback now running
  std::thread::id firingThread_ GUARDED_BY(mu_);
};

// The error a task reports when its context ends: the context's own, or "context canceled".
Error contextError(const Context& ctx);

}  // namespace orva
