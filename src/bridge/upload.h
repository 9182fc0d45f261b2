// The result upload: the pure rules (which check of a queue a result belongs to, how a device
// result becomes the value written into that check, which queue a tube barcode belongs to) and the
// Uploader, which owns the result spool and files every item with a state and a detail per result.
//
// Thread-safety of Uploader: every public method may be called from any thread. The spool lock
// (spoolMu_) is held only while an item is loaded, changed and filed, never across a cloud call:
// a pass claims the item it works on, and a console action on that same item waits until the item
// is filed (one item's cloud calls at most); on any other item it proceeds at once. Reading the
// spool (resultSpool().load/list/count) and storing new batches need no lock: files are replaced
// by rename and new names are unique. Lock order: passMu_, then spoolMu_; wakeMu_ alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/cloud/api.h"
#include "bridge/records.h"
#include "bridge/spool.h"
#include "bridge/supervisor.h"
#include "platform/clock.h"

#ifdef ORVA_LAYER_DEVICE_LINKS
#error "device links reach the bridge only through bridge/host.h"
#endif

namespace orva::bridge {

// Longest flag and reference range, in bytes, that a check accepts.
inline constexpr size_t kMaxFlagBytes = 10;
inline constexpr size_t kMaxRangeBytes = 255;

// The laboratory check for our test code (trimmed, ASCII case ignored); specimen, when not empty,
// picks among checks of the same code. None when nothing fits or the choice is ambiguous.
std::optional<Check> findCheck(const std::vector<Check>& checks, std::string_view ourCode, std::string_view specimen);

// The value of r written into c. rangePolicy is ResultOptions.range: "device" always takes the
// device's range, "system" never does, anything else takes it only for a check without range texts.
LabUpdate newLabUpdate(const Check& c, const LabResult& r, std::string_view rangePolicy);

// What the cloud knows about a tube barcode: its queue, the queue's checks and the specimen code
// the barcode carries after the queue code. found is false when no queue matches.
struct LookupAnswer {
  QueueRef ref;
  std::vector<Check> checks;
  std::string specimen;
  bool found = false;
};

// Finds the queue of a tube barcode (searched on the day of now) and its checks; also answers
// device order queries.
orva::Result<LookupAnswer> lookupBarcode(ApiClient& api, const ContextPtr& ctx, const std::string& barcode,
                                         SysTime now);

class Uploader {
 public:
  using LogFn = std::function<void(std::string_view line)>;

  // every: the tick of the loop. The supervisor gives the settings and records outcomes.
  Uploader(Spool sp, ApiClient& api, Supervisor& supervisor, platform::Clock& clock, std::chrono::milliseconds every,
           LogFn log);
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // For reading and for storing new batches (see the contract above).
  const Spool& resultSpool() const { return spool_; }
  // Stores a batch durably and wakes the loop; an error means it was not stored.
  Status store(const ResultBatch& batch);

  // The upload worker: a pass at once, then on every tick or wake-up until ctx ends; purges the
  // spool on the first pass and then at most every 6 hours.
  void uploadLoop(const ContextPtr& ctx) EXCLUDES(passMu_, spoolMu_, wakeMu_);
  // One pass over the pending items, oldest first; the first cloud failure ends the pass.
  void uploadPending(const ContextPtr& ctx) EXCLUDES(passMu_, spoolMu_);

  // Console commands.
  // Wakes the loop without blocking; a wake-up already pending absorbs this one.
  void retryNow() EXCLUDES(wakeMu_);
  // Drops one waiting result (state "" or "unmatched") of a pending or failed item, so it is never
  // sent; an item left with nothing waiting is filed as done. Errors are the console's texts.
  Status discard(const std::string& itemName, int index) EXCLUDES(spoolMu_);
  // Whether a wake-up is waiting for the loop.
  bool wakePending() const EXCLUDES(wakeMu_);

 private:
  // Matches and saves the unsettled results of one item, setting their states and details in
  // place; an error (from the cloud) leaves what was reached so far in the item.
  Status processItem(const ContextPtr& ctx, SpoolItem& item, const Config& cfg);
  // Sets the lab analyst and inspector of a queue that just received values; failures are logged.
  void setSigners(const ContextPtr& ctx, const QueueRef& ref, const Config& cfg, const std::string& deviceID,
                  const std::string& operatorName, const std::string& verifierName);
  // Waits until the monotonic instant t, a wake-up or the end of ctx; true when ctx has ended.
  bool waitForWork(const ContextPtr& ctx, platform::Clock::Mono t) EXCLUDES(wakeMu_);
  void logf(std::string_view line) const;

  const Spool spool_;
  ApiClient& api_;
  Supervisor& supervisor_;
  platform::Clock& clock_;
  const std::chrono::milliseconds every_;
  const LogFn log_;

  Mutex passMu_ ACQUIRED_BEFORE(spoolMu_);  // one pass at a time
  Mutex spoolMu_;                          // load-change-file of one item
  std::optional<std::string> claimed_ GUARDED_BY(spoolMu_);  // the item a pass works on
  std::condition_variable_any released_;                    // claimed_ was cleared

  mutable Mutex wakeMu_;
  bool wakePending_ GUARDED_BY(wakeMu_) = false;
  ContextPtr waiter_ GUARDED_BY(wakeMu_);  // ends the loop's current wait
};

}  // namespace orva::bridge
