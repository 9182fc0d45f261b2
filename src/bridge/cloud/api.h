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
struct envelope {
  bool Status = false;
  std::string Message;
  jsonx::Value Data;  // decoded per endpoint
};

// A refusal reported by the platform itself (or a blocked login): an Error of kind api, which
// callers test with is(ErrorKind::api) through any wrapping.
Error apiError(std::string msg);

struct queueRef {
  int ID = 0;
  std::string QueCode;  // the leading part of every tube barcode of the queue
  int ChkTotal = 0;
  int ChkDone = 0;
  bool operator==(const queueRef&) const = default;
};

// One check (test item) of a queue. ChkTypeID 2 is laboratory, 3 is X-ray.
struct check {
  int ID = 0;
  std::string QueCode;
  int ChkTypeID = 0;
  std::string ChkCode, ChkName, ChkValue, ChkUnit, ChkMethod, ChkFlag;
  int DirectionID = 0;
  std::string ChkDirectionDetail, SpecimenCode, DefaultDirection, ChkUpload, ChkXrayTextDetail, ChkDatetime,
      CheckingModality;
  std::string CtmID, CtmPrefix, CtmFname, CtmLname, CtmFnameEn, CtmLnameEn, CtmGender, CtmBirthdate;
  bool operator==(const check&) const = default;
};

// One result written to a check.
struct labUpdate {
  int ChkID = 0;
  std::string ChkValue, ChkUnit, ChkMethod, ChkFlag;
  int DirectionID = 0;
  std::string ChkDirectionDetail;
  bool operator==(const labUpdate&) const = default;
};

// The X-ray signer columns of a queue; 0 when not set.
struct queueSigners {
  int XrayAnalystID = 0;
  int XrayInspectorID = 0;
  bool operator==(const queueSigners&) const = default;
};

struct StaffUser {
  int ID = 0;
  std::string Name;
  bool MedTech = false;  // came from the medical technologist list
  bool operator==(const StaffUser&) const = default;
};

struct CatalogItem {
  std::string Code, Name, Unit;
  bool operator==(const CatalogItem&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<envelope>) {
  using T = envelope;
  using jsonx::field;
  return jsonx::fields(field("status", &T::Status), field("message", &T::Message), field("data", &T::Data));
}

constexpr auto jsonFields(jsonx::Tag<queueRef>) {
  using T = queueRef;
  using jsonx::field;
  return jsonx::fields(field("id", &T::ID), field("que_code", &T::QueCode), field("chk_total", &T::ChkTotal),
                       field("chk_done", &T::ChkDone));
}

constexpr auto jsonFields(jsonx::Tag<check>) {
  using T = check;
  using jsonx::field;
  return jsonx::fields(
      field("id", &T::ID), field("que_code", &T::QueCode), field("chk_type_id", &T::ChkTypeID),
      field("chk_code", &T::ChkCode), field("chk_name", &T::ChkName), field("chk_value", &T::ChkValue),
      field("chk_unit", &T::ChkUnit), field("chk_method", &T::ChkMethod), field("chk_flag", &T::ChkFlag),
      field("direction_id", &T::DirectionID), field("chk_direction_detail", &T::ChkDirectionDetail),
      field("specimen_code", &T::SpecimenCode), field("default_direction_detail", &T::DefaultDirection),
      field("chk_upload", &T::ChkUpload), field("chk_xray_text_detail", &T::ChkXrayTextDetail),
      field("chk_datetime", &T::ChkDatetime), field("checking_modality", &T::CheckingModality),
      field("ctm_id", &T::CtmID), field("ctm_prefix", &T::CtmPrefix), field("ctm_fname", &T::CtmFname),
      field("ctm_lname", &T::CtmLname), field("ctm_fname_en", &T::CtmFnameEn), field("ctm_lname_en", &T::CtmLnameEn),
      field("ctm_gender", &T::CtmGender), field("ctm_birthdate", &T::CtmBirthdate));
}

constexpr auto jsonFields(jsonx::Tag<labUpdate>) {
  using T = labUpdate;
  using jsonx::field;
  return jsonx::fields(field("chk_id", &T::ChkID), field("chk_value", &T::ChkValue), field("chk_unit", &T::ChkUnit),
                       field("chk_method", &T::ChkMethod), field("chk_flag", &T::ChkFlag),
                       field("direction_id", &T::DirectionID),
                       field("chk_direction_detail", &T::ChkDirectionDetail));
}

constexpr auto jsonFields(jsonx::Tag<queueSigners>) {
  using T = queueSigners;
  using jsonx::field;
  return jsonx::fields(field("que_xray_analyst_id", &T::XrayAnalystID),
                       field("que_xray_inspector_id", &T::XrayInspectorID));
}

constexpr auto jsonFields(jsonx::Tag<StaffUser>) {
  using T = StaffUser;
  using jsonx::field;
  return jsonx::fields(field("id", &T::ID), field("name", &T::Name), field("med_tech", &T::MedTech));
}

constexpr auto jsonFields(jsonx::Tag<CatalogItem>) {
  using T = CatalogItem;
  using jsonx::field;
  return jsonx::fields(field("code", &T::Code), field("name", &T::Name), field("unit", &T::Unit));
}

// What a login refusal does to further logins: blocked is empty when nothing is blocked; a zero
// retryAt blocks until the settings are applied again or a test is run.
struct loginBlock {
  std::string blocked;
  SysTime retryAt{};
};
loginBlock loginBlockFor(std::string_view message, SysTime now);

// The Patient block of an order from a check's customer fields, named for the device's encoding.
Patient patientOf(std::string_view encoding, const check& c);
// "YYYY-MM-DD" or "DD-MM-YYYY" (only the first 10 bytes count) as "YYYYMMDD"; "" otherwise.
std::string normBirthdate(std::string_view text);

// Thread-safe: every operation may be called from any task; they run one at a time. A cancelled
// context aborts the transfer at once with an error of kind canceled.
class apiClient {
 public:
  // baseURL loses a trailing "/"; the User-Agent is "RUDORuduReader-Bridge/" + version.
  apiClient(std::string baseURL, std::string version);
  apiClient(const apiClient&) = delete;
  apiClient& operator=(const apiClient&) = delete;

  // Stores the settings and forgets the token and any login block.
  void setConfig(const Config& cfg) EXCLUDES(mu);
  // Forgets the token and any login block, then logs in.
  Status testLogin(const ContextPtr& ctx) EXCLUDES(mu);

  // Queues matching the search text (normally a tube barcode), the status filter ("" for any)
  // and the check type; with an empty search, only queues of the given local day. At most 500.
  orva::Result<std::vector<queueRef>> searchQueuesType(const ContextPtr& ctx, std::string_view search,
                                                       std::string_view status, int chkTypeID, SysTime day);
  orva::Result<std::vector<check>> checks(const ContextPtr& ctx, int queueID);
  Status saveResults(const ContextPtr& ctx, int queueID, const std::vector<labUpdate>& labs);
  // role is one of "labanalyst", "labinspector", "xrayanalyst", "xrayinspector".
  Status setSigner(const ContextPtr& ctx, int queueID, std::string_view role, int userID);
  orva::Result<queueSigners> signersOf(const ContextPtr& ctx, int queueID);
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
  orva::Result<envelope> raw(const ContextPtr& ctx, std::string_view method, std::string_view path,
                             std::string_view bearer, const std::string* body) const;
  // An authenticated call; decode (when given) receives a non-null data.
  using decodeFn = std::function<Status(const jsonx::Value& data)>;
  Status call(const ContextPtr& ctx, std::string_view method, std::string_view path, const std::string* body,
              const decodeFn& decode) EXCLUDES(mu);
  Status doCall(const ContextPtr& ctx, std::string_view method, std::string_view path, const std::string* body,
                const decodeFn& decode) REQUIRES(mu);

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
