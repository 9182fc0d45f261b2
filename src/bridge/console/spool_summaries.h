// What the console lists of the result spool, and a memory of it. A BatchSummary is the compact,
// read-only part of one item the console shows (device, attempts, and per result the texts of a
// row). SpoolSummaries lists the items received in an interval and keeps their summaries keyed by
// folder, name and file identity (size and modification time), so a poll reads only new or changed
// files; an entry goes when its file changes or disappears from a listing of its days, and the
// oldest go first when the memory bound is reached. The files of an interval and their identities
// come from the spool's name index (spool.h: a poll lists no folder and stats few files), so a
// listing is what loading every file again would give, with the index's one allowance: a change by
// another program that the folder's time cannot show is seen within Spool::kRecheck. Only a file
// whose identity has not changed is answered from memory, and a file changed too recently to be
// told apart from its next version by its time is not kept.
//
// Thread-safety: every method may be called from any thread. mu_ guards the memory only; files
// are listed and read without it. Summaries are immutable and shared, so a listing stays valid
// while the memory changes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "bridge/spool.h"

namespace orva::bridge::console {

class BatchSummary {
 public:
  // The texts of one result, pointing into the summary; state as stored ("" for unprocessed).
  struct ResultView {
    std::string_view barcode, testCode, testName, value, unit, flag, operatorCode, verifier, state, detail;
  };

  explicit BatchSummary(const SpoolItem& item);

  const std::string& name() const { return name_; }
  std::string_view device() const { return device_; }
  int attempts() const { return attempts_; }
  size_t size() const { return count_; }
  // Memory held, for the bound.
  size_t bytes() const { return sizeof(*this) + name_.capacity() + texts_.capacity(); }

  // Calls f(index, ResultView) for each result in order.
  template <typename F>
  void forEach(F&& f) const {
    size_t at = 0;
    for (size_t k = 0; k < count_; ++k) f(k, next(at));
  }
  ResultView at(size_t index) const;

 private:
  ResultView next(size_t& at) const;
  std::string_view text(size_t& at) const;

  std::string name_;
  std::string device_;
  int attempts_ = 0;
  size_t count_ = 0;
  // Per result, ten length-prefixed texts in ResultView order.
  std::string texts_;
};

// One item of a listing: its folder (0 pending, 1 done, 2 failed), receipt time and summary.
struct ListedBatch {
  int folder = 0;
  SysTime received{};
  std::shared_ptr<const BatchSummary> summary;
};

class SpoolSummaries {
 public:
  // The console's bound on remembered summaries.
  static constexpr size_t kDefaultBudget = size_t{64} << 20;
  // A file modified less than this before it is looked at is read but not remembered: a rewrite
  // within the file system's time resolution could keep its size and time.
  static constexpr std::chrono::milliseconds kDefaultSettle{2000};

  // budgetBytes 0 remembers nothing: every listing lists the folders and reads every file of its
  // days (the reference the memory is measured and tested against).
  explicit SpoolSummaries(const Spool& sp, size_t budgetBytes = kDefaultBudget,
                          std::chrono::milliseconds settle = kDefaultSettle);

  // Every loadable item received in [from, to) (time from its name), folder by folder in the order
  // pending, done, failed, each in receipt order (name order among equal times). Names that are
  // not item names are left out.
  std::vector<ListedBatch> list(SysTime from, SysTime to) EXCLUDES(mu_);

  struct Stats {
    size_t entries = 0;
    size_t bytes = 0;
    std::uint64_t reads = 0;  // files read since construction
  };
  Stats stats() const EXCLUDES(mu_);

 private:
  struct Key {
    SysTime received;
    std::string name;
    bool operator<(const Key& o) const { return received != o.received ? received < o.received : name < o.name; }
  };
  struct Entry {
    std::int64_t size = 0;
    SysTime modified{};
    std::shared_ptr<const BatchSummary> summary;  // null: the file does not load
    size_t charge = 0;
    std::uint64_t seen = 0;  // the listing that last found the file
  };
  using Folder = std::map<Key, Entry>;

  void listFolder(int folder, SysTime from, SysTime to, std::vector<ListedBatch>& out) EXCLUDES(mu_);
  void evict() REQUIRES(mu_);

  const Spool& spool_;
  const size_t budget_;
  const std::chrono::milliseconds settle_;

  mutable Mutex mu_;
  std::array<Folder, 3> folders_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t listings_ GUARDED_BY(mu_) = 0;
  std::uint64_t reads_ GUARDED_BY(mu_) = 0;
};

}  // namespace orva::bridge::console
