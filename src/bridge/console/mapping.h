// Code mapping from either side (the codes a device sent, or the clinic's item catalogue), the
// catalogue and a tube's open items to map by hand, adding, changing and deleting devices, and
// checking a port for a listening device.
//
// The rules are free functions over copies (rows, settings), so they are tested without a bridge;
// Mapping joins them to the bridge: it edits settings only through Console::changeSettings (code
// map edits in place, device edits with a restart) and owns the catalogue cache.
//
// Thread-safety: every Mapping method may be called from any thread. The catalogue cache has its
// own locks (CatalogCache); Mapping keeps no other state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/console/frame.h"
#include "bridge/console/views.h"
#include "bridge/upload.h"
#include "jsonx/jsonx.h"
#include "platform/clock.h"

namespace orva::bridge::console {

class Console;

// Longest device or item code, in bytes after trimming.
inline constexpr size_t kMaxCodeBytes = 64;
// Most pairs one map-items request may carry.
inline constexpr size_t kMaxMapItems = 5000;

// One test code of one device, as the mapping view lists it.
struct DeviceCode {
  std::string code;     // in the spelling first met: newest result first, then the settings
  std::string name;     // newest non-empty test name the device sent with it
  std::string ourCode;  // the item it maps to; the code itself when "direct"
  std::string status;   // "unmapped", "seen", "mapped" or "direct"
  int waiting = 0;      // results of the week that wait because the tube's queue lacks this code
  std::string lastSeen;  // local "YYYY-MM-DD HH:MM" of the newest result; "" when none
  std::optional<SysTime> newest;  // not sent
  bool operator==(const DeviceCode&) const = default;
};
constexpr auto jsonFields(jsonx::Tag<DeviceCode>) {
  using T = DeviceCode;
  using jsonx::field;
  return jsonx::fields(field("code", &T::code), field("name", &T::name), field("our_code", &T::ourCode),
                       field("status", &T::status), field("waiting", &T::waiting),
                       field("last_seen", &T::lastSeen));
}

// One pair of a map-items request: an empty device code removes the item's mapping.
struct MapItem {
  std::string ourCode;
  std::string deviceCode;
};
constexpr auto jsonFields(jsonx::Tag<MapItem>) {
  return jsonx::fields(jsonx::field("our_code", &MapItem::ourCode),
                       jsonx::field("device_code", &MapItem::deviceCode));
}

// Whether two codes are the same code: compared ignoring letter case (Thai has none).
bool sameCode(std::string_view a, std::string_view b);

// The codes of one device: from rows (the week's results, newest first, as spoolRows gives them)
// and the device's table in cfg's code map; sorted unmapped, seen, mapped, direct, then by code.
std::vector<DeviceCode> deviceCodes(const std::vector<ResultRow>& rows, const Config& cfg,
                                    std::string_view deviceID);

// Edits of cfg's code map. On error cfg is left as it was.
// Sets (or, with an empty item code, clears) the mapping of one device code.
Status mapCode(Config& cfg, std::string_view deviceID, std::string_view deviceCode, std::string_view ourCode);
// Sets the device codes of items, one device code per item and one item per device code; the whole
// list is checked on a copy.
Status mapItems(Config& cfg, std::string_view deviceID, const std::vector<MapItem>& items);

// Edits of cfg's device list. On error cfg is left as it was.
// Replaces the device of the same id in its place, or adds it at the end; a new device (isNew)
// must not reuse an id. The whole settings are validated.
Status saveDevice(Config& cfg, Device device, bool isNew);
// Removes the device and its code map table.
Status deleteDevice(Config& cfg, std::string_view deviceID);

// Why a listening device (deviceID, being edited; may be empty) cannot take the port: "" when it
// can. ownPort is the console's own HTTP port (0: unknown); inUse probes the port and is not asked
// about ports outside 1024-65535 or held by a configured device.
std::string portStatus(const Config& cfg, std::int64_t port, std::string_view deviceID, int ownPort,
                       const std::function<bool(int port)>& inUse);

// The open laboratory items of a tube's queue: checks of type 2 with no value yet, a code, and the
// tube's specimen (any specimen when the barcode carries none), in the queue's order.
std::vector<CatalogItem> openItems(const LookupAnswer& found);

// The clinic's full item catalogue, fetched at most once per freshFor: a second caller waits for
// the first one's fetch instead of fetching again. A failed fetch keeps the old list, which is not
// used once stale.
// Thread-safety: every method may be called from any thread. catalogMu_ is held across a fetch;
// stateMu_ guards the list only and is never held across a fetch, so forget() never waits for
// the cloud. Lock order: catalogMu_, then stateMu_ (and catalogMu_ before the API client's lock).
class CatalogCache {
 public:
  using Fetch = std::function<orva::Result<std::vector<CatalogItem>>(const ContextPtr& ctx)>;
  static constexpr std::chrono::minutes kFreshFor{5};

  CatalogCache(platform::Clock& clock, Fetch fetch) : clock_(clock), fetch_(std::move(fetch)) {}

  orva::Result<std::vector<CatalogItem>> items(const ContextPtr& ctx) EXCLUDES(catalogMu_, stateMu_);
  // Drops the list; a fetch running now is not kept either.
  void forget() EXCLUDES(stateMu_);

 private:
  // Constant after construction.
  platform::Clock& clock_;
  const Fetch fetch_;

  Mutex catalogMu_ ACQUIRED_BEFORE(stateMu_);  // one full fetch at a time
  Mutex stateMu_;
  std::optional<std::vector<CatalogItem>> items_ GUARDED_BY(stateMu_);
  platform::Clock::Mono fetchedAt_ GUARDED_BY(stateMu_){};
  std::uint64_t generation_ GUARDED_BY(stateMu_) = 0;  // counts forget() calls
};

class Mapping {
 public:
  explicit Mapping(Console& console);

  void registerRoutes(Routes& routes);

  // The codes of a device over today and the six days before.
  std::vector<DeviceCode> deviceCodes(const std::string& deviceID);
  // Code map edits: stored, made running in place, cached order answers dropped and the waiting
  // results retried at once.
  Status mapCode(const std::string& deviceID, const std::string& deviceCode, const std::string& ourCode);
  Status mapItems(const std::string& deviceID, const std::vector<MapItem>& items);
  // Items of the clinic's catalogue matching q (trimmed by the caller); the full catalogue,
  // cached, when q is empty.
  orva::Result<std::vector<CatalogItem>> catalogItems(const ContextPtr& ctx, const std::string& q);
  // The open items of a tube's queue and the queue's code; none and "" when no queue is found.
  orva::Result<std::pair<std::vector<CatalogItem>, std::string>> queueItems(const ContextPtr& ctx,
                                                                           const std::string& barcode);
  std::string portStatus(std::int64_t port, const std::string& deviceID);

  // Forgets the cached item catalogue (the account changed).
  void forgetCatalog();

 private:
  Status changeCodeMap(const std::function<Status(Config&)>& change);

  Console& console_;
  CatalogCache catalog_;
};

}  // namespace orva::bridge::console
