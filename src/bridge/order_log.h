// The order log orders.jsonl: the record of one line (a device's order query answered, or an order
// pushed to a device), and dayRange, the local calendar-day interval behind the console's range
// words ("today", "yesterday", "7d", "30d") by which the log and the result lists are filtered.
// OrderLogFile writes and reads the log under its own lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "bridge/records.h"
#include "jsonx/jsonx.h"
#include "platform/fs.h"

namespace orva::bridge {

struct OrderLog {
  std::string time;  // local "YYYY-MM-DD HH:MM:SS"
  std::string kind;  // "query" or "push"
  std::string device;
  std::string barcode;
  std::vector<std::string> tests;  // device test codes of every order concerned; [] when none
  bool ok = false;
  std::string error;
  bool operator==(const OrderLog&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<OrderLog>) {
  using T = OrderLog;
  using jsonx::field;
  return jsonx::fields(field("time", &T::time), field("kind", &T::kind), field("device", &T::device),
                       field("barcode", &T::barcode), field("tests", &T::tests), field("ok", &T::ok),
                       field("error", &T::error, jsonx::omitEmpty));
}

// A half-open interval [from, to) of whole local calendar days.
struct DayRange {
  SysTime from{};
  SysTime to{};
};

// "7d": today and the six days before; "30d": today and the 29 days before; "yesterday": the day
// before today; any other word: today. Days are calendar days of the local time zone, so a day
// with a daylight-saving change is still one day.
DayRange dayRange(std::string_view word, SysTime now);

// orders.jsonl and its previous generation orders.jsonl.1, which it becomes past 2 MiB.
// Thread-safety: every method may be called from any thread; mu_ serialises the file's use.
class OrderLogFile {
 public:
  explicit OrderLogFile(std::string path, platform::Fs& fs = platform::Fs::system())
      : path_(std::move(path)), fs_(&fs) {}

  // Appends one entry (kind "query" or "push") stamped with now; failures are ignored.
  void append(std::string_view kind, const std::string& deviceID, const std::string& barcode,
              const std::optional<Error>& err, const std::vector<Order>& orders, SysTime now) EXCLUDES(mu_);
  // The entries of the range word's days (as of now) from both generations, newest first; at
  // most n when n > 0.
  std::vector<OrderLog> list(std::string_view rangeWord, int n, SysTime now) EXCLUDES(mu_);

 private:
  const std::string path_;
  platform::Fs* const fs_;
  Mutex mu_;
};

}  // namespace orva::bridge
