// Orders for devices: answering an analyser's order query from the tube's cloud queue, the push
// loop that sends today's open queues to the devices that take orders, the sent-marks that keep
// an order from going out twice, and the order log the console lists.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "bridge/bridge.h"
#include "bridge/links/link.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kQueryLimit = 8s;
constexpr int kMaxPushFailures = 6;
constexpr auto kBackoffStep = 5min;
constexpr auto kBackoffMax = 30min;
constexpr auto kSentKeep = std::chrono::hours(24 * 7);
constexpr off_t kOrderLogMax = 2 * 1024 * 1024;
constexpr size_t kOrderLogMaxLine = 1024 * 1024;
constexpr int kLabCheck = 2;

const char* const kSentFile = "sent.json";
const char* const kOrderLogFile = "orders.jsonl";

SysTime now() { return std::chrono::system_clock::now(); }

// A laboratory check still waiting for its value.
bool openLabCheck(const check& c) { return c.ChkTypeID == kLabCheck && trimSpace(c.ChkValue).empty(); }

std::string queueMark(const queueRef& q) { return fmt::format("q|{}|{}", q.ID, q.ChkTotal); }

// The same tests in any order are the same order.
std::string orderMark(const std::string& deviceID, const Order& o) {
  std::vector<std::string> codes;
  for (const OrderTest& t : o.Tests) codes.push_back(t.Code);
  std::sort(codes.begin(), codes.end());
  return "o|" + deviceID + "|" + o.Barcode + "|" + joinWith(codes, ",");
}

// Local midnight `days` calendar days after the midnight that starts t's date.
SysTime localMidnight(SysTime t, int days) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the zone decide, so a daylight-saving day still starts at its midnight
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace

DayRange dayRange(std::string_view word, SysTime t) {
  if (word == "7d") return {localMidnight(t, -6), localMidnight(t, 1)};
  if (word == "30d") return {localMidnight(t, -29), localMidnight(t, 1)};
  if (word == "yesterday") return {localMidnight(t, -1), localMidnight(t, 0)};
  return {localMidnight(t, 0), localMidnight(t, 1)};
}

Error Bridge::errNotConnected() { return Error("เครื่องยังไม่ได้ต่อเข้ามา", ErrorKind::not_connected); }

// ---- Queries ---------------------------------------------------------------------------------------

std::vector<Order> deviceHost::OrdersForBarcode(const std::string& deviceID, const std::string& barcode) {
  bridge_.seen(deviceID);
  const std::string key = deviceID + "|" + barcode;
  {
    MutexLock lock(bridge_.mu);
    auto it = bridge_.queries.find(key);
    if (it != bridge_.queries.end() && now() - it->second.at < bridge_.options().queryCacheFor) {
      return it->second.orders;
    }
  }
  const Config cfg = bridge_.config();

  auto orders = bridge_.ordersFor(Context::withTimeout(ctx_, kQueryLimit), deviceID, barcode, cfg);
  bridge_.logOrder("query", deviceID, barcode, orders ? std::nullopt : std::optional<Error>(orders.error()),
                   orders ? *orders : std::vector<Order>{});
  if (!orders) {
    if (const auto& log = bridge_.options().Logf) {
      log(fmt::format("[BRIDGE] {}: query {}: {}", deviceID, barcode, orders.error()));
    }
    bridge_.setError(orders.error());
    return {};
  }
  MutexLock lock(bridge_.mu);
  // Workers that have been stopped belong to settings that apply has already replaced (and whose
  // cache it emptied): an answer built under them is not kept.
  if (!ctx_->done()) bridge_.queries[key] = queryCache{now(), *orders};
  return *orders;
}

orva::Result<std::vector<Order>> Bridge::ordersFor(const ContextPtr& ctx, const std::string& deviceID,
                                                   const std::string& barcode, const Config& cfg) {
  std::string encoding;
  for (const Device& d : cfg.Devices) {
    if (d.ID == deviceID) {
      encoding = d.Encoding;
      break;
    }
  }
  auto found = lookup(ctx, barcode);
  if (!found) return fail(found.error());
  if (!found->found) return std::vector<Order>{};

  Order order;
  order.ID = std::to_string(found->ref.ID);
  order.Barcode = barcode;
  order.OrderedAt.at = now();
  for (const check& c : found->checks) {
    if (!openLabCheck(c)) continue;
    // A barcode without a specimen part stands for the whole queue.
    if (!found->specimen.empty() && !c.SpecimenCode.empty() && c.SpecimenCode != found->specimen) continue;
    auto code = cfg.toDevice(deviceID, c.ChkCode);
    if (!code || code->empty()) continue;
    if (order.Tests.empty()) order.patient = patientOf(encoding, c);
    order.Tests.push_back(OrderTest{*code, c.ChkName});
  }
  if (order.Tests.empty()) return std::vector<Order>{};
  return std::vector<Order>{std::move(order)};
}

// ---- Delivery --------------------------------------------------------------------------------------

Status Bridge::deliver(const ContextPtr& ctx, const Device& device, const Order& order) {
  if (!device.OrderHost.empty()) return SendOrder(device, order);

  std::shared_ptr<OrderQueue> box;
  {
    MutexLock lock(mu);
    auto it = outboxes.find(device.ID);
    if (it != outboxes.end()) box = it->second;
  }
  if (!box) return fail(errNotConnected());

  outReq req;
  req.order = order;
  auto done = req.done;
  // The queue is a hand-over: only a link that is idle on a live connection takes the order.
  if (!box->send(std::move(req), OrderQueue::Clock::now() + opts.orderHandOver, ctx.get())) {
    if (ctx->done()) return fail(contextError(*ctx));
    return fail(errNotConnected());
  }
  // The end of the workers also ends the wait, so stopping the bridge never waits for an analyser.
  auto reply = done->recv(OrderQueue::Clock::now() + opts.orderReplyWait, ctx.get());
  if (!reply) {
    if (ctx->done()) return fail(contextError(*ctx));
    return fail("ส่งคำสั่งตรวจแล้วเครื่องไม่ตอบภายใน 60 วินาที", ErrorKind::timeout);
  }
  if (*reply) return fail(**reply);
  return {};
}

// ---- Push ------------------------------------------------------------------------------------------

void Bridge::pushLoop(const ContextPtr& ctx) {
  // Ticks keep their period however long a pass takes; a missed tick is not made up.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    auto st = pushOrders(ctx);
    if (ctx->done()) return;
    if (!st) {
      logf(fmt::format("[BRIDGE] push orders: {}", st.error()));
      setError(st.error());
    }
    const auto t = std::chrono::steady_clock::now();
    while (next <= t) next += opts.pushEvery;
    if (ctx->waitUntil(next)) return;
  }
}

Status Bridge::pushOrders(const ContextPtr& ctx) {
  const Config cfg = config();
  std::vector<Device> devices;
  for (const Device& d : cfg.Devices) {
    if (d.Enabled && d.Mode != "folder" && (!d.OrderHost.empty() || d.SendOrders)) devices.push_back(d);
  }
  if (devices.empty()) return {};

  // Whatever way the pass ends, marks set so far are kept.
  struct SaveOnExit {
    Bridge& b;
    bool marked = false;
    ~SaveOnExit() {
      if (marked) b.saveSent();
    }
  } save{*this};
  auto mark = [&](const std::string& key) {
    markSent(key);
    save.marked = true;
  };

  for (const char* status : {"pending", "partial"}) {
    auto queues = api().searchQueuesType(ctx, "", status, kLabCheck, now());
    if (!queues) return fail(queues.error());
    for (const queueRef& q : *queues) {
      const std::string qmark = queueMark(q);
      if (wasSent(qmark)) continue;
      auto checks = api().checks(ctx, q.ID);
      if (!checks) return fail(checks.error());

      std::map<std::string, std::vector<const check*>> groups;  // specimen code → open checks
      for (const check& c : *checks) {
        if (openLabCheck(c)) groups[c.SpecimenCode].push_back(&c);
      }

      bool allDelivered = true;
      for (const auto& [specimen, group] : groups) {
        const std::string barcode = q.QueCode + specimen;
        for (const Device& d : devices) {
          Order order;
          order.ID = std::to_string(q.ID);
          order.Barcode = barcode;
          order.patient = patientOf(d.Encoding, *group.front());
          order.OrderedAt.at = now();
          for (const check* c : group) {
            auto code = cfg.toDevice(d.ID, c->ChkCode);
            if (code && !code->empty()) order.Tests.push_back(OrderTest{*code, c->ChkName});
          }
          if (order.Tests.empty()) continue;  // nothing of this tube is done on this device

          const std::string omark = orderMark(d.ID, order);
          if (wasSent(omark)) continue;
          {
            MutexLock lock(mu);
            auto it = pushFail.find(omark);
            if (it != pushFail.end() && (it->second.n >= kMaxPushFailures || now() < it->second.next)) {
              allDelivered = false;
              continue;
            }
          }

          auto st = deliver(ctx, d, order);
          if (ctx->done()) return fail(contextError(*ctx));
          if (!st && st.error().is(ErrorKind::not_connected)) {
            // Offered again on the next pass; an analyser that is switched off is no failure.
            allDelivered = false;
            continue;
          }
          logOrder("push", d.ID, barcode, st ? std::nullopt : std::optional<Error>(st.error()), {order});
          if (!st) {
            {
              MutexLock lock(mu);
              pushRetry& r = pushFail[omark];
              ++r.n;
              r.next = now() + std::min<std::chrono::system_clock::duration>(r.n * kBackoffStep, kBackoffMax);
            }
            logf(fmt::format("[BRIDGE] {}: send order {}: {}", d.ID, barcode, st.error()));
            setError(Error::withCause(fmt::format("ส่งคำสั่งตรวจไปเครื่อง {} ไม่สำเร็จ: {}", d.ID, st.error()),
                                      st.error()));
            allDelivered = false;
            continue;
          }
          mark(omark);
          logf(fmt::format("[BRIDGE] {}: order sent {} ({} tests)", d.ID, barcode, order.Tests.size()));
        }
      }
      if (allDelivered) mark(qmark);
    }
  }
  return {};
}

// ---- Sent-marks ------------------------------------------------------------------------------------

bool Bridge::wasSent(const std::string& key) {
  MutexLock lock(mu);
  return sent.contains(key);
}

void Bridge::markSent(const std::string& key) {
  MutexLock lock(mu);
  sent[key] = Time{now()};
}

void Bridge::saveSent() {
  orva::Result<std::string> text = std::string();
  {
    MutexLock lock(mu);
    const SysTime cutoff = now() - kSentKeep;
    std::erase_if(sent, [&](const auto& mark) { return mark.second.at < cutoff; });
    text = jsonx::marshal(sent);
  }
  if (!text) return;
  // Written in place: losing the file only means today's orders may go out once more.
  (void)writeFileInPlace(joinPath(opts.SpoolDir, kSentFile), *text, WriteMode::truncate, 0600);
}

// ---- Order log -------------------------------------------------------------------------------------

void Bridge::logOrder(std::string_view kind, const std::string& deviceID, const std::string& barcode,
                      const std::optional<Error>& err, const std::vector<Order>& orders) {
  OrderLog entry;
  entry.Time = localDateTime(now());
  entry.Kind = kind;
  entry.Device = deviceID;
  entry.Barcode = barcode;
  for (const Order& o : orders) {
    for (const OrderTest& t : o.Tests) entry.Tests.push_back(t.Code);
  }
  entry.OK = !err;
  if (err) entry.Error = err->message();
  auto line = jsonx::marshal(entry);
  if (!line) return;
  line->push_back('\n');

  const std::string path = joinPath(opts.SpoolDir, kOrderLogFile);
  MutexLock lock(orderMu);
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kOrderLogMax) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  (void)writeFileInPlace(path, *line, WriteMode::append, 0600);
}

std::vector<OrderLog> Bridge::orderLogs(std::string_view rangeWord, int n) {
  const DayRange r = dayRange(rangeWord, now());
  const std::string from = localDateTime(r.from);
  const std::string to = localDateTime(r.to);
  const std::string path = joinPath(opts.SpoolDir, kOrderLogFile);

  std::vector<OrderLog> out;
  MutexLock lock(orderMu);
  for (const std::string& file : {path + ".1", path}) {
    auto text = readFile(file);
    if (!text) continue;
    for (std::string_view line : splitOn(*text, "\n")) {
      if (line.empty() || line.size() > kOrderLogMaxLine) continue;
      OrderLog entry;
      if (!jsonx::unmarshal(line, entry)) continue;
      if (entry.Time < from || entry.Time >= to) continue;
      out.push_back(std::move(entry));
    }
  }
  std::reverse(out.begin(), out.end());
  if (n > 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orva::bridge
