// The order log orders.jsonl: the record of one line (a device's order query answered, or an order
// pushed to a device), and dayRange, the local calendar-day interval behind the console's range
// words ("today", "yesterday", "7d", "30d") by which the log and the result lists are filtered.
// Writing and reading the log is the Bridge's (orders.cpp), under its order-log lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/timefmt.h"
#include "jsonx/jsonx.h"

namespace orva::bridge {

struct OrderLog {
  std::string Time;  // local "YYYY-MM-DD HH:MM:SS"
  std::string Kind;  // "query" or "push"
  std::string Device;
  std::string Barcode;
  std::vector<std::string> Tests;  // device test codes of every order concerned; [] when none
  bool OK = false;
  std::string Error;
  bool operator==(const OrderLog&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<OrderLog>) {
  using T = OrderLog;
  using jsonx::field;
  return jsonx::fields(field("time", &T::Time), field("kind", &T::Kind), field("device", &T::Device),
                       field("barcode", &T::Barcode), field("tests", &T::Tests), field("ok", &T::OK),
                       field("error", &T::Error, jsonx::omitEmpty));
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

}  // namespace orva::bridge
