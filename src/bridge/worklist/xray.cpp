// The X-ray Modality Worklist service: the listener, one DICOM association per modality, today's
// X-ray checks from the cloud as worklist items, their matching and data sets, the record of who
// asked, and the X-ray signers set on the queues that were handed out.
#include "bridge/worklist/xray.h"

#include <algorithm>
#include <array>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/sha256.h"
#include "base/text.h"
#include "bridge/bridge.h"
#include "bridge/links/link.h"
#include "net/listen_loop.h"
#include "net/tcp.h"

namespace orva::bridge {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDeviceID = "__xray";
constexpr auto kListenRetry = 15s;
constexpr auto kRefreshEvery = 30s;
constexpr auto kFindTimeout = 20s;
constexpr auto kSignTimeout = 30s;
constexpr int kXrayCheckType = 3;
constexpr size_t kMaxQueues = 300;
constexpr size_t kMaxSignedKeys = 5000;
constexpr size_t kMaxText = 64;  // LO and PN values

// Identifier and data-set tags.
constexpr dicom::dcmTag kSpecificCharacterSet = 0x00080005;
constexpr dicom::dcmTag kAccessionNumber = 0x00080050;
constexpr dicom::dcmTag kModality = 0x00080060;
constexpr dicom::dcmTag kReferringPhysician = 0x00080090;
constexpr dicom::dcmTag kPatientName = 0x00100010;
constexpr dicom::dcmTag kPatientID = 0x00100020;
constexpr dicom::dcmTag kBirthDate = 0x00100030;
constexpr dicom::dcmTag kSex = 0x00100040;
constexpr dicom::dcmTag kStudyInstanceUID = 0x0020000D;
constexpr dicom::dcmTag kRequestedProcedureDescription = 0x00321060;
constexpr dicom::dcmTag kStationAETitle = 0x00400001;
constexpr dicom::dcmTag kStepStartDate = 0x00400002;
constexpr dicom::dcmTag kStepStartTime = 0x00400003;
constexpr dicom::dcmTag kPerformingPhysician = 0x00400006;
constexpr dicom::dcmTag kStepDescription = 0x00400007;
constexpr dicom::dcmTag kStepID = 0x00400009;
constexpr dicom::dcmTag kStepSequence = 0x00400100;
constexpr dicom::dcmTag kRequestedProcedureID = 0x00401001;

const dicom::dcmElem* findElem(const std::vector<dicom::dcmElem>& elems, dicom::dcmTag tag) {
  for (const auto& e : elems) {
    if (e.Tag == tag) return &e;
  }
  return nullptr;
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "HHMMSS" of a local "YYYY-MM-DD HH:MM:SS" (a fraction of a second may follow), or none when the
// text is not a real date and time of that shape.
std::optional<std::string> clockOf(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
  if (s.size() < kShape.size()) return std::nullopt;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  std::string_view rest = s.substr(kShape.size());
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '.') return std::nullopt;
    if (!std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  }
  auto num = [&](size_t pos, size_t n) { return static_cast<int>(*parseInt64(s.substr(pos, n))); };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  const int days = kDays[month - 1] + (month == 2 && isLeapYear(year) ? 1 : 0);
  if (day > days || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::string(s.substr(11, 2)) + std::string(s.substr(14, 2)) + std::string(s.substr(17, 2));
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

WorkItem itemOf(const queueRef& queue, const check& c, const XrayConfig& xray, SysTime now) {
  WorkItem it;
  it.Accession = std::to_string(c.ID);
  it.QueueID = queue.ID;
  it.QueCode = queue.QueCode;
  it.PatientID = c.CtmID;
  it.NameTh = dcmName(c.CtmLname, c.CtmPrefix + c.CtmFname);
  it.NameEn = dcmName(c.CtmLnameEn, c.CtmFnameEn);
  it.Display = std::string(trimSpace(c.CtmPrefix + c.CtmFname + " " + c.CtmLname));
  it.Birthdate = normBirthdate(c.CtmBirthdate);
  it.Sex = patientOf(xray.Encoding, c).Sex;
  it.Description = c.ChkName;
  it.Modality = upperASCII(trimSpace(c.CheckingModality));
  if (it.Modality.empty()) it.Modality = xray.Modality;
  it.Date = formatLocal(now, "%Y%m%d");
  it.Time = clockOf(c.ChkDatetime).value_or(formatLocal(now, "%H%M%S"));
  it.Done = !trimSpace(c.ChkUpload).empty() || !trimSpace(c.ChkXrayTextDetail).empty();
  return it;
}

// A text value for the data set: at most 64 bytes of whole characters, in the worklist encoding.
std::string encodedText(std::string_view text, std::string_view encoding) {
  return encodeText(cutUTF8(text, kMaxText), encoding);
}

// "%v" of an optional error: its text, or "<nil>" for none.
std::string errText(const Error* e) { return e ? e->message() : "<nil>"; }

dicom::dcmElem elem(dicom::dcmTag tag, std::string value) {
  dicom::dcmElem e;
  e.Tag = tag;
  e.Value = std::move(value);
  return e;
}

}  // namespace

// ---- Names, UIDs and matching -------------------------------------------------------------------

std::string dcmName(std::string_view family, std::string_view given) {
  const std::string_view f = trimSpace(family), g = trimSpace(given);
  if (f.empty() && g.empty()) return "";
  return std::string(f) + "^" + std::string(g);
}

std::string studyUID(std::string_view accession) {
  const std::string seed = "orva-plugin-xray|" + std::string(accession);
  const std::string digest = sha256(seed);
  unsigned __int128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | static_cast<unsigned char>(digest[i]);
  std::string decimal;
  do {
    decimal.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  std::reverse(decimal.begin(), decimal.end());
  return "2.25." + decimal;
}

bool matchWorklist(const std::vector<dicom::dcmElem>& identifier, const WorkItem& item) {
  if (!dicom::dcmWildcard(dicom::elemString(identifier, kPatientID), item.PatientID)) return false;
  if (!dicom::dcmWildcard(dicom::elemString(identifier, kAccessionNumber), item.Accession)) return false;
  // The name key as the modality sent it, with no character-set conversion.
  const std::string name = dicom::elemString(identifier, kPatientName);
  if (!name.empty() && !dicom::dcmWildcard(name, item.NameTh) && !dicom::dcmWildcard(name, item.NameEn) &&
      !dicom::dcmWildcard(name, item.PatientID)) {
    return false;
  }
  const dicom::dcmElem* seq = findElem(identifier, kStepSequence);
  if (seq && !seq->Items.empty()) {
    const auto& step = seq->Items.front();
    const std::string modality = dicom::elemString(step, kModality);
    if (!modality.empty() && modality != "*" && !equalFold(modality, item.Modality)) return false;
    if (!dicom::dcmDateMatch(dicom::elemString(step, kStepStartDate), item.Date)) return false;
  }
  return true;
}

std::string Bridge::worklistDataset(const WorkItem& item, std::string_view aeTitle, std::string_view encoding,
                                    bool explicitVR) {
  std::string charset = "ISO_IR 192";
  if (encoding == "tis-620") charset = "ISO_IR 166";
  if (encoding == "ascii") charset = "";

  std::string name = item.NameTh;
  if (encoding == "ascii") {
    name = asciiOnly(item.NameEn);
    if (name.find_first_not_of("^ ") == std::string::npos) name = asciiOnly(item.PatientID);
  }
  const std::string sex = item.Sex == "M" || item.Sex == "F" ? item.Sex : "";

  dicom::dcmElem step;
  step.Tag = kStepSequence;
  step.Items.push_back({
      elem(kModality, item.Modality),
      elem(kStationAETitle, asciiOnly(aeTitle)),
      elem(kStepStartDate, item.Date),
      elem(kStepStartTime, item.Time),
      elem(kPerformingPhysician, ""),
      elem(kStepDescription, encodedText(item.Description, encoding)),
      elem(kStepID, item.Accession),
  });
  const std::vector<dicom::dcmElem> elems = {
      elem(kSpecificCharacterSet, charset),
      elem(kAccessionNumber, item.Accession),
      elem(kReferringPhysician, ""),
      elem(kPatientName, encodedText(name, encoding)),
      elem(kPatientID, encodedText(item.PatientID, encoding)),
      elem(kBirthDate, item.Birthdate),
      elem(kSex, sex),
      elem(kStudyInstanceUID, studyUID(item.Accession)),
      elem(kRequestedProcedureDescription, encodedText(item.Description, encoding)),
      std::move(step),
      elem(kRequestedProcedureID, item.Accession),
  };
  return dicom::encodeElems(elems, explicitVR);
}

// ---- Items from the cloud -----------------------------------------------------------------------

Status Bridge::xrayItems(const ContextPtr& ctx, const XrayConfig& xray, std::vector<WorkItem>& items) {
  // Held for the whole refresh, so callers that arrive meanwhile wait and then share its result.
  MutexLock lock(worklist.mu);
  const SysTime now = std::chrono::system_clock::now();
  const bool fresh = worklist.at != SysTime{} && now >= worklist.at && now - worklist.at < kRefreshEvery;
  if (fresh) {
    items = worklist.items;
    if (!worklist.err.empty()) return fail(worklist.err);
    return {};
  }

  std::vector<WorkItem> found;
  std::set<int> taken;
  std::optional<Error> failed;
  for (std::string_view status : {"pending", "partial", "complete"}) {
    if (failed || taken.size() >= kMaxQueues) break;
    auto queues = api().searchQueuesType(ctx, "", status, kXrayCheckType, now);
    if (!queues) {
      failed = queues.error();
      break;
    }
    for (const queueRef& q : *queues) {
      if (taken.size() >= kMaxQueues) break;
      if (!taken.insert(q.ID).second) continue;
      auto checks = api().checks(ctx, q.ID);
      if (!checks) {
        failed = checks.error();
        break;
      }
      for (const check& c : *checks) {
        if (c.ChkTypeID == kXrayCheckType) found.push_back(itemOf(q, c, xray, now));
      }
    }
  }

  worklist.at = now;
  if (failed) {
    worklist.err = failed->message();
    items = worklist.items;
    return fail(*failed);
  }
  // Latest first; items of the same time keep the order the cloud gave them.
  std::stable_sort(found.begin(), found.end(), [](const WorkItem& a, const WorkItem& b) { return a.Time > b.Time; });
  worklist.items = found;
  worklist.err.clear();
  items = std::move(found);
  return {};
}

// ---- Query record and signers -------------------------------------------------------------------

void Bridge::noteXrayQuery(std::string_view ae, int matched) {
  const std::string key = ae.empty() ? std::string(kUnnamedAE) : std::string(ae);
  const std::string now = localDateTime(std::chrono::system_clock::now());
  MutexLock lock(worklist.mu);
  xrayQuery& q = worklist.queries[key];
  q.AE = key;
  q.Last = now;
  if (matched >= 0) {
    q.Count += 1;
    q.Matched = matched;
  }
}

void Bridge::signXray(const ContextPtr& ctx, const std::map<int, std::string>& queues) {
  const ResultOptions ro = config().Result;
  const int analyst = ro.XrayAnalystID, inspector = ro.XrayInspectorID;
  if (analyst <= 0 && inspector <= 0) return;

  for (const auto& [queueID, code] : queues) {
    if (queueID <= 0) continue;
    const std::string key = fmt::format("{}/{}/{}", queueID, analyst, inspector);
    {
      MutexLock lock(worklist.mu);
      if (worklist.signed_.size() > kMaxSignedKeys) worklist.signed_.clear();
      if (!worklist.signed_.insert(key).second) continue;
    }
    // Cloud calls run outside the worklist lock.
    const ContextPtr callCtx = Context::withTimeout(ctx, kSignTimeout);
    Status st = [&]() -> Status {
      auto current = api().signersOf(callCtx, queueID);
      if (!current) return fail(current.error());
      if (current->XrayAnalystID == 0 && analyst > 0) {
        if (auto s = api().setSigner(callCtx, queueID, "xrayanalyst", analyst); !s) return s;
      }
      if (current->XrayInspectorID == 0 && inspector > 0) {
        if (auto s = api().setSigner(callCtx, queueID, "xrayinspector", inspector); !s) return s;
      }
      return {};
    }();
    if (!st) {
      logf(fmt::format("[XRAY] queue {}: set analyst/inspector: {}", code, st.error()));
      MutexLock lock(worklist.mu);
      worklist.signed_.erase(key);  // the next query that hands out this queue tries again
    }
  }
}

// ---- One association ----------------------------------------------------------------------------

void Bridge::serveMWL(const ContextPtr& ctx, net::TcpConn& conn, const XrayConfig& xray) {
  // Signer tasks outlive the C-FIND that started them; they are joined after the connection closes.
  std::vector<std::jthread> signers;
  auto assoc = dicom::acceptAssociation(conn, xray.AETitle);
  if (!assoc) {
    logf(fmt::format("[XRAY] {}: association: {}", conn.remoteAddr(), assoc.error()));
    conn.close();
    return;
  }
  const std::string calling = assoc->calling;

  for (;;) {
    auto msg = assoc->receive();
    if (!msg) break;
    auto pc = assoc->contexts.find(msg->ctxID);
    if (pc == assoc->contexts.end()) break;
    const bool explicitVR = pc->second.explicitVR;
    const uint16_t field = dicom::elemUint16(msg->command, dicom::kTagCommandField).value_or(0);
    const uint16_t messageID = dicom::elemUint16(msg->command, dicom::kTagMessageID).value_or(0);

    if (field == dicom::kCEchoRQ) {
      const std::string rsp = dicom::buildCommand(dicom::kVerificationUID, dicom::kCEchoRSP, messageID,
                                                  dicom::kNoDataSet, dicom::kStatusSuccess);
      if (!assoc->send(msg->ctxID, true, rsp)) break;
      noteXrayQuery(calling, -1);
      continue;
    }
    if (field != dicom::kCFindRQ || pc->second.abstract != dicom::kModalityWorklistFindUID) break;

    auto identifier = dicom::parseElems(msg->dataset, explicitVR);
    std::vector<WorkItem> items;
    const Status got = xrayItems(Context::withTimeout(ctx, kFindTimeout), xray, items);
    auto respond = [&](uint16_t dataSetType, uint16_t status) {
      return assoc->send(msg->ctxID, true,
                         dicom::buildCommand(dicom::kModalityWorklistFindUID, dicom::kCFindRSP, messageID,
                                             dataSetType, status));
    };
    if (!identifier || (!got && items.empty())) {
      logf(fmt::format("[XRAY] {}: C-FIND failed: {} {}", calling, errText(identifier ? nullptr : &identifier.error()),
                       errText(got ? nullptr : &got.error())));
      if (!respond(dicom::kNoDataSet, dicom::kStatusUnableToProcess)) break;
      continue;
    }

    int count = 0;
    std::map<int, std::string> queues;
    bool sendFailed = false;
    for (const WorkItem& item : items) {
      if (item.Done || !matchWorklist(identifier->elems, item)) continue;
      if (!respond(dicom::kDataSetPresent, dicom::kStatusPending) ||
          !assoc->send(msg->ctxID, false, worklistDataset(item, calling, xray.Encoding, explicitVR))) {
        sendFailed = true;
        break;
      }
      {
        MutexLock lock(worklist.mu);
        worklist.picked[item.Accession] = std::chrono::system_clock::now();
      }
      queues[item.QueueID] = item.QueCode;
      ++count;
    }
    if (sendFailed || !respond(dicom::kNoDataSet, dicom::kStatusSuccess)) break;

    noteXrayQuery(calling, count);
    logf(fmt::format("[XRAY] {} asked the worklist: {} item(s)", calling, count));
    if (!queues.empty()) signers.emplace_back([this, ctx, queues] { signXray(ctx, queues); });
  }
  conn.close();
}

// ---- The listener -------------------------------------------------------------------------------

void Bridge::runMWL(const ContextPtr& ctx, const XrayConfig& xray) {
  const std::string id(kDeviceID);
  net::runListenLoop(ctx, {.port = xray.Port,
                           .relistenPause = opts.xrayRetry > std::chrono::milliseconds::zero() ? opts.xrayRetry
                                                                                             : kListenRetry,
                           .listenFailed =
                               [&](const Error& e) {
                                 logf(fmt::format("[XRAY] listen :{}: {}", xray.Port, e));
                                 setDeviceState(id, "error", fmt::format("เปิดพอร์ต {} ไม่ได้ (อาจมีโปรแกรมอื่นใช้อยู่)", xray.Port));
                               },
                           .listening =
                               [&] {
                                 logf(fmt::format("[XRAY] worklist listening on :{} (AE {})", xray.Port, xray.AETitle));
                                 setDeviceState(id, "listening", "");
                               },
                           .serve = [&](net::TcpConn& conn) { serveMWL(ctx, conn, xray); },
                           .serveFailed =
                               [&](const std::string& peer, const std::string& why) {
                                 logf(fmt::format("[XRAY] {}: cannot serve: {}", peer, why));
                               }});
}

}  // namespace orva::bridge
