// Result folders: the task of a device in folder mode. It watches one folder for HL7, ASTM and CSV
// result files, reads each file once it has stopped changing, hands its results to the host and
// only then moves it into "processed", which it keeps clean of old files. It owns the file parsers
// for such devices (the HL7 and ASTM record parsers themselves belong to hl7.h and astm.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/config.h"
#include "bridge/host.h"
#include "bridge/links/link.h"
#include "bridge/records.h"
#include "platform/clock.h"

namespace orva::bridge {

// Largest result file read (exactly this size is still read).
inline constexpr std::int64_t kMaxResultFileSize = std::int64_t{16} << 20;
// Most bytes of the file text kept as a batch's raw text.
inline constexpr size_t kMaxRawFileText = 65536;
// Age after which a processed file is deleted.
inline constexpr std::chrono::hours kProcessedKeep{24 * 30};

// What a scan knows of a file; a file whose stamp did not change between two scans is complete.
struct FileStamp {
  std::int64_t size = 0;
  SysTime mod{};
  bool operator==(const FileStamp&) const = default;
};
// File name → stamp. The task keeps two in memory: pending (stamp at the previous scan) and
// skipped (the stamp of a version that gave no results, so it is not tried again until it changes).
using StampTable = std::map<std::string, FileStamp>;

// The task's timers, which tests shorten or drive with a fake clock, and a hook tests use to count
// the task's passes.
struct FolderTuning {
  std::chrono::milliseconds scanEvery = std::chrono::seconds(5);
  std::chrono::milliseconds purgeEvery = std::chrono::hours(6);
  std::function<void()> afterPass = nullptr;  // called after every pass, before the wait
  platform::Clock* clock = &platform::Clock::system();  // times the scans and the clean-ups
};

// The suggested place for device folders, computed once: $ProgramData/ORVA/LabResults, or
// /var/lib/ORVA/LabResults when ProgramData is not set (the service unit sets it to /var/lib).
std::string defaultFolderBase();

// Creates a device folder that lies strictly inside the default base (with missing parents); any
// other path is left alone (success). The folder is writable for the service's account and group
// (on Windows for everyone, as a share needs); an existing folder loses write access for others.
Status ensureFolder(const std::string& path);
// The same with an explicit base folder.
Status ensureFolderUnder(const std::string& base, const std::string& path);

// The folder task; returns when ctx ends. runFolder of link.h is this with the default tuning.
void runFolder(const Device& device, const ContextPtr& ctx, Host& host, const LogFn& log,
               const FolderTuning& tuning);

// One pass over the device's folder. Fails only when the folder cannot be listed.
Status scanFolder(const Device& device, Host& host, const LogFn& log, StampTable& pending, StampTable& skipped);

// Deletes the regular files directly inside a processed folder last modified more than
// kProcessedKeep ago. A missing folder is nothing to do; a link or anything else that is not a
// folder is refused and left alone.
Status purgeProcessed(const std::string& dir);

// The results of one file's text with the device's protocol ("auto" detects it) and CSV options.
orva::Result<std::vector<LabResult>> parseFile(const Device& device, std::string_view text);
// "hl7", "astm" or "csv".
std::string detectFileProtocol(std::string_view text);
// Every OBX of every message in the file (messages that do not parse are dropped); never fails.
orva::Result<std::vector<LabResult>> parseHL7File(std::string_view text);
// Plain ASTM record files or captured E1381 frames (STX, frame number, ETX, checksum); queries ignored.
std::vector<LabResult> parseASTMFile(std::string_view text);
// One result per data row that has a test code and a value.
orva::Result<std::vector<LabResult>> parseCSV(std::string_view text, const CSVOptions& options);
// Fills each of barcode/code/value/unit/flag that is still 0 from the header's cell names.
void detectCSVColumns(const std::vector<std::string>& header, CSVOptions& options);

// The lenient CSV reader: text with LF line ends; "" inside quotes is one quote, stray quotes
// stay text, leading white space of a field is skipped, rows have any length, empty lines skipped.
std::vector<std::vector<std::string>> readCSV(std::string_view text, char delimiter);

}  // namespace orva::bridge
