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
constexpr int kLabType = 2;

// Result positions of one tube barcode, in batch order.
struct barcodeGroup {
  std::string barcode;
  std::vector<size_t> positions;
};

// Unsettled results grouped by trimmed barcode, groups in order of first appearance.
std::vector<barcodeGroup> groupByBarcode(const spoolItem& item) {
  std::vector<barcodeGroup> groups;
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < item.Batch.Results.size(); ++i) {
    const std::string& st = item.States[i];
    if (st != kStateUnprocessed && st != kStateUnmatched) continue;
    std::string barcode(trimSpace(item.Batch.Results[i].Barcode));
    auto [it, fresh] = index.try_emplace(barcode, groups.size());
    if (fresh) groups.push_back({barcode, {}});
    groups[it->second].positions.push_back(i);
  }
  return groups;
}

void settle(spoolItem& item, size_t pos, std::string_view state, std::string detail) {
  item.States[pos] = std::string(state);
  item.Details[pos] = std::move(detail);
}

}  // namespace

std::optional<check> findCheck(const std::vector<check>& checks, std::string_view ourCode, std::string_view specimen) {
  const std::string_view want = trimSpace(ourCode);
  std::vector<const check*> candidates;
  for (const check& c : checks) {
    if (c.ChkTypeID == kLabType && equalFold(trimSpace(c.ChkCode), want)) candidates.push_back(&c);
  }
  if (!specimen.empty()) {
    for (const check* c : candidates) {
      if (c->SpecimenCode == specimen) return *c;
    }
  }
  if (candidates.size() == 1) return *candidates.front();
  if (candidates.size() > 1 && specimen.empty()) return *candidates.front();
  return std::nullopt;
}

labUpdate newLabUpdate(const check& c, const Result& r, std::string_view rangePolicy) {
  labUpdate u;
  u.ChkID = c.ID;
  u.ChkValue = std::string(trimSpace(r.Value));
  u.ChkUnit = trimSpace(r.Unit).empty() ? c.ChkUnit : r.Unit;
  u.ChkMethod = c.ChkMethod;
  u.DirectionID = c.DirectionID;
  u.ChkFlag = std::string(cutUTF8(trimSpace(r.Flag), kMaxFlagBytes));

  const std::string_view deviceRange = trimSpace(r.RefRange);
  const bool checkHasRange = !trimSpace(c.ChkDirectionDetail).empty() || !trimSpace(c.DefaultDirection).empty();
  if (deviceRange.empty() || rangePolicy == "system" || (rangePolicy != "device" && checkHasRange)) {
    u.ChkDirectionDetail = c.ChkDirectionDetail;
  } else {
    u.ChkDirectionDetail = std::string(cutUTF8(deviceRange, kMaxRangeBytes));
  }
  return u;
}

Uploader::Uploader(spool sp, apiClient& api, Supervisor& supervisor, platform::Clock& clock,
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
  for (const spoolItem& listed : spool_.list(kPending, 0)) {
    // A fresh copy per item, so mapping changes made meanwhile apply to the next item.
    const Config settings = supervisor_.config();
    if (ctx->done()) return;

    std::optional<spoolItem> item;
    {
      MutexLock lock(spoolMu_);
      // Reloaded under the lock: the console may have discarded or changed it since the listing.
      item = spool_.load(kPending, listed.name);
      if (!item) continue;
      claimed_ = item->name;
    }
    // The cloud calls run without the spool lock; the claim holds back console changes to this
    // item alone until it is filed below.
    item->Attempts++;
    std::optional<Error> failed;
    if (Status st = processItem(ctx, *item, settings); !st) {
      failed = st.error();
      item->LastError = st.error().message();
    } else {
      item->LastError.clear();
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
    std::optional<spoolItem> item = spool_.load(sub, itemName);
    if (!item) continue;
    if (index < 0 || static_cast<size_t>(index) >= item->Batch.Results.size()) return fail("ไม่พบรายการ");
    const std::string& state = item->States[static_cast<size_t>(index)];
    if (state != kStateUnprocessed && state != kStateUnmatched) return fail("รายการนี้ดำเนินการไปแล้ว ทิ้งไม่ได้");
    const SysTime now = clock_.now();
    settle(*item, static_cast<size_t>(index), kStateDiscarded, "ผู้ใช้ทิ้งผลนี้เมื่อ " + formatLocal(now, "%Y-%m-%d %H:%M"));
    return sub == kPending ? spool_.finish(*item, now) : spool_.write(kFailed, *item);
  }
  return fail("ไม่พบรายการ (อาจเข้าระบบไปแล้ว)");
}

Status Uploader::processItem(const ContextPtr& ctx, spoolItem& item, const Config& cfg) {
  const std::string& deviceID = item.Batch.DeviceID;
  const auto& results = item.Batch.Results;
  // A damaged item may carry fewer states than results; every result needs one.
  item.States.resize(results.size());
  item.Details.resize(results.size());

  for (const barcodeGroup& group : groupByBarcode(item)) {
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
    const queueRef& ref = found->ref;

    std::map<int, labUpdate> updates;            // by check id, so they go out in ascending order
    std::map<int, std::vector<size_t>> writers;  // check id → result positions, batch order
    for (size_t pos : group.positions) {
      const Result& r = results[pos];
      const std::string our = cfg.toOur(deviceID, r.TestCode);
      std::optional<check> c = findCheck(found->checks, our, found->specimen);
      if (!c) {
        settle(item, pos, kStateUnmatched,
               fmt::format("คิว {} ไม่มีรายการตรวจรหัส {} (เครื่องส่ง {})", ref.QueCode, our, r.TestCode));
        continue;
      }
      const std::string_view value = trimSpace(r.Value);
      if (value.empty()) {
        settle(item, pos, kStateSame, "เครื่องส่งค่าว่าง");
        continue;
      }
      const std::string_view old = trimSpace(c->ChkValue);
      if (old == value) {
        settle(item, pos, kStateSame, "");
        continue;
      }
      if (!old.empty()) {
        // A value already in the cloud is never overwritten.
        settle(item, pos, kStateConflict,
               fmt::format("คิว {} รหัส {} มีผล {} อยู่แล้ว เครื่องส่ง {}", ref.QueCode, our, quote(old), quote(value)));
        continue;
      }
      updates[c->ID] = newLabUpdate(*c, r, cfg.Result.Range);
      writers[c->ID].push_back(pos);
    }
    if (updates.empty()) continue;

    std::vector<labUpdate> labs;
    labs.reserve(updates.size());
    for (auto& [id, u] : updates) labs.push_back(std::move(u));
    // On failure these results keep their state and are tried again on a later pass.
    if (Status st = api_.saveResults(ctx, ref.ID, labs); !st) return st;

    std::string operatorName, verifierName;
    for (const auto& [id, positions] : writers) {
      for (size_t pos : positions) {
        settle(item, pos, kStateSaved, "");
        const Result& r = results[pos];
        if (operatorName.empty()) operatorName = std::string(trimSpace(r.Operator));
        if (verifierName.empty()) verifierName = std::string(trimSpace(r.Verifier));
      }
    }
    logf(fmt::format("[BRIDGE] {}: saved {} result(s) to queue {}", deviceID, labs.size(), ref.QueCode));
    setSigners(ctx, ref, cfg, deviceID, operatorName, verifierName);
  }
  return {};
}

void Uploader::setSigners(const ContextPtr& ctx, const queueRef& ref, const Config& cfg, const std::string& deviceID,
                        const std::string& operatorName, const std::string& verifierName) {
  int analyst = cfg.Result.AnalystID;
  int inspector = cfg.Result.InspectorID;
  // −2 in a device's entry means "as the global setting".
  if (auto it = cfg.Result.PerDevice.find(deviceID); it != cfg.Result.PerDevice.end()) {
    if (it->second.AnalystID != -2) analyst = it->second.AnalystID;
    if (it->second.InspectorID != -2) inspector = it->second.InspectorID;
  }
  const std::pair<std::string_view, std::pair<int, const std::string*>> roles[] = {
      {"labanalyst", {analyst, &operatorName}},
      {"labinspector", {inspector, &verifierName}},
  };
  for (const auto& [role, who] : roles) {
    auto [id, name] = who;
    if (id == -1) {
      // −1: whoever the device named, through the operator bindings.
      auto bound = cfg.Result.Operators.find(operatorKey(*name));
      if (bound == cfg.Result.Operators.end() || bound->second.UserID == 0) {
        if (!name->empty()) {
          logf(fmt::format("[BRIDGE] queue {}: {}: device user {} is not mapped to a tavo user", ref.QueCode, role,
                           quote(*name)));
        }
        continue;
      }
      id = bound->second.UserID;
    }
    if (id < 1) continue;
    if (Status st = api_.setSigner(ctx, ref.ID, role, id); !st) {
      logf(fmt::format("[BRIDGE] queue {}: set {}: {}", ref.QueCode, role, st.error()));
    }
  }
}

orva::Result<lookupAnswer> lookupBarcode(apiClient& api, const ContextPtr& ctx, const std::string& barcode,
                                         SysTime now) {
  auto queues = api.searchQueuesType(ctx, barcode, "", kLabType, now);
  if (!queues) return fail(queues.error());

  // The barcode is the queue code followed by the tube's specimen code; the longest code wins.
  const queueRef* best = nullptr;
  for (const queueRef& q : *queues) {
    if (q.QueCode.empty() || !barcode.starts_with(q.QueCode)) continue;
    if (!best || q.QueCode.size() > best->QueCode.size()) best = &q;
  }
  lookupAnswer answer;
  if (best) {
    answer.ref = *best;
    answer.specimen = barcode.substr(best->QueCode.size());
  } else if (queues->size() == 1) {
    // A single hit is the queue even when its code is not a prefix (a barcode without a specimen part).
    answer.ref = queues->front();
  } else {
    return answer;
  }
  auto checks = api.checks(ctx, answer.ref.ID);
  if (!checks) return fail(checks.error());
  answer.checks = std::move(*checks);
  answer.found = true;
  return answer;
}

}  // namespace orva::bridge
