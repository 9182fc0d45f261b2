/*
 * Talks to the cloud platform's REST API. An operation encodes its JSON body and goes through
 * call, which takes the lock; doCall logs in when there is no token, raw makes one HTTP exchange
 * and reads the envelope, and a decoder fills the operation's result from the envelope's data.
 * Settings, token and login block are shared by all operations and guarded by mu. Refusals by the
 * platform come back as errors of kind api, while transport and decoding failures do not get that
 * kind here. The free functions at the end keep no state: they judge login refusals and turn
 * customer fields into a Patient.
 */
#include "bridge/cloud/api.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/http_client.h"

namespace orva::bridge {
namespace {

constexpr std::size_t kMaxAnswer = std::size_t{16} << 20;  // bytes of an answer body read at most
constexpr auto kRequestTimeout = std::chrono::seconds(30);  // overall, per request
constexpr int kMaxRedirects = 10;
constexpr int kSearchPerPage = 100;
// The page limits also bound the loops when the server keeps sending full pages. Reaching a limit
// is not an error: the caller gets what was collected up to there.
constexpr int kSearchMaxPages = 5;
constexpr int kCatalogPerPage = 100;
constexpr int kCatalogMaxPages = 20;

const std::string kLoginFailed = "เข้าสู่ระบบ Tavo API ไม่สำเร็จ: ";

// Request bodies are maps, written with sorted keys.
using BodyMap = std::map<std::string, jsonx::Value>;

jsonx::Value jsonText(std::string_view s) { return jsonx::Value::string(std::string(s)); }
jsonx::Value jsonInt(long long n) { return jsonx::Value::number(jsonx::Number(std::to_string(n))); }

// One page of a search answer.
template <typename T>
struct ResultPage {
  std::vector<T> result_data;
};
template <typename T>
constexpr auto jsonFields(jsonx::Tag<ResultPage<T>>) {
  return jsonx::fields(jsonx::field("result_data", &ResultPage<T>::result_data));
}

struct LoginData {
  std::string access_token;
};
constexpr auto jsonFields(jsonx::Tag<LoginData>) {
  return jsonx::fields(jsonx::field("access_token", &LoginData::access_token));
}

// One staff list entry.
struct Row {
  int id = 0;
  std::string name;
};
constexpr auto jsonFields(jsonx::Tag<Row>) {
  return jsonx::fields(jsonx::field("id", &Row::id), jsonx::field("user_fullname", &Row::name));
}

struct CatalogEntry {
  std::string code, name, unit;
};
constexpr auto jsonFields(jsonx::Tag<CatalogEntry>) {
  return jsonx::fields(jsonx::field("checking_code", &CatalogEntry::code),
                       jsonx::field("checking_name", &CatalogEntry::name),
                       jsonx::field("checking_unit", &CatalogEntry::unit));
}

// Signer role → the queue column it sets.
const std::map<std::string, std::string, std::less<>> kSignerColumns = {
    {"labanalyst", "que_lab_analyst_id"},
    {"labinspector", "que_lab_inspector_id"},
    {"xrayanalyst", "que_xray_analyst_id"},
    {"xrayinspector", "que_xray_inspector_id"},
};

// The JSON reader quotes what it last read, which for an oversized answer is megabytes: an error
// text built from an answer keeps its first part only.
constexpr size_t kMaxCauseText = 300;
// Keeps the kind of the error, so callers can still test for it. A message of up to 300 bytes
// passes unchanged; a longer one is cut to at most 300 and gets an ellipsis.
Error shortCause(const Error& e) {
  if (e.message().size() <= kMaxCauseText) return e;
  return Error(std::string(cutUTF8(e.message(), kMaxCauseText)) + "…", e.kind());
}

template <typename T>
orva::Result<std::string> encodeBody(const T& body) {
  return jsonx::marshal(body);
}

// A decoder that reads data into out.
template <typename T>
std::function<Status(const jsonx::Value&)> into(T& out) {
  // Captures out by reference, so the decoder must not outlive it. The operations below use it
  // only within the statement that calls the API.
  return [&out](const jsonx::Value& data) { return jsonx::unmarshal(data, out); };
}

}  // namespace

Error apiError(std::string msg) { return Error(std::move(msg), ErrorKind::api); }

// ---- ApiClient ----------------------------------------------------------------------------------

namespace {
// The paths given to raw start with "/", so a base ending in one would produce a double slash.
// Only a single slash is removed.
std::string withoutTrailingSlash(std::string url) {
  if (url.ends_with('/')) url.pop_back();
  return url;
}
}  // namespace

ApiClient::ApiClient(std::string baseURL_, std::string version)
    : baseURL(withoutTrailingSlash(std::move(baseURL_))),
      ua("RUDORuduReader-Bridge/" + version),
      clockNow([] { return std::chrono::system_clock::now(); }) {}

void ApiClient::setConfig(const Config& c) {
  MutexLock lock(mu);
  cfg = c;
  // The token and the block belong to the old keys. Keeping them would send requests under the old
  // account, or hold back a login that the new keys could pass.
  token.clear();
  loginBlocked.clear();
  loginRetryAt = {};
}

void ApiClient::setClock(std::function<SysTime()> fn) {
  MutexLock lock(mu);
  clockNow = std::move(fn);
}

Status ApiClient::testLogin(const ContextPtr& ctx) {
  MutexLock lock(mu);
  // With the token and the block gone, login really asks the platform. The lock is held
  // throughout, so no other call can log in between the two steps.
  token.clear();
  loginBlocked.clear();
  loginRetryAt = {};
  return login(ctx);
}

// Reads no guarded member, which is why it needs no REQUIRES(mu). The bearer is a parameter
// because login sends a key where the other calls send the token.
orva::Result<Envelope> ApiClient::raw(const ContextPtr& ctx, std::string_view method, std::string_view path,
                                      std::string_view bearer, const std::string* body) const {
  const std::string url = baseURL + std::string(path);
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers = {"Authorization: Bearer " + std::string(bearer)};
  if (body != nullptr) {
    req.headers.push_back("Content-Type: application/json");
    req.body = *body;
  }
  req.headers.push_back("Expect:");  // no 100-continue round trip before a body
  req.userAgent = ua;
  req.timeout = kRequestTimeout;
  req.maxRedirects = kMaxRedirects;
  req.maxBody = kMaxAnswer;  // a longer answer is cut, and then fails to decode
  auto got = platform::httpExchange(ctx, req);
  if (!got) return fail(std::move(got.error()));
  if (got->status == 429) return fail("Tavo API: เรียกถี่เกินกำหนด (429)");
  // The body is read only for status 200. The new login in doCall therefore depends on the
  // envelope's message and not on an HTTP status.
  if (got->status != 200) return fail(fmt::format("Tavo API: HTTP {}", got->status));
  Envelope env;
  if (auto st = jsonx::unmarshal(got->body, env); !st) {
    const Error cause = shortCause(st.error());
    return fail(Error::withCause("Tavo API: อ่านคำตอบไม่ได้: " + cause.message(), cause));
  }
  return env;
}

// Gets a new token, or fails at once without a request while a block is in force. The order
// matters: missing keys are reported first, then the block, and only then does anything go out.
Status ApiClient::login(const ContextPtr& ctx) {
  if (cfg.publicKey.empty() || cfg.privateKey.empty()) return fail("ยังไม่ได้กรอก Public key / Private key");
  const SysTime now = clockNow();
  // A zero loginRetryAt blocks until setConfig or testLogin clears it; any other value blocks
  // until that time. For example, with a retry time of 11:00 a call at 10:30 is refused here, and
  // one at exactly 11:00 goes out because now < loginRetryAt no longer holds.
  if (!loginBlocked.empty() && (loginRetryAt == SysTime{} || now < loginRetryAt)) {
    if (loginRetryAt != SysTime{}) {
      return fail(apiError(kLoginFailed + loginBlocked + " — จะลองใหม่เองเวลา " + localClock(loginRetryAt)));
    }
    return fail(apiError(kLoginFailed + loginBlocked +
                         " — หยุดเรียกแล้ว แก้ Public key / Private key แล้วกดบันทึกหรือทดสอบการเชื่อมต่อ"));
  }
  const BodyMap keys = {{"public_key", jsonText(cfg.publicKey)}, {"private_key", jsonText(cfg.privateKey)}};
  auto body = encodeBody(keys);
  if (!body) return fail(std::move(body.error()));
  // The account may have a bearer of its own for the login; without one the public key takes its
  // place.
  const std::string& bearer = cfg.oauthBearer.empty() ? cfg.publicKey : cfg.oauthBearer;
  auto env = raw(ctx, "POST", "/auth/oauth", bearer, &*body);
  if (!env) return fail(std::move(env.error()));
  if (!env->status) {
    // The clock is read again because the exchange may have taken many seconds: the waiting time
    // counts from the answer, not from the start of the login.
    LoginBlock b = loginBlockFor(env->message, clockNow());
    loginBlocked = std::move(b.blocked);
    loginRetryAt = b.retryAt;
    return fail(apiError(kLoginFailed + env->message));
  }
  // The platform accepted the keys, so the block is lifted even if the answer turns out to hold no
  // token.
  loginBlocked.clear();
  loginRetryAt = {};
  LoginData data;
  // Null data, data of another shape and an empty token all end in the same error below. It sets
  // no block, so the next call tries to log in again.
  if (!env->data.isNull() && jsonx::unmarshal(env->data, data) && !data.access_token.empty()) {
    token = std::move(data.access_token);
    return {};
  }
  return fail(kLoginFailed + "ไม่ได้ access token");
}

Status ApiClient::call(const ContextPtr& ctx, std::string_view method, std::string_view path,
                       const std::string* body, const DecodeFn& decode) {
  // Held across login, exchange and decoding, so other tasks wait their turn. An operation with
  // several pages takes it once per page, and calls of other tasks may run in between.
  MutexLock lock(mu);
  return doCall(ctx, method, path, body, decode);
}

Status ApiClient::doCall(const ContextPtr& ctx, std::string_view method, std::string_view path,
                         const std::string* body, const DecodeFn& decode) {
  // Runs at most twice: only the token branch below continues the loop, and only on the first
  // attempt.
  for (int attempt = 1;; ++attempt) {
    if (token.empty()) {
      // Passed on unwrapped, so a refused login keeps its kind api.
      if (auto st = login(ctx); !st) return st;
    }
    auto env = raw(ctx, method, path, token, body);
    if (!env) return fail(std::move(env.error()));
    if (env->status) {
      // Null data skips the decoder and still counts as success, so the caller's result stays as
      // it was created: an empty list, or fields at their defaults.
      if (decode && !env->data.isNull()) {
        if (auto st = decode(env->data); !st) {
          const Error cause = shortCause(st.error());
          return fail(Error::withCause(
              fmt::format("Tavo API {} {}: รูปข้อมูลไม่ตรงที่คาด: {}", method, path, cause.message()), cause));
        }
      }
      return {};
    }
    // A token the platform no longer takes: log in again, once.
    if (attempt == 1 && toLowerASCII(env->message).find("token") != std::string::npos) {
      token.clear();
      continue;
    }
    return fail(apiError(fmt::format("Tavo API {} {}: {}", method, path, env->message)));
  }
}

orva::Result<std::vector<QueueRef>> ApiClient::searchQueuesType(const ContextPtr& ctx, std::string_view search,
                                                                std::string_view status, int chkTypeID, SysTime day) {
  std::vector<QueueRef> all;
  const std::string date = localDate(day);
  for (int page = 1; page <= kSearchMaxPages; ++page) {
    BodyMap req = {
        {"search", jsonText(search)},        {"search_date", jsonText("")},   {"active_page", jsonInt(page)},
        {"per_page", jsonInt(kSearchPerPage)}, {"chk_type_id", jsonInt(chkTypeID)}, {"status", jsonText(status)},
    };
    // The day limits the search only when there is no text. A search by barcode sends no start or
    // end date, so the day argument has no effect on it.
    if (search.empty()) {
      req["date_start"] = jsonText(date);
      req["date_end"] = jsonText(date);
    }
    auto body = encodeBody(req);
    if (!body) return fail(std::move(body.error()));
    ResultPage<QueueRef> got;
    // A failure on a later page gives up the pages already collected; the caller gets either the
    // whole list or an error.
    if (auto st = call(ctx, "POST", "/lab/search", &*body, into(got)); !st) return fail(std::move(st.error()));
    // A page that is not full is the last one. 250 matches take three requests (100, 100, 50); 200
    // matches also take three, the third returning an empty page.
    const bool last = got.result_data.size() < static_cast<size_t>(kSearchPerPage);
    all.insert(all.end(), got.result_data.begin(), got.result_data.end());
    if (last) break;
  }
  return all;
}

orva::Result<std::vector<Check>> ApiClient::checks(const ContextPtr& ctx, int queueID) {
  std::vector<Check> out;
  if (auto st = call(ctx, "GET", fmt::format("/queue/check/{}", queueID), nullptr, into(out)); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Status ApiClient::saveResults(const ContextPtr& ctx, int queueID, const std::vector<LabUpdate>& labs) {
  std::map<std::string, std::vector<LabUpdate>> req = {{"labs", labs}};
  auto body = encodeBody(req);
  if (!body) return fail(std::move(body.error()));
  // No decoder is given: the envelope's status alone decides success, and data in the answer is
  // ignored.
  return call(ctx, "PUT", fmt::format("/queue/checks/{}", queueID), &*body, nullptr);
}

// The role picks the column in the body and is also part of the path, so the table lookup keeps an
// unknown role from reaching the URL.
Status ApiClient::setSigner(const ContextPtr& ctx, int queueID, std::string_view role, int userID) {
  auto it = kSignerColumns.find(role);
  if (it == kSignerColumns.end()) return fail("setSigner: ไม่รู้จักช่อง " + quote(role));
  const BodyMap req = {{it->second, jsonInt(userID)}};
  auto body = encodeBody(req);
  if (!body) return fail(std::move(body.error()));
  return call(ctx, "PUT", fmt::format("/queue/{}/{}", role, queueID), &*body, nullptr);
}

// When the answer carries null data, both ids stay 0, which stands for not set.
orva::Result<QueueSigners> ApiClient::signersOf(const ContextPtr& ctx, int queueID) {
  QueueSigners out;
  if (auto st = call(ctx, "GET", fmt::format("/queue/{}?view=1", queueID), nullptr, into(out)); !st) {
    return fail(std::move(st.error()));
  }
  return out;
}

Status ApiClient::staff(const ContextPtr& ctx, std::vector<StaffUser>& users) {
  users.clear();
  std::set<int> taken;
  auto collect = [&](const std::vector<Row>& rows, bool medTech) {
    for (const Row& r : rows) {
      std::string name(trimSpace(r.name));
      // An id already taken is skipped, so the first list to bring it decides the flag. If id 7 is
      // in both lists, it stays once with medTech true, because the technologists are collected
      // first. The name was trimmed before this test, so one made of spaces counts as empty.
      if (r.id <= 0 || name.empty() || taken.contains(r.id)) continue;
      taken.insert(r.id);
      users.push_back({r.id, std::move(name), medTech});
    }
  };
  // Without the technologist list everyone is still offered, just unflagged.
  if (std::vector<Row> rows; call(ctx, "GET", "/reference/medtechuser", nullptr, into(rows))) collect(rows, true);
  // A fresh vector: the rows of the first request lived only inside the if statement above. Unlike
  // that request, a failure here is returned, and users keeps the technologists found so far.
  std::vector<Row> rows;
  if (auto st = call(ctx, "GET", "/reference/alluser", nullptr, into(rows)); !st) return st;
  collect(rows, false);
  return {};
}

orva::Result<std::vector<CatalogItem>> ApiClient::catalog(const ContextPtr& ctx, std::string_view search) {
  std::vector<CatalogItem> out;
  for (int page = 1; page <= kCatalogMaxPages; ++page) {
    const BodyMap req = {
        {"search", jsonText(search)},       {"is_active", jsonText("1")},   {"category_id", jsonInt(-1)},
        {"checking_type_id", jsonInt(2)},   {"active_page", jsonInt(page)}, {"per_page", jsonInt(kCatalogPerPage)},
    };
    auto body = encodeBody(req);
    if (!body) return fail(std::move(body.error()));
    ResultPage<CatalogEntry> got;
    if (auto st = call(ctx, "POST", "/checking/search", &*body, into(got)); !st) return fail(std::move(st.error()));
    for (CatalogEntry& e : got.result_data) {
      // Entries without a code are left out of the result but still count towards the page size
      // tested below. A full page of 100 with three blank codes adds 97 items and still leads to
      // the next page.
      if (trimSpace(e.code).empty()) continue;
      // The strings are moved out of the page, which is discarded after this round; the number of
      // its entries does not change.
      out.push_back({std::move(e.code), std::move(e.name), std::move(e.unit)});
    }
    if (got.result_data.size() < static_cast<size_t>(kCatalogPerPage)) break;
  }
  return out;
}

// ---- Free functions -----------------------------------------------------------------------------

LoginBlock loginBlockFor(std::string_view message, SysTime now) {
  const std::string_view m = trimSpace(message);
  // Tested first, so a message with one of these beginnings sets no block even if it also contains
  // a phrase tested further down.
  if (m.starts_with("Error Get") || m.starts_with("Cannot ")) return {};
  // Whole messages are compared, after trimming and with exact letter case. The zero time makes
  // the block last until the settings are applied again or a test is run.
  if (m == "Tavo Key Invalid!" || m == "Invalid token." || m == "Invalid request data.") {
    return {std::string(m), SysTime{}};
  }
  if (m.find("Expired or Invalid") != std::string_view::npos || m == "User Invalid!") {
    // These refusals are tried again after an hour: one received at 09:15 blocks logins until
    // 10:15.
    return {std::string(m), now + std::chrono::hours(1)};
  }
  // An unknown message sets no block, so the next call logs in again.
  return {};
}

Patient patientOf(std::string_view encoding, const Check& c) {
  Patient p;
  p.hn = c.ctmID;
  // The prefix is joined to the first name without a space. Trimming removes the separator that
  // remains when a part is missing, so three empty fields give an empty name and not a single
  // space.
  const std::string thai(trimSpace(c.ctmPrefix + c.ctmFname + " " + c.ctmLname));
  const std::string english(trimSpace(c.ctmFnameEn + " " + c.ctmLnameEn));
  // The Thai name is preferred unless the device's encoding is exactly "ascii" or there is no Thai
  // name. For "ascii" there is no way back to Thai: a missing English name leaves the field empty.
  p.name = (encoding == "ascii" || thai.empty()) ? english : thai;
  const std::string gender = toLowerASCII(trimSpace(c.ctmGender));
  // Only the beginning counts, so "M", "male" and a Thai word starting with this letter all give
  // "M". Text that fits neither branch, empty text included, gives "U".
  if (gender.starts_with("m") || gender.starts_with("ช")) {
    p.sex = "M";
  } else if (gender.starts_with("f") || gender.starts_with("ห")) {
    p.sex = "F";
  } else {
    p.sex = "U";
  }
  p.birthdate = normBirthdate(c.ctmBirthdate);
  return p;
}

std::string normBirthdate(std::string_view text) {
  const std::string_view t = trimSpace(text);
  if (t.size() < 10) return "";
  // Drops whatever follows the date, such as the time in "1980-05-17 00:00:00".
  const std::string_view d = t.substr(0, 10);
  // Digits everywhere except the two dash positions (0-based).
  auto shaped = [&d](size_t dash1, size_t dash2) {
    for (size_t i = 0; i < d.size(); ++i) {
      const bool dash = i == dash1 || i == dash2;
      if (dash ? d[i] != '-' : (d[i] < '0' || d[i] > '9')) return false;
    }
    return true;
  };
  // Only the shape is tested, not whether month and day exist in the calendar. "1980-05-17" has
  // its dashes at 4 and 7 and becomes "19800517". No text fits both shapes, since position 4 must
  // be a dash in one and a digit in the other.
  if (shaped(4, 7)) {
    const std::string_view year = d.substr(0, 4);
    // These years are taken as no birthdate given. The check applies to the year-first shape only.
    if (year == "0000" || year == "0001") return "";
    return std::string(year) + std::string(d.substr(5, 2)) + std::string(d.substr(8, 2));
  }
  // The day-first shape is turned around: "17-05-1980" gives "1980" from position 6, "05" from 3
  // and "17" from 0, joined as "19800517".
  if (shaped(2, 5)) return std::string(d.substr(6, 4)) + std::string(d.substr(3, 2)) + std::string(d.substr(0, 2));
  return "";
}

}  // namespace orva::bridge
