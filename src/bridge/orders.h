// The order desk: answers an analyser's order query from the tube's cloud queue (with a short
// cache), pushes today's open queues to the devices that take orders (the push loop, its
// sent-marks in sent.json and the back-off of failed deliveries), keeps the outboxes through which
// links on the analyser's own connection receive pushed orders, and writes the order log.
//
// Thread-safety: every public method may be called from any thread. mu_ guards the cache, the
// outboxes, the sent-marks and the back-off, and is never held across a cloud call, a delivery or
// a file write; the order log has its own lock (OrderLogFile). Durations (cache age, back-off,
// ticks) are measured on the monotonic clock; wall time only goes into what is stored or shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/order_log.h"
#include "bridge/records.h"
#include "bridge/supervisor.h"
#include "platform/clock.h"

#ifdef ORVA_LAYER_DEVICE_LINKS
#error "device links reach the bridge only through bridge/host.h"
#endif

namespace orva::bridge {

// Failure state of one push key.
struct PushRetry {
  int n = 0;
  platform::Clock::Mono next{};  // not offered again before this
};

class OrderDesk {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  struct Timing {
    std::chrono::milliseconds pushEvery{30'000};
    // On an analyser's own connection: how long its link may take to pick an order up, and then
    // to report how the sending went.
    std::chrono::milliseconds orderHandOver{2'000};
    std::chrono::milliseconds orderReplyWait{60'000};
    // How long the answer to a device's order query for one tube is reused.
    std::chrono::milliseconds queryCacheFor{20'000};
  };

  // spoolDir holds sent.json (read here) and orders.jsonl.
  OrderDesk(std::string spoolDir, ApiClient& api, Supervisor& supervisor, platform::Clock& clock, Timing timing,
            LogFn log);
  OrderDesk(const OrderDesk&) = delete;
  OrderDesk& operator=(const OrderDesk&) = delete;

  // New settings: forgets cached answers, back-offs and outboxes; with openOutboxes, opens one
  // for every enabled device that takes pushed orders over its own connection.
  void reset(const Config& cfg, bool openOutboxes) EXCLUDES(mu_);
  // The queue from which the device's link takes pushed orders, or null when it has none.
  std::shared_ptr<OrderQueue> outbox(const std::string& deviceID) EXCLUDES(mu_);
  // Forgets the cached answers to order queries (the code map they were built with changed); an
  // answer still being built when this is called is not kept either.
  void forgetAnswers() EXCLUDES(mu_);

  // A device's order query; empty when nothing is open or the lookup failed (logged and recorded).
  // Answers are cached per device and tube unless workers has ended (its settings are gone).
  std::vector<Order> answerQuery(const ContextPtr& workers, const std::string& deviceID, const std::string& barcode)
      EXCLUDES(mu_);
  // Answers held for reuse; each new answer drops those older than queryCacheFor.
  size_t cachedAnswers() EXCLUDES(mu_);
  // The order for the tube as this device should receive it (none when nothing is open for it).
  orva::Result<std::vector<Order>> ordersFor(const ContextPtr& ctx, const std::string& deviceID,
                                             const std::string& barcode, const Config& cfg);
  // Hands the order to the device: over its order port, or through its outbox to the link that
  // serves the analyser's own connection. errNotConnected when no link takes it in time.
  Status deliver(const ContextPtr& ctx, const Device& device, const Order& order) EXCLUDES(mu_);
  // "The device has not connected": the order could not be handed over; not counted as a failure.
  static Error errNotConnected();

  // The push worker: a push pass at once, then on every tick until ctx ends.
  void pushLoop(const ContextPtr& ctx) EXCLUDES(mu_);
  // One push pass: today's open laboratory queues as orders to every device that takes them.
  Status pushOrders(const ContextPtr& ctx) EXCLUDES(mu_);

  // Sent-marks of pushed orders; saveSent drops marks older than 7 days and writes sent.json.
  bool wasSent(const std::string& key) EXCLUDES(mu_);
  void markSent(const std::string& key) EXCLUDES(mu_);
  void saveSent() EXCLUDES(mu_);
  std::map<std::string, Time> sentMarks() EXCLUDES(mu_);
  // The back-off of a push key, if it has failed.
  std::optional<PushRetry> pushFailure(const std::string& key) EXCLUDES(mu_);

  OrderLogFile& log() { return log_; }

 private:
  // One cached answer of a device's query.
  struct CachedAnswer {
    platform::Clock::Mono at{};
    std::vector<Order> orders;
  };

  void logf(std::string_view line) const;

  const std::string spoolDir_;
  ApiClient& api_;
  Supervisor& supervisor_;
  platform::Clock& clock_;
  const Timing timing_;
  const LogFn logFn_;
  OrderLogFile log_;

  Mutex mu_;
  std::map<std::string, CachedAnswer> queries_ GUARDED_BY(mu_);  // "device|barcode"
  std::uint64_t answersGen_ GUARDED_BY(mu_) = 0;  // counts forgetAnswers calls
  std::map<std::string, std::shared_ptr<OrderQueue>> outboxes_ GUARDED_BY(mu_);
  std::map<std::string, Time> sent_ GUARDED_BY(mu_);
  std::map<std::string, PushRetry> pushFail_ GUARDED_BY(mu_);
};

}  // namespace orva::bridge
