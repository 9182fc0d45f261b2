// The console's views of what the bridge is doing: the overview, the received results with their
// actions (raw message, discard, retry), the order log and the devices with their live state. All
// of it is read from the result spool, the order log and the bridge's status snapshot.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/timefmt.h"
#include "bridge/config.h"
#include "bridge/console/frame.h"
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

class Views {
 public:
  explicit Views(Console& console);

  void registerRoutes(Routes& routes);

  // Every result received in [from, to), newest first, with our codes from cfg.
  std::vector<ResultRow> spoolRows(SysTime from, SysTime to, const Config& cfg);

 private:
  Console& console_;
};

}  // namespace orva::bridge::console
