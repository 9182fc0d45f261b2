// Chan<T>: a channel between tasks. Capacity 0 is a hand-over: send returns only once a receiver
// has taken the value (or gives the value back on timeout). Capacity N queues up to N values.
// Every blocking call takes a deadline and optionally a Context whose end also stops the wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace orva {

template <typename T>
class Chan {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point forever() { return Clock::time_point::max(); }

  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}

  // True when the value was delivered (capacity 0) or queued; false on timeout, end of ctx or close.
  bool send(T value, Clock::time_point deadline = forever(), Context* ctx = nullptr) {
    Wake wake(*this, ctx);
    std::unique_lock lock(mu_);
    if (capacity_ > 0) {
      if (!waitUntil(lock, deadline, ctx, [&] { return closed_ || items_.size() < capacity_; })) return false;
      if (closed_) return false;
      items_.push_back({nextTicket_++, std::move(value)});
      cv_.notify_all();
      return true;
    }
    if (closed_) return false;
    std::uint64_t ticket = nextTicket_++;
    items_.push_back({ticket, std::move(value)});
    cv_.notify_all();
    waitUntil(lock, deadline, ctx, [&] { return taken_ >= ticket || closed_; });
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

  bool trySend(T value) { return send(std::move(value), Clock::now()); }

  // The next value, or none on timeout, end of ctx, or a closed and drained channel.
  std::optional<T> recv(Clock::time_point deadline = forever(), Context* ctx = nullptr) {
    Wake wake(*this, ctx);
    std::unique_lock lock(mu_);
    if (!waitUntil(lock, deadline, ctx, [&] { return !items_.empty() || closed_; })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    if (item.ticket > taken_) taken_ = item.ticket;
    cv_.notify_all();
    return std::move(item.value);
  }

  std::optional<T> tryRecv() { return recv(Clock::now()); }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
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
          std::lock_guard lock(ch.mu_);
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

  template <typename Pred>
  bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Context* ctx, Pred pred) {
    auto ready = [&] { return pred() || (ctx && ctx->done()); };
    if (deadline == forever()) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_until(lock, deadline, ready);
    }
    return pred();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> items_;
  std::uint64_t nextTicket_ = 1;
  std::uint64_t taken_ = 0;
  bool closed_ = false;
};

}  // namespace orva
