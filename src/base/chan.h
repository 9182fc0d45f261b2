// Chan<T>: a channel between tasks. Capacity 0 is a hand-over: send returns only once a receiver
// has taken the value (or gives the value back on timeout). Capacity N queues up to N values.
// Every blocking call takes a deadline and optionally a Context whose end also stops the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace orva {

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point forever() { return Clock::time_point::max(); }

  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}

  // True when the value was delivered (capacity 0) or queued; false on timeout, end of ctx or close.
  bool send(T value, Clock::time_point deadline = forever(), Context* ctx = nullptr) EXCLUDES(mu_) {
    Wake wake(*this, ctx);
    MutexLock lock(mu_);
    if (capacity_ > 0) {
      while (!closed_ && items_.size() >= capacity_) {
        if (!waitOnce(deadline, ctx)) break;
      }
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back({nextTicket_++, std::move(value)});
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    std::uint64_t ticket = nextTicket_++;
    items_.push_back({ticket, std::move(value)});
    cv_.notify_all();
    while (taken_ < ticket && !closed_) {
      if (!waitOnce(deadline, ctx)) break;
    }
    if (taken_ >= ticket) return true;
    // Not taken in time: withdraw it so no receiver sees a value its sender gave up on.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->ticket == ticket) {
        items_.erase(it);
        break;
      }
    }
    return false;
  }

  bool trySend(T value) EXCLUDES(mu_) { return send(std::move(value), Clock::now()); }

  // The next value, or none on timeout, end of ctx, or a closed and drained channel.
  std::optional<T> recv(Clock::time_point deadline = forever(), Context* ctx = nullptr) EXCLUDES(mu_) {
    Wake wake(*this, ctx);
    MutexLock lock(mu_);
    while (items_.empty() && !closed_) {
      if (!waitOnce(deadline, ctx)) break;
    }
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.ticket > taken_) taken_ = item.ticket;
    cv_.notify_all();
    return std::move(item.value);
  }

  std::optional<T> tryRecv() EXCLUDES(mu_) { return recv(Clock::now()); }

  void close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t size() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return items_.size();
  }

 private:
  struct Item {
    std::uint64_t ticket;
    T value;
  };

  // Wakes the waits of this channel when the context ends.
  class Wake {
   public:
    Wake(Chan& ch, Context* ctx) : ctx_(ctx) {
      if (ctx_) id_ = ctx_->onCancel([&ch] {
          MutexLock lock(ch.mu_);
          ch.cv_.notify_all();
        });
    }
    ~Wake() {
      if (ctx_) ctx_->removeOnCancel(id_);
    }

   private:
    Context* ctx_;
    Context::CallbackId id_ = 0;
  };

  // One wait for a change; false once ctx has ended or the deadline has passed (the caller then
  // looks at the state one last time).
  bool waitOnce(Clock::time_point deadline, Context* ctx) REQUIRES(mu_) {
    if (ctx && ctx->done()) return false;
    if (deadline == forever()) {
      cv_.wait(mu_);
      return true;
    }
    return cv_.wait_until(mu_, deadline) == std::cv_status::no_timeout || Clock::now() < deadline;
  }

  // Constant after construction.
  const std::size_t capacity_;

  mutable Mutex mu_;
  std::condition_variable_any cv_;  // any change of the fields below
  std::deque<Item> items_ GUARDED_BY(mu_);
  std::uint64_t nextTicket_ GUARDED_BY(mu_) = 1;
  std::uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace orva
