// The upload loop: spooled result batches are matched to cloud queues and checks and their values
// saved, each result ending with a state and a detail text the console shows.
#include "bridge/upload.h"

#include <map>
#include <utility>

#include "base/text.h"
#include "base/timefmt.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

constexpr auto kPurgeEvery = 6h;

// Result positions of one tube barcode, in batch order.
struct BarcodeGroup {
  std::string barcode;
  std::vector<size_t> positions;
};

// Unsettled results grouped by trimmed barcode, groups in order of first appearance.
std::vector<BarcodeGroup> groupByBarcode(const SpoolItem& item) {
  std::vector<BarcodeGroup> groups;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < item.batch.results.size(); ++i) {
    const std::string& st = item.states[i];
    if (st != kStateUnprocessed && st != kStateUnmatched) continue;
    std::string barcode(trimSpace(item.batch.results[i].barcode));
    auto [it, fresh] = index.try_emplace(barcode, groups.size());
    if (fresh) groups.push_back({barcode, {}});
    groups[it->second].positions.push_back(i);
  }
  return groups;
}

void settle(SpoolItem& item, size_t pos, std::string_view state, std::string detail) {
  item.states[pos] = std::string(state);
  item.details[pos] = std::move(detail);
}

}  // namespace

std::optional<Check> findCheck(const std::vector<Check>& checks, std::string_view ourCode, std::string_view specimen) {
  const std::string_view want = trimSpace(ourCode);
  std::vector<const Check*> candidates;
  for (const Check& c : checks) {
    if (c.chkTypeID == kLabCheckType && equalFold(trimSpace(c.chkCode), want)) candidates.push_back(&c);
  }
  if (!specimen.empty()) {
    for (const Check* c : candidates) {
      if (c->specimenCode == specimen) return *c;
    }
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1 && specimen.empty()) return *candidates.front();
  return std::nullopt;
}

LabUpdate newLabUpdate(const Check& c, const LabResult& r, std::string_view rangePolicy) {
  LabUpdate u;
  u.chkID = c.id;
  u.chkValue = std::string(trimSpace(r.value));
  u.chkUnit = trimSpace(r.unit).empty() ? c.chkUnit : r.unit;
  u.chkMethod = c.chkMethod;
  u.directionID = c.directionID;
  u.chkFlag = std::string(cutUTF8(trimSpace(r.flag), kMaxFlagBytes));

  const std::string_view deviceRange = trimSpace(r.refRange);
  const bool checkHasRange = !trimSpace(c.chkDirectionDetail).empty() || !trimSpace(c.defaultDirection).empty();
  if (deviceRange.empty() || rangePolicy == "system" || (rangePolicy != "device" && checkHasRange)) {
    u.chkDirectionDetail = c.chkDirectionDetail;
  } else {
    u.chkDirectionDetail = std::string(cutUTF8(deviceRange, kMaxRangeBytes));
  }
  return u;
}

Uploader::Uploader(Spool sp, ApiClient& api, Supervisor& supervisor, platform::Clock& clock,
                   std::chrono::milliseconds every, LogFn log)
    : spool_(std::move(sp)), api_(api), supervisor_(supervisor), clock_(clock), every_(every), log_(std::move(log)) {}

void Uploader::logf(std::string_view line) const {
  if (log_) log_(line);
}

Status Uploader::store(const ResultBatch& batch) {
  if (auto st = spool_.put(batch); !st) return st;
  // One pending wake-up is enough: the loop takes every pending item when it runs.
  retryNow();
  return {};
}

void Uploader::retryNow() {
  MutexLock lock(wakeMu_);
  wakePending_ = true;
  if (waiter_) waiter_->cancel();
}

bool Uploader::wakePending() const {
  MutexLock lock(wakeMu_);
  return wakePending_;
}

bool Uploader::waitForWork(const ContextPtr& ctx, platform::Clock::Mono t) {
  // A child context per wait lets retryNow end the wait through the clock's own waiting.
  ContextPtr wait = Context::withCancel(ctx);
  {
    MutexLock lock(wakeMu_);
    if (wakePending_) {
      wakePending_ = false;
      return ctx->done();
    }
    waiter_ = wait;
  }
  clock_.waitUntil(*wait, t);
  MutexLock lock(wakeMu_);
  waiter_.reset();
  wakePending_ = false;
  return ctx->done();
}

void Uploader::uploadLoop(const ContextPtr& ctx) {
  std::optional<platform::Clock::Mono> lastPurge;
  auto nextTick = clock_.monotonic() + every_;
  for (;;) {
    uploadPending(ctx);
    const auto now = clock_.monotonic();
    if (!lastPurge || now - *lastPurge > kPurgeEvery) {
      spool_.purge(clock_.now());
      lastPurge = now;
    }
    // A tick that fell due during the pass is taken at once; ticks missed meanwhile are dropped,
    // as a ticker with room for one tick would.
    if (waitForWork(ctx, nextTick)) return;
    const auto after = clock_.monotonic();
    while (nextTick <= after) nextTick += every_;
  }
}

void Uploader::uploadPending(const ContextPtr& ctx) {
  MutexLock serial(passMu_);
  for (const SpoolItem& listed : spool_.list(kPending, 0)) {
    // A fresh copy per item, so mapping changes made meanwhile apply to the next item.
    const Config settings = supervisor_.config();
    if (ctx->done()) return;

    std::optional<SpoolItem> item;
    {
      MutexLock lock(spoolMu_);
      // Reloaded under the lock: the console may have discarded or changed it since the listing.
      item = spool_.load(kPending, listed.name);
      if (!item) continue;
      claimed_ = item->name;
    }
    // The cloud calls run without the spool lock; the claim holds back console changes to this
    // item alone until it is filed below.
    item->attempts++;
    std::optional<Error> failed;
    if (Status st = processItem(ctx, *item, settings); !st) {
      failed = st.error();
      item->lastError = st.error().message();
    } else {
      item->lastError.clear();
    }
    Status filed;
    {
      MutexLock lock(spoolMu_);
      filed = spool_.finish(*item, clock_.now());
      claimed_.reset();
      released_.notify_all();
    }
    supervisor_.setError(failed);
    if (!filed) logf(fmt::format("[BRIDGE] spool: {}", filed.error()));
    if (failed) {
      logf(fmt::format("[BRIDGE] upload: {}", *failed));
      return;
    }
  }
}

Status Uploader::discard(const std::string& itemName, int index) {
  // Only a plain item name: never a path that leaves the spool's folders.
  if (itemName.empty() || itemName.front() == '.' || !itemName.ends_with(".json") ||
      itemName.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return fail("ไม่พบรายการ");
  }
  MutexLock lock(spoolMu_);
  while (claimed_ == itemName) released_.wait(spoolMu_);
  for (std::string_view sub : {kPending, kFailed}) {
    std::optional<SpoolItem> item = spool_.load(sub, itemName);
    if (!item) continue;
    if (index < 0 || static_cast<size_t>(index) >= item->batch.results.size()) return fail("ไม่พบรายการ");
    const std::string& state = item->states[static_cast<size_t>(index)];
    if (state != kStateUnprocessed && state != kStateUnmatched) return fail("รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้");
    const SysTime now = clock_.now();
    settle(*item, static_cast<size_t>(index), kStateDiscarded, "ผู้ใช้ทิ้งผลนี้เมื่อ " + formatLocal(now, "%Y-%m-%d %H:%M"));
    return sub == kPending ? spool_.finish(*item, now) : spool_.write(kFailed, *item);
  }
  return fail("ไม่พบรายการ (อาจเข้าระบบไปแล้ว)");
}

Status Uploader::processItem(const ContextPtr& ctx, SpoolItem& item, const Config& cfg) {
  const std::string& deviceID = item.batch.deviceID;
  const auto& results = item.batch.results;
  // A damaged item may carry fewer states than results; every result needs one.
  item.states.resize(results.size());
  item.details.resize(results.size());

  for (const BarcodeGroup& group : groupByBarcode(item)) {
    if (group.barcode.empty()) {
      for (size_t pos : group.positions) settle(item, pos, kStateUnmatched, "เครื่องไม่ได้ส่งเลขหลอดมา");
      continue;
    }
    auto found = lookupBarcode(api_, ctx, group.barcode, clock_.now());
    if (!found) return fail(found.error());
    if (!found->found) {
      for (size_t pos : group.positions) {
        settle(item, pos, kStateUnmatched, "ไม่พบคิวของเลขหลอด " + group.barcode);
      }
      continue;
    }
    const QueueRef& ref = found->ref;

    std::map<int, LabUpdate> updates;            // by check id, so they go out in ascending order
    std::map<int, std::vector<size_t>> writers;  // check id → result positions, batch order
    for (size_t pos : group.positions) {
      const LabResult& r = results[pos];
      const std::string our = cfg.toOur(deviceID, r.testCode);
      std::optional<Check> c = findCheck(found->checks, our, found->specimen);
      if (!c) {
        settle(item, pos, kStateUnmatched,
               fmt::format("คิว {} ไม่มีรายการตรวจรหัส {} (เครื่องส่ง {})", ref.queCode, our, r.testCode));
        continue;
      }
      const std::string_view value = trimSpace(r.value);
      if (value.empty()) {
        settle(item, pos, kStateSame, "เครื่องส่งค่าว่าง");
        continue;
      }
      const std::string_view old = trimSpace(c->chkValue);
      if (old == value) {
        settle(item, pos, kStateSame, "");
        continue;
      }
      if (!old.empty()) {
        // A value already in the cloud is never overwritten.
        settle(item, pos, kStateConflict,
               fmt::format("คิว {} รหัส {} มีผล {} อยู่แล้ว เครื่องส่ง {}", ref.queCode, our, quote(old), quote(value)));
        continue;
      }
      updates[c->id] = newLabUpdate(*c, r, cfg.result.range);
      writers[c->id].push_back(pos);
    }
    if (updates.empty()) continue;

    std::vector<LabUpdate> labs;
    labs.reserve(updates.size());
    for (auto& [id, u] : updates) labs.push_back(std::move(u));
    // On failure these results keep their state and are tried again on a later pass.
    if (Status st = api_.saveResults(ctx, ref.id, labs); !st) return st;

    std::string operatorName, verifierName;
    for (const auto& [id, positions] : writers) {
      for (size_t pos : positions) {
        settle(item, pos, kStateSaved, "");
        const LabResult& r = results[pos];
        if (operatorName.empty()) operatorName = std::string(trimSpace(r.operatorName));
        if (verifierName.empty()) verifierName = std::string(trimSpace(r.verifier));
      }
    }
    logf(fmt::format("[BRIDGE] {}: saved {} result(s) to queue {}", deviceID, labs.size(), ref.queCode));
    setSigners(ctx, ref, cfg, deviceID, operatorName, verifierName);
  }
  return {};
}

void Uploader::setSigners(const ContextPtr& ctx, const QueueRef& ref, const Config& cfg, const std::string& deviceID,
                        const std::string& operatorName, const std::string& verifierName) {
  int analyst = cfg.result.analystID;
  int inspector = cfg.result.inspectorID;
  // −2 in a device's entry means "as the global setting".
  if (auto it = cfg.result.perDevice.find(deviceID); it != cfg.result.perDevice.end()) {
    if (it->second.analystID != -2) analyst = it->second.analystID;
    if (it->second.inspectorID != -2) inspector = it->second.inspectorID;
  }
  const std::pair<std::string_view, std::pair<int, const std::string*>> roles[] = {
      {"labanalyst", {analyst, &operatorName}},
      {"labinspector", {inspector, &verifierName}},
  };
  for (const auto& [role, who] : roles) {
    auto [id, name] = who;
    if (id == -1) {
      // −1: whoever the device named, through the operator bindings.
      auto bound = cfg.result.operators.find(operatorKey(*name));
      if (bound == cfg.result.operators.end() || bound->second.userID == 0) {
        if (!name->empty()) {
          logf(fmt::format("[BRIDGE] queue {}: {}: device user {} is not mapped to a tavo user", ref.queCode, role,
                           quote(*name)));
        }
        continue;
      }
      id = bound->second.userID;
    }
    if (id < 1) continue;
    if (Status st = api_.setSigner(ctx, ref.id, role, id); !st) {
      logf(fmt::format("[BRIDGE] queue {}: set {}: {}", ref.queCode, role, st.error()));
    }
  }
}

orva::Result<LookupAnswer> lookupBarcode(ApiClient& api, const ContextPtr& ctx, const std::string& barcode,
                                         SysTime now) {
  auto queues = api.searchQueuesType(ctx, barcode, "", kLabCheckType, now);
  if (!queues) return fail(queues.error());

  // The barcode is the queue code followed by the tube's specimen code; the longest code wins.
  const QueueRef* best = nullptr;
  for (const QueueRef& q : *queues) {
    if (q.queCode.empty() || !barcode.starts_with(q.queCode)) continue;
    if (!best || q.queCode.size() > best->queCode.size()) best = &q;
  }
  LookupAnswer answer;
  if (best) {
    answer.ref = *best;
    answer.specimen = barcode.substr(best->queCode.size());
  } else if (queues->size() == 1) {
    // A single hit is the queue even when its code is not a prefix (a barcode without a specimen part).
    answer.ref = queues->front();
  } else {
    return answer;
  }
  auto checks = api.checks(ctx, answer.ref.id);
  if (!checks) return fail(checks.error());
  answer.checks = std::move(*checks);
  answer.found = true;
  return answer;
}

}  // namespace orva::bridge
