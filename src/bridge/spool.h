// The result spool: one JSON file per result batch in pending/, done/ or failed/ under one folder.
// Owns the item format and file names, crash-safe writes (a batch is on stable storage before put
// returns), filing by state and age, deleting old items, and an index of the item names and file
// identities of each sub-folder. Files go through the file-system seam and ages are measured
// against the clock seam, so tests can cut the power or move time.
//
// Durability under load. Each write flushes its own file, renames it into place and then waits for
// a flush of the folder that began after its rename; concurrent writes to one folder (several
// analysers at once) share that folder flush (bridge/folder_sync.h) instead of queueing one each.
//
// The name index. Listing a busy folder and a stat per file cost more than a console poll may, so
// the spool remembers the item names of pending/, done/ and failed/, each ordered by receipt time,
// with each file's identity (size and modification time). A folder's names are read by one listing
// the first time files() asks for them, then kept current by this spool's own put, write, finish
// and purge (copies of a Spool share one index); a file's identity comes from a stat made right
// after the spool wrote it, or made by files() when none is known. Every other writer (an older
// build, a person, another Spool object) is seen in two ways:
//  - names, and rewrites by rename (as this system writes): through the folder's modification
//    time. files() stats the folder and lists it again, forgetting every identity, when its time
//    differs from the one noted at the last listing or after the spool's last own change there; an
//    own change that finds the time moved since then marks the folder for listing.
//  - rewrites in place, and what a time cannot show: two changes within the file system's time
//    resolution may leave the same time, and an outside change made while the spool is changing
//    the same folder is taken for the spool's own. So a folder with such doubt (listed less than
//    kTimeResolution after its last change, or changed by the spool since it was listed) is listed
//    again by the first files() call kRecheck after the doubt arose, and an identity older than
//    kRecheck is checked by a stat again before files() returns it.
// So an outside change shows at once when the folder's time tells, and within kRecheck otherwise;
// the spool's own changes show at once.
//
// Thread-safety: every method may be called from any thread. Whoever loads, changes and files an
// item again serialises on the bridge's spool lock and reloads under it. The index has a lock per
// folder, held while its names are read or changed and while the folder is listed again (an own
// change to that folder then waits, after its file is durable: acknowledgement still comes only
// after the store); files() stats files without it. The Fs and Clock must outlive the spool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "bridge/records.h"
#include "jsonx/jsonx.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace orva::bridge {

// Sub-folders of the spool folder.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";

// Per-result states. Unprocessed and unmatched results are not settled; the others are.
inline constexpr std::string_view kStateUnprocessed = "";
inline constexpr std::string_view kStateSaved = "saved";
inline constexpr std::string_view kStateSame = "same";
inline constexpr std::string_view kStateConflict = "conflict";
inline constexpr std::string_view kStateUnmatched = "unmatched";
inline constexpr std::string_view kStateDiscarded = "discarded";

// An item still unsettled this long after receipt goes to failed/.
inline constexpr std::chrono::hours kFailAfter{72};
// How long items stay in done/ and failed/ (by file modification time).
inline constexpr std::chrono::hours kKeepDone{30 * 24};
inline constexpr std::chrono::hours kKeepFailed{90 * 24};
// A temporary file this old is what a write cut short by a crash left: no write takes this long.
inline constexpr std::chrono::hours kStaleTemp{1};

// One spool file: the batch and, per result, its state and the reason for it.
struct SpoolItem {
  ResultBatch batch;
  std::vector<std::string> states;   // same length and order as Batch.results
  std::vector<std::string> details;  // same length
  int attempts = 0;                  // upload passes that processed this item
  std::string lastError;             // error of the last failed pass; empty after a good one
  std::string name;                  // the file name; set by put and load, not stored

  // No state is unprocessed or unmatched.
  bool settled() const;
  bool operator==(const SpoolItem&) const = default;
};

constexpr auto jsonFields(jsonx::Tag<SpoolItem>) {
  using T = SpoolItem;
  using jsonx::field;
  return jsonx::fields(field("batch", &T::batch), field("states", &T::states), field("details", &T::details),
                       field("attempts", &T::attempts), field("last_error", &T::lastError, jsonx::omitEmpty));
}

// "<received_at as nanoseconds since 1970 UTC>-<device id>.json".
std::string itemName(const ResultBatch& batch);
// Which names files() starts from: the spool's index (above) or a fresh listing of the folder.
enum class NameSource { index, folder };

// Whether name has the form of an item name: digits, "-", then letters, digits, "_" or "-", then
// ".json". A name from outside (the console) must pass this before it becomes part of a path.
bool isItemName(std::string_view name);
// The receipt time an item name carries (the nanoseconds before the first "-"); none when that is
// not a signed 64-bit decimal number.
std::optional<SysTime> itemTime(std::string_view name);

// One item file as its folder lists it; size and modification time tell whether it changed
// since it was last read.
struct ItemFile {
  std::string name;
  std::int64_t size = 0;
  SysTime modified{};
};

class FolderSync;

class Spool {
 public:
  // For a folder that newSpool has prepared (or, on a test's Fs, whose sub-folders exist).
  explicit Spool(std::string dir, platform::Fs& fs = platform::Fs::system(),
                 platform::Clock& clock = platform::Clock::system());

  const std::string& dir() const { return dir_; }

  // Stores a new batch in pending/ (every state and detail empty, no attempts); success means the
  // file and its folder entry are on stable storage. The item name goes to *name when given. A name
  // already taken in any sub-folder, or by a temporary file, is never reused: the receipt time moves
  // on by one clock tick (in the name and the stored batch alike) until the name is free. Any other
  // failure is returned as it is, once: the batch may then be on disk, but is not reported stored.
  // A failed folder flush fails every put it was to cover in this way.
  Status put(const ResultBatch& batch, std::string* name = nullptr) const;
  // Stores the item under its name in the sub-folder, replacing an older version atomically.
  Status write(std::string_view sub, const SpoolItem& item) const;
  // None when the file cannot be read or parsed or its states do not match its results; details
  // of the wrong length are replaced by empty texts.
  std::optional<SpoolItem> load(std::string_view sub, std::string_view name) const;
  // The loadable items of the sub-folder, oldest first; for n > 0 only the newest n names are
  // considered. Empty when the folder cannot be read.
  std::vector<SpoolItem> list(std::string_view sub, int n) const;
  // Entries of the sub-folder named "*.json"; 0 when the folder cannot be read.
  int count(std::string_view sub) const;
  // The regular files of pending/, done/ or failed/ with item names received in [from, to) (the
  // time from the name), in receipt order (name order among equal times), each with its size and
  // modification time: from the index (see above), or from a fresh listing and a stat of each file
  // (source). Empty when the folder cannot be read; a file found gone is left out.
  std::vector<ItemFile> files(std::string_view sub, SysTime from, SysTime to,
                              NameSource source = NameSource::index) const;
  // Files a processed item: done/ when settled, failed/ when unsettled more than kFailAfter after
  // receipt (now from the spool's clock), else pending/. A move writes the target first, then
  // deletes the pending copy.
  Status finish(const SpoolItem& item) const { return finish(item, clock_->now()); }
  // Deletes regular files of done/ and failed/ modified longer ago than kKeepDone / kKeepFailed
  // before the spool clock's now, and temporary files of all three folders older than kStaleTemp.
  // Errors are ignored.
  void purge() const { purge(clock_->now()); }
  // The same with the caller's now (callers that keep their own clock).
  Status finish(const SpoolItem& item, SysTime now) const;
  void purge(SysTime now) const;

  // Coarsest modification-time resolution of the file systems the spool may live on (FAT: 2 s).
  static constexpr std::chrono::seconds kTimeResolution{2};
  // How long a folder with doubt, and a file's identity, is taken from the index before the folder
  // is listed again or the file stat'ed again (see the index above); on the spool clock's
  // monotonic time.
  static constexpr std::chrono::seconds kRecheck{60};

 private:
  class Index;

  // How an item file is written: crash-safe, its folder flush shared with concurrent writers.
  platform::AtomicWriteOptions itemWrite(bool noReplace) const;

  std::string dir_;
  platform::Fs* fs_;
  platform::Clock* clock_;
  std::shared_ptr<Index> index_;
  std::shared_ptr<FolderSync> folderSync_;  // shared by copies, like the index
};

// Creates pending/, done/ and failed/ (and missing parents) as 0700 and limits the spool folder to
// this service's account.
orva::Result<Spool> newSpool(const std::string& dir);

}  // namespace orva::bridge
