// The X-ray worklist's records and pure rules: the worklist item built from a cloud X-ray check, the
// record of which modality asked what, the worklist state a Bridge keeps under its own mutex (the
// worklist lock), and the matching, naming and UID rules of a DICOM Modality Worklist answer.
// The service itself (listener, associations, cloud refresh, signers) is the Bridge's: see the
// worklist block of bridge/bridge.h. Owns no socket and no cloud call.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "bridge/worklist/dicom.h"
#include "jsonx/jsonx.h"

namespace orva::bridge {

// One scheduled X-ray examination: one X-ray check of one of today's queues.
struct WorkItem {
  std::string Accession;  // the check id; also the procedure ids and the seed of the study UID
  int QueueID = 0;
  std::string QueCode;
  std::string PatientID;  // ctm_id
  std::string NameTh;     // DICOM person name "family^given" in Thai
  std::string NameEn;     // DICOM person name "family^given" in English
  std::string Display;    // prefix + first name + " " + last name, for people
  std::string Birthdate;  // YYYYMMDD or ""
  std::string Sex;        // "M", "F" or "U"
  std::string Description;
  std::string Modality;  // upper case
  std::string Date;      // YYYYMMDD, the local day of the refresh
  std::string Time;      // HHMMSS
  bool Done = false;     // an upload or a report text exists: never handed out
  std::string Queried;   // filled by the console from the worklist's picks
  bool operator==(const WorkItem&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<WorkItem>) {
  using T = WorkItem;
  using jsonx::field;
  return jsonx::fields(field("accession", &T::Accession), field("queue_id", &T::QueueID),
                       field("que_code", &T::QueCode), field("patient_id", &T::PatientID),
                       field("name_th", &T::NameTh), field("name_en", &T::NameEn), field("display", &T::Display),
                       field("birthdate", &T::Birthdate), field("sex", &T::Sex),
                       field("description", &T::Description), field("modality", &T::Modality),
                       field("date", &T::Date), field("time", &T::Time), field("done", &T::Done),
                       field("queried", &T::Queried));
}

// What one modality (by calling AE title) last did.
struct xrayQuery {
  std::string AE;    // the calling AE title, or "(ไม่ระบุชื่อ)" when it sent none
  std::string Last;  // local "YYYY-MM-DD HH:MM:SS" of its latest C-FIND or C-ECHO
  int Count = 0;     // C-FIND requests answered
  int Matched = 0;   // items returned by its latest C-FIND
  bool operator==(const xrayQuery&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<xrayQuery>) {
  using T = xrayQuery;
  using jsonx::field;
  return jsonx::fields(field("ae", &T::AE), field("last", &T::Last), field("count", &T::Count),
                       field("matched", &T::Matched));
}

// The worklist's shared state, one per Bridge. Lock order: the bridge's mu, then this mu, then the
// API client's lock (a cloud refresh runs while this mu is held).
struct xrayState {
  Mutex mu;  // the worklist lock
  std::vector<WorkItem> items GUARDED_BY(mu);  // the last good list
  SysTime at GUARDED_BY(mu){};                 // last refresh attempt; zero forces a refresh
  std::string err GUARDED_BY(mu);              // error of the last attempt; empty after a good one
  // These two live as long as the process.
  std::map<std::string, xrayQuery> queries GUARDED_BY(mu);  // by AE title
  std::map<std::string, SysTime> picked GUARDED_BY(mu);     // accession → last handed out
  // "queue/analyst/inspector" keys of queues already given their X-ray signers (`signed` is a
  // C++ keyword).
  std::set<std::string> signed_ GUARDED_BY(mu);
};

// The query-record name of a modality that sent no AE title.
inline constexpr std::string_view kUnnamedAE = "(ไม่ระบุชื่อ)";

// Whether a C-FIND identifier selects the item: patient id, accession number and patient name by
// wildcard (the name against the Thai name, the English name or the patient id), and in the first
// scheduled procedure step the modality (exact, ignoring case) and the start date (ranges).
bool matchWorklist(const std::vector<dicom::dcmElem>& identifier, const WorkItem& item);

// "2.25." + the first 16 bytes of SHA-256("orva-plugin-xray|" + accession) as a decimal number.
std::string studyUID(std::string_view accession);

// DICOM person name "family^given" of the trimmed parts; "" when both are empty.
std::string dcmName(std::string_view family, std::string_view given);

}  // namespace orva::bridge
