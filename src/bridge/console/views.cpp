/*
 * Answers the console's read and command requests by turning spool listings, the order log and the
 * bridge's status into rows, pages and counts. Listings come through the summary memory as
 * batches, are put newest first and then walked result by result. Stored states become shown words
 * before anything is counted or filtered, so the numbers and the rows agree. Device figures are
 * gathered in a Tally first and then joined with the settings and live status. Handlers keep no
 * state between requests apart from that summary memory; discard and retry go to the bridge.
 */
#include "bridge/console/views.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/links/folder.h"
#include "net/tcp.h"

namespace orva::bridge::console {
namespace {

// Compared as a prefix of a stored detail text, trailing space included, so it has to stay
// identical to how those details begin; otherwise the unmapped numbers drop to 0 without an error.
constexpr std::string_view kUnmappedDetail = "คิว ";

// The state word the console shows for a stored state.
std::string_view shownState(std::string_view stored) {
  // The result is either a constant or the argument itself, so it must not be kept longer than the
  // stored text it was made from.
  if (stored == kStateUnprocessed) return "pending";
  if (stored == kStateSame) return kStateSaved;
  return stored;
}

// Seeds each of these words with 0, so the answer carries them even for a day without results.
std::map<std::string, int> startingCounts() {
  return {{"all", 0}, {"saved", 0}, {"unmatched", 0}, {"conflict", 0}, {"pending", 0}, {"discarded", 0}};
}

// Copies the texts out of the summary, so the row may outlive the batch. Our code is looked up in
// cfg on each call rather than remembered with the summary, so a changed mapping shows without the
// spool file being read again.
ResultRow makeRow(const ListedBatch& b, size_t index, const BatchSummary::ResultView& r, const Config& cfg) {
  const BatchSummary& s = *b.summary;
  ResultRow row;
  row.file = s.name();
  row.index = static_cast<int>(index);
  row.time = localDateTimeMinutes(b.received);
  row.device = s.device();
  row.barcode = r.barcode;
  row.testCode = r.testCode;
  row.ourCode = cfg.toOur(s.device(), r.testCode);
  row.testName = r.testName;
  row.value = r.value;
  row.unit = r.unit;
  row.flag = r.flag;
  row.operatorCode = r.operatorCode;
  row.verifier = r.verifier;
  row.state = shownState(r.state);
  row.detail = r.detail;
  row.attempts = s.attempts();
  row.received = b.received;
  return row;
}

struct DiscardBody {
  std::string file;
  int index = 0;
};
constexpr auto jsonFields(jsonx::Tag<DiscardBody>) {
  return jsonx::fields(jsonx::field("file", &DiscardBody::file), jsonx::field("index", &DiscardBody::index));
}

struct RawAnswer {
  std::string raw;
};
constexpr auto jsonFields(jsonx::Tag<RawAnswer>) { return jsonx::fields(jsonx::field("raw", &RawAnswer::raw)); }

struct OrdersAnswer {
  std::vector<OrderLog> rows;
};
constexpr auto jsonFields(jsonx::Tag<OrdersAnswer>) { return jsonx::fields(jsonx::field("rows", &OrdersAnswer::rows)); }

struct DevicesAnswer {
  std::vector<DeviceView> devices;
  std::vector<std::string> localIps;
  std::string defaultFolder;
  std::string pathSeparator;  // how the page joins the default folder and a device id
};
constexpr auto jsonFields(jsonx::Tag<DevicesAnswer>) {
  return jsonx::fields(jsonx::field("devices", &DevicesAnswer::devices),
                       jsonx::field("local_ips", &DevicesAnswer::localIps),
                       jsonx::field("default_folder", &DevicesAnswer::defaultFolder),
                       jsonx::field("path_separator", &DevicesAnswer::pathSeparator));
}

// Counts of the state words, in the order first seen after the starting ones.
class StateCounts {
 public:
  // A linear search suits the handful of words that occur, and a string is built only the first
  // time a word is seen.
  void add(std::string_view state) {
    ++all_;
    for (auto& [word, n] : counts_) {
      if (word == state) {
        ++n;
        return;
      }
    }
    counts_.emplace_back(std::string(state), 1);
  }
  // Merges the counted words into the zeroed ones. Two "pending" and one "saved" give all 3,
  // pending 2, saved 1 and 0 for the rest; a word outside the starting set gets a key of its own.
  std::map<std::string, int> done() const {
    std::map<std::string, int> out = startingCounts();
    out["all"] = all_;
    for (const auto& [word, n] : counts_) out[word] += n;
    return out;
  }

 private:
  int all_ = 0;
  std::vector<std::pair<std::string, int>> counts_;
};

}  // namespace

// Per device id: how many rows, and the lower-cased test codes waiting for a mapping.
struct Views::Tally {
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, int, std::less<>> rows;
  // A set, so a code repeated over many results counts once; lower-casing makes "GLU" and "glu"
  // one code.
  std::map<std::string, std::set<std::string>, std::less<>> unmapped;

  // Takes the stored or the shown state word alike, since the unmatched word is the same in both
  // forms.
  void add(std::string_view device, std::string_view state, std::string_view detail, std::string_view testCode) {
    auto it = rows.find(device);
    if (it == rows.end()) it = rows.emplace(std::string(device), 0).first;
    ++it->second;
    if (state == kStateUnmatched && detail.starts_with(kUnmappedDetail)) {
      auto u = unmapped.find(device);
      if (u == unmapped.end()) u = unmapped.emplace(std::string(device), std::set<std::string>()).first;
      u->second.insert(toLowerUTF8(testCode));
    }
  }
};

// Binds the summaries to the bridge's result spool by reference, so the bridge must exist before
// this object and its spool must outlive it.
Views::Views(Console& console, size_t cacheBytes, std::chrono::milliseconds settle)
    : console_(console), summaries_(console.bridge().resultSpool(), cacheBytes, settle) {}

// Day ranges follow the bridge's clock rather than the system's, so both agree on which day is
// today.
SysTime Views::now() const { return console_.bridge().clock().now(); }

// The handlers capture this, so the Views object must outlive the routes. The two that change
// something, discard and retry, ask for write access; the others ask for read.
void Views::registerRoutes(Routes& routes) {
  routes.api("overview", Access::read, [this](const net::Request&, net::Response& res) { writeJSON(res, overview()); });
  routes.api("results", Access::read, [this](const net::Request& req, net::Response& res) {
    const std::string page = req.queryValue("page");
    // A page text that is not a number becomes 0, which results() raises to 1.
    writeJSON(res, results(req.queryValue("range"), req.queryValue("state"),
                           req.queryValue("device"), req.queryValue("q"),
                           parseInt64(page).value_or(0)));
  });
  routes.api("result/discard", Access::write, [this](const net::Request& req, net::Response& res) {
    DiscardBody body;
    if (!readJSON(req, body)) return replyBadBody(res);
    reply(res, discardResult(body.file, body.index), "ทิ้งผลนี้แล้ว");
  });
  routes.api("result/raw", Access::read, [this](const net::Request& req, net::Response& res) {
    writeJSON(res, RawAnswer{rawMessage(req.queryValue("file"))});
  });
  routes.api("retry", Access::write, [this](const net::Request&, net::Response& res) {
    // The reply is the same whatever the retry brings; its effect shows in later listings.
    console_.bridge().retryNow();
    writeJSON(res, Answer{true, "กำลังลองส่งใหม่"});
  });
  routes.api("orders", Access::read, [this](const net::Request& req, net::Response& res) {
    writeJSON(res, OrdersAnswer{orders(req.queryValue("range"))});
  });
  routes.api("devices", Access::read, [this](const net::Request&, net::Response& res) {
    const DayRange today = dayRange("today", now());
    DevicesAnswer answer;
    answer.devices = devicesView(spoolRows(today.from, today.to, console_.bridge().config()));
    answer.localIps = localIPs();
    answer.defaultFolder = defaultFolderBase();
    answer.pathSeparator = std::string(1, static_cast<char>(std::filesystem::path::preferred_separator));
    writeJSON(res, answer);
  });
}

std::vector<ListedBatch> Views::sortedBatches(SysTime from, SysTime to) {
  std::vector<ListedBatch> batches = summaries_.list(from, to);
  // The listing arrives folder by folder, oldest first. Stability keeps batches of one time in
  // folder, then name order, so rows do not change places between polls. Pending 09:00 and 10:00
  // with done 10:00 become pending 10:00, done 10:00, pending 09:00.
  std::stable_sort(batches.begin(), batches.end(),
                   [](const ListedBatch& a, const ListedBatch& b) { return a.received > b.received; });
  return batches;
}

std::vector<ResultRow> Views::spoolRows(SysTime from, SysTime to, const Config& cfg) {
  std::vector<ResultRow> rows;
  for (const ListedBatch& b : sortedBatches(from, to)) {
    b.summary->forEach([&](size_t k, const BatchSummary::ResultView& r) { rows.push_back(makeRow(b, k, r, cfg)); });
  }
  return rows;
}

// Filters by device, then search text, then state, and counts between the last two. Only positions
// are collected on the way; full rows are built for the requested page alone.
ResultPage Views::results(std::string_view range, std::string_view state, std::string_view device,
                          std::string_view q, std::int64_t page) {
  const DayRange days = dayRange(range, now());
  const std::string needle = toLowerUTF8(trimSpace(q));
  // One copy of the settings serves both search and rows, so the code of ours that matched is the
  // one displayed.
  const Config cfg = console_.bridge().config();
  const std::vector<ListedBatch> batches = sortedBatches(days.from, days.to);

  StateCounts counts;
  std::vector<std::pair<size_t, size_t>> kept;  // batch, result
  std::string haystack;
  for (size_t bi = 0; bi < batches.size(); ++bi) {
    const BatchSummary& s = *batches[bi].summary;
    // The device belongs to the batch, so a mismatch skips all its results at once.
    if (!device.empty() && s.device() != device) continue;
    s.forEach([&](size_t k, const BatchSummary::ResultView& r) {
      if (!needle.empty()) {
        // The buffer is reused across results. Fields are joined by spaces, so a needle such as
        // "123 glu" can match the end of a barcode together with the start of the test code.
        haystack.assign(r.barcode);
        haystack.append(" ").append(r.testCode).append(" ").append(cfg.toOur(s.device(), r.testCode));
        haystack.append(" ").append(r.detail);
        // Leaves only the lambda: this result is skipped and the walk goes on.
        if (toLowerUTF8(haystack).find(needle) == std::string::npos) return;
      }
      const std::string_view shown = shownState(r.state);
      // Must come before the state filter, or choosing one state would turn the other states'
      // numbers to 0.
      counts.add(shown);
      if (state.empty() || state == "all" || state == shown) kept.emplace_back(bi, k);
    });
  }

  ResultPage answer;
  answer.counts = counts.done();
  answer.total = static_cast<int>(kept.size());
  // Rounds up: 120 rows give (120 + 49) / 50 = 3 pages, and no rows give 0.
  answer.pages = static_cast<int>((kept.size() + kPageRows - 1) / kPageRows);
  answer.page = std::max<std::int64_t>(page, 1);
  // A page past the end keeps its number and gets no rows. Testing before multiplying also keeps a
  // huge page number from overflowing the start position.
  if (answer.page - 1 < answer.pages) {
    const size_t start = static_cast<size_t>(answer.page - 1) * kPageRows;
    // The last page may be short: page 3 of 120 rows runs from 100 to 120, not 150.
    const size_t end = std::min(kept.size(), start + kPageRows);
    for (size_t i = start; i < end; ++i) {
      const ListedBatch& b = batches[kept[i].first];
      answer.rows.push_back(makeRow(b, kept[i].second, b.summary->at(kept[i].second), cfg));
    }
  }
  return answer;
}

std::string Views::rawMessage(std::string_view file) {
  if (!isItemName(file)) return "";
  const Spool& sp = console_.bridge().resultSpool();
  // The first folder whose item loads answers. The text is copied into a string while the loaded
  // item is still alive.
  for (std::string_view sub : {kPending, kDone, kFailed}) {
    if (auto item = sp.load(sub, file)) return std::string(cutUTF8(item->batch.raw, kMaxRaw));
  }
  return "";
}

Status Views::discardResult(const std::string& file, int index) {
  // Only an item name reaches the spool: nothing outside its folders is read or changed.
  if (!isItemName(file)) return fail("ไม่พบรายการ");
  return console_.bridge().discard(file, index);
}

std::vector<OrderLog> Views::orders(std::string_view range) {
  return console_.bridge().orders().log().list(range, kMaxOrderRows, now());
}

std::vector<DeviceView> Views::devicesView(const std::vector<ResultRow>& rows) {
  Tally tally;
  for (const ResultRow& r : rows) tally.add(r.device, r.state, r.detail, r.testCode);
  return devicesFrom(tally);
}

// Walks the settings, not the tally: a configured device without results shows 0, and results of a
// device no longer configured are left out.
std::vector<DeviceView> Views::devicesFrom(const Tally& tally) {
  const Config cfg = console_.bridge().config();
  const BridgeStatus st = console_.bridge().status();
  std::vector<DeviceView> out;
  out.reserve(cfg.devices.size());
  for (const Device& d : cfg.devices) {
    DeviceView v;
    // Fills just the inherited settings part; the live fields keep their defaults until set below.
    static_cast<Device&>(v) = d;
    if (auto it = tally.rows.find(d.id); it != tally.rows.end()) v.today = it->second;
    if (auto it = tally.unmapped.find(d.id); it != tally.unmapped.end()) v.unmapped = static_cast<int>(it->second.size());
    if (d.enabled && st.running) {
      auto it = st.devices.find(d.id);
      // "starting" covers both a link with no status entry and one whose state is still empty.
      v.state = it == st.devices.end() || it->second.state.empty() ? "starting" : it->second.state;
      if (it != st.devices.end()) v.detail = it->second.detail;
    } else {
      v.state = "off";
    }
    // Outside the branch above, so a device that is off still shows when it was last seen.
    if (auto it = st.lastSeen.find(d.id); it != st.lastSeen.end()) v.lastSeen = localDateTimeMinutes(it->second);
    out.push_back(std::move(v));
  }
  return out;
}

Overview Views::overview() {
  Bridge& bridge = console_.bridge();
  // One moment is used for the day's range, the error text and the order list, so a call running
  // across midnight does not mix two days.
  const SysTime t = now();
  const DayRange today = dayRange("today", t);
  const Config cfg = bridge.config();
  const std::vector<ListedBatch> batches = sortedBatches(today.from, today.to);

  Overview o;
  const BridgeStatus st = bridge.status();
  o.running = st.running;
  o.enabled = st.enabled;
  o.configured = !cfg.publicKey.empty() && !cfg.privateKey.empty();
  o.version = st.version;
  o.trial = bridge.options().trial;
  if (st.lastOK) o.lastOK = localClock(*st.lastOK);
  o.lastError = st.lastErrorText(t);

  StateCounts counts;
  Tally tally;
  // A single pass feeds the counts, the tally and the recent rows, without building a row for each
  // result of the day.
  for (const ListedBatch& b : batches) {
    b.summary->forEach([&](size_t k, const BatchSummary::ResultView& r) {
      const std::string_view shown = shownState(r.state);
      counts.add(shown);
      tally.add(b.summary->device(), shown, r.detail, r.testCode);
      // Batches come newest first, so the first rows met are the newest; counting goes on after
      // the list is full.
      if (o.recent.size() < kRecentRows) o.recent.push_back(makeRow(b, k, r, cfg));
    });
  }
  o.counts = counts.done();

  for (const OrderLog& e : bridge.orders().log().list("today", 0, t)) {
    // Failed entries and those without tests are not counted; a remaining entry of a kind other
    // than "push" counts as a query.
    if (!e.ok || e.tests.empty()) continue;
    (e.kind == "push" ? o.ordersPush : o.ordersQuery)++;
  }
  o.devices = devicesFrom(tally);
  // Asked of the spool itself, because batches holds only today's items.
  o.failed = bridge.resultSpool().count(kFailed);
  return o;
}

}  // namespace orva::bridge::console
