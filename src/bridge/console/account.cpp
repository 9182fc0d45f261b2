/*
 * Answers the console's requests to view and save the cloud account, the result signers and the
 * X-ray worklist settings. A save reads the posted JSON, tidies it and applies it inside a
 * changeSettings callback, which edits the Config it is handed and so leaves fields outside the
 * form alone. Slow cloud calls run outside those callbacks. Saving the account goes on to test the
 * login and, if the cloud refuses the keys, tries padded variants and stores the first that works.
 * The rules for operators, signers and key pairs are free functions that work on their arguments
 * alone.
 */
#include "bridge/console/account.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "base/context.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/console/console.h"
#include "bridge/console/mapping.h"
#include "bridge/order_log.h"
#include "bridge/worklist/xray.h"
#include "net/tcp.h"

namespace orva::bridge::console {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSaved = "บันทึกแล้ว";
constexpr std::string_view kUnknownUser = "ไม่พบผู้ใช้ที่เลือกในรายชื่อของร้าน";
constexpr std::string_view kConnected = "บันทึกแล้ว และเชื่อมต่อ Tavo API ได้";
constexpr std::string_view kKeysRefused = "บันทึกแล้ว แต่ใช้คีย์นี้เชื่อมต่อไม่ได้";
constexpr std::string_view kUnreachable = "บันทึกแล้ว แต่ยังติดต่อ Tavo API ไม่ได้";
constexpr std::string_view kPaddedNote = "คีย์ที่วางมาขาดเครื่องหมาย = ตัวท้าย โปรแกรมเติมให้แล้ว";

// One deadline for the whole key test, up to four logins; and for one staff or worklist fetch.
constexpr auto kKeyTestFor = 30s;
constexpr auto kFetchFor = 20s;

// Exceeding either of these two counts refuses the whole request, whereas an operator key that is
// too long only loses its own entry.
constexpr size_t kMaxPerDevice = 200;
constexpr size_t kMaxOperators = 500;
// Counted in bytes of UTF-8, so 64 holds 64 ASCII letters but just 21 Thai ones at three bytes
// each.
constexpr size_t kMaxOperatorKey = 64;
constexpr int kClinicWide = -2;  // a per-device signer that takes the clinic-wide one

// A deadline counted from now, ending earlier when the request's connection goes away.
ContextPtr deadline(const net::Request& req, std::chrono::seconds d) {
  // A request without a context falls back to the background one, and then the time limit alone
  // ends the wait.
  return Context::withTimeout(req.context ? req.context : Context::background(), d);
}

// Holds just the fields this form may change, so a posted body cannot reach devices or other
// settings.
struct AccountBody {
  bool enabled = false;
  std::string publicKey, privateKey, oauthBearer;
};
constexpr auto jsonFields(jsonx::Tag<AccountBody>) {
  using T = AccountBody;
  using jsonx::field;
  return jsonx::fields(field("enabled", &T::enabled), field("public_key", &T::publicKey),
                       field("private_key", &T::privateKey), field("oauth_bearer", &T::oauthBearer));
}

// The account answer: the standard answer and, once the keys were stored, what the key test said.
struct AccountAnswer {
  bool status = false;
  std::string message;
  // Optional, so that an answer about a failed save can leave the test out instead of reporting it
  // as not made.
  std::optional<bool> tested;  // a login test was made
  std::optional<bool> keyOK;   // the keys were accepted
  std::string keyError;        // the login error
  bool unreachable = false;    // the cloud API did not answer
  std::string note;            // a remark on repaired keys
};
constexpr auto jsonFields(jsonx::Tag<AccountAnswer>) {
  using T = AccountAnswer;
  using jsonx::field;
  using jsonx::omitEmpty;
  return jsonx::fields(field("status", &T::status), field("message", &T::message), field("tested", &T::tested, omitEmpty),
                       field("key_ok", &T::keyOK, omitEmpty), field("key_error", &T::keyError, omitEmpty),
                       field("unreachable", &T::unreachable, omitEmpty), field("note", &T::note, omitEmpty));
}

AccountAnswer notSaved(std::string message) {
  // status keeps its default false, and the test fields stay unset because no login was tried.
  AccountAnswer a;
  a.message = std::move(message);
  return a;
}

// The keys were stored; tested says whether the login test was made.
AccountAnswer saved(std::string_view message, bool tested, bool keyOK = false) {
  AccountAnswer a;
  a.status = true;
  a.message = std::string(message);
  a.tested = tested;
  // Without a test keyOK stays unset, so untested keys are not reported as refused.
  if (tested) a.keyOK = keyOK;
  return a;
}

struct Dev {
  std::string id, name;
};
constexpr auto jsonFields(jsonx::Tag<Dev>) {
  return jsonx::fields(jsonx::field("id", &Dev::id), jsonx::field("name", &Dev::name));
}

struct ResultOptionsView {
  ResultOptions options;
  // May be filled together with error, when the fetch failed after part of the staff had arrived.
  std::optional<std::vector<StaffUser>> users;  // null when the list could not be fetched
  std::vector<Dev> devices;
  std::vector<DeviceOperator> operators;
  bool xrayEnabled = false;
  std::string error;
};
constexpr auto jsonFields(jsonx::Tag<ResultOptionsView>) {
  using T = ResultOptionsView;
  using jsonx::field;
  return jsonx::fields(field("options", &T::options), field("users", &T::users), field("devices", &T::devices),
                       field("operators", &T::operators), field("xray_enabled", &T::xrayEnabled),
                       field("error", &T::error));
}

struct XrayView {
  XrayConfig config;
  bool bridgeEnabled = false;
  std::vector<std::string> localIPs;
  bool running = false;
  // Stays "off" unless the bridge is running and X-ray is enabled.
  std::string state = "off";
  std::string detail;
  std::string error;
  std::vector<WorkItem> items;
  std::vector<XrayQuery> queries;
};
constexpr auto jsonFields(jsonx::Tag<XrayView>) {
  using T = XrayView;
  using jsonx::field;
  return jsonx::fields(field("config", &T::config), field("bridge_enabled", &T::bridgeEnabled),
                       field("local_ips", &T::localIPs), field("running", &T::running), field("state", &T::state),
                       field("detail", &T::detail), field("error", &T::error), field("items", &T::items),
                       field("queries", &T::queries));
}

bool configured(const std::vector<Device>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.id == id; });
}

}  // namespace

// ---- Rules ----------------------------------------------------------------------------------------

std::vector<DeviceOperator> deviceOperators(const std::vector<ResultRow>& rows, const ResultOptions& opts) {
  struct Entry {
    DeviceOperator op;
    std::set<std::string> devices;
    bool seen = false;
  };
  // Keyed by operatorKey, so "LAB1" and " lab1 " from different devices fall into one entry.
  std::map<std::string, Entry> byKey;
  for (const ResultRow& row : rows) {
    // The operator and the verifier of a row are both people to be matched with staff, so one row
    // can feed two entries, or the same one twice.
    for (const std::string* text : {&row.operatorCode, &row.verifier}) {
      std::string key = operatorKey(*text);
      if (key.empty()) continue;
      auto [it, added] = byKey.try_emplace(std::move(key));
      Entry& e = it->second;
      if (added) e.op.code = std::string(trimSpace(*text));  // rows come newest first
      e.devices.insert(row.device);
      // The seen flag lets the first row set the time whatever value newest starts with. On equal
      // times the earlier row is kept.
      if (!e.seen || row.received > e.op.newest) {
        e.seen = true;
        e.op.newest = row.received;
        e.op.lastSeen = row.time;
      }
    }
  }
  // Adds assigned operators without a row in the period, so that their assignment stays visible;
  // they show the folded key as code. try_emplace leaves existing entries intact, so those keep
  // the spelling from the device.
  for (const auto& [key, user] : opts.operators) {
    auto [it, added] = byKey.try_emplace(key);
    if (added) it->second.op.code = key;
    it->second.op.userID = user.userID;
    it->second.op.userName = user.userName;
  }
  std::vector<DeviceOperator> out;
  out.reserve(byKey.size());
  for (auto& [key, e] : byKey) {
    // The set has already sorted the device names and removed repeats.
    e.op.devices = joinWith(std::vector<std::string>(e.devices.begin(), e.devices.end()), ", ");
    out.push_back(std::move(e.op));
  }
  std::sort(out.begin(), out.end(), [](const DeviceOperator& a, const DeviceOperator& b) {
    // Operators without a staff user come first, as they are the ones still to be assigned.
    if ((a.userID == 0) != (b.userID == 0)) return a.userID == 0;
    std::string la = operatorKey(a.code), lb = operatorKey(b.code);
    if (la != lb) return la < lb;
    return a.code < b.code;
  });
  return out;
}

Status checkResultOptions(const ResultOptions& posted) {
  auto bad = [] { return fail(std::string(kBadBody)); };
  if (posted.range != "" && posted.range != "device" && posted.range != "system") return bad();
  // The lower limits differ by kind: -1 for the clinic-wide signers, 0 for the X-ray ones and -2
  // for a device. Whether a positive id exists is left to nameSigners, which has the staff list.
  if (posted.analystID < -1 || posted.inspectorID < -1) return bad();
  if (posted.xrayAnalystID < 0 || posted.xrayInspectorID < 0) return bad();
  // Checked before the loop so that the size of the body does not decide how much work follows.
  if (posted.perDevice.size() > kMaxPerDevice || posted.operators.size() > kMaxOperators) return bad();
  for (const auto& [id, signer] : posted.perDevice) {
    if (signer.analystID < kClinicWide || signer.inspectorID < kClinicWide) return bad();
  }
  return {};
}

ResultOptions cleanResultOptions(ResultOptions posted, const std::vector<Device>& devices) {
  // An entry with -2 for both signers says nothing beyond the clinic-wide choice and is dropped.
  // With -2 for just one it stays, because the other still differs.
  std::erase_if(posted.perDevice, [&](const auto& entry) {
    const auto& [id, signer] = entry;
    return !configured(devices, id) || (signer.analystID == kClinicWide && signer.inspectorID == kClinicWide);
  });
  // Built anew because the keys of a map cannot be changed in place. If "LAB1" is posted with user
  // 3 and "lab1" with user 7, both fold to "lab1"; 'L' sorts before 'l', so user 7 is written last
  // and stays.
  std::map<std::string, OperatorUser> operators;
  for (const auto& [code, user] : posted.operators) {
    std::string key = operatorKey(code);
    if (key.empty() || key.size() > kMaxOperatorKey || user.userID < 1) continue;
    // The posted name is discarded; nameSigners fills it from the staff list.
    operators[std::move(key)] = OperatorUser{user.userID, ""};
  }
  posted.operators = std::move(operators);
  return posted;
}

Status nameSigners(ResultOptions& opts, const StaffFetch& fetchStaff) {
  // Fetched when the first positive id turns up and then reused, so options without any named
  // person need no cloud call and the rest need one.
  std::optional<std::vector<StaffUser>> staff;
  auto name = [&](int id, std::string& out) -> Status {
    // Cleared first, so a name sent by the page never survives, not even for ids below 1, which
    // have no name.
    out.clear();
    if (id < 1) return {};
    if (!staff) {
      std::vector<StaffUser> users;
      if (auto st = fetchStaff(users); !st) return st;
      staff = std::move(users);
    }
    for (const StaffUser& u : *staff) {
      if (u.id == id) {
        out = u.name;
        return {};
      }
    }
    // An id missing from the list stops the save. opts may be partly filled by then, so a caller
    // must drop it on error.
    return fail(std::string(kUnknownUser));
  };
  using Slot = std::pair<int, std::string*>;
  // Each slot holds a copy of the id but a pointer to the name, so writing through it fills opts
  // itself.
  for (auto [id, out] : {Slot{opts.analystID, &opts.analystName}, Slot{opts.inspectorID, &opts.inspectorName},
                         Slot{opts.xrayAnalystID, &opts.xrayAnalystName},
                         Slot{opts.xrayInspectorID, &opts.xrayInspectorName}}) {
    if (auto st = name(id, *out); !st) return st;
  }
  for (auto& [device, signer] : opts.perDevice) {
    if (auto st = name(signer.analystID, signer.analystName); !st) return st;
    if (auto st = name(signer.inspectorID, signer.inspectorName); !st) return st;
  }
  for (auto& [key, user] : opts.operators) {
    if (auto st = name(user.userID, user.userName); !st) return st;
  }
  return {};
}

std::vector<KeyPair> repairPairs(const std::string& publicKey, const std::string& privateKey) {
  const std::string pub = padKey(publicKey), priv = padKey(privateKey);
  // Starts with the pair as saved, which has already been refused, so a key that needs no padding
  // does not cause the same login again.
  std::vector<KeyPair> tried = {{publicKey, privateKey}};
  std::vector<KeyPair> out;
  // With "QUI" and "QUJD" just the public key gets longer: the first candidate equals the saved
  // pair, the second is new and the third repeats it, leaving one. If both keys are short, all
  // three remain.
  for (KeyPair pair : {KeyPair{publicKey, priv}, KeyPair{pub, privateKey}, KeyPair{pub, priv}}) {
    if (std::find(tried.begin(), tried.end(), pair) != tried.end()) continue;
    tried.push_back(pair);
    out.push_back(std::move(pair));
  }
  return out;
}

// ---- Routes ---------------------------------------------------------------------------------------

Account::Account(Console& console) : console_(console) {}

void Account::registerRoutes(Routes& routes) {
  auto bind = [this](void (Account::*handler)(const net::Request&, net::Response&)) {
    // The stored handler captures this, so the Account must outlive the routes.
    return [this, handler](const net::Request& req, net::Response& res) { (this->*handler)(req, res); };
  };
  // Viewing is registered with read access and each kind of saving with write access; a new route
  // should follow the same split.
  routes.api("account", Access::write, bind(&Account::handleAccountSave));
  routes.api("result-options", Access::read, bind(&Account::handleResultOptions));
  routes.api("result-options/save", Access::write, bind(&Account::handleResultOptionsSave));
  routes.api("xray", Access::read, bind(&Account::handleXray));
  routes.api("xray/save", Access::write, bind(&Account::handleXraySave));
}

void Account::handleAccountSave(const net::Request& req, net::Response& res) {
  AccountBody body;
  if (!readJSON(req, body)) return writeJSON(res, notSaved(std::string(kBadBody)));

  Config stored;
  auto st = console_.changeSettings(
      [&](Config& cfg) -> Status {
        cfg.enabled = body.enabled;
        // Unlike the private key below, an empty public key does overwrite the stored one.
        cfg.publicKey = cleanKey(body.publicKey);
        cfg.oauthBearer = std::string(trimSpace(body.oauthBearer));
        // A page that never saw the stored private key sends none: keep it.
        if (std::string priv = cleanKey(body.privateKey); !priv.empty()) cfg.privateKey = std::move(priv);
        if (auto valid = cfg.validate(); !valid) return valid;
        // Copied after validation and inside the callback, so the test below uses exactly the keys
        // that were saved, including a private key that was kept.
        stored = cfg;
        return {};
      },
      Effect::restart);
  if (!st) return writeJSON(res, notSaved(st.error().message()));
  // The catalogue was fetched with the old account.
  console_.mapping().forgetCatalog();

  // Without both keys a login cannot succeed, so the answer says saved and not tested.
  if (stored.publicKey.empty() || stored.privateKey.empty()) return writeJSON(res, saved(kSaved, false));

  ApiClient& api = console_.bridge().api();
  // Shared by all attempts: the padded pairs get whatever the first login left of the 30 seconds.
  const ContextPtr ctx = deadline(req, kKeyTestFor);
  auto login = api.testLogin(ctx);
  if (login) return writeJSON(res, saved(kConnected, true, true));
  const Error firstError = login.error();
  // Only an error of kind api means the cloud answered and refused. Anything else says nothing
  // about the keys, so padding them would not help and they stay as saved.
  if (!firstError.is(ErrorKind::api)) {
    AccountAnswer a = saved(kUnreachable, true);
    a.keyError = firstError.message();
    a.unreachable = true;
    return writeJSON(res, a);
  }

  // The cloud refused the keys as saved: perhaps they were pasted without their trailing "=".
  const std::vector<KeyPair> pairs = repairPairs(stored.publicKey, stored.privateKey);
  for (const auto& [pub, priv] : pairs) {
    Config trial = stored;
    trial.publicKey = pub;
    trial.privateKey = priv;
    // Puts the trial keys into the shared client without saving them, which is why the client is
    // reset after the loop if no pair wins.
    api.setConfig(trial);
    if (!api.testLogin(ctx)) continue;
    // The login ran outside the callback, so the settings may have moved on; the pair is stored
    // only if the keys are still those that were tested.
    auto won = console_.changeSettings(
        [&](Config& cfg) -> Status {
          // Keys saved meanwhile by another request are newer than this repair.
          if (cfg.publicKey != stored.publicKey || cfg.privateKey != stored.privateKey) {
            return fail("คีย์ถูกเปลี่ยนระหว่างทดสอบ");
          }
          cfg.publicKey = pub;
          cfg.privateKey = priv;
          return {};
        },
        Effect::restart);
    if (won) {
      AccountAnswer a = saved(kConnected, true, true);
      a.note = std::string(kPaddedNote);
      return writeJSON(res, a);
    }
  }
  // Takes the current settings, not the stored copy, since another request may have saved newer
  // keys meanwhile. Without candidates the client was never changed here.
  if (!pairs.empty()) console_.withSettings([&](const Config& cfg) { api.setConfig(cfg); });
  AccountAnswer a = saved(kKeysRefused, true);
  // Reports the first refusal, which concerns the keys as the user entered them, not a padded
  // variant.
  a.keyError = firstError.message();
  writeJSON(res, a);
}

void Account::handleResultOptions(const net::Request& req, net::Response& res) {
  Bridge& bridge = console_.bridge();
  ResultOptionsView view;
  std::vector<StaffUser> users;
  // A failed fetch does not end the request: the page still gets the options, devices and
  // operators, with the error beside them.
  if (auto st = bridge.api().staff(deadline(req, kFetchFor), users); !st) {
    view.error = st.error().message();
    if (!users.empty()) view.users = std::move(users);  // the technologists came before the failure
  } else {
    view.users = std::move(users);
  }
  // One copy serves the rest of the answer, so options, devices and operators agree with each
  // other even if a save happens meanwhile.
  const Config cfg = bridge.config();
  view.options = cfg.result;
  for (const Device& d : cfg.devices) view.devices.push_back({d.id, d.name});
  const DayRange days = dayRange("30d", bridge.clock().now());
  view.operators = deviceOperators(console_.views().spoolRows(days.from, days.to, cfg), cfg.result);
  view.xrayEnabled = cfg.xray.enabled;
  writeJSON(res, view);
}

void Account::handleResultOptionsSave(const net::Request& req, net::Response& res) {
  ResultOptions posted;
  if (!readJSON(req, posted)) return replyBadBody(res);
  if (auto st = checkResultOptions(posted); !st) return reply(res, st, "");
  // Cleaning comes before naming so that entries about to be dropped cannot trigger a staff fetch
  // or fail on an unknown user.
  ResultOptions clean = cleanResultOptions(std::move(posted), console_.bridge().config().devices);
  auto fetchStaff = [&](std::vector<StaffUser>& users) {
    return console_.bridge().api().staff(deadline(req, kFetchFor), users);
  };
  if (auto st = nameSigners(clean, fetchStaff); !st) return reply(res, st, "");
  auto st = console_.changeSettings(
      [&](Config& cfg) -> Status {
        // A device deleted while the names were fetched loses its entry here.
        std::erase_if(clean.perDevice, [&](const auto& entry) { return !configured(cfg.devices, entry.first); });
        // Moves clean away, so this callback is good for a single run.
        cfg.result = std::move(clean);
        return {};
      },
      Effect::inPlace);
  reply(res, st, kSaved);
}

void Account::handleXray(const net::Request& req, net::Response& res) {
  Bridge& bridge = console_.bridge();
  const Config cfg = bridge.config();
  XrayView view;
  // Shows the values in effect, for example port 11112 where 0 is stored.
  view.config = cfg.xray.withDefaults();
  view.bridgeEnabled = cfg.enabled;
  view.localIPs = net::localIPv4Addresses();
  const BridgeStatus status = bridge.status();
  view.running = status.running;
  if (status.running && view.config.enabled) {
    // From here "off" would be wrong, so a bridge that has no status entry for X-ray yet reports
    // an empty state.
    view.state.clear();
    if (auto it = status.devices.find(std::string(kXrayDeviceID)); it != status.devices.end()) {
      view.state = it->second.state;
      view.detail = it->second.detail;
    }
    WorklistService& worklist = bridge.worklist();
    // A failure is noted in the answer and the rest is still filled in, so the page can show the
    // state and past queries.
    if (auto st = worklist.items(deadline(req, kFetchFor), view.config, view.items); !st) {
      view.error = st.error().message();
    }
    const std::map<std::string, SysTime> picks = worklist.picks();
    for (WorkItem& item : view.items) {
      // Matched by accession; items that no device has picked up keep their queried field as
      // delivered.
      if (auto it = picks.find(item.accession); it != picks.end()) item.queried = localDateTimeMinutes(it->second);
    }
    for (auto& [ae, query] : worklist.queries()) view.queries.push_back(query);
  }
  writeJSON(res, view);
}

void Account::handleXraySave(const net::Request& req, net::Response& res) {
  XrayConfig posted;
  if (!readJSON(req, posted)) return replyBadBody(res);
  // Trimmed before the defaults are applied, as validate refuses a title with spaces. Likewise "
  // dx " becomes "DX", and an empty modality is left for withDefaults.
  posted.aeTitle = std::string(trimSpace(posted.aeTitle));
  posted.modality = toUpperASCII(trimSpace(posted.modality));
  auto st = console_.changeSettings(
      [&](Config& cfg) -> Status {
        // The defaults are written into the settings, so a posted port 0 is stored as 11112.
        cfg.xray = posted.withDefaults();
        // Checks the whole Config and not just the X-ray part, because the new port may collide
        // with that of a listening device.
        return cfg.validate();
      },
      Effect::restart);
  reply(res, st, kSaved);
}

}  // namespace orva::bridge::console
