/*
 * Links the codes a device sends to the clinic's item codes, and edits the list of devices. Route
 * lambdas parse a query or JSON body and call a Mapping method or an edit function; Mapping
 * fetches settings, rows and cloud answers, and the free functions decide the outcome. Codes are
 * matched ignoring letter case but stored as they were typed, while device ids are compared
 * exactly. The one state kept between requests is the catalogue cache, where a generation counter
 * stops a list fetched across a forget() from being stored.
 */
#include "bridge/console/mapping.h"

#include <algorithm>
#include <map>

#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/order_log.h"
#include "net/tcp.h"

namespace orva::bridge::console {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBadCode = "รหัสไม่ถูกต้อง";
constexpr std::string_view kNoDevice = "ไม่พบเครื่องนี้";
// These two limit the cloud work of the catalog and queue-items routes and are laid over the
// request's own context.
constexpr auto kCatalogDeadline = 30s;
constexpr auto kQueueDeadline = 20s;

// Sort key for deviceCodes, lowest first, so codes with waiting results head the list. "direct"
// takes the fallback rank 3.
int statusRank(std::string_view status) {
  if (status == "unmapped") return 0;
  if (status == "seen") return 1;
  if (status == "mapped") return 2;
  return 3;
}

bool hasDevice(const Config& cfg, std::string_view deviceID) {
  return std::any_of(cfg.devices.begin(), cfg.devices.end(), [&](const Device& d) { return d.id == deviceID; });
}

// Counts bytes, not letters. A Thai letter takes three bytes in UTF-8, so 21 of them (63 bytes)
// pass and 22 (66 bytes) do not.
bool badCode(std::string_view code) { return code.size() > kMaxCodeBytes; }

// The device's table in the map: replaced, or dropped when empty.
void setTable(Config& cfg, std::string_view deviceID, std::map<std::string, std::string> table) {
  if (table.empty()) {
    cfg.codes.erase(std::string(deviceID));
  } else {
    cfg.codes[std::string(deviceID)] = std::move(table);
  }
}

// Returns a copy, empty for a device without mappings, so a caller can change it and give up
// halfway without touching cfg.
std::map<std::string, std::string> tableOf(const Config& cfg, std::string_view deviceID) {
  auto it = cfg.codes.find(std::string(deviceID));
  return it == cfg.codes.end() ? std::map<std::string, std::string>{} : it->second;
}

// ---- Answers of the read routes ----

struct CodesAnswer {
  std::vector<DeviceCode> codes;
};
constexpr auto jsonFields(jsonx::Tag<CodesAnswer>) { return jsonx::fields(jsonx::field("codes", &CodesAnswer::codes)); }

struct ItemsAnswer {
  bool status = true;
  std::vector<CatalogItem> items;
};
constexpr auto jsonFields(jsonx::Tag<ItemsAnswer>) {
  return jsonx::fields(jsonx::field("status", &ItemsAnswer::status), jsonx::field("items", &ItemsAnswer::items));
}

struct QueueItemsAnswer {
  bool status = true;
  std::vector<CatalogItem> items;
  std::string queue;
};
constexpr auto jsonFields(jsonx::Tag<QueueItemsAnswer>) {
  return jsonx::fields(jsonx::field("status", &QueueItemsAnswer::status),
                       jsonx::field("items", &QueueItemsAnswer::items),
                       jsonx::field("queue", &QueueItemsAnswer::queue));
}

// A cloud failure of the item routes: the error's text and no items.
struct ItemsFailure {
  bool status = false;
  std::string message;
  std::vector<CatalogItem> items;
};
constexpr auto jsonFields(jsonx::Tag<ItemsFailure>) {
  return jsonx::fields(jsonx::field("status", &ItemsFailure::status),
                       jsonx::field("message", &ItemsFailure::message),
                       jsonx::field("items", &ItemsFailure::items));
}

struct PortAnswer {
  bool free = false;
  std::string message;
};
constexpr auto jsonFields(jsonx::Tag<PortAnswer>) {
  return jsonx::fields(jsonx::field("free", &PortAnswer::free), jsonx::field("message", &PortAnswer::message));
}

// ---- Bodies of the write routes ----

struct MapBody {
  std::string device, deviceCode, ourCode;
};
constexpr auto jsonFields(jsonx::Tag<MapBody>) {
  return jsonx::fields(jsonx::field("device", &MapBody::device), jsonx::field("device_code", &MapBody::deviceCode),
                       jsonx::field("our_code", &MapBody::ourCode));
}

struct MapItemsBody {
  std::string device;
  std::vector<MapItem> items;
};
constexpr auto jsonFields(jsonx::Tag<MapItemsBody>) {
  return jsonx::fields(jsonx::field("device", &MapItemsBody::device), jsonx::field("items", &MapItemsBody::items));
}

struct DeviceBody {
  Device device;
  bool isNew = false;
};
constexpr auto jsonFields(jsonx::Tag<DeviceBody>) {
  return jsonx::fields(jsonx::field("device", &DeviceBody::device), jsonx::field("is_new", &DeviceBody::isNew));
}

struct DeleteBody {
  std::string id;
};
constexpr auto jsonFields(jsonx::Tag<DeleteBody>) { return jsonx::fields(jsonx::field("id", &DeleteBody::id)); }

// A port number from the query: 0 when it is not a decimal number.
std::int64_t queryPort(const net::Request& req) {
  // The value stays 64 bits wide until portStatus has checked its range, and the 0 for unreadable
  // text fails that same check.
  return parseInt64(req.queryValue("port")).value_or(0);
}

}  // namespace

// ---- Rules ---------------------------------------------------------------------------------------

bool sameCode(std::string_view a, std::string_view b) { return toLowerUTF8(a) == toLowerUTF8(b); }

// Collects one entry per code in two passes, first the rows, then the code map, and settles the
// status at the end. For example, a waiting "GLU" row followed by a saved "glu" row gives one
// entry spelled "GLU" with waiting 1 and status "direct". If the settings also map "glu" to "FBS",
// the entry becomes "mapped" with ourCode "FBS" and keeps its waiting count.
std::vector<DeviceCode> deviceCodes(const std::vector<ResultRow>& rows, const Config& cfg,
                                    std::string_view deviceID) {
  std::map<std::string, DeviceCode> entries;  // by lower-cased code
  // Finds or creates the entry for a code. Only a new entry takes the spelling, so later variants
  // in other letter case do not change it.
  auto entry = [&](const std::string& code) -> DeviceCode& {
    auto [it, added] = entries.try_emplace(toLowerUTF8(code));
    if (added) it->second.code = code;
    return it->second;
  };
  for (const ResultRow& row : rows) {
    if (row.device != deviceID || row.testCode.empty()) continue;
    DeviceCode& e = entry(row.testCode);
    // With rows newest first, the first non-empty name is the newest one, and older rows must not
    // replace it.
    if (e.name.empty()) e.name = row.testName;
    // Compares times instead of trusting the row order; of two rows received at the same moment,
    // the first one met is kept.
    if (!e.newest || row.received > *e.newest) {
      e.newest = row.received;
      e.lastSeen = row.time;
    }
    // "คิว ..." is what the uploader writes when the tube's queue has no check with the code.
    if (row.state == "unmatched" && row.detail.starts_with("คิว ")) ++e.waiting;
    // Provisional: the settings pass below turns this into "mapped" where a mapping exists.
    if ((row.state == "saved" || row.state == "conflict") && e.status.empty()) e.status = "direct";
  }
  if (auto it = cfg.codes.find(std::string(deviceID)); it != cfg.codes.end()) {
    for (const auto& [deviceCode, ourCode] : it->second) {
      DeviceCode& e = entry(deviceCode);
      e.ourCode = ourCode;
      // Set without looking at the old status, so a mapping wins over "direct". A mapped code with
      // no rows this week still gets an entry, with an empty name and lastSeen.
      e.status = "mapped";
    }
  }
  std::vector<DeviceCode> out;
  out.reserve(entries.size());
  for (auto& [key, e] : entries) {
    // Codes that are neither saved, in conflict nor mapped arrive here without a status, and the
    // waiting count splits them in two.
    if (e.status.empty()) e.status = e.waiting > 0 ? "unmapped" : "seen";
    // Must follow the settings pass, because only then is it certain that the code is not mapped
    // to another item.
    if (e.status == "direct") e.ourCode = e.code;
    out.push_back(std::move(e));
  }
  // The map is ordered by the lower-cased code already; a stable sort keeps that within a rank.
  std::stable_sort(out.begin(), out.end(), [](const DeviceCode& a, const DeviceCode& b) {
    return statusRank(a.status) < statusRank(b.status);
  });
  return out;
}

// Replaces by sameCode, not by exact key, so one device code never has two entries that differ in
// letter case. With the table {GLU: FBS}, mapping "glu" to "HBA1C" erases GLU and stores {glu:
// HBA1C}; mapping "glu" to an empty code leaves the table empty, and setTable drops it. Several
// device codes may point to one item here, whereas mapItems gives an item a single device code.
Status mapCode(Config& cfg, std::string_view deviceID, std::string_view deviceCode, std::string_view ourCode) {
  deviceCode = trimSpace(deviceCode);
  ourCode = trimSpace(ourCode);
  // Only the device code must be non-empty; an empty item code is the request to clear the
  // mapping.
  if (deviceCode.empty() || badCode(deviceCode) || badCode(ourCode)) return fail(std::string(kBadCode));
  if (!hasDevice(cfg, deviceID)) return fail(std::string(kNoDevice));
  auto table = tableOf(cfg, deviceID);
  std::erase_if(table, [&](const auto& entry) { return sameCode(entry.first, deviceCode); });
  if (!ourCode.empty()) table[std::string(deviceCode)] = std::string(ourCode);
  setTable(cfg, deviceID, std::move(table));
  return {};
}

// Applies the items in list order to a working table, so a device code is free only if no pair
// holds it at that moment. With {A: X, B: Y}, the list "Y to nothing, X to B" first drops B: Y,
// then drops A: X and adds B: X. Without its first item the same list fails, because B still
// belongs to Y.
Status mapItems(Config& cfg, std::string_view deviceID, const std::vector<MapItem>& items) {
  if (!hasDevice(cfg, deviceID)) return fail(std::string(kNoDevice));
  // The device's table with each code lower-cased once: a request may carry thousands of items.
  struct Pair {
    std::string deviceCode, ourCode, deviceKey, ourKey;
  };
  std::vector<Pair> table;
  for (const auto& [deviceCode, ourCode] : tableOf(cfg, deviceID)) {
    table.push_back({deviceCode, ourCode, toLowerUTF8(deviceCode), toLowerUTF8(ourCode)});
  }
  for (const MapItem& item : items) {
    const std::string_view ourCode = trimSpace(item.ourCode);
    const std::string_view deviceCode = trimSpace(item.deviceCode);
    if (ourCode.empty() || badCode(ourCode) || badCode(deviceCode)) return fail(std::string(kBadCode));
    std::string ourKey = toLowerUTF8(ourCode);
    // Removes every pair of the item, including one added earlier in this request, so an item
    // listed twice ends with its last device code. Doing this before the search below also lets an
    // unchanged pair be sent again without clashing with itself.
    std::erase_if(table, [&](const Pair& p) { return p.ourKey == ourKey; });
    // For an item being unmapped the work is done: its pairs are already gone.
    if (deviceCode.empty()) continue;
    std::string deviceKey = toLowerUTF8(deviceCode);
    auto held = std::find_if(table.begin(), table.end(), [&](const Pair& p) { return p.deviceKey == deviceKey; });
    if (held != table.end()) {
      return fail(fmt::format("รหัสของเครื่อง {} ถูกผูกกับรายการ {} อยู่แล้ว — หนึ่งรหัสของเครื่องผูกได้รายการเดียว",
                              deviceCode, held->ourCode));
    }
    table.push_back({std::string(deviceCode), std::string(ourCode), std::move(deviceKey), std::move(ourKey)});
  }
  std::map<std::string, std::string> next;
  // emplace drops nothing here: the stored table had unique keys, and each added device code was
  // first checked against the pairs present.
  for (Pair& p : table) next.emplace(std::move(p.deviceCode), std::move(p.ourCode));
  // The first write to cfg, reached only when every item has passed.
  setTable(cfg, deviceID, std::move(next));
  return {};
}

// Trims the text fields before the search, so an id typed with spaces around it still finds its
// device. Since the id is also the search key, saving a device under a changed id adds a second
// device and leaves the first one in place.
Status saveDevice(Config& cfg, Device device, bool isNew) {
  device.id = std::string(trimSpace(device.id));
  device.name = std::string(trimSpace(device.name));
  device.host = std::string(trimSpace(device.host));
  device.folder = std::string(trimSpace(device.folder));
  device.orderHost = std::string(trimSpace(device.orderHost));
  // The edit goes into a copy because validate judges the settings as a whole, with the new device
  // already in the list.
  Config next = cfg;
  auto it = std::find_if(next.devices.begin(), next.devices.end(), [&](const Device& d) { return d.id == device.id; });
  if (it != next.devices.end()) {
    if (isNew) return fail("มีเครื่องรหัส " + device.id + " อยู่แล้ว");
    *it = std::move(device);
  } else {
    next.devices.push_back(std::move(device));
  }
  if (auto st = next.validate(); !st) return st;
  cfg = std::move(next);
  return {};
}

Status deleteDevice(Config& cfg, std::string_view deviceID) {
  if (std::erase_if(cfg.devices, [&](const Device& d) { return d.id == deviceID; }) == 0) {
    return fail(std::string(kNoDevice));
  }
  // Without this, a device added later under the same id would take over the old mappings.
  cfg.codes.erase(std::string(deviceID));
  return {};
}

// Goes from cheap to costly: the range, the configured devices, the console's own port, and last
// the probe of the system. The first objection found is the answer.
std::string portStatus(const Config& cfg, std::int64_t port, std::string_view deviceID, int ownPort,
                       const std::function<bool(int port)>& inUse) {
  // Comes first because it also makes the narrowing to int before the probe lossless.
  if (port < 1024 || port > 65535) return "พอร์ตต้องอยู่ระหว่าง 1024-65535";
  for (const Device& d : cfg.devices) {
    // Only devices in "listen" mode occupy a port on this computer; a port number set on another
    // device is no obstacle.
    if (d.mode != "listen" || d.port != port) continue;
    // The device's own listener may hold the port it already has.
    if (d.id == deviceID) return "";
    return fmt::format("เครื่อง {} ใช้พอร์ตนี้อยู่แล้ว", d.id);
  }
  // An unknown ownPort of 0 can never match, since the port is at least 1024 by now.
  if (port == ownPort || inUse(static_cast<int>(port))) return "มีโปรแกรมอื่นใช้พอร์ตนี้อยู่";
  return "";
}

std::vector<CatalogItem> openItems(const LookupAnswer& found) {
  std::vector<CatalogItem> out;
  for (const Check& c : found.checks) {
    if (c.chkTypeID != kLabCheckType || !trimSpace(c.chkValue).empty() || c.chkCode.empty()) continue;
    // Only two different, non-empty specimens exclude a check. A tube with specimen "01" skips a
    // check for "02" but keeps one that names no specimen.
    if (!found.specimen.empty() && !c.specimenCode.empty() && c.specimenCode != found.specimen) continue;
    out.push_back(CatalogItem{c.chkCode, c.chkName, c.chkUnit});
  }
  return out;
}

// ---- Catalogue cache -----------------------------------------------------------------------------

orva::Result<std::vector<CatalogItem>> CatalogCache::items(const ContextPtr& ctx) {
  // Held to the end of the method. A caller that waited here looks at the list afterwards and so
  // finds what the previous caller has just stored.
  MutexLock fetching(catalogMu_);
  std::uint64_t generation = 0;
  {
    MutexLock lock(stateMu_);
    // Age is taken from the monotonic clock, so setting the computer's time does not affect it. A
    // list exactly five minutes old counts as stale.
    if (items_ && clock_.monotonic() - fetchedAt_ < kFreshFor) return *items_;
    // Noted before the lock is released for the fetch. If it is 3 here and forget() makes it 4
    // meanwhile, this caller still gets the fetched list, but the list is not stored.
    generation = generation_;
  }
  auto fetched = fetch_(ctx);
  // Nothing about the failure is remembered, so the next caller tries the fetch again.
  if (!fetched) return fetched;
  MutexLock lock(stateMu_);
  // A list fetched while the account changed may belong to the old account: not kept.
  if (generation == generation_) {
    items_ = *fetched;
    fetchedAt_ = clock_.monotonic();
  }
  return fetched;
}

void CatalogCache::forget() {
  MutexLock lock(stateMu_);
  items_.reset();
  // Raised even when no list is held, because this is how a fetch already running learns that its
  // result must not be stored.
  ++generation_;
}

// ---- Mapping -------------------------------------------------------------------------------------

Mapping::Mapping(Console& console)
    : console_(console),
      catalog_(console.bridge().clock(),
               [&bridge = console.bridge()](const ContextPtr& ctx) { return bridge.api().catalog(ctx, ""); }) {}

std::vector<DeviceCode> Mapping::deviceCodes(const std::string& deviceID) {
  Bridge& bridge = console_.bridge();
  // One copy of the settings serves both the rows and the code list, so an edit made in between
  // cannot make the two disagree.
  const Config cfg = bridge.config();
  const DayRange week = dayRange("7d", bridge.clock().now());
  return console::deviceCodes(console_.views().spoolRows(week.from, week.to, cfg), cfg, deviceID);
}

Status Mapping::changeCodeMap(const std::function<Status(Config&)>& change) {
  // A rejected edit returns here, leaving the order answers and the waiting results alone.
  if (auto st = console_.changeSettings(change, Effect::inPlace); !st) return st;
  Bridge& bridge = console_.bridge();
  // Ordered test codes depend on the map; waiting results may match under the new one.
  bridge.orders().forgetAnswers();
  // Comes last, so that retried results meet the new map and no order answers from the old one.
  bridge.retryNow();
  return {};
}

Status Mapping::mapCode(const std::string& deviceID, const std::string& deviceCode, const std::string& ourCode) {
  return changeCodeMap([&](Config& cfg) { return console::mapCode(cfg, deviceID, deviceCode, ourCode); });
}

Status Mapping::mapItems(const std::string& deviceID, const std::vector<MapItem>& items) {
  return changeCodeMap([&](Config& cfg) { return console::mapItems(cfg, deviceID, items); });
}

orva::Result<std::vector<CatalogItem>> Mapping::catalogItems(const ContextPtr& ctx, const std::string& q) {
  // A search goes to the cloud each time; only the full list is cached.
  if (!q.empty()) return console_.bridge().api().catalog(ctx, q);
  return catalog_.items(ctx);
}

orva::Result<std::pair<std::vector<CatalogItem>, std::string>> Mapping::queueItems(const ContextPtr& ctx,
                                                                                  const std::string& barcode) {
  Bridge& bridge = console_.bridge();
  auto found = lookupBarcode(bridge.api(), ctx, barcode, bridge.clock().now());
  if (!found) return fail(found.error());
  // A barcode without a queue is a success with nothing in it, so the page gets status true and an
  // empty list, not an error.
  if (!found->found) return std::pair<std::vector<CatalogItem>, std::string>{};
  return std::pair{openItems(*found), found->ref.queCode};
}

std::string Mapping::portStatus(std::int64_t port, const std::string& deviceID) {
  const Hooks& hooks = console_.hooks();
  const int ownPort = hooks.port ? hooks.port() : 0;
  return console::portStatus(console_.bridge().config(), port, deviceID, ownPort,
                             [](int p) { return net::portInUse(p); });
}

void Mapping::forgetCatalog() { catalog_.forget(); }

// The handlers keep this, so the Mapping must outlive the routes. Routes that change settings ask
// for write access, and a body that cannot be read is answered before any settings are touched.
void Mapping::registerRoutes(Routes& routes) {
  routes.api("device-codes", Access::read, [this](const net::Request& req, net::Response& res) {
    writeJSON(res, CodesAnswer{deviceCodes(req.queryValue("device"))});
  });

  routes.api("map", Access::write, [this](const net::Request& req, net::Response& res) {
    MapBody body;
    if (!readJSON(req, body)) return replyBadBody(res);
    reply(res, mapCode(body.device, body.deviceCode, body.ourCode), "บันทึกการผูกรหัสแล้ว");
  });

  routes.api("map-items", Access::write, [this](const net::Request& req, net::Response& res) {
    MapItemsBody body;
    // mapItems scans the whole table for each item, so the size limit also bounds its work.
    // Refusing an empty list keeps the success text from reporting 0 items.
    if (!readJSON(req, body) || body.items.empty() || body.items.size() > kMaxMapItems) return replyBadBody(res);
    reply(res, mapItems(body.device, body.items), fmt::format("บันทึกการผูกรหัส {} รายการแล้ว", body.items.size()));
  });

  routes.api("catalog", Access::read, [this](const net::Request& req, net::Response& res) {
    auto items = catalogItems(Context::withTimeout(req.context, kCatalogDeadline),
                              std::string(trimSpace(req.queryValue("q"))));
    if (!items) return writeJSON(res, ItemsFailure{false, items.error().message(), {}});
    writeJSON(res, ItemsAnswer{true, std::move(*items)});
  });

  routes.api("queue-items", Access::read, [this](const net::Request& req, net::Response& res) {
    auto found = queueItems(Context::withTimeout(req.context, kQueueDeadline),
                            std::string(trimSpace(req.queryValue("barcode"))));
    if (!found) return writeJSON(res, ItemsFailure{false, found.error().message(), {}});
    writeJSON(res, QueueItemsAnswer{true, std::move(found->first), std::move(found->second)});
  });

  routes.api("device", Access::write, [this](const net::Request& req, net::Response& res) {
    DeviceBody body;
    if (!readJSON(req, body)) return replyBadBody(res);
    // The change moves body.device away, so it suits a single run, and nothing after this call may
    // read the device.
    auto st = console_.changeSettings(
        [&](Config& cfg) { return saveDevice(cfg, std::move(body.device), body.isNew); }, Effect::restart);
    reply(res, st, "บันทึกเครื่องแล้ว");
  });

  routes.api("device/delete", Access::write, [this](const net::Request& req, net::Response& res) {
    DeleteBody body;
    if (!readJSON(req, body)) return replyBadBody(res);
    auto st = console_.changeSettings([&](Config& cfg) { return deleteDevice(cfg, body.id); }, Effect::restart);
    reply(res, st, "ลบเครื่องแล้ว");
  });

  routes.api("port-free", Access::read, [this](const net::Request& req, net::Response& res) {
    std::string message = portStatus(queryPort(req), req.queryValue("device"));
    // Members in a braced list are evaluated left to right, so empty() is read before the message
    // is moved out.
    writeJSON(res, PortAnswer{message.empty(), std::move(message)});
  });
}

}  // namespace orva::bridge::console
