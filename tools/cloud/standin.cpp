/*
 * Runs an HTTP server on the loopback address that answers login, queue, staff and catalogue calls
 * from data held in memory. Each request is recorded in serve, may be met by an injected fault,
 * and otherwise goes to route, which checks path, method and token before a handler answers.
 * Handlers and the public control methods share the data, tokens, faults and log under one mutex,
 * so a test can change them while the server runs. The thread and server object are not under that
 * mutex, so start and stop must not overlap.
 */
#include "cloud/standin.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "jsonx/jsonx.h"

namespace orva::cloudstandin {

// ---- JSON forms of the fixture (the platform's own member names) ---------------------------------

constexpr auto jsonFields(jsonx::Tag<Customer>) {
  using T = Customer;
  using jsonx::field;
  // These names appear in two places: inside a queue of the fixture, and spread over each check in
  // the answer to /queue/check.
  return jsonx::fields(field("ctm_id", &T::id), field("ctm_prefix", &T::prefix), field("ctm_fname", &T::firstName),
                       field("ctm_lname", &T::lastName), field("ctm_fname_en", &T::firstNameEn),
                       field("ctm_lname_en", &T::lastNameEn), field("ctm_gender", &T::gender),
                       field("ctm_birthdate", &T::birthdate));
}

// Used for reading the fixture and, through checkAnswer, for writing checks, so renaming a member
// changes both.
constexpr auto jsonFields(jsonx::Tag<Check>) {
  using T = Check;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("chk_type_id", &T::typeID), field("chk_code", &T::code),
                       field("chk_name", &T::name), field("chk_value", &T::value), field("chk_unit", &T::unit),
                       field("chk_method", &T::method), field("chk_flag", &T::flag),
                       field("direction_id", &T::directionID), field("chk_direction_detail", &T::directionDetail),
                       field("specimen_code", &T::specimenCode),
                       field("default_direction_detail", &T::defaultDirection), field("chk_upload", &T::upload),
                       field("chk_xray_text_detail", &T::xrayTextDetail), field("chk_datetime", &T::datetime),
                       field("checking_modality", &T::modality));
}

constexpr auto jsonFields(jsonx::Tag<Queue>) {
  using T = Queue;
  using jsonx::field;
  // Used for the fixture alone; answers about queues go through QueueRefOut and QueueViewOut. The
  // status is taken as written and not derived from the checks until results are stored.
  return jsonx::fields(field("id", &T::id), field("que_code", &T::code), field("status", &T::status),
                       field("date", &T::date), field("customer", &T::customer),
                       field("que_lab_analyst_id", &T::labAnalystID),
                       field("que_lab_inspector_id", &T::labInspectorID),
                       field("que_xray_analyst_id", &T::xrayAnalystID),
                       field("que_xray_inspector_id", &T::xrayInspectorID), field("checks", &T::checks));
}

constexpr auto jsonFields(jsonx::Tag<StaffRow>) {
  return jsonx::fields(jsonx::field("id", &StaffRow::id), jsonx::field("user_fullname", &StaffRow::name));
}

constexpr auto jsonFields(jsonx::Tag<CatalogEntry>) {
  using T = CatalogEntry;
  using jsonx::field;
  return jsonx::fields(field("checking_code", &T::code), field("checking_name", &T::name),
                       field("checking_unit", &T::unit), field("checking_type_id", &T::typeID),
                       field("category_id", &T::categoryID), field("is_active", &T::active));
}

constexpr auto jsonFields(jsonx::Tag<Keys>) {
  using T = Keys;
  using jsonx::field;
  return jsonx::fields(field("public_key", &T::publicKey), field("private_key", &T::privateKey),
                       field("oauth_bearer", &T::oauthBearer));
}

constexpr auto jsonFields(jsonx::Tag<Fixture>) {
  using T = Fixture;
  using jsonx::field;
  return jsonx::fields(field("keys", &T::keys), field("queues", &T::queues),
                       field("medtech_users", &T::medtechUsers), field("all_users", &T::allUsers),
                       field("catalog", &T::catalog));
}

namespace {

constexpr size_t kHugeAnswer = (size_t{16} << 20) + (size_t{1} << 20);  // beyond what a client reads

// ---- What the platform answers and reads --------------------------------------------------------

struct EnvelopeOut {
  // Tells success from refusal, since the HTTP status is 200 for both.
  bool status = false;
  std::string message;
  jsonx::Raw data;
};
constexpr auto jsonFields(jsonx::Tag<EnvelopeOut>) {
  return jsonx::fields(jsonx::field("status", &EnvelopeOut::status), jsonx::field("message", &EnvelopeOut::message),
                       jsonx::field("data", &EnvelopeOut::data));
}

// One row of the /lab/search answer. The search fills it by position, so reordering members of the
// same type would swap values without a compile error.
struct QueueRefOut {
  int id = 0;
  std::string que_code;
  int chk_total = 0, chk_done = 0;
  std::string que_status, que_date;
};
constexpr auto jsonFields(jsonx::Tag<QueueRefOut>) {
  using T = QueueRefOut;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("que_code", &T::que_code), field("chk_total", &T::chk_total),
                       field("chk_done", &T::chk_done), field("que_status", &T::que_status),
                       field("que_date", &T::que_date));
}

// A check as answered: the check's own members, then its queue code and the customer's fields.
Result<jsonx::Value> checkAnswer(const Check& c, const Queue& q) {
  // The check is encoded and parsed back to get a document that further members can be added to.
  auto own = jsonx::marshal(c);
  auto customer = jsonx::marshal(q.customer);
  if (!own || !customer) return fail("cannot encode a check");
  auto doc = jsonx::parse(*own);
  auto ctm = jsonx::parse(*customer);
  if (!doc || !ctm) return fail("cannot encode a check");
  auto& members = doc->asObject();
  members.emplace_back("que_code", jsonx::Value::string(q.code));
  // The members are moved out, so ctm must not be used after this loop.
  for (auto& m : ctm->asObject()) members.push_back(std::move(m));
  return doc;
}

// A queue as answered by the view endpoint.
struct QueueViewOut {
  // Filled by position in queueRoutes: the four signer ids are all int, so their order here must
  // match the order there.
  int id = 0;
  std::string que_code, que_status, que_date;
  int que_lab_analyst_id = 0, que_lab_inspector_id = 0, que_xray_analyst_id = 0, que_xray_inspector_id = 0;
  int chk_total = 0, chk_done = 0;
};
constexpr auto jsonFields(jsonx::Tag<QueueViewOut>) {
  using T = QueueViewOut;
  using jsonx::field;
  return jsonx::fields(field("id", &T::id), field("que_code", &T::que_code), field("que_status", &T::que_status),
                       field("que_date", &T::que_date), field("que_lab_analyst_id", &T::que_lab_analyst_id),
                       field("que_lab_inspector_id", &T::que_lab_inspector_id),
                       field("que_xray_analyst_id", &T::que_xray_analyst_id),
                       field("que_xray_inspector_id", &T::que_xray_inspector_id), field("chk_total", &T::chk_total),
                       field("chk_done", &T::chk_done));
}

struct LoginIn {
  std::string public_key, private_key;
};
constexpr auto jsonFields(jsonx::Tag<LoginIn>) {
  return jsonx::fields(jsonx::field("public_key", &LoginIn::public_key),
                       jsonx::field("private_key", &LoginIn::private_key));
}

struct LoginOut {
  std::string access_token, token_type = "Bearer";
  // Only told to the client; no clock runs here. Tokens stay valid until expireToken is called.
  int expires_in = 3600;
};
constexpr auto jsonFields(jsonx::Tag<LoginOut>) {
  return jsonx::fields(jsonx::field("access_token", &LoginOut::access_token),
                       jsonx::field("token_type", &LoginOut::token_type),
                       jsonx::field("expires_in", &LoginOut::expires_in));
}

// Each filter is off at its default: an empty text or a zero type lets every queue through.
struct SearchIn {
  std::string search, search_date, status, date_start, date_end;
  int active_page = 0, per_page = 0, chk_type_id = 0;
};
constexpr auto jsonFields(jsonx::Tag<SearchIn>) {
  using T = SearchIn;
  using jsonx::field;
  return jsonx::fields(field("search", &T::search), field("search_date", &T::search_date), field("status", &T::status),
                       field("date_start", &T::date_start), field("date_end", &T::date_end),
                       field("active_page", &T::active_page), field("per_page", &T::per_page),
                       field("chk_type_id", &T::chk_type_id));
}

// One result to store: chk_id selects the check, and the other members replace its fields.
struct LabIn {
  int chk_id = 0;
  std::string chk_value, chk_unit, chk_method, chk_flag;
  int direction_id = 0;
  std::string chk_direction_detail;
};
constexpr auto jsonFields(jsonx::Tag<LabIn>) {
  using T = LabIn;
  using jsonx::field;
  return jsonx::fields(field("chk_id", &T::chk_id), field("chk_value", &T::chk_value), field("chk_unit", &T::chk_unit),
                       field("chk_method", &T::chk_method), field("chk_flag", &T::chk_flag),
                       field("direction_id", &T::direction_id), field("chk_direction_detail", &T::chk_direction_detail));
}

struct LabsIn {
  std::vector<LabIn> labs;
};
constexpr auto jsonFields(jsonx::Tag<LabsIn>) { return jsonx::fields(jsonx::field("labs", &LabsIn::labs)); }

// The is_active filter is text with three cases: "1" keeps active entries, "0" inactive ones, and
// anything else keeps both.
struct CatalogIn {
  std::string search, is_active;
  int category_id = 0, checking_type_id = 0, active_page = 0, per_page = 0;
};
constexpr auto jsonFields(jsonx::Tag<CatalogIn>) {
  using T = CatalogIn;
  using jsonx::field;
  return jsonx::fields(field("search", &T::search), field("is_active", &T::is_active),
                       field("category_id", &T::category_id), field("checking_type_id", &T::checking_type_id),
                       field("active_page", &T::active_page), field("per_page", &T::per_page));
}

template <typename T>
struct ResultPage {
  std::vector<T> result_data;
  // Counts all matches, not just those on this page, so a client can tell how many pages there
  // are.
  int total = 0;
};
template <typename T>
constexpr auto jsonFields(jsonx::Tag<ResultPage<T>>) {
  return jsonx::fields(jsonx::field("result_data", &ResultPage<T>::result_data),
                       jsonx::field("total", &ResultPage<T>::total));
}

// Maps the role in the path to the JSON member that carries the user id. The transparent
// comparison lets a string_view be looked up without making a string. A new role also needs its
// own branch where queueRoutes picks the field.
const std::map<std::string, std::string, std::less<>> kSignerColumns = {
    {"labanalyst", "que_lab_analyst_id"},
    {"labinspector", "que_lab_inspector_id"},
    {"xrayanalyst", "que_xray_analyst_id"},
    {"xrayinspector", "que_xray_inspector_id"},
};

// Ignores case for ASCII letters only. An empty part matches every text, so callers test for an
// empty search first.
bool containsFold(std::string_view text, std::string_view part) {
  return toLowerASCII(text).find(toLowerASCII(part)) != std::string::npos;
}

// The upper bound guards the narrowing to int: 2147483647 passes, 2147483648 gives nothing.
std::optional<int> parseID(std::string_view s) {
  auto n = parseInt64(s);
  if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

// One page of items (pages count from 1; a missing page size means 10).
template <typename T>
std::vector<T> pageOf(const std::vector<T>& all, int page, int perPage) {
  if (page < 1) page = 1;
  if (perPage < 1) perPage = 10;
  // Both factors are widened before the multiplication, so a large page number cannot overflow
  // int. With 25 items and 10 per page, page 3 covers positions 20 to 24, and page 4 starts at 30
  // and is empty.
  const size_t from = static_cast<size_t>(page - 1) * static_cast<size_t>(perPage);
  if (from >= all.size()) return {};
  const size_t to = std::min(all.size(), from + static_cast<size_t>(perPage));
  return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(from), all.begin() + static_cast<std::ptrdiff_t>(to));
}

void writeJSONAnswer(net::Response& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.body = std::move(body);
}

// The data must already be JSON text, as it is put into the envelope without being encoded again.
// If the envelope itself cannot be encoded, a fixed refusal goes out.
void writeEnvelope(net::Response& res, bool ok, std::string_view message, std::string dataJSON) {
  EnvelopeOut env{ok, std::string(message), jsonx::Raw{std::move(dataJSON)}};
  writeJSONAnswer(res, 200, jsonx::marshal(env).value_or(R"({"status":false,"message":"encoding failed"})"));
}

// A value that cannot be encoded becomes a refusal with the reason in its message, so the client
// still gets an envelope.
template <typename T>
void writeData(net::Response& res, const T& data) {
  auto text = jsonx::marshal(data);
  if (!text) return writeEnvelope(res, false, "encoding failed: " + text.error().message(), "");
  writeEnvelope(res, true, "success", std::move(*text));
}

// Refusals keep HTTP status 200; a client has to read the envelope to notice them.
void refuse(net::Response& res, std::string_view message) { writeEnvelope(res, false, message, ""); }

// A wrong method is a true HTTP error in plain text, unlike a refusal.
void methodNotAllowed(net::Response& res) { net::writePlainText(res, 405, "Method Not Allowed"); }

// Supplies the body text for status faults; a code not listed gets "Error".
std::string reasonPhrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

void recomputeStatus(Queue& q) {
  const int done = q.done();
  const int total = static_cast<int>(q.checks.size());
  // With five checks, none done gives pending, two partial and five complete. Zero is tested
  // first, so a queue without checks is pending, not complete.
  q.status = done == 0 ? "pending" : done < total ? "partial" : "complete";
}

std::string newToken() {
  // The generator is shared by all instances in the process, while each instance has its own
  // mutex, so it needs this separate one.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("tok-{:016x}{:016x}", rng(), rng());
}

}  // namespace

// A check counts as done when its value is not empty, so storing an empty value makes it open
// again.
int Queue::done() const {
  return static_cast<int>(std::count_if(checks.begin(), checks.end(), [](const Check& c) { return !c.value.empty(); }));
}

Result<Fixture> parseFixture(std::string_view json) {
  Fixture f;
  if (auto st = jsonx::unmarshal(json, f); !st) return fail(Error::wrap("fixture", st.error()));
  const std::string today = localDate(std::chrono::system_clock::now());
  for (Queue& q : f.queues) {
    // The word is replaced once, at parsing: a server running past midnight keeps the old date.
    // Queues given through setData or addQueue do not pass here unless they came from this
    // function.
    if (q.date == "today") q.date = today;
  }
  return f;
}

Result<Fixture> loadFixture(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto f = parseFixture(*text);
  // Puts the file name in front of a parse error, which otherwise says only that a fixture failed.
  if (!f) return fail(Error::wrap(path, f.error()));
  return f;
}

namespace {
// The path is a prefix that takeFault compares with the request path; an empty one fits every
// request.
Fault makeFault(Fault::Kind kind, std::string path) {
  Fault f;
  f.kind = kind;
  f.path = std::move(path);
  return f;
}
}  // namespace

Fault Fault::http(int status, std::string path) {
  Fault f = makeFault(Kind::httpStatus, std::move(path));
  f.status = status;
  return f;
}
Fault Fault::refusal(std::string message, std::string path) {
  Fault f = makeFault(Kind::refusal, std::move(path));
  f.text = std::move(message);
  return f;
}
Fault Fault::notJSON(std::string path) { return makeFault(Kind::notJSON, std::move(path)); }
// Delays the answer but does not replace it: serve waits and then goes on to route.
Fault Fault::slow(std::chrono::milliseconds delay, std::string path) {
  Fault f = makeFault(Kind::slow, std::move(path));
  f.delay = delay;
  return f;
}
Fault Fault::huge(std::string path) { return makeFault(Kind::huge, std::move(path)); }
// The body is sent as given, with a JSON content type but no envelope around it.
Fault Fault::answer(int status, std::string body, std::string path) {
  Fault f = makeFault(Kind::answer, std::move(path));
  f.status = status;
  f.text = std::move(body);
  return f;
}

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// ---- The server ---------------------------------------------------------------------------------

struct CloudStandIn::Impl {
  explicit Impl(Fixture f) : data(std::move(f)) {
    // The handler holds a pointer to this object, so an Impl must stay at its address;
    // CloudStandIn keeps it behind a shared pointer.
    routes.handle("/", [this](const net::Request& req, net::Response& res) { serve(req, res); });
  }

  void serve(const net::Request& req, net::Response& res);
  // Takes mu itself, as serve and route do, so it must be called without it.
  std::optional<Fault> takeFault(const std::string& path);
  // True when the request carries a live token; otherwise the refusal is written.
  bool authorized(const net::Request& req, net::Response& res) REQUIRES(mu);
  void route(const net::Request& req, net::Response& res);
  // This and the handlers below run with mu already held by route and must not lock it again.
  void login(const net::Request& req, net::Response& res) REQUIRES(mu);
  void search(const net::Request& req, net::Response& res) REQUIRES(mu);
  void queueRoutes(const net::Request& req, net::Response& res) REQUIRES(mu);
  void catalogSearch(const net::Request& req, net::Response& res) REQUIRES(mu);
  // The pointer leads into data.queues and is good only while mu is held, as addQueue or setData
  // may move the queues.
  Queue* findQueue(int id) REQUIRES(mu);

  net::Router routes;
  std::unique_ptr<net::HttpServer> server;  // set by start(), cleared by stop()
  // Runs the server's serve loop; it uses the server through a raw pointer, so it must be joined
  // before the server is destroyed.
  std::thread serving;
  int port = 0;

  mutable Mutex mu;
  Fixture data GUARDED_BY(mu);
  std::map<std::string, bool> tokens GUARDED_BY(mu);  // token → expired
  std::string lastToken GUARDED_BY(mu);
  // Kept in the order injected; the earliest one that fits the path is used.
  std::deque<Fault> faults GUARDED_BY(mu);
  std::vector<RecordedRequest> log GUARDED_BY(mu);
  std::function<void(const RecordedRequest&)> onRequest GUARDED_BY(mu);
  int inFlight GUARDED_BY(mu) = 0;
  int maxInFlight GUARDED_BY(mu) = 0;
};

std::optional<Fault> CloudStandIn::Impl::takeFault(const std::string& path) {
  MutexLock lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // Faults for other paths are passed over and stay in place for later requests.
    if (!path.starts_with(it->path)) continue;
    // Copied first, because the erase below destroys the entry.
    Fault f = *it;
    // With times 2 the fault strikes twice and is then removed. A count of zero or less is never
    // reduced, so such a fault stays until clearFaults.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

void CloudStandIn::Impl::serve(const net::Request& req, net::Response& res) {
  RecordedRequest rec{req.method, req.path, req.query, req.headers, req.body};
  std::function<void(const RecordedRequest&)> notify;
  {
    MutexLock lock(mu);
    log.push_back(rec);
    // The callback is copied under the lock and called after its release, so it may itself call
    // methods that take mu, such as requests().
    notify = onRequest;
    maxInFlight = std::max(maxInFlight, ++inFlight);
  }
  // Lowers the count on every way out of serve, early returns for faults included. The count thus
  // covers the callback and any delay as well.
  struct Leave {
    Impl& impl;
    ~Leave() {
      MutexLock lock(impl.mu);
      --impl.inFlight;
    }
  } leave{*this};
  if (notify) notify(rec);

  if (auto f = takeFault(req.path)) {
    switch (f->kind) {
      case Fault::Kind::httpStatus:
        return net::writePlainText(res, f->status, reasonPhrase(f->status));
      case Fault::Kind::refusal:
        return refuse(res, f->text);
      case Fault::Kind::notJSON:
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.body = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";
        return;
      case Fault::Kind::huge: {
        // The opening text, the padding and the closing brackets form valid JSON, so a client can
        // only object to the size, not to the syntax.
        std::string body = R"({"status":true,"message":"success","data":{"result_data":[],"pad":")";
        body.append(kHugeAnswer, 'x');
        body.append("\"}}");
        return writeJSONAnswer(res, 200, std::move(body));
      }
      case Fault::Kind::answer:
        return writeJSONAnswer(res, f->status, f->text);
      case Fault::Kind::slow:
        // No lock is held during the delay, so other requests are answered meanwhile.
        if (req.context) {
          req.context->waitFor(f->delay);
        } else {
          std::this_thread::sleep_for(f->delay);
        }
        break;  // then the ordinary answer
    }
  }
  route(req, res);
}

void CloudStandIn::Impl::route(const net::Request& req, net::Response& res) {
  struct Endpoint {
    std::string_view path;
    std::string_view method;
    bool prefix;
  };
  // An entry matches the whole path, or its start when prefix is set. The queue entry names no
  // method because its sub-paths differ, and queueRoutes checks it instead.
  static constexpr Endpoint kEndpoints[] = {
      {"/auth/oauth", "POST", false},          {"/lab/search", "POST", false},
      {"/queue/", "", true},                   {"/reference/medtechuser", "GET", false},
      {"/reference/alluser", "GET", false},    {"/checking/search", "POST", false},
  };
  const Endpoint* ep = nullptr;
  for (const Endpoint& e : kEndpoints) {
    if (e.prefix ? req.path.starts_with(e.path) : req.path == e.path) ep = &e;
  }
  // Path and method are judged before the token, so an unknown path gives 404 and a wrong method
  // 405 even without a login. Below /queue/ the token comes first.
  if (ep == nullptr) return net::notFound(res);
  if (!ep->method.empty() && req.method != ep->method) return methodNotAllowed(res);

  // Held until the handler returns, so handlers run one at a time and no reader sees a half-stored
  // set of results.
  MutexLock lock(mu);
  // Login has to come before the token check, as the client has no token yet.
  if (ep->path == "/auth/oauth") return login(req, res);
  if (!authorized(req, res)) return;
  if (ep->path == "/lab/search") return search(req, res);
  if (ep->path == "/queue/") return queueRoutes(req, res);
  if (ep->path == "/reference/medtechuser") return writeData(res, data.medtechUsers);
  if (ep->path == "/reference/alluser") return writeData(res, data.allUsers);
  catalogSearch(req, res);
}

bool CloudStandIn::Impl::authorized(const net::Request& req, net::Response& res) {
  const std::string header = req.header("Authorization");
  std::string_view auth = trimSpace(header);
  std::string_view tok;
  // Skips the six letters of the scheme, then the blanks: "Bearer tok-1" gives "tok-1". A missing
  // header or another scheme leaves the token empty, which is refused as invalid.
  if (auth.starts_with("Bearer")) tok = trimSpace(auth.substr(6));
  auto it = tokens.find(std::string(tok));
  if (tok.empty() || it == tokens.end()) {
    refuse(res, "Invalid token.");
    return false;
  }
  // Expired tokens stay in the map so that they get this message and not the one for unknown
  // tokens.
  if (it->second) {
    refuse(res, "Token expired");
    return false;
  }
  return true;
}

void CloudStandIn::Impl::login(const net::Request& req, net::Response& res) {
  LoginIn in;
  if (!jsonx::unmarshal(req.body, in)) return refuse(res, "Invalid request data.");
  const Keys& k = data.keys;
  // An empty public key in the data refuses every login, even one that sends an empty key.
  if (k.publicKey.empty() || in.public_key != k.publicKey || in.private_key != k.privateKey) {
    return refuse(res, "Tavo Key Invalid!");
  }
  // Without a separate bearer value the public key takes its place. The header must match exactly;
  // blanks are not trimmed here as they are in authorized.
  const std::string& bearer = k.oauthBearer.empty() ? k.publicKey : k.oauthBearer;
  if (req.header("Authorization") != "Bearer " + bearer) return refuse(res, "Invalid token.");
  LoginOut out;
  out.access_token = newToken();
  // Earlier tokens stay valid, so several clients can be logged in at once.
  tokens[out.access_token] = false;
  lastToken = out.access_token;
  writeData(res, out);
}

void CloudStandIn::Impl::search(const net::Request& req, net::Response& res) {
  SearchIn in;
  if (!jsonx::unmarshal(req.body, in)) return refuse(res, "Invalid request data.");
  std::vector<QueueRefOut> found;
  for (const Queue& q : data.queues) {
    // One check of the wanted type is enough to keep the queue; the totals in its row still count
    // the checks of all types.
    if (in.chk_type_id != 0 && std::none_of(q.checks.begin(), q.checks.end(),
                                            [&](const Check& c) { return c.typeID == in.chk_type_id; })) {
      continue;
    }
    if (!in.status.empty() && q.status != in.status) continue;
    // A barcode finds the queues whose code leads it; a partial code finds those containing it.
    if (!in.search.empty() && !(std::string_view(in.search).starts_with(q.code) || containsFold(q.code, in.search))) {
      continue;
    }
    // Dates are compared as text, which gives calendar order only for year-first dates with
    // leading zeros. Both ends are inclusive.
    if (!in.date_start.empty() && q.date < in.date_start) continue;
    if (!in.date_end.empty() && q.date > in.date_end) continue;
    found.push_back({q.id, q.code, static_cast<int>(q.checks.size()), q.done(), q.status, q.date});
  }
  // The total is taken from the full list, while the rows are cut to the page asked for.
  ResultPage<QueueRefOut> page{pageOf(found, in.active_page, in.per_page), static_cast<int>(found.size())};
  writeData(res, page);
}

// With duplicate ids the first queue wins, and later ones cannot be reached by id.
Queue* CloudStandIn::Impl::findQueue(int id) {
  for (Queue& q : data.queues) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

void CloudStandIn::Impl::queueRoutes(const net::Request& req, net::Response& res) {
  // route has checked the prefix, so cutting 7 characters is within the path. "/queue/check/12"
  // gives "check" and "12"; "/queue/12" gives just "12".
  std::vector<std::string_view> parts = splitOn(std::string_view(req.path).substr(7), "/");  // after "/queue/"
  auto idAt = [&](size_t i) { return i < parts.size() ? parseID(parts[i]) : std::nullopt; };

  if (parts.size() == 2 && parts[0] == "check") {  // GET /queue/check/{id}
    if (req.method != "GET") return methodNotAllowed(res);
    auto id = idAt(1);
    // An unreadable id is answered like an unknown one.
    Queue* q = id ? findQueue(*id) : nullptr;
    if (q == nullptr) return refuse(res, "Queue not found.");
    jsonx::Value out = jsonx::Value::array();
    for (const Check& c : q->checks) {
      auto one = checkAnswer(c, *q);
      if (!one) return refuse(res, one.error().message());
      out.asArray().push_back(std::move(*one));
    }
    return writeData(res, out);
  }
  if (parts.size() == 2 && parts[0] == "checks") {  // PUT /queue/checks/{id}
    if (req.method != "PUT") return methodNotAllowed(res);
    auto id = idAt(1);
    Queue* q = id ? findQueue(*id) : nullptr;
    if (q == nullptr) return refuse(res, "Queue not found.");
    LabsIn in;
    if (!jsonx::unmarshal(req.body, in) || in.labs.empty()) return refuse(res, "Invalid request data.");
    // Every check must belong to the queue before anything is written.
    for (const LabIn& l : in.labs) {
      if (std::none_of(q->checks.begin(), q->checks.end(), [&](const Check& c) { return c.id == l.chk_id; })) {
        return refuse(res, fmt::format("Check {} is not in queue {}.", l.chk_id, q->id));
      }
    }
    for (const LabIn& l : in.labs) {
      // The loop does not stop at the first hit, so checks sharing an id all get the result. If
      // the request names a check twice, the later entry stays.
      for (Check& c : q->checks) {
        if (c.id != l.chk_id) continue;
        c.value = l.chk_value;
        c.unit = l.chk_unit;
        c.method = l.chk_method;
        c.flag = l.chk_flag;
        c.directionID = l.direction_id;
        c.directionDetail = l.chk_direction_detail;
      }
    }
    // Must follow the writes, because the status is counted from the stored values.
    recomputeStatus(*q);
    auto count = [](size_t n) { return jsonx::Value::number(jsonx::Number(std::to_string(n))); };
    // The first number counts the entries sent, the second all finished checks: with one check
    // done before and two others now given values, the answer is 2 and 3.
    return writeData(res, jsonx::Value::object({{"updated", count(in.labs.size())},
                                                {"chk_done", count(static_cast<size_t>(q->done()))}}));
  }
  if (parts.size() == 2 && kSignerColumns.contains(parts[0])) {  // PUT /queue/{role}/{id}
    if (req.method != "PUT") return methodNotAllowed(res);
    auto id = idAt(1);
    Queue* q = id ? findQueue(*id) : nullptr;
    if (q == nullptr) return refuse(res, "Queue not found.");
    const std::string& column = kSignerColumns.find(parts[0])->second;
    auto doc = jsonx::parse(req.body);
    const jsonx::Value* v = doc ? doc->find(column) : nullptr;
    std::optional<int> user;
    // The id must be a JSON number from 0 up to the int limit; a quoted number, a null or a
    // missing member is refused.
    if (v != nullptr && v->kind() == jsonx::Value::Kind::number) {
      if (auto n = v->asNumber().int64(); n && *n >= 0 && *n <= std::numeric_limits<int>::max()) {
        user = static_cast<int>(*n);
      }
    }
    if (!user) return refuse(res, "Invalid request data.");
    // Chooses the member to write by column name. The last case takes whatever the first three do
    // not, so it is right only while the map has these four columns.
    int Queue::*field = column == "que_lab_analyst_id"     ? &Queue::labAnalystID
                        : column == "que_lab_inspector_id" ? &Queue::labInspectorID
                        : column == "que_xray_analyst_id"  ? &Queue::xrayAnalystID
                                                           : &Queue::xrayInspectorID;
    q->*field = *user;
    return writeEnvelope(res, true, "success", "");
  }
  if (parts.size() == 1) {  // GET /queue/{id}?view=1
    if (req.method != "GET") return methodNotAllowed(res);
    auto id = idAt(0);
    // A part that is no id is an unknown path here and gives 404, while an id without a queue gets
    // a refusal.
    if (!id) return net::notFound(res);
    auto query = splitOn(req.query, "&");
    // The parameter must match as a whole: "view=10" does not count.
    if (std::find(query.begin(), query.end(), "view=1") == query.end()) return refuse(res, "Invalid request data.");
    Queue* q = findQueue(*id);
    if (q == nullptr) return refuse(res, "Queue not found.");
    QueueViewOut out{q->id,
                     q->code,
                     q->status,
                     q->date,
                     q->labAnalystID,
                     q->labInspectorID,
                     q->xrayAnalystID,
                     q->xrayInspectorID,
                     static_cast<int>(q->checks.size()),
                     q->done()};
    return writeData(res, out);
  }
  net::notFound(res);
}

void CloudStandIn::Impl::catalogSearch(const net::Request& req, net::Response& res) {
  CatalogIn in;
  if (!jsonx::unmarshal(req.body, in)) return refuse(res, "Invalid request data.");
  std::vector<CatalogEntry> found;
  for (const CatalogEntry& e : data.catalog) {
    if (in.checking_type_id != 0 && e.typeID != in.checking_type_id) continue;
    if (in.is_active == "1" && !e.active) continue;
    if (in.is_active == "0" && e.active) continue;
    // Zero and negative categories mean no filter, whereas the type filter above is off only at
    // zero.
    if (in.category_id > 0 && e.categoryID != in.category_id) continue;
    // A hit in either the code or the name is enough.
    if (!in.search.empty() && !containsFold(e.code, in.search) && !containsFold(e.name, in.search)) continue;
    found.push_back(e);
  }
  ResultPage<CatalogEntry> page{pageOf(found, in.active_page, in.per_page), static_cast<int>(found.size())};
  writeData(res, page);
}

// ---- CloudStandIn -------------------------------------------------------------------------------

CloudStandIn::CloudStandIn(Fixture data) : impl_(std::make_shared<Impl>(std::move(data))) {}

CloudStandIn::~CloudStandIn() { stop(); }

// Listening is set up before the thread starts, so url() is usable as soon as this returns. With
// port 0 the number is read back from the server.
Status CloudStandIn::start(int port) {
  if (impl_->server) return fail("cloud stand-in: already started");
  auto server = net::HttpServer::listen("127.0.0.1", port, impl_->routes);
  if (!server) return fail(Error::wrap("cloud stand-in", server.error()));
  impl_->server = std::move(*server);
  impl_->port = impl_->server->port();
  net::HttpServer* s = impl_->server.get();
  impl_->serving = std::thread([s] { (void)s->serve(); });
  return {};
}

// Does nothing when not started, so an explicit stop followed by the destructor is fine. Closing
// comes before the join so that the serve loop can end. Data, tokens and log are kept, and start
// may be called again.
void CloudStandIn::stop() {
  if (!impl_->server) return;
  (void)impl_->server->close();
  if (impl_->serving.joinable()) impl_->serving.join();
  impl_->server.reset();  // waits for handlers still running
}

// The port is 0 before the first start and keeps its last value after stop.
std::string CloudStandIn::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
int CloudStandIn::port() const { return impl_->port; }

// Affects later logins only; tokens already given out keep working.
void CloudStandIn::setKeys(std::string publicKey, std::string privateKey, std::string oauthBearer) {
  MutexLock lock(impl_->mu);
  impl_->data.keys = {std::move(publicKey), std::move(privateKey), std::move(oauthBearer)};
}

// Marks every token given out so far; a new login then gets a working one.
void CloudStandIn::expireToken() {
  MutexLock lock(impl_->mu);
  for (auto& [tok, expired] : impl_->tokens) expired = true;
}

// Empty before the first login; the token is returned even if it has expired since.
std::string CloudStandIn::lastToken() const {
  MutexLock lock(impl_->mu);
  return impl_->lastToken;
}

void CloudStandIn::injectFault(Fault f) {
  MutexLock lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

// A request that has already taken its copy of a fault still plays it out.
void CloudStandIn::clearFaults() {
  MutexLock lock(impl_->mu);
  impl_->faults.clear();
}

std::vector<RecordedRequest> CloudStandIn::requests() const {
  MutexLock lock(impl_->mu);
  return impl_->log;
}

std::vector<RecordedRequest> CloudStandIn::requests(std::string_view pathPrefix) const {
  MutexLock lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->log) {
    if (r.path.starts_with(pathPrefix)) out.push_back(r);
  }
  return out;
}

// Empties the log but leaves the highest concurrency count as it was.
void CloudStandIn::clearRequests() {
  MutexLock lock(impl_->mu);
  impl_->log.clear();
}

// The callback runs outside the mutex on the threads that handle requests, so it must cope with
// overlapping calls. An empty function turns it off.
void CloudStandIn::onRequest(std::function<void(const RecordedRequest&)> fn) {
  MutexLock lock(impl_->mu);
  impl_->onRequest = std::move(fn);
}

int CloudStandIn::maxConcurrent() const {
  MutexLock lock(impl_->mu);
  return impl_->maxInFlight;
}

// Replaces everything in the fixture, the keys included, but leaves tokens, faults and the log
// alone.
void CloudStandIn::setData(Fixture data) {
  MutexLock lock(impl_->mu);
  impl_->data = std::move(data);
}

void CloudStandIn::addQueue(Queue q) {
  MutexLock lock(impl_->mu);
  impl_->data.queues.push_back(std::move(q));
}

std::vector<Queue> CloudStandIn::queues() const {
  MutexLock lock(impl_->mu);
  return impl_->data.queues;
}

// Returns a copy, so later results do not show in it and changes to it do not reach the server.
std::optional<Queue> CloudStandIn::queue(int id) const {
  MutexLock lock(impl_->mu);
  for (const Queue& q : impl_->data.queues) {
    if (q.id == id) return q;
  }
  return std::nullopt;
}

// Both lists change under one lock, so no request is answered between the two updates.
void CloudStandIn::setStaff(std::vector<StaffRow> medtechUsers, std::vector<StaffRow> allUsers) {
  MutexLock lock(impl_->mu);
  impl_->data.medtechUsers = std::move(medtechUsers);
  impl_->data.allUsers = std::move(allUsers);
}

void CloudStandIn::setCatalog(std::vector<CatalogEntry> entries) {
  MutexLock lock(impl_->mu);
  impl_->data.catalog = std::move(entries);
}

}  // namespace orva::cloudstandin
