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

  void cancel();
  bool done() const;
  // Why the context ended ("context canceled" or "context deadline exceeded"), or none yet.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Waits until the context ends or the time passes; true when it has ended.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  void wait() const;

  using CallbackId = std::uint64_t;
  CallbackId onCancel(std::function<void()> fn);
  void removeOnCancel(CallbackId id);

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline);

 private:
  friend struct ContextExpiry;
  void end(ErrorKind why);
  static ContextPtr derive(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  const std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;                               // guarded by mu_
  std::map<CallbackId, std::function<void()>> callbacks_;  // guarded by mu_
  CallbackId nextId_ = 1;                                  // guarded by mu_
  CallbackId running_ = 0;                                 // guarded by mu_; the callback now running
  std::thread::id firingThread_;                           // guarded by mu_
  ContextPtr parent_;
  CallbackId parentHook_ = 0;
};

// The error a task reports when its context ends: the context's own, or "context canceled".
Error contextError(const Context& ctx);

}  // namespace orva
