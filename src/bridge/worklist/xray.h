// The X-ray Modality Worklist service: today's X-ray checks from the cloud as worklist items (cached
// 30 s), their matching and data sets, the record of which modality asked what and which items were
// handed out, and the X-ray signers set on the queues handed out (by one background worker). It
// answers C-FINDs for the DICOM server loop of worklist/dicom_server.h and runs that loop on its
// port. It reaches the rest of the bridge only through what WorklistService::Deps passes in.
//
// Thread-safety:
//  1. Every public method may be called from any thread.
//  2. Lock order: the worklist lock (mu_), then the API client's lock; a cloud refresh holds mu_
//     across its cloud calls, so concurrent queries wait and then share its result. The signer
//     calls run outside mu_. signMu_ and encodedMu_ are taken alone.
//  3. The Deps callbacks are called without any of the service's locks held, except startTask,
//     which is called under signMu_ and must not call back into the service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "bridge/cloud/api.h"
#include "bridge/config.h"
#include "bridge/worklist/dicom.h"
#include "bridge/worklist/dicom_server.h"
#include "jsonx/jsonx.h"
#include "platform/clock.h"

namespace orva::bridge {

// One scheduled X-ray examination: one X-ray check of one of today's queues.
struct WorkItem {
  std::string accession;  // the check id; also the procedure ids and the seed of the study UID
  int queueID = 0;
  std::string queCode;
  std::string patientID;  // ctm_id
  std::string nameTh;     // DICOM person name "family^given" in Thai
  std::string nameEn;     // DICOM person name "family^given" in English
  std::string display;    // prefix + first name + " " + last name, for people
  std::string birthdate;  // YYYYMMDD or ""
  std::string sex;        // "M", "F" or "U"
  std::string description;
  std::string modality;  // upper case
  std::string date;      // YYYYMMDD, the local day of the refresh
  std::string time;      // HHMMSS
  bool done = false;     // an upload or a report text exists: never handed out
  std::string queried;   // filled by the console from the worklist's picks
  bool operator==(const WorkItem&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<WorkItem>) {
  using T = WorkItem;
  using jsonx::field;
  return jsonx::fields(field("accession", &T::accession), field("queue_id", &T::queueID),
                       field("que_code", &T::queCode), field("patient_id", &T::patientID),
                       field("name_th", &T::nameTh), field("name_en", &T::nameEn), field("display", &T::display),
                       field("birthdate", &T::birthdate), field("sex", &T::sex),
                       field("description", &T::description), field("modality", &T::modality),
                       field("date", &T::date), field("time", &T::time), field("done", &T::done),
                       field("queried", &T::queried));
}

// What one modality (by calling AE title) last did.
struct XrayQuery {
  std::string ae;    // the calling AE title, or "(ไม่ระบุชื่อ)" when it sent none
  std::string last;  // local "YYYY-MM-DD HH:MM:SS" of its latest C-FIND or C-ECHO
  int count = 0;     // C-FIND requests answered
  int matched = 0;   // items returned by its latest C-FIND
  bool operator==(const XrayQuery&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<XrayQuery>) {
  using T = XrayQuery;
  using jsonx::field;
  return jsonx::fields(field("ae", &T::ae), field("last", &T::last), field("count", &T::count),
                       field("matched", &T::matched));
}

// The query-record name of a modality that sent no AE title.
inline constexpr std::string_view kUnnamedAE = "(ไม่ระบุชื่อ)";

// Whether a C-FIND identifier selects the item: patient id, accession number and patient name by
// wildcard (the name against the Thai name, the English name or the patient id), and in the first
// scheduled procedure step the modality (exact, ignoring case) and the start date (ranges).
bool matchWorklist(const std::vector<dicom::DcmElem>& identifier, const WorkItem& item);

// "2.25." + the first 16 bytes of SHA-256("orva-plugin-xray|" + accession) as a decimal number.
std::string studyUID(std::string_view accession);

// DICOM person name "family^given" of the trimmed parts; "" when both are empty.
std::string dcmName(std::string_view family, std::string_view given);

// The item as a worklist answer data set, in the encoding ("utf-8", "tis-620", "ascii") and VR mode.
std::string worklistDataset(const WorkItem& item, std::string_view aeTitle, std::string_view encoding,
                            bool explicitVR);

class WorklistService {
 public:
  struct Deps {
    ApiClient* api = nullptr;  // required; outlives the service
    // The running settings; the X-ray signers are read from them at each use.
    std::function<Config()> settings;
    std::function<void(std::string_view line)> log;  // may be empty
    // The listener's state ("listening", "error") and detail for the console; may be empty.
    std::function<void(const std::string& state, const std::string& detail)> reportState;
    platform::Clock* clock = nullptr;  // platform::Clock::system() when null
    // How long to wait after the port could not be opened.
    std::chrono::milliseconds listenRetry{15'000};
    // Starts the signer worker; a thread when empty. May throw std::system_error.
    std::function<std::jthread(std::function<void()>)> startTask;
  };

  explicit WorklistService(Deps deps);
  // Waits for the signer worker.
  ~WorklistService() EXCLUDES(signMu_);
  WorklistService(const WorklistService&) = delete;
  WorklistService& operator=(const WorklistService&) = delete;

  // The listener on xray.port (xray must be defaulted): serves associations until ctx ends, then
  // returns after every association and the signer work it started have ended.
  void run(const ContextPtr& ctx, const XrayConfig& xray) EXCLUDES(mu_, signMu_);

  // Answers one C-FIND: each matching item not done, in list order, then the query record and the
  // signers of the queues handed out (in the background). An error when there are no items at all.
  Status answer(const dicom::FindRequest& request, dicom::FindReply& reply, const XrayConfig& xray)
      EXCLUDES(mu_, signMu_);

  // Today's X-ray items, refreshed from the cloud at most every 30 s. On a failed refresh items
  // gets the last good list (possibly empty) and the error is returned with it.
  Status items(const ContextPtr& ctx, const XrayConfig& xray, std::vector<WorkItem>& items) EXCLUDES(mu_);
  // New settings: the next query refreshes from the cloud.
  void forgetItems() EXCLUDES(mu_);

  // Gives the queues (id → code) the configured X-ray analyst and inspector where they have none;
  // waits for the cloud calls.
  void sign(const ContextPtr& ctx, const std::map<int, std::string>& queues) EXCLUDES(mu_);
  // Records a C-FIND (matched ≥ 0) or a C-ECHO (matched −1) of the modality.
  void noteQuery(std::string_view ae, int matched) EXCLUDES(mu_);

  // Copies for the console: what each modality did, and when each accession was last handed out.
  std::map<std::string, XrayQuery> queries() const EXCLUDES(mu_);
  std::map<std::string, SysTime> picks() const EXCLUDES(mu_);

 private:
  using ItemList = std::shared_ptr<const std::vector<WorkItem>>;
  using DataSets = std::shared_ptr<const std::vector<std::string>>;

  // items() without the copy: the list is shared until a refresh replaces it.
  Status list(const ContextPtr& ctx, const XrayConfig& xray, ItemList& out) EXCLUDES(mu_);
  // The answer data sets of every item of list (empty for items done) for this calling AE title,
  // encoding and VR mode, encoded on first use and kept with the list.
  DataSets dataSets(const ItemList& list, std::string_view ae, std::string_view encoding, bool explicitVR)
      EXCLUDES(encodedMu_);
  // Queues the signers of these queues for the worker, starting it when it is not running.
  void signLater(const ContextPtr& ctx, const std::map<int, std::string>& queues) EXCLUDES(signMu_);
  void signerLoop() EXCLUDES(signMu_);
  // Waits for the signer worker to end, if one was started.
  void joinSigner() EXCLUDES(signMu_);
  void log(std::string_view line) const;
  void reportState(const std::string& state, const std::string& detail) const;

  // Constant after construction.
  const Deps deps_;
  platform::Clock& clock_;

  // The worklist lock.
  mutable Mutex mu_;
  ItemList items_ GUARDED_BY(mu_);               // the last good list; never null
  bool refreshed_ GUARDED_BY(mu_) = false;       // false forces a refresh
  platform::Clock::Mono at_ GUARDED_BY(mu_){};   // last refresh attempt
  std::string err_ GUARDED_BY(mu_);              // error of the last attempt; empty after a good one
  // These two live as long as the service.
  std::map<std::string, XrayQuery> queries_ GUARDED_BY(mu_);  // by AE title
  std::map<std::string, SysTime> picked_ GUARDED_BY(mu_);     // accession → last handed out
  // "queue/analyst/inspector" keys of queues already given their X-ray signers.
  std::set<std::string> signed_ GUARDED_BY(mu_);

  // Answer data sets of the list encodedFor_, by AE title, encoding and VR mode. A modality asks the
  // same way every time and the list changes only at a refresh, so each answer is encoded once.
  Mutex encodedMu_;
  ItemList encodedFor_ GUARDED_BY(encodedMu_);
  std::map<std::string, DataSets> encoded_ GUARDED_BY(encodedMu_);

  // The signer worker: one at a time, fed through signQueue_.
  Mutex signMu_;
  std::map<int, std::string> signQueue_ GUARDED_BY(signMu_);  // queue id → code, waiting
  ContextPtr signCtx_ GUARDED_BY(signMu_);                     // of the latest query
  bool signing_ GUARDED_BY(signMu_) = false;                   // the worker is taking from signQueue_
  std::jthread signer_ GUARDED_BY(signMu_);
};

}  // namespace orva::bridge
