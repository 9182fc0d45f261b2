// The cloud platform's REST client ("Tavo API"): login with the account keys, the access token and
// the login block, the JSON envelope of every answer, and one operation per endpoint the bridge
// uses (queues, checks, results, signers, staff, check catalogue). Also turns a check's customer
// fields into an order's Patient. Owns no settings file and no bridge state: the bridge hands it
// a copy of its Config. Every call holds the client's lock for its whole length, login included.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "bridge/config.h"
#include "bridge/records.h"
#include "jsonx/jsonx.h"

namespace orva::bridge {

// Every answer body with HTTP status 200.
struct Envelope {
  bool status = false;
  std::string message;
  jsonx::Value data;  // decoded per endpoint
};

// A refusal reported by the platform itself (or a blocked login): an Error of kind api, which
// callers test with is(ErrorKind::api) through any wrapping.
Error apiError(std::string msg);

struct QueueRef {
  int id = 0;
  std::string queCode;  // the leading part of every tube barcode of the queue
  int chkTotal = 0;
  int chkDone = 0;
  bool operator==(const QueueRef&) const = default;
};

// The kinds of check the platform has (chkTypeID) that this program handles.
inline constexpr int kLabCheckType = 2;
inline constexpr int kXrayCheckType = 3;

// One check (test item) of a queue.
struct Check {
  int id = 0;
  std::string queCode;
  int chkTypeID = 0;
  std::string chkCode, chkName, chkValue, chkUnit, chkMethod, chkFlag;
  int directionID = 0;
  std::string chkDirectionDetail, specimenCode, defaultDirection, chkUpload, chkXrayTextDetail, chkDatetime,
      checkingModality;
  std::string ctmID, ctmPrefix, ctmFname, ctmLname, ctmFnameEn, ctmLnameEn, ctmGender, ctmBirthdate;
  bool operator==(const Check&) const = default;
};

// One result written to a check.
struct LabUpdate {
  int chkID = 0;
  std::string chkValue, chkUnit, chkMethod, chkFlag;
  int directionID = 0;
  std::string chkDirectionDetail;
  bool operator==(const LabUpdate&) const = default;
};

// The X-ray signer columns of a queue; 0 when not set.
struct QueueSigners {
  int xrayAnalystID = 0;
  int xrayInspectorID = 0;
  bool operator==(const QueueSigners&) const = default;
};

struct StaffUser {
  int id = 0;
  std::string name;
  bool medTech = false;  // came from the medical technologist list
  bool operator==(const StaffUser&) const = default;
};

struct CatalogItem {
  std::string code, name, unit;
  bool operator==(const CatalogItem&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<Envelope>) {
  using T = Envelope;
  using jsonx::field;
  return jsonx::fields(field("status", &T::status), field("message", &T::message), field("data", &T::data));
}

constexpr auto jsonFields(jsonx::Tag<QueueRef>) {
  using T = QueueRef;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("que_code", &T::queCode), field("chk_total", &T::chkTotal),
                       field("chk_done", &T::chkDone));
}

constexpr auto jsonFields(jsonx::Tag<Check>) {
  using T = Check;
  using jsonx::field;
  return jsonx::fields(
      field("id", &T::id), field("que_code", &T::queCode), field("chk_type_id", &T::chkTypeID),
      field("chk_code", &T::chkCode), field("chk_name", &T::chkName), field("chk_value", &T::chkValue),
      field("chk_unit", &T::chkUnit), field("chk_method", &T::chkMethod), field("chk_flag", &T::chkFlag),
      field("direction_id", &T::directionID), field("chk_direction_detail", &T::chkDirectionDetail),
      field("specimen_code", &T::specimenCode), field("default_direction_detail", &T::defaultDirection),
      field("chk_upload", &T::chkUpload), field("chk_xray_text_detail", &T::chkXrayTextDetail),
      field("chk_datetime", &T::chkDatetime), field("checking_modality", &T::checkingModality),
      field("ctm_id", &T::ctmID), field("ctm_prefix", &T::ctmPrefix), field("ctm_fname", &T::ctmFname),
      field("ctm_lname", &T::ctmLname), field("ctm_fname_en", &T::ctmFnameEn), field("ctm_lname_en", &T::ctmLnameEn),
      field("ctm_gender", &T::ctmGender), field("ctm_birthdate", &T::ctmBirthdate));
}

constexpr auto jsonFields(jsonx::Tag<LabUpdate>) {
  using T = LabUpdate;
  using jsonx::field;
  return jsonx::fields(field("chk_id", &T::chkID), field("chk_value", &T::chkValue), field("chk_unit", &T::chkUnit),
                       field("chk_method", &T::chkMethod), field("chk_flag", &T::chkFlag),
                       field("direction_id", &T::directionID),
                       field("chk_direction_detail", &T::chkDirectionDetail));
}

constexpr auto jsonFields(jsonx::Tag<QueueSigners>) {
  using T = QueueSigners;
  using jsonx::field;
  return jsonx::fields(field("que_xray_analyst_id", &T::xrayAnalystID),
                       field("que_xray_inspector_id", &T::xrayInspectorID));
}

constexpr auto jsonFields(jsonx::Tag<StaffUser>) {
  using T = StaffUser;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("name", &T::name), field("med_tech", &T::medTech));
}

constexpr auto jsonFields(jsonx::Tag<CatalogItem>) {
  using T = CatalogItem;
  using jsonx::field;
  return jsonx::fields(field("code", &T::code), field("name", &T::name), field("unit", &T::unit));
}

// What a login refusal does to further logins: blocked is empty when nothing is blocked; a zero
// retryAt blocks until the settings are applied again or a test is run.
struct LoginBlock {
  std::string blocked;
  SysTime retryAt{};
};
LoginBlock loginBlockFor(std::string_view message, SysTime now);

// The Patient block of an order from a check's customer fields, named for the device's encoding.
Patient patientOf(std::string_view encoding, const Check& c);
// "YYYY-MM-DD" or "DD-MM-YYYY" (only the first 10 bytes count) as "YYYYMMDD"; "" otherwise.
std::string normBirthdate(std::string_view text);

// Thread-safe: every operation may be called from any task; they run one at a time. A cancelled
// context aborts the transfer at once with an error of kind canceled.
class ApiClient {
 public:
  // baseURL loses a trailing "/"; the User-Agent is "RUDORuduReader-Bridge/" + version.
  ApiClient(std::string baseURL, std::string version);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Stores the settings and forgets the token and any login block.
  void setConfig(const Config& cfg) EXCLUDES(mu);
  // Forgets the token and any login block, then logs in.
  Status testLogin(const ContextPtr& ctx) EXCLUDES(mu);

  // Queues matching the search text (normally a tube barcode), the status filter ("" for any)
  // and the check type; with an empty search, only queues of the given local day. At most 500.
  orva::Result<std::vector<QueueRef>> searchQueuesType(const ContextPtr& ctx, std::string_view search,
                                                       std::string_view status, int chkTypeID, SysTime day);
  orva::Result<std::vector<Check>> checks(const ContextPtr& ctx, int queueID);
  Status saveResults(const ContextPtr& ctx, int queueID, const std::vector<LabUpdate>& labs);
  // role is one of "labanalyst", "labinspector", "xrayanalyst", "xrayinspector".
  Status setSigner(const ContextPtr& ctx, int queueID, std::string_view role, int userID);
  orva::Result<QueueSigners> signersOf(const ContextPtr& ctx, int queueID);
  // Medical technologists first, then everyone else, each id once. On failure of the second
  // list, users keeps what was collected and the error is returned.
  Status staff(const ContextPtr& ctx, std::vector<StaffUser>& users);
  // Laboratory check items matching the text (up to 20 pages of 100).
  orva::Result<std::vector<CatalogItem>> catalog(const ContextPtr& ctx, std::string_view search);

  // Replaces the wall clock the login block is judged by (tests).
  void setClock(std::function<SysTime()> now) EXCLUDES(mu);

 private:
  Status login(const ContextPtr& ctx) REQUIRES(mu);
  // One exchange: the body is JSON text when given.
  orva::Result<Envelope> raw(const ContextPtr& ctx, std::string_view method, std::string_view path,
                             std::string_view bearer, const std::string* body) const;
  // An authenticated call; decode (when given) receives a non-null data.
  using DecodeFn = std::function<Status(const jsonx::Value& data)>;
  Status call(const ContextPtr& ctx, std::string_view method, std::string_view path, const std::string* body,
              const DecodeFn& decode) EXCLUDES(mu);
  Status doCall(const ContextPtr& ctx, std::string_view method, std::string_view path, const std::string* body,
                const DecodeFn& decode) REQUIRES(mu);

  // Constant after construction.
  const std::string baseURL;
  const std::string ua;

  mutable Mutex mu;  // held for the whole of every call
  Config cfg GUARDED_BY(mu);
  std::string token GUARDED_BY(mu);
  std::string loginBlocked GUARDED_BY(mu);
  SysTime loginRetryAt GUARDED_BY(mu){};
  std::function<SysTime()> clockNow GUARDED_BY(mu);
};

}  // namespace orva::bridge
