/*
 * Lists stored batches by time of receipt and remembers a compact summary of each, so that
 * unchanged files need not be read again. For each folder, listFolder takes file names, sizes and
 * modification times from the spool, reuses the summaries that still match, loads the other files
 * without holding mu_, then stores the new summaries and evicts down to the byte budget. A
 * BatchSummary packs all texts of a batch into one string and hands out views into it, so a view
 * must not outlive its summary. A budget of 0 turns the memory off.
 */
#include "bridge/console/spool_summaries.h"

#include <algorithm>

namespace orva::bridge::console {
namespace {

// The position in this array is the folder number that ListedBatch carries and that picks the map
// in folders_.
constexpr std::string_view kFolders[] = {kPending, kDone, kFailed};
// What a remembered entry costs beyond its texts: the map node, its key and the shared owner.
constexpr size_t kEntryOverhead = 160;

// Writes the length in groups of 7 bits, lowest first, with the high bit set on all but the last
// byte, and then the text. A length of 300 becomes AC 02 (44 with the high bit, then 2), while
// lengths up to 127 take one byte.
void putText(std::string& out, std::string_view s) {
  size_t n = s.size();
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  out.append(s);
}

}  // namespace

BatchSummary::BatchSummary(const SpoolItem& item)
    : name_(item.name), device_(item.batch.deviceID), attempts_(item.attempts), count_(item.batch.results.size()) {
  // Sizes the buffer to avoid regrowth. The 10 is one length byte for each of a result's ten
  // texts; a text of 128 bytes or more needs another, and the string then simply grows.
  size_t total = 0;
  for (size_t k = 0; k < count_; ++k) {
    const LabResult& r = item.batch.results[k];
    total += r.barcode.size() + r.testCode.size() + r.testName.size() + r.value.size() + r.unit.size() +
             r.flag.size() + r.operatorName.size() + r.verifier.size() + item.states[k].size() + item.details[k].size() + 10;
  }
  texts_.reserve(total);
  for (size_t k = 0; k < count_; ++k) {
    const LabResult& r = item.batch.results[k];
    // next() reads the texts back by position alone, so both must keep the same order.
    for (std::string_view s : {std::string_view(r.barcode), std::string_view(r.testCode),
                               std::string_view(r.testName), std::string_view(r.value), std::string_view(r.unit),
                               std::string_view(r.flag), std::string_view(r.operatorName),
                               std::string_view(r.verifier), std::string_view(item.states[k]),
                               std::string_view(item.details[k])}) {
      putText(texts_, s);
    }
  }
}

// Undoes putText: AC 02 gives 44 + (2 << 7) = 300. at must stand at the start of a text, and it is
// left at the start of the next one.
std::string_view BatchSummary::text(size_t& at) const {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(texts_[at++]);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  std::string_view s(texts_.data() + at, n);
  at += n;
  return s;
}

BatchSummary::ResultView BatchSummary::next(size_t& at) const {
  ResultView v;
  v.barcode = text(at);
  v.testCode = text(at);
  v.testName = text(at);
  v.value = text(at);
  v.unit = text(at);
  v.flag = text(at);
  v.operatorCode = text(at);
  v.verifier = text(at);
  v.state = text(at);
  v.detail = text(at);
  return v;
}

// Texts have no fixed width, so a result is reached by reading all those before it. To walk a
// whole batch, keep one position and call next().
BatchSummary::ResultView BatchSummary::at(size_t index) const {
  size_t pos = 0;
  ResultView v;
  for (size_t k = 0; k <= index && k < count_; ++k) v = next(pos);
  return v;
}

SpoolSummaries::SpoolSummaries(const Spool& sp, size_t budgetBytes, std::chrono::milliseconds settle)
    : spool_(sp), budget_(budgetBytes), settle_(settle) {}

std::vector<ListedBatch> SpoolSummaries::list(SysTime from, SysTime to) {
  std::vector<ListedBatch> out;
  for (int folder = 0; folder < 3; ++folder) listFolder(folder, from, to, out);
  return out;
}

void SpoolSummaries::listFolder(int folder, SysTime from, SysTime to, std::vector<ListedBatch>& out) {
  const std::string_view sub = kFolders[folder];
  std::vector<ItemFile> files = spool_.files(sub, from, to, budget_ == 0 ? NameSource::folder : NameSource::index);
  const size_t first = out.size();
  // Adds a placeholder for each file, so out[first + i] belongs to files[i] until the final erase.
  for (const ItemFile& f : files) out.push_back(ListedBatch{folder, *itemTime(f.name), nullptr});

  std::vector<size_t> toRead;
  std::uint64_t listing = 0;
  if (budget_ == 0) {
    for (size_t i = 0; i < files.size(); ++i) toRead.push_back(i);
  } else {
    MutexLock lock(mu_);
    listing = ++listings_;
    Folder& memory = folders_[static_cast<size_t>(folder)];
    for (size_t i = 0; i < files.size(); ++i) {
      auto it = memory.find(Key{out[first + i].received, files[i].name});
      // Both size and modification time must match; otherwise the file is read again.
      if (it != memory.end() && it->second.size == files[i].size && it->second.modified == files[i].modified) {
        out[first + i].summary = it->second.summary;
        it->second.seen = listing;
      } else {
        toRead.push_back(i);
      }
    }
    // Files of these days that this listing did not find unchanged are gone or rewritten.
    for (auto it = memory.lower_bound(Key{from, std::string()}); it != memory.end() && it->first.received < to;) {
      if (it->second.seen == listing) {
        ++it;
        continue;
      }
      bytes_ -= it->second.charge;
      it = memory.erase(it);
    }
  }

  // Runs without the lock, so slow file reads do not hold up other listings. A failed load leaves
  // the summary null.
  for (size_t i : toRead) {
    if (auto item = spool_.load(sub, files[i].name)) out[first + i].summary = std::make_shared<BatchSummary>(*item);
  }

  {
    MutexLock lock(mu_);
    reads_ += toRead.size();
    if (budget_ > 0 && !toRead.empty()) {
      // The file system's clock, against which modification times are measured.
      const SysTime now = std::chrono::system_clock::now();
      Folder& memory = folders_[static_cast<size_t>(folder)];
      for (size_t i : toRead) {
        const ItemFile& f = files[i];
        // A file changed this recently might change again without a visible difference in size or
        // time, so it is listed but not remembered. With a settle time of 2000 ms, a file modified
        // 500 ms ago is read again next time.
        if (now - f.modified < settle_) continue;
        // May be null: a file that failed to load is remembered too, and is not read again until
        // it changes.
        const auto& summary = out[first + i].summary;
        Entry e{f.size, f.modified, summary, kEntryOverhead + 2 * f.name.capacity() + (summary ? summary->bytes() : 0),
                listing};
        auto [it, inserted] = memory.try_emplace(Key{out[first + i].received, f.name}, e);
        // Another listing may have stored the same file during the unlocked reads. Its charge is
        // taken off first, so that bytes_ counts the file once.
        if (!inserted) {
          bytes_ -= it->second.charge;
          it->second = std::move(e);
        }
        bytes_ += it->second.charge;
      }
      evict();
    }
  }

  // Files that do not load are left out.
  out.erase(std::remove_if(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
                           [](const ListedBatch& b) { return b.summary == nullptr; }),
            out.end());
}

// Needs mu_ held. Summaries already placed in a listing survive eviction, since they are shared.
void SpoolSummaries::evict() {
  while (bytes_ > budget_) {
    // The oldest receipt first: older days are asked for least.
    Folder* oldest = nullptr;
    for (Folder& f : folders_) {
      // Each map is sorted by receipt time, so comparing the first entries of the folders finds
      // the oldest overall.
      if (!f.empty() && (oldest == nullptr || f.begin()->first < oldest->begin()->first)) oldest = &f;
    }
    if (oldest == nullptr) break;
    bytes_ -= oldest->begin()->second.charge;
    oldest->erase(oldest->begin());
  }
}

SpoolSummaries::Stats SpoolSummaries::stats() const {
  MutexLock lock(mu_);
  size_t entries = 0;
  for (const Folder& f : folders_) entries += f.size();
  return Stats{entries, bytes_, reads_};
}

}  // namespace orva::bridge::console
