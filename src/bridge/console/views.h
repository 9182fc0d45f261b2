// The console's views of what the bridge is doing: the overview, the received results with their
// actions (raw message, discard, retry), the order log and the devices with their live state. All
// of it is read from the result spool (through a memory of its files' summaries, spool_summaries.h),
// the order log and the bridge's status snapshot; discard and retry are the bridge's commands.
//
// Thread-safety: every method may be called from any thread; the summaries carry their own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/config.h"
#include "bridge/console/frame.h"
#include "bridge/console/spool_summaries.h"
#include "bridge/order_log.h"
#include "jsonx/jsonx.h"

namespace orva::bridge::console {

class Console;

// One result of one spooled batch, as the console lists it.
struct ResultRow {
  std::string file;  // spool file name of the batch
  int index = 0;     // position of the result in the batch
  std::string time;  // receive time, local "YYYY-MM-DD HH:MM"
  std::string device;
  std::string barcode;
  std::string testCode;
  std::string ourCode;  // the clinic's item code for it under the settings given
  std::string testName;
  std::string value;
  std::string unit;
  std::string flag;
  std::string operatorCode;  // left out when empty
  std::string verifier;      // left out when empty
  std::string state;         // "pending" for a stored empty state, "saved" for "same"
  std::string detail;
  int attempts = 0;
  SysTime received{};  // for sorting; not sent
};
constexpr auto jsonFields(jsonx::Tag<ResultRow>) {
  return jsonx::fields(
      jsonx::field("file", &ResultRow::file), jsonx::field("index", &ResultRow::index),
      jsonx::field("time", &ResultRow::time), jsonx::field("device", &ResultRow::device),
      jsonx::field("barcode", &ResultRow::barcode), jsonx::field("test_code", &ResultRow::testCode),
      jsonx::field("our_code", &ResultRow::ourCode), jsonx::field("test_name", &ResultRow::testName),
      jsonx::field("value", &ResultRow::value), jsonx::field("unit", &ResultRow::unit),
      jsonx::field("flag", &ResultRow::flag),
      jsonx::field("operator", &ResultRow::operatorCode, jsonx::omitEmpty),
      jsonx::field("verifier", &ResultRow::verifier, jsonx::omitEmpty), jsonx::field("state", &ResultRow::state),
      jsonx::field("detail", &ResultRow::detail), jsonx::field("attempts", &ResultRow::attempts));
}

// One page of the result list: the rows of the page, how many passed every filter, and per state
// word how many passed the date, device and search filters (the numbers on the state buttons).
struct ResultPage {
  std::vector<ResultRow> rows;
  int total = 0;
  std::int64_t page = 1;
  int pages = 0;
  std::map<std::string, int> counts;
};
constexpr auto jsonFields(jsonx::Tag<ResultPage>) {
  return jsonx::fields(jsonx::field("rows", &ResultPage::rows), jsonx::field("total", &ResultPage::total),
                       jsonx::field("page", &ResultPage::page), jsonx::field("pages", &ResultPage::pages),
                       jsonx::field("counts", &ResultPage::counts));
}

// A configured device with its live state.
struct DeviceView : Device {
  std::string state;     // link state word, "starting" or "off"
  std::string detail;    // error text, peer address or folder
  std::string lastSeen;  // local "YYYY-MM-DD HH:MM"; empty when never
  int today = 0;         // its results among the rows the view was built from
  int unmapped = 0;      // distinct test codes waiting for a code mapping
};
constexpr auto jsonFields(jsonx::Tag<DeviceView>) {
  return std::tuple_cat(jsonFields(jsonx::Tag<Device>{}),
                        jsonx::fields(jsonx::field("state", &DeviceView::state),
                                      jsonx::field("detail", &DeviceView::detail),
                                      jsonx::field("last_seen", &DeviceView::lastSeen),
                                      jsonx::field("today", &DeviceView::today),
                                      jsonx::field("unmapped", &DeviceView::unmapped)));
}

struct Overview {
  bool running = false;     // the workers run
  bool enabled = false;     // apply started the workers and they were not stopped
  bool configured = false;  // both account keys are stored
  std::string version;
  bool trial = false;  // a trial against a stand-in cloud, not the real platform
  std::string lastOK;  // local "HH:MM" of the last successful upload; empty when none
  std::string lastError;
  std::map<std::string, int> counts;  // today's results by state word, and "all"
  int ordersQuery = 0;                // today's answered order queries with tests
  int ordersPush = 0;                 // today's orders pushed with tests
  std::vector<DeviceView> devices;
  std::vector<ResultRow> recent;  // the newest 8 of today
  int failed = 0;                 // items in failed/, of any date
};
constexpr auto jsonFields(jsonx::Tag<Overview>) {
  using T = Overview;
  using jsonx::field;
  return jsonx::fields(field("running", &T::running), field("enabled", &T::enabled),
                       field("configured", &T::configured), field("version", &T::version),
                       field("trial", &T::trial, jsonx::omitEmpty), field("last_ok", &T::lastOK), field("last_error", &T::lastError), field("counts", &T::counts),
                       field("orders_query", &T::ordersQuery), field("orders_push", &T::ordersPush),
                       field("devices", &T::devices), field("recent", &T::recent), field("failed", &T::failed));
}

// The longest raw message the console shows, in bytes.
inline constexpr size_t kMaxRaw = 16384;
// Rows per page of the result list; order log entries per answer; rows in the overview's recent.
inline constexpr int kPageRows = 50;
inline constexpr int kMaxOrderRows = 500;
inline constexpr size_t kRecentRows = 8;

class Views {
 public:
  // cacheBytes bounds the memory of spool file summaries (0: every listing reads every file of
  // its days); settle: see SpoolSummaries.
  explicit Views(Console& console, size_t cacheBytes = SpoolSummaries::kDefaultBudget,
                 std::chrono::milliseconds settle = SpoolSummaries::kDefaultSettle);

  // overview, results, result/discard, result/raw, retry, orders and devices.
  void registerRoutes(Routes& routes);

  // Every result received in [from, to), newest first (a batch's results in order, batches of one
  // time in folder order pending, done, failed), with our codes from cfg.
  std::vector<ResultRow> spoolRows(SysTime from, SysTime to, const Config& cfg);
  // The results of a range word's days, filtered by state word ("" or "all": any), device id
  // (exact; "": any) and search text (trimmed, case ignored; matched in barcode, test code, our
  // code and detail); page counts from 1.
  ResultPage results(std::string_view range, std::string_view state, std::string_view device, std::string_view q,
                     std::int64_t page);
  // The raw message of a spool item, cut to kMaxRaw bytes on a character boundary; "" for a name
  // that is not an item name or an item found nowhere.
  std::string rawMessage(std::string_view file);
  // Drops one waiting result of a pending or failed item; errors are the console's texts.
  Status discardResult(const std::string& file, int index);
  // The order log of a range word's days, newest first, at most kMaxOrderRows.
  std::vector<OrderLog> orders(std::string_view range);
  // Every configured device, in settings order, with its live state and its counts among rows.
  std::vector<DeviceView> devicesView(const std::vector<ResultRow>& rows);
  Overview overview();

  SpoolSummaries::Stats cacheStats() const { return summaries_.stats(); }

 private:
  struct Tally;
  // The listed batches of [from, to), newest first.
  std::vector<ListedBatch> sortedBatches(SysTime from, SysTime to);
  std::vector<DeviceView> devicesFrom(const Tally& tally);
  SysTime now() const;

  Console& console_;
  SpoolSummaries summaries_;
};

}  // namespace orva::bridge::console
