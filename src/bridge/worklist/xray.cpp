// The X-ray Modality Worklist service: the listener, one DICOM association per modality, today's
// X-ray checks from the cloud as worklist items, their matching and data sets, the record of who
// asked, and the X-ray signers set on the queues that were handed out.
#include "bridge/worklist/xray.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "bridge/links/link.h"
#include "net/listen_loop.h"
#include "net/tcp.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

// A failed refresh also counts, so the cloud is asked at most once per period unless forgetItems()
// intervenes.
constexpr auto kRefreshEvery = 30s;
constexpr auto kFindTimeout = 20s;
// Covers one queue: reading its signers and setting up to two of them.
constexpr auto kSignTimeout = 30s;
// Counts distinct queues over all three statuses together, not per status.
constexpr size_t kMaxQueues = 300;
constexpr size_t kMaxSignedKeys = 5000;
constexpr size_t kMaxText = 64;  // LO and PN values
// Ways of asking whose answers are kept per list; more (many modalities, each its own AE title)
// start the collection again.
constexpr size_t kMaxEncodedKeys = 8;

// Identifier and data-set tags.
constexpr dicom::DcmTag kSpecificCharacterSet = 0x00080005;
constexpr dicom::DcmTag kAccessionNumber = 0x00080050;
constexpr dicom::DcmTag kModality = 0x00080060;
constexpr dicom::DcmTag kReferringPhysician = 0x00080090;
constexpr dicom::DcmTag kPatientName = 0x00100010;
constexpr dicom::DcmTag kPatientID = 0x00100020;
constexpr dicom::DcmTag kBirthDate = 0x00100030;
constexpr dicom::DcmTag kSex = 0x00100040;
constexpr dicom::DcmTag kStudyInstanceUID = 0x0020000D;
constexpr dicom::DcmTag kRequestedProcedureDescription = 0x00321060;
constexpr dicom::DcmTag kStationAETitle = 0x00400001;
constexpr dicom::DcmTag kStepStartDate = 0x00400002;
constexpr dicom::DcmTag kStepStartTime = 0x00400003;
constexpr dicom::DcmTag kPerformingPhysician = 0x00400006;
constexpr dicom::DcmTag kStepDescription = 0x00400007;
constexpr dicom::DcmTag kStepID = 0x00400009;
constexpr dicom::DcmTag kStepSequence = 0x00400100;
constexpr dicom::DcmTag kRequestedProcedureID = 0x00401001;

const dicom::DcmElem* findElem(const std::vector<dicom::DcmElem>& elems, dicom::DcmTag tag) {
  for (const auto& e : elems) {
    if (e.tag == tag) return &e;
  }
  return nullptr;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "HHMMSS" of a local "YYYY-MM-DD HH:MM:SS" (a fraction of a second may follow), or none when the
// text is not a real date and time of that shape.
std::optional<std::string> clockOf(std::string_view s) {
  // A 'd' stands for one digit; the other characters must appear as they are.
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  std::string_view rest = s.substr(kShape.size());
  if (!rest.empty()) {
    // A lone trailing dot is refused. A fraction needs at least one digit and is dropped from the
    // result.
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  // The shape check has left only digits at these positions, which is why the parsed value is
  // dereferenced without a test.
  auto num = [&](size_t pos, size_t n) { return static_cast<int>(*parseInt64(s.substr(pos, n))); };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. For February, 2024 allows day 29 and 2023 stops
  // at 28.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int days = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // "2024-05-03 08:15:42.7" gives "081542".
  return std::string(s.substr(11, 2)) + std::string(s.substr(14, 2)) + std::string(s.substr(17, 2));
}

// One check becomes one item. The check's id is the accession number, so several checks of a queue
// are separate items that share a queueID.
WorkItem itemOf(const QueueRef& queue, const Check& c, const XrayConfig& xray, SysTime now) {
  WorkItem it;
  it.accession = std::to_string(c.id);
  it.queueID = queue.id;
  it.queCode = queue.queCode;
  it.patientID = c.ctmID;
  it.nameTh = dcmName(c.ctmLname, c.ctmPrefix + c.ctmFname);
  it.nameEn = dcmName(c.ctmLnameEn, c.ctmFnameEn);
  it.display = std::string(trimSpace(c.ctmPrefix + c.ctmFname + " " + c.ctmLname));
  it.birthdate = normBirthdate(c.ctmBirthdate);
  it.sex = patientOf(xray.encoding, c).sex;
  it.description = c.chkName;
  it.modality = toUpperASCII(trimSpace(c.checkingModality));
  if (it.modality.empty()) it.modality = xray.modality;
  // The date is the local day of the refresh, even if the check's own timestamp names another day.
  // Only the clock time comes from the check, with the refresh time as the fallback.
  it.date = formatLocal(now, "%Y%m%d");
  it.time = clockOf(c.chkDatetime).value_or(formatLocal(now, "%H%M%S"));
  // Either an upload or a written X-ray text marks the check as done. Done items stay in the list
  // but are not handed to modalities.
  it.done = !trimSpace(c.chkUpload).empty() || !trimSpace(c.chkXrayTextDetail).empty();
  return it;
}

// A text value for the data set: at most 64 bytes of whole characters, in the worklist encoding.
std::string encodedText(std::string_view text, std::string_view encoding) {
  // The cut is made on the UTF-8 text, before conversion. Thirty Thai letters of 3 bytes each take
  // 90 bytes, so 21 letters (63 bytes) remain, whatever their size in the target encoding.
  return encodeText(cutUTF8(text, kMaxText), encoding);
}

dicom::DcmElem elem(dicom::DcmTag tag, std::string value) {
  dicom::DcmElem e;
  e.tag = tag;
  e.value = std::move(value);
  return e;
}

}  // namespace

// ---- Names, UIDs and matching -------------------------------------------------------------------

std::string dcmName(std::string_view family, std::string_view given) {
  const std::string_view f = trimSpace(family), g = trimSpace(given);
  // Two blank parts give an empty name rather than a bare "^". With one part missing the separator
  // stays: "A^" or "^B".
  if (f.empty() && g.empty()) return "";
  return std::string(f) + "^" + std::string(g);
}

// The UID is computed from the accession number alone, so a check keeps the same study UID across
// queries and restarts with nothing stored. Changing the seed text would give checks already
// handed out a different UID.
std::string studyUID(std::string_view accession) {
  const std::string seed = "orva-plugin-xray|" + std::string(accession);
  const std::string digest = sha256(seed);
  unsigned __int128 v = 0;
  // The first 16 bytes are read as one big-endian 128-bit number. Without the unsigned cast, a
  // byte of 0x80 or more could be sign-extended and overwrite the higher bits.
  for (int i = 0; i < 16; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
  std::string decimal;
  // Digits come out lowest first and are reversed below. The body runs at least once, so zero
  // gives "0". The largest value has 39 digits, making a UID of 44 characters, within DICOM's
  // limit of 64.
  do {
    decimal.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(decimal.begin(), decimal.end());
  return "2.25." + decimal;
}

// All keys must match, and an absent or empty key restricts nothing. Keys not read here, such as
// birth date or station AE title, do not narrow the answer.
bool matchWorklist(const std::vector<dicom::DcmElem>& identifier, const WorkItem& item) {
  if (!dicom::dcmWildcard(dicom::elemString(identifier, kPatientID), item.patientID)) return false;
  if (!dicom::dcmWildcard(dicom::elemString(identifier, kAccessionNumber), item.accession)) return false;
  // The name key as the modality sent it, with no character-set conversion.
  const std::string name = dicom::elemString(identifier, kPatientName);
  // One match among the Thai name, the English name and the patient ID is enough. The ID counts
  // because worklistDataset may show it as the patient name under ASCII.
  if (!name.empty() && !dicom::dcmWildcard(name, item.nameTh) && !dicom::dcmWildcard(name, item.nameEn) &&
      !dicom::dcmWildcard(name, item.patientID)) {
    return false;
  }
  const dicom::DcmElem* seq = findElem(identifier, kStepSequence);
  // Only the first item of the step sequence is read. A sequence without items restricts nothing.
  if (seq && !seq->items.empty()) {
    const auto& step = seq->items.front();
    const std::string modality = dicom::elemString(step, kModality);
    // Unlike the keys above, the modality takes no patterns apart from a lone "*": "D?" would have
    // to equal the item's modality literally.
    if (!modality.empty() && modality != "*" && !equalFold(modality, item.modality)) return false;
    if (!dicom::dcmDateMatch(dicom::elemString(step, kStepStartDate), item.date)) return false;
  }
  return true;
}

std::string worklistDataset(const WorkItem& item, std::string_view aeTitle, std::string_view encoding,
                            bool explicitVR) {
  // UTF-8 is the fallback for encoding names not listed here. The declared character set must
  // agree with what encodedText produces, or the modality shows wrong characters.
  std::string charset = "ISO_IR 192";
  if (encoding == "tis-620") charset = "ISO_IR 166";
  if (encoding == "ascii") charset = "";

  std::string name = item.nameTh;
  if (encoding == "ascii") {
    name = asciiOnly(item.nameEn);
    // A name with nothing left but "^" and spaces would be blank on the modality, so the patient
    // ID takes its place.
    if (name.find_first_not_of("^ ") == std::string::npos) name = asciiOnly(item.patientID);
  }
  // Values other than M and F are sent as an empty element.
  const std::string sex = item.sex == "M" || item.sex == "F" ? item.sex : "";

  dicom::DcmElem step;
  step.tag = kStepSequence;
  // The step ID, the requested procedure ID and the accession number are all the check's id: each
  // check is one procedure with one step.
  step.items.push_back({
      elem(kModality, item.modality),
      elem(kStationAETitle, asciiOnly(aeTitle)),
      elem(kStepStartDate, item.date),
      elem(kStepStartTime, item.time),
      elem(kPerformingPhysician, ""),
      elem(kStepDescription, encodedText(item.description, encoding)),
      elem(kStepID, item.accession),
  });
  // The order here is free, as encodeElems sorts by tag. Elements with an empty value are still
  // sent.
  const std::vector<dicom::DcmElem> elems = {
      elem(kSpecificCharacterSet, charset),
      elem(kAccessionNumber, item.accession),
      elem(kReferringPhysician, ""),
      elem(kPatientName, encodedText(name, encoding)),
      elem(kPatientID, encodedText(item.patientID, encoding)),
      elem(kBirthDate, item.birthdate),
      elem(kSex, sex),
      elem(kStudyInstanceUID, studyUID(item.accession)),
      elem(kRequestedProcedureDescription, encodedText(item.description, encoding)),
      std::move(step),
      elem(kRequestedProcedureID, item.accession),
  };
  return dicom::encodeElems(elems, explicitVR);
}

// ---- The service ----------------------------------------------------------------------------------

WorklistService::WorklistService(Deps deps)
    : deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : platform::Clock::system()),
      items_(std::make_shared<const std::vector<WorkItem>>()) {}

// The worker uses this object, so it has to end before the members are destroyed.
WorklistService::~WorklistService() { joinSigner(); }

void WorklistService::log(std::string_view line) const {
  if (deps_.log) deps_.log(line);
}

void WorklistService::reportState(const std::string& state, const std::string& detail) const {
  if (deps_.reportState) deps_.reportState(state, detail);
}

// ---- Items from the cloud -----------------------------------------------------------------------

Status WorklistService::items(const ContextPtr& ctx, const XrayConfig& xray, std::vector<WorkItem>& items) {
  ItemList shared;
  Status st = list(ctx, xray, shared);
  // Copied on failure too: list() sets its output on each path, to the last good list when the
  // refresh failed, or an empty one if there was none.
  items = *shared;
  return st;
}

Status WorklistService::list(const ContextPtr& ctx, const XrayConfig& xray, ItemList& out) {
  // Held for the whole refresh, so callers that arrive meanwhile wait and then share its result.
  MutexLock lock(mu_);
  const platform::Clock::Mono mono = clock_.monotonic();
  // With a refresh stamped at 100 s, a call at 129 s shares its result and one at 130 s asks the
  // cloud again. A remembered failure is returned along with the older items.
  if (refreshed_ && mono - at_ < kRefreshEvery) {
    out = items_;
    if (!err_.empty()) return fail(err_);
    return {};
  }

  const SysTime now = clock_.now();  // the local day asked for and shown on the items
  ApiClient& api = *deps_.api;
  std::vector<WorkItem> found;
  std::set<int> taken;
  std::optional<Error> failed;
  // The order decides what the queue limit cuts: pending queues are taken first, completed ones
  // last. The test of failed ends this loop after a break from the inner one.
  for (std::string_view status : {"pending", "partial", "complete"}) {
    if (failed || taken.size() >= kMaxQueues) break;
    auto queues = api.searchQueuesType(ctx, "", status, kXrayCheckType, now);
    if (!queues) {
      failed = queues.error();
      break;
    }
    for (const QueueRef& q : *queues) {
      if (taken.size() >= kMaxQueues) break;
      // A queue whose status changes between the searches can be listed twice; its checks are
      // fetched only the first time.
      if (!taken.insert(q.id).second) continue;
      auto checks = api.checks(ctx, q.id);
      if (!checks) {
        failed = checks.error();
        break;
      }
      for (const Check& c : *checks) {
        // A queue found by check type may also hold checks of other types.
        if (c.chkTypeID == kXrayCheckType) found.push_back(itemOf(q, c, xray, now));
      }
    }
  }

  refreshed_ = true;
  // The stamp was taken before the cloud calls, so a refresh that took 10 s is reused for only 20
  // s more. Stamping failures as well keeps waiting callers from each repeating a failing request.
  at_ = mono;
  if (failed) {
    err_ = failed->message();
    // Items found before the failure are dropped: a partial list would look like checks had
    // vanished, so the previous complete one stays in use.
    out = items_;
    return fail(*failed);
  }
  // Latest first; items of the same time keep the order the cloud gave them.
  std::stable_sort(found.begin(), found.end(), [](const WorkItem& a, const WorkItem& b) { return a.time > b.time; });
  // The list is replaced, not edited. Answers in progress go on reading the old one through their
  // own pointer, and dataSets() notices the new pointer.
  items_ = std::make_shared<const std::vector<WorkItem>>(std::move(found));
  err_.clear();
  out = items_;
  return {};
}

// Returns one encoded data set per item, at the same index as in the list. Encoding happens under
// the lock, so callers asking the same way at once share one result.
WorklistService::DataSets WorklistService::dataSets(const ItemList& list, std::string_view ae,
                                                    std::string_view encoding, bool explicitVR) {
  std::string key = fmt::format("{}\n{}\n{}", ae, encoding, explicitVR ? "explicit" : "implicit");
  MutexLock lock(encodedMu_);
  // Pointers are compared, not contents. Holding the list in encodedFor_ keeps it alive, so a new
  // list cannot reuse its address and be mistaken for it.
  if (encodedFor_ != list) {
    encodedFor_ = list;
    encoded_.clear();
  }
  if (auto it = encoded_.find(key); it != encoded_.end()) return it->second;
  // This drops only the cache's references; an answer still using one of the sets keeps it alive.
  if (encoded_.size() >= kMaxEncodedKeys) encoded_.clear();
  std::vector<std::string> sets;
  sets.reserve(list->size());
  for (const WorkItem& item : *list) {
    // The empty string holds the place of a done item so that later indexes still agree with the
    // list.
    sets.push_back(item.done ? std::string() : worklistDataset(item, ae, encoding, explicitVR));
  }
  auto shared = std::make_shared<const std::vector<std::string>>(std::move(sets));
  encoded_.emplace(std::move(key), shared);
  return shared;
}

void WorklistService::forgetItems() {
  MutexLock lock(mu_);
  // Only the freshness is dropped. The items stay, so they can still be served if the next refresh
  // fails.
  refreshed_ = false;
}

// ---- Query record and signers -------------------------------------------------------------------

void WorklistService::noteQuery(std::string_view ae, int matched) {
  const std::string key = ae.empty() ? std::string(kUnnamedAE) : std::string(ae);
  const std::string now = localDateTime(clock_.now());
  MutexLock lock(mu_);
  XrayQuery& q = queries_[key];
  q.ae = key;
  q.last = now;
  // A negative count marks a C-ECHO: it updates the time of last contact but not the query
  // figures. A query that matched nothing passes 0 and is counted.
  if (matched >= 0) {
    q.count += 1;
    q.matched = matched;
  }
}

std::map<std::string, XrayQuery> WorklistService::queries() const {
  MutexLock lock(mu_);
  return queries_;
}

std::map<std::string, SysTime> WorklistService::picks() const {
  MutexLock lock(mu_);
  return picked_;
}

void WorklistService::sign(const ContextPtr& ctx, const std::map<int, std::string>& queues) {
  // Read again for each batch, so changed signers apply without a restart.
  const ResultOptions ro = deps_.settings ? deps_.settings().result : ResultOptions{};
  const int analyst = ro.xrayAnalystID, inspector = ro.xrayInspectorID;
  if (analyst <= 0 && inspector <= 0) return;
  ApiClient& api = *deps_.api;

  for (const auto& [queueID, code] : queues) {
    if (queueID <= 0) continue;
    // The signers are part of the key, so changing one makes a queue eligible again: "17/4/9" and
    // "17/4/12" are different entries.
    const std::string key = fmt::format("{}/{}/{}", queueID, analyst, inspector);
    {
      MutexLock lock(mu_);
      // The set can reach 5001 entries before it is emptied. Forgetting costs only repeated
      // lookups, since signers already set are left alone below.
      if (signed_.size() > kMaxSignedKeys) signed_.clear();
      if (!signed_.insert(key).second) continue;
    }
    // Cloud calls run outside the worklist lock.
    const ContextPtr callCtx = Context::withTimeout(ctx, kSignTimeout);
    Status st = [&]() -> Status {
      auto current = api.signersOf(callCtx, queueID);
      if (!current) return fail(current.error());
      // Only an empty place is filled, so a signer already on the queue is kept. If the analyst is
      // set and the inspector then fails, the retry finds the analyst in place and sets just the
      // inspector.
      if (current->xrayAnalystID == 0 && analyst > 0) {
        if (auto s = api.setSigner(callCtx, queueID, "xrayanalyst", analyst); !s) return s;
      }
      if (current->xrayInspectorID == 0 && inspector > 0) {
        if (auto s = api.setSigner(callCtx, queueID, "xrayinspector", inspector); !s) return s;
      }
      return {};
    }();
    if (!st) {
      log(fmt::format("[XRAY] queue {}: set analyst/inspector: {}", code, st.error()));
      MutexLock lock(mu_);
      signed_.erase(key);  // the next query that hands out this queue tries again
    }
  }
}

// Hands the queues to a single background worker, so the modality's connection does not wait for
// the cloud calls. The worker is started only when none is running.
void WorklistService::signLater(const ContextPtr& ctx, const std::map<int, std::string>& queues) {
  std::jthread ended;  // a worker that has finished its last round; joined outside the lock
  std::optional<std::string> startError;
  {
    MutexLock lock(signMu_);
    signQueue_.insert(queues.begin(), queues.end());
    // The newest context replaces the earlier one and applies to everything still queued.
    signCtx_ = ctx;
    // signerLoop() clears signing_ under the same lock in which it finds the queue empty. Queues
    // added here are therefore either seen by the running worker or lead to a new one.
    if (signing_) return;  // the running worker takes them on its next round
    ended = std::move(signer_);
    try {
      // A new thread waits for signMu_ until this block ends, so signing_ is already true when it
      // first looks at the queue.
      signer_ = deps_.startTask ? deps_.startTask([this] { signerLoop(); }) : std::jthread([this] { signerLoop(); });
      signing_ = true;
    } catch (const std::system_error& e) {
      // Nothing was marked signed, so the next query that hands out these queues tries again.
      signQueue_.clear();
      signCtx_.reset();
      startError = e.what();
    }
  }
  if (startError) log(fmt::format("[XRAY] cannot start setting analyst/inspector: {}", *startError));
}

void WorklistService::signerLoop() {
  for (;;) {
    std::map<int, std::string> batch;
    ContextPtr ctx;
    {
      MutexLock lock(signMu_);
      if (signQueue_.empty()) {
        signing_ = false;
        signCtx_.reset();
        return;
      }
      // Takes the whole queue at once and works on it without the lock. Queues added meanwhile
      // form the next round.
      batch.swap(signQueue_);
      ctx = signCtx_;
    }
    sign(ctx, batch);
  }
}

void WorklistService::joinSigner() {
  std::jthread worker;
  {
    MutexLock lock(signMu_);
    // The handle is moved out so the join happens without signMu_, which the worker needs in order
    // to finish; joining under the lock would deadlock. A second call finds an empty handle and
    // does nothing.
    worker = std::move(signer_);
  }
  // A worker still running finishes its queue first: its calls end early once their context has.
  if (worker.joinable()) worker.join();
}

// ---- One C-FIND ----------------------------------------------------------------------------------

Status WorklistService::answer(const dicom::FindRequest& request, dicom::FindReply& reply, const XrayConfig& xray) {
  ItemList items;
  // The timeout applies to the cloud calls of the refresh, not to sending the answers.
  const Status got = list(Context::withTimeout(request.ctx, kFindTimeout), xray, items);
  // After a failed refresh, older items are still handed out. With none to offer, the error goes
  // back and the server reports that it cannot answer.
  if (!got && items->empty()) return got;
  const DataSets sets = dataSets(items, request.calling, xray.encoding, request.explicitVR);

  int count = 0;
  std::map<int, std::string> queues;
  // The pointers stay valid because items keeps the shared list alive until this method returns.
  std::vector<const std::string*> handed;  // accessions of the items given so far
  // Under one lock for all of them rather than once per item.
  auto notePicked = [&] {
    const SysTime now = clock_.now();
    MutexLock lock(mu_);
    for (const std::string* accession : handed) picked_[*accession] = now;
  };
  for (size_t i = 0; i < items->size(); ++i) {
    const WorkItem& item = (*items)[i];
    if (item.done || !matchWorklist(request.identifier, item)) continue;
    // A broken association is not returned as an error, since the server checks the reply itself.
    // Items given before the break are still recorded as picked, but the query is not counted and
    // no signers are set.
    if (!reply.pending((*sets)[i])) {
      notePicked();
      return {};
    }
    handed.push_back(&item.accession);
    // Keyed by queue, so a queue with two matching checks is signed once.
    queues[item.queueID] = item.queCode;
    ++count;
  }
  notePicked();
  if (!reply.success()) return {};

  noteQuery(request.calling, count);
  log(fmt::format("[XRAY] {} asked the worklist: {} item(s)", request.calling, count));
  // Uses the request's own context, not the one limited to kFindTimeout, because signing goes on
  // after this answer.
  if (!queues.empty()) signLater(request.ctx, queues);
  return {};
}

// ---- The listener -------------------------------------------------------------------------------

void WorklistService::run(const ContextPtr& ctx, const XrayConfig& xray) {
  // The server's handler for this run's settings.
  class Handler final : public dicom::FindHandler {
   public:
    Handler(WorklistService& service, const XrayConfig& xray) : service_(service), xray_(xray) {}
    Status find(const dicom::FindRequest& request, dicom::FindReply& reply) override {
      return service_.answer(request, reply, xray_);
    }
    // The -1 tells noteQuery() that this was an echo and not a query.
    void echoed(std::string_view calling) override { service_.noteQuery(calling, -1); }

   private:
    WorklistService& service_;
    const XrayConfig& xray_;
  } handler(*this, xray);
  dicom::Server server(handler, xray.aeTitle, [this](std::string_view line) { log(fmt::format("[XRAY] {}", line)); });

  // The callbacks borrow handler, server and xray, which must therefore outlive the loop and each
  // connection it serves.
  net::runListenLoop(
      ctx, {.port = xray.port,
            // The pause after a failed listen is measured on our clock in listenFailed.
            .relistenPause = std::chrono::milliseconds::zero(),
            .listenFailed =
                [&](const Error& e) {
                  log(fmt::format("[XRAY] listen :{}: {}", xray.port, e));
                  reportState("error", fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", xray.port));
                  clock_.waitFor(*ctx, deps_.listenRetry);
                },
            .listening =
                [&] {
                  log(fmt::format("[XRAY] worklist listening on :{} (AE {})", xray.port, xray.aeTitle));
                  reportState("listening", "");
                },
            .serve = [&](net::TcpConn& conn) { server.serve(ctx, conn); },
            .serveFailed =
                [&](const std::string& peer, const std::string& why) {
                  log(fmt::format("[XRAY] {}: cannot serve: {}", peer, why));
                }});
  // Comes after the loop because a query served later could start another worker, which would then
  // outlast this run.
  joinSigner();
}

}  // namespace orva::bridge
