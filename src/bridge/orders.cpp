// Orders for devices: answering an analyser's order query from the tube's cloud queue, the push
// loop that sends today's open queues to the devices that take orders, the sent-marks that keep
// an order from going out twice, and the order log the console lists.
#include <algorithm>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "bridge/links/link.h"
#include "bridge/orders.h"
#include "bridge/upload.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueryLimit = 8s;
constexpr int kMaxPushFailures = 6;
constexpr auto kBackoffStep = 5min;
constexpr auto kBackoffMax = 30min;
constexpr auto kSentKeep = std::chrono::hours(24 * 7);

const char* const kSentFile = "sent.json";
const char* const kOrderLogFile = "orders.jsonl";

// A laboratory check still waiting for its value.
bool openLabCheck(const Check& c) { return c.chkTypeID == kLabCheckType && trimSpace(c.chkValue).empty(); }

std::string queueMark(const QueueRef& q) { return fmt::format("q|{}|{}", q.id, q.chkTotal); }

// The same tests in any order are the same order.
std::string orderMark(const std::string& deviceID, const Order& o) {
  std::vector<std::string> codes;
  for (const OrderTest& t : o.tests) codes.push_back(t.code);
  std::sort(codes.begin(), codes.end());
  return "o|" + deviceID + "|" + o.barcode + "|" + joinWith(codes, ",");
}

}  // namespace

OrderDesk::OrderDesk(std::string spoolDir, ApiClient& api, Supervisor& supervisor, platform::Clock& clock,
                     Timing timing, LogFn log)
    : spoolDir_(std::move(spoolDir)),
      api_(api),
      supervisor_(supervisor),
      clock_(clock),
      timing_(timing),
      logFn_(std::move(log)),
      log_(joinPath(spoolDir_, kOrderLogFile)) {
  // Sent-marks of pushed orders survive restarts; a missing or damaged file just starts afresh.
  if (auto text = readFile(joinPath(spoolDir_, kSentFile))) {
    std::map<std::string, Time> marks;
    if (jsonx::unmarshal(*text, marks)) {
      MutexLock lock(mu_);
      sent_ = std::move(marks);
    }
  }
}

void OrderDesk::logf(std::string_view line) const {
  if (logFn_) logFn_(line);
}

Error OrderDesk::errNotConnected() { return Error("เครื่องยังไม่ได้ต่อเข้ามา", ErrorKind::not_connected); }

void OrderDesk::reset(const Config& cfg, bool openOutboxes) {
  MutexLock lock(mu_);
  queries_.clear();
  outboxes_.clear();
  pushFail_.clear();
  if (!openOutboxes) return;
  for (const Device& d : cfg.devices) {
    if (d.enabled && d.mode != "folder" && d.sendOrders && d.orderHost.empty()) {
      outboxes_[d.id] = std::make_shared<OrderQueue>(0);
    }
  }
}

void OrderDesk::forgetAnswers() {
  MutexLock lock(mu_);
  queries_.clear();
  ++answersGen_;
}

std::shared_ptr<OrderQueue> OrderDesk::outbox(const std::string& deviceID) {
  MutexLock lock(mu_);
  auto it = outboxes_.find(deviceID);
  return it == outboxes_.end() ? nullptr : it->second;
}

// ---- Queries ---------------------------------------------------------------------------------------

std::vector<Order> OrderDesk::answerQuery(const ContextPtr& workers, const std::string& deviceID,
                                          const std::string& barcode) {
  const std::string key = deviceID + "|" + barcode;
  std::uint64_t gen = 0;
  {
    MutexLock lock(mu_);
    gen = answersGen_;
    auto it = queries_.find(key);
    if (it != queries_.end() && clock_.monotonic() - it->second.at < timing_.queryCacheFor) {
      return it->second.orders;
    }
  }
  const Config cfg = supervisor_.config();

  auto orders = ordersFor(Context::withTimeout(workers, kQueryLimit), deviceID, barcode, cfg);
  log_.append("query", deviceID, barcode, orders ? std::nullopt : std::optional<Error>(orders.error()),
              orders ? *orders : std::vector<Order>{}, clock_.now());
  if (!orders) {
    logf(fmt::format("[BRIDGE] {}: query {}: {}", deviceID, barcode, orders.error()));
    supervisor_.setError(orders.error());
    return {};
  }
  MutexLock lock(mu_);
  // Workers that have been stopped belong to settings that apply has already replaced (and whose
  // cache it emptied): an answer built under them is not kept.
  // Nor one built while forgetAnswers ran: it may have used the code map just replaced.
  if (!workers->done() && gen == answersGen_) {
    // Every tube is asked about once or twice: answers past their time are dropped here, or the
    // cache would keep one per tube ever queried.
    const platform::Clock::Mono now = clock_.monotonic();
    std::erase_if(queries_, [&](const auto& q) { return now - q.second.at >= timing_.queryCacheFor; });
    queries_[key] = CachedAnswer{now, *orders};
  }
  return *orders;
}

size_t OrderDesk::cachedAnswers() {
  MutexLock lock(mu_);
  return queries_.size();
}

orva::Result<std::vector<Order>> OrderDesk::ordersFor(const ContextPtr& ctx, const std::string& deviceID,
                                                      const std::string& barcode, const Config& cfg) {
  std::string encoding;
  for (const Device& d : cfg.devices) {
    if (d.id == deviceID) {
      encoding = d.encoding;
      break;
    }
  }
  auto found = lookupBarcode(api_, ctx, barcode, clock_.now());
  if (!found) return fail(found.error());
  if (!found->found) return std::vector<Order>{};

  Order order;
  order.id = std::to_string(found->ref.id);
  order.barcode = barcode;
  order.orderedAt.at = clock_.now();
  for (const Check& c : found->checks) {
    if (!openLabCheck(c)) continue;
    // A barcode without a specimen part stands for the whole queue.
    if (!found->specimen.empty() && !c.specimenCode.empty() && c.specimenCode != found->specimen) continue;
    auto code = cfg.toDevice(deviceID, c.chkCode);
    if (!code || code->empty()) continue;
    if (order.tests.empty()) order.patient = patientOf(encoding, c);
    order.tests.push_back(OrderTest{*code, c.chkName});
  }
  if (order.tests.empty()) return std::vector<Order>{};
  return std::vector<Order>{std::move(order)};
}

// ---- Delivery --------------------------------------------------------------------------------------

Status OrderDesk::deliver(const ContextPtr& ctx, const Device& device, const Order& order) {
  if (!device.orderHost.empty()) return sendOrder(device, order);

  std::shared_ptr<OrderQueue> box = outbox(device.id);
  if (!box) return fail(errNotConnected());

  OutReq req;
  req.order = order;
  auto done = req.done;
  // The queue is a hand-over: only a link that is idle on a live connection takes the order.
  if (!box->send(std::move(req), OrderQueue::Clock::now() + timing_.orderHandOver, ctx.get())) {
    if (ctx->done()) return fail(contextError(*ctx));
    return fail(errNotConnected());
  }
  // The end of the workers also ends the wait, so stopping the bridge never waits for an analyser.
  auto reply = done->recv(OrderQueue::Clock::now() + timing_.orderReplyWait, ctx.get());
  if (!reply) {
    if (ctx->done()) return fail(contextError(*ctx));
    return fail("ส่งคำสั่งตรวจแล้วเครื่องไม่ตอบภายใน 60 วินาที", ErrorKind::timeout);
  }
  if (*reply) return fail(**reply);
  return {};
}

// ---- Push ------------------------------------------------------------------------------------------

void OrderDesk::pushLoop(const ContextPtr& ctx) {
  // Ticks keep their period however long a pass takes; a missed tick is not made up.
  auto next = clock_.monotonic();
  for (;;) {
    auto st = pushOrders(ctx);
    if (ctx->done()) return;
    if (!st) {
      logf(fmt::format("[BRIDGE] push orders: {}", st.error()));
      supervisor_.setError(st.error());
    }
    const auto t = clock_.monotonic();
    while (next <= t) next += timing_.pushEvery;
    if (clock_.waitUntil(*ctx, next)) return;
  }
}

Status OrderDesk::pushOrders(const ContextPtr& ctx) {
  const Config cfg = supervisor_.config();
  std::vector<Device> devices;
  for (const Device& d : cfg.devices) {
    if (d.enabled && d.mode != "folder" && (!d.orderHost.empty() || d.sendOrders)) devices.push_back(d);
  }
  if (devices.empty()) return {};

  // Whatever way the pass ends, marks set so far are kept.
  struct SaveOnExit {
    OrderDesk& desk;
    bool marked = false;
    ~SaveOnExit() {
      if (marked) desk.saveSent();
    }
  } save{*this};
  auto mark = [&](const std::string& key) {
    markSent(key);
    save.marked = true;
  };

  for (const char* status : {"pending", "partial"}) {
    auto queues = api_.searchQueuesType(ctx, "", status, kLabCheckType, clock_.now());
    if (!queues) return fail(queues.error());
    for (const QueueRef& q : *queues) {
      const std::string qmark = queueMark(q);
      if (wasSent(qmark)) continue;
      auto checks = api_.checks(ctx, q.id);
      if (!checks) return fail(checks.error());

      std::map<std::string, std::vector<const Check*>> groups;  // specimen code → open checks
      for (const Check& c : *checks) {
        if (openLabCheck(c)) groups[c.specimenCode].push_back(&c);
      }

      bool allDelivered = true;
      for (const auto& [specimen, group] : groups) {
        const std::string barcode = q.queCode + specimen;
        for (const Device& d : devices) {
          Order order;
          order.id = std::to_string(q.id);
          order.barcode = barcode;
          order.patient = patientOf(d.encoding, *group.front());
          order.orderedAt.at = clock_.now();
          for (const Check* c : group) {
            auto code = cfg.toDevice(d.id, c->chkCode);
            if (code && !code->empty()) order.tests.push_back(OrderTest{*code, c->chkName});
          }
          if (order.tests.empty()) continue;  // nothing of this tube is done on this device

          const std::string omark = orderMark(d.id, order);
          if (wasSent(omark)) continue;
          {
            MutexLock lock(mu_);
            auto it = pushFail_.find(omark);
            if (it != pushFail_.end() && (it->second.n >= kMaxPushFailures || clock_.monotonic() < it->second.next)) {
              allDelivered = false;
              continue;
            }
          }

          auto st = deliver(ctx, d, order);
          if (st) {
            // The device has it, even when the workers were stopped meanwhile: record it, or it
            // would go out again.
            log_.append("push", d.id, barcode, std::nullopt, {order}, clock_.now());
            mark(omark);
            logf(fmt::format("[BRIDGE] {}: order sent {} ({} tests)", d.id, barcode, order.tests.size()));
            if (ctx->done()) return fail(contextError(*ctx));
            continue;
          }
          if (ctx->done()) return fail(contextError(*ctx));
          if (st.error().is(ErrorKind::not_connected)) {
            // Offered again on the next pass; an analyser that is switched off is no failure.
            allDelivered = false;
            continue;
          }
          log_.append("push", d.id, barcode, st.error(), {order}, clock_.now());
          {
            MutexLock lock(mu_);
            PushRetry& r = pushFail_[omark];
            ++r.n;
            r.next = clock_.monotonic() + std::min<platform::Clock::Duration>(r.n * kBackoffStep, kBackoffMax);
          }
          logf(fmt::format("[BRIDGE] {}: send order {}: {}", d.id, barcode, st.error()));
          supervisor_.setError(
              Error::withCause(fmt::format("ส่งคำสั่งตรวจไปเครื่อง {} ไม่สำเร็จ: {}", d.id, st.error()), st.error()));
          allDelivered = false;
        }
      }
      if (allDelivered) mark(qmark);
    }
  }
  return {};
}

// ---- Sent-marks ------------------------------------------------------------------------------------

bool OrderDesk::wasSent(const std::string& key) {
  MutexLock lock(mu_);
  return sent_.contains(key);
}

void OrderDesk::markSent(const std::string& key) {
  const SysTime now = clock_.now();
  MutexLock lock(mu_);
  sent_[key] = Time{now};
}

std::map<std::string, Time> OrderDesk::sentMarks() {
  MutexLock lock(mu_);
  return sent_;
}

std::optional<PushRetry> OrderDesk::pushFailure(const std::string& key) {
  MutexLock lock(mu_);
  auto it = pushFail_.find(key);
  if (it == pushFail_.end()) return std::nullopt;
  return it->second;
}

void OrderDesk::saveSent() {
  const SysTime cutoff = clock_.now() - kSentKeep;
  orva::Result<std::string> text = std::string();
  {
    MutexLock lock(mu_);
    std::erase_if(sent_, [&](const auto& mark) { return mark.second.at < cutoff; });
    text = jsonx::marshal(sent_);
  }
  if (!text) return;
  // Written in place: losing the file only means today's orders may go out once more.
  (void)writeFileInPlace(joinPath(spoolDir_, kSentFile), *text, WriteMode::truncate, 0600);
}

}  // namespace orva::bridge
