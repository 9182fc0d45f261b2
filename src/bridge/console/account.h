// The clinic's account keys with the login test and key repair, the signer settings and the X-ray
// worklist settings with its live view.
//
// Routes (under /bridge/api/): account, result-options, result-options/save, xray, xray/save. Every
// change goes through Console::changeSettings, so it is one step with respect to the console's
// other changes; a request that fails stores nothing. Cloud calls (the key test, the staff list,
// the worklist items) run outside that step: they never hold a lock another console request needs.
//
// The free functions below are the routes' rules over plain values, without the bridge.
//
// Thread-safety: every method and function may be called from any thread; Account keeps no state
// of its own besides the console it belongs to.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/console/frame.h"
#include "bridge/console/views.h"
#include "jsonx/jsonx.h"

namespace orva::bridge::console {

class Console;

// One operator or verifier code that devices sent with results, or that is mapped to a user.
struct DeviceOperator {
  std::string code;      // as the newest result spelt it, trimmed; the key when only mapped
  int userID = 0;        // 0: not mapped
  std::string userName;
  std::string devices;   // ids of the devices that sent it, sorted, joined with ", "
  std::string lastSeen;  // local "YYYY-MM-DD HH:MM" of the newest result with it; "" when none
  SysTime newest{};      // that result's receive time; not sent
};
constexpr auto jsonFields(jsonx::Tag<DeviceOperator>) {
  using T = DeviceOperator;
  using jsonx::field;
  return jsonx::fields(field("code", &T::code), field("user_id", &T::userID), field("user_name", &T::userName),
                       field("devices", &T::devices), field("last_seen", &T::lastSeen));
}

// The operator and verifier codes of rows (newest first) merged with the mapped ones of opts:
// unmapped codes first, then by lower-cased code.
std::vector<DeviceOperator> deviceOperators(const std::vector<ResultRow>& rows, const ResultOptions& opts);

// The ranges a posted ResultOptions must keep: range "", "device" or "system"; lab signers −1 or
// more, X-ray signers 0 or more, per-device signers −2 or more; at most 200 per-device entries
// and 500 operators. An error with the bad-body text otherwise.
Status checkResultOptions(const ResultOptions& posted);

// Keeps the per-device entries of configured devices that are not both −2 (the clinic-wide
// setting), and the operators under their operatorKey of 1 to 64 bytes with a user id of 1 or
// more; every posted name is dropped. Where two codes share a key, the later key in byte order
// wins.
ResultOptions cleanResultOptions(ResultOptions posted, const std::vector<Device>& devices);

// Fills every name from its id (empty for an id below 1) from the staff list, which fetchStaff
// gives at most once, and only when some id is 1 or more. Its error is returned as it is; an id
// not among the staff is "ไม่พบผู้ใช้ที่เลือกในรายชื่อของร้าน".
using StaffFetch = std::function<Status(std::vector<StaffUser>& users)>;
Status nameSigners(ResultOptions& opts, const StaffFetch& fetchStaff);

// The repaired key pairs worth a login after the saved pair was refused, in the order to try:
// (public, padded private), (padded public, private), (padded public, padded private), each only
// when it differs from the saved pair and from those before it.
using KeyPair = std::pair<std::string, std::string>;  // public, private
std::vector<KeyPair> repairPairs(const std::string& publicKey, const std::string& privateKey);

class Account {
 public:
  explicit Account(Console& console);

  void registerRoutes(Routes& routes);

 private:
  void handleAccountSave(const net::Request& req, net::Response& res);
  void handleResultOptions(const net::Request& req, net::Response& res);
  void handleResultOptionsSave(const net::Request& req, net::Response& res);
  void handleXray(const net::Request& req, net::Response& res);
  void handleXraySave(const net::Request& req, net::Response& res);

  Console& console_;
};

}  // namespace orva::bridge::console
