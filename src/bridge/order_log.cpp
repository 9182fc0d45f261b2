/*
 * Stores order events as JSON lines and reads back those of a span of local days. append builds
 * its line before taking the lock, then rotates and writes under it; list holds the same lock
 * across both generations, so no rotation falls between its two reads.
 */
#include "bridge/order_log.h"

#include <algorithm>
#include <cstdint>

#include "base/files.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace orva::bridge {
namespace {

constexpr std::int64_t kOrderLogMax = 2 * 1024 * 1024;
constexpr size_t kOrderLogMaxLine = 1024 * 1024;

}  // namespace

DayRange dayRange(std::string_view word, SysTime t) {
  // With t on 10 March, "7d" gives 4 March 00:00 up to, but excluding, 11 March 00:00.
  if (word == "7d") return {localMidnight(t, -6), localMidnight(t, 1)};
  if (word == "30d") return {localMidnight(t, -29), localMidnight(t, 1)};
  if (word == "yesterday") return {localMidnight(t, -1), localMidnight(t, 0)};
  return {localMidnight(t, 0), localMidnight(t, 1)};
}

void OrderLogFile::append(std::string_view kind, const std::string& deviceID, const std::string& barcode,
                          const std::optional<Error>& err, const std::vector<Order>& orders, SysTime now) {
  OrderLog entry;
  entry.time = localDateTime(now);
  entry.kind = kind;
  entry.device = deviceID;
  entry.barcode = barcode;
  for (const Order& o : orders) {
    for (const OrderTest& t : o.tests) entry.tests.push_back(t.code);
  }
  entry.ok = !err;
  if (err) entry.error = err->message();
  auto line = jsonx::marshal(entry);
  if (!line) return;
  line->push_back('\n');

  const std::string& path = path_;
  // One hold covers size check, rename and write; otherwise two callers could both see a full file
  // and the second would rename the one just started.
  MutexLock lock(mu_);
  auto info = fs_->stat(path);
  if (info && info->size > kOrderLogMax) (void)fs_->rename(path, path + ".1");
  (void)writeFileInPlace(path, *line, WriteMode::append, 0600, *fs_);
}

std::vector<OrderLog> OrderLogFile::list(std::string_view rangeWord, int n, SysTime now) {
  const DayRange r = dayRange(rangeWord, now);
  const std::string from = localDateTime(r.from);
  const std::string to = localDateTime(r.to);
  const std::string& path = path_;

  std::vector<OrderLog> out;
  MutexLock lock(mu_);
  // Older generation first, so entries run in append order and the reversal below puts the latest
  // first.
  for (const std::string& file : {path + ".1", path}) {
    auto text = readFile(file, *fs_);
    if (!text) continue;
    for (std::string_view line : splitOn(*text, "\n")) {
      if (line.empty() || line.size() > kOrderLogMaxLine) continue;
      OrderLog entry;
      if (!jsonx::unmarshal(line, entry)) continue;
      // Year-first, fixed-width text compares in time order, so no parsing is needed.
      if (entry.time < from || entry.time >= to) continue;
      out.push_back(std::move(entry));
    }
  }
  std::reverse(out.begin(), out.end());
  // Cutting after the reversal drops the oldest; zero or negative n keeps all.
  if (n > 0 && out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace orva::bridge
