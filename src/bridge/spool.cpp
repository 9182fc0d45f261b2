#include "bridge/spool.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "bridge/folder_sync.h"
#include "platform/access.h"

namespace orva::bridge {
namespace {

constexpr std::string_view kItemSuffix = ".json";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr mode_t kItemMode = 0600;
constexpr mode_t kDirMode = 0700;
// Each try moves the receipt time by one tick; only a burst of equal stamps from one device needs
// more than a few.
constexpr int kMaxNameTries = 10000;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The device id becomes part of a path: only the characters a valid device id may hold.
bool safeDeviceID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The names of the folder's regular files ending in ".json", sorted; empty when it cannot be read.
std::vector<std::string> itemNames(platform::Fs& fs, const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fs.list(dir);
  if (!entries) return names;
  for (auto& e : *entries) {
    if (e.type != platform::FileType::directory && endsWith(e.name, kItemSuffix)) names.push_back(std::move(e.name));
  }
  return names;
}

std::optional<platform::FileInfo> statOrNone(platform::Fs& fs, const std::string& path) {
  auto info = fs.stat(path);
  if (!info) return std::nullopt;
  return *info;
}

}  // namespace

// ---- The name index (see spool.h) ----------------------------------------------------------------

class Spool::Index {
 public:
  // What one own change did to the item names of its folder.
  struct Change {
    // Names written, each with what a stat right after the write found (none: not looked at).
    std::vector<std::pair<std::string, std::optional<platform::FileInfo>>> added;
    std::vector<std::string> removed;
    bool unknown = false;  // it failed partway: the folder may hold either state
  };

  Index(const std::string& dir, platform::Fs& fs, platform::Clock& clock) : fs_(fs), clock_(clock) {
    for (size_t i = 0; i < kSubs.size(); ++i) folders_[i].path = joinPath(dir, kSubs[i]);
  }

  // Around every own change to a sub-folder's entries: begin before the first step, end after the
  // last (whatever its outcome). Sub-folders other than the three are not indexed.
  void begin(std::string_view sub) {
    Folder* f = folder(sub);
    if (f == nullptr) return;
    MutexLock lock(f->mu);
    // The time moved since it was noted: someone else changed the folder.
    if (f->loaded && f->changing == 0 && folderTime(*f) != f->stamp) f->stale = true;
    ++f->changing;
    if (!f->recheckAt) f->recheckAt = clock_.monotonic() + kRecheck;
  }
  void end(std::string_view sub, const Change& change) {
    Folder* f = folder(sub);
    if (f == nullptr) return;
    const platform::Clock::Mono now = clock_.monotonic();
    MutexLock lock(f->mu);
    --f->changing;
    if (!f->loaded) return;
    if (change.unknown) f->stale = true;
    for (const std::string& name : change.removed) {
      if (auto key = keyOf(name)) f->names.erase(*key);
    }
    for (const auto& [name, info] : change.added) {
      auto key = keyOf(name);
      if (!key) continue;
      Identity& id = f->names[std::move(*key)];
      ++id.version;
      id.checkedAt.reset();
      if (info && info->type == platform::FileType::regular) {
        id.size = info->size;
        id.modified = info->modified;
        id.checkedAt = now;
      }
    }
    if (f->changing == 0) {
      const auto t = folderTime(*f);
      if (!t) f->stale = true;
      f->stamp = t.value_or(SysTime{});
    }
  }

  // The regular files of sub with item names received in [from, to), in receipt order, with their
  // identities; none when the folder cannot be read.
  std::optional<std::vector<ItemFile>> files(std::string_view sub, SysTime from, SysTime to) {
    Folder* f = folder(sub);
    if (f == nullptr) return std::nullopt;
    std::vector<ItemFile> out;
    struct Check {
      size_t at;
      std::uint64_t version;
    };
    std::vector<Check> checks;
    std::uint64_t listing = 0;
    const platform::Clock::Mono now = clock_.monotonic();
    {
      MutexLock lock(f->mu);
      bool listAgain = !f->loaded || f->stale || (f->recheckAt && now >= *f->recheckAt);
      // While an own change is under way the time is its own; its end notes the new one.
      if (!listAgain && f->changing == 0) listAgain = folderTime(*f) != f->stamp;
      if (listAgain && !relist(*f)) return std::nullopt;
      listing = f->listings;
      for (auto it = f->names.lower_bound(Key{from, std::string()}); it != f->names.end() && it->first.received < to;
           ++it) {
        const Identity& id = it->second;
        out.push_back(ItemFile{it->first.name, id.size, id.modified});
        if (!id.checkedAt || now - *id.checkedAt >= kRecheck) checks.push_back(Check{out.size() - 1, id.version});
      }
    }
    if (checks.empty()) return out;

    // Identities not known or too old to vouch for a rewrite in place: a stat each, outside the lock.
    auto handle = fs_.openFolder(f->path);
    if (!handle) return std::nullopt;
    std::vector<bool> gone(out.size(), false);
    std::vector<std::optional<platform::FileInfo>> found(checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
      ItemFile& file = out[checks[i].at];
      auto info = (*handle)->stat(file.name);
      if (!info || info->type != platform::FileType::regular) {
        gone[checks[i].at] = true;
        continue;
      }
      file.size = info->size;
      file.modified = info->modified;
      found[i] = *info;
    }
    {
      MutexLock lock(f->mu);
      // A listing since has forgotten the versions these stats were made against.
      if (f->listings != listing) checks.clear();
      for (size_t i = 0; i < checks.size(); ++i) {
        if (!found[i]) {
          // Gone without a time that told: the names are listed again at the next call.
          f->stale = true;
          continue;
        }
        const ItemFile& file = out[checks[i].at];
        auto it = f->names.find(Key{*itemTime(file.name), file.name});
        // An own write since the stat knows better.
        if (it == f->names.end() || it->second.version != checks[i].version) continue;
        it->second.size = file.size;
        it->second.modified = file.modified;
        it->second.checkedAt = now;
      }
    }
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) out[kept] = std::move(out[i]);
      ++kept;
    }
    out.resize(kept);
    return out;
  }

 private:
  static constexpr std::array<std::string_view, 3> kSubs = {kPending, kDone, kFailed};

  struct Key {
    SysTime received;
    std::string name;
    bool operator<(const Key& o) const { return received != o.received ? received < o.received : name < o.name; }
  };
  // What the index knows of a file's version: its size and time, when they were last found by a
  // stat (none: never since the folder was listed or the file written), and a count of own writes.
  struct Identity {
    std::int64_t size = 0;
    SysTime modified{};
    std::optional<platform::Clock::Mono> checkedAt;
    std::uint64_t version = 0;
  };
  struct Folder {
    std::string path;  // set once at construction
    Mutex mu;
    std::map<Key, Identity> names GUARDED_BY(mu);
    bool loaded GUARDED_BY(mu) = false;
    bool stale GUARDED_BY(mu) = false;  // list again at the next call
    SysTime stamp GUARDED_BY(mu){};     // the folder's modification time as last noted
    // When a folder with doubt is listed again; none without doubt.
    std::optional<platform::Clock::Mono> recheckAt GUARDED_BY(mu);
    int changing GUARDED_BY(mu) = 0;        // own changes under way
    std::uint64_t listings GUARDED_BY(mu) = 0;  // listings so far
  };

  static std::optional<Key> keyOf(const std::string& name) {
    if (!isItemName(name)) return std::nullopt;
    auto t = itemTime(name);
    if (!t) return std::nullopt;
    return Key{*t, name};
  }

  Folder* folder(std::string_view sub) {
    for (size_t i = 0; i < kSubs.size(); ++i) {
      if (kSubs[i] == sub) return &folders_[i];
    }
    return nullptr;
  }

  std::optional<SysTime> folderTime(const Folder& f) {
    auto info = fs_.stat(f.path);
    if (!info || info->type != platform::FileType::directory) return std::nullopt;
    return info->modified;
  }

  // Reads the folder's names again; every identity is looked at afresh when next asked for. The
  // time is noted first, so a change made while listing shows as a new time at the next call.
  bool relist(Folder& f) REQUIRES(f.mu) {
    const SysTime now = clock_.now();
    const auto t = folderTime(f);
    auto entries = t ? fs_.list(f.path) : Result<std::vector<platform::DirEntry>>(fail("spool: no folder"));
    f.names.clear();
    if (!entries) {
      f.loaded = false;
      return false;
    }
    for (auto& e : *entries) {
      if (e.type == platform::FileType::directory) continue;
      if (auto key = keyOf(e.name)) f.names.emplace(std::move(*key), Identity{});
    }
    f.loaded = true;
    f.stale = false;
    ++f.listings;
    f.stamp = *t;
    // A change within the time's resolution after the listing could keep this time.
    f.recheckAt.reset();
    if (now - *t < kTimeResolution) f.recheckAt = clock_.monotonic() + kRecheck;
    return true;
  }

  platform::Fs& fs_;
  platform::Clock& clock_;
  std::array<Folder, 3> folders_;
};

Spool::Spool(std::string dir, platform::Fs& fs, platform::Clock& clock)
    : dir_(std::move(dir)),
      fs_(&fs),
      clock_(&clock),
      index_(std::make_shared<Index>(dir_, fs, clock)),
      folderSync_(std::make_shared<FolderSync>(fs)) {}

platform::AtomicWriteOptions Spool::itemWrite(bool noReplace) const {
  return {.mode = kItemMode,
          .tempSuffix = std::string(kTempSuffix),
          .noReplace = noReplace,
          .syncFolder = [sync = folderSync_](const std::string& dir) { return sync->sync(dir); }};
}

bool SpoolItem::settled() const {
  return std::none_of(states.begin(), states.end(),
                      [](const std::string& s) { return s == kStateUnprocessed || s == kStateUnmatched; });
}

std::string itemName(const ResultBatch& batch) {
  return fmt::format("{}-{}{}", unixNanos(batch.receivedAt.at), batch.deviceID, kItemSuffix);
}

bool isItemName(std::string_view name) {
  if (!endsWith(name, kItemSuffix)) return false;
  name.remove_suffix(kItemSuffix.size());
  const size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == name.size()) return false;
  const std::string_view digits = name.substr(0, dash);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         safeDeviceID(name.substr(dash + 1));
}

std::optional<SysTime> itemTime(std::string_view name) {
  auto nanos = parseInt64(name.substr(0, name.find('-')));
  if (!nanos) return std::nullopt;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(*nanos)));
}

orva::Result<Spool> newSpool(const std::string& dir) {
  for (std::string_view sub : {kPending, kDone, kFailed}) {
    if (auto st = makeDirs(joinPath(dir, sub), kDirMode); !st) return fail(st.error());
  }
  if (auto st = platform::restrictAccess(dir); !st) return fail(st.error());
  return Spool(dir);
}

Status Spool::put(const ResultBatch& batch, std::string* name) const {
  if (!safeDeviceID(batch.deviceID)) return fail(errorf("spool: invalid device id {}", quote(batch.deviceID)));
  SpoolItem item;
  item.batch = batch;
  item.states.assign(batch.results.size(), std::string());
  item.details.assign(batch.results.size(), std::string());

  const std::string pending = joinPath(dir_, kPending);
  for (int tries = 0; tries < kMaxNameTries; ++tries) {
    if (tries > 0) item.batch.receivedAt.at += SysTime::duration(1);
    item.name = itemName(item.batch);
    // Filing later replaces a namesake in done/ or failed/, so those names are taken too.
    if (fileExists(joinPath(joinPath(dir_, kDone), item.name), *fs_) ||
        fileExists(joinPath(joinPath(dir_, kFailed), item.name), *fs_)) {
      continue;
    }
    auto bytes = jsonx::marshal(item);
    if (!bytes) return fail(bytes.error());
    const std::string path = joinPath(pending, item.name);
    index_->begin(kPending);
    auto st = writeFileAtomic(path, *bytes, itemWrite(true), *fs_);
    // A refusal because the name is taken changed no item name; any other failure may have.
    Index::Change change;
    if (st || st.error().is(ErrorKind::not_durable)) change.added.emplace_back(item.name, statOrNone(*fs_, path));
    if (!st && !st.error().is(ErrorKind::already_exists)) change.unknown = true;
    index_->end(kPending, change);
    if (st) {
      if (name != nullptr) *name = item.name;
      return {};
    }
    // Refused by the exclusive create or the no-replace rename because the item or its temporary
    // file exists (another put of the same name, or a leftover of a crash): try the next name. Any
    // later failure (a folder sync) means this name may now hold the batch: never write it again.
    if (st.error().is(ErrorKind::already_exists)) continue;
    return fail(st.error());
  }
  return fail(errorf("spool: no free item name for device {} after {} tries", batch.deviceID, kMaxNameTries));
}

Status Spool::write(std::string_view sub, const SpoolItem& item) const {
  if (item.name.empty()) return fail("spool: item has no name");
  auto bytes = jsonx::marshal(item);
  if (!bytes) return fail(bytes.error());
  const std::string path = joinPath(joinPath(dir_, sub), item.name);
  index_->begin(sub);
  auto st = writeFileAtomic(path, *bytes, itemWrite(false), *fs_);
  Index::Change change;
  if (st) {
    change.added.emplace_back(item.name, statOrNone(*fs_, path));
  } else {
    change.unknown = true;
  }
  index_->end(sub, change);
  return st;
}

std::optional<SpoolItem> Spool::load(std::string_view sub, std::string_view name) const {
  auto text = fs_->readFile(joinPath(joinPath(dir_, sub), name));
  if (!text) return std::nullopt;
  SpoolItem item;
  if (!jsonx::unmarshal(*text, item)) return std::nullopt;
  if (item.states.size() != item.batch.results.size()) return std::nullopt;
  if (item.details.size() != item.batch.results.size()) item.details.assign(item.batch.results.size(), std::string());
  item.name = std::string(name);
  return item;
}

std::vector<SpoolItem> Spool::list(std::string_view sub, int n) const {
  std::vector<std::string> names = itemNames(*fs_, joinPath(dir_, sub));
  if (n > 0 && names.size() > static_cast<size_t>(n)) names.erase(names.begin(), names.end() - n);
  std::vector<SpoolItem> items;
  items.reserve(names.size());
  for (const auto& name : names) {
    if (auto item = load(sub, name)) items.push_back(std::move(*item));
  }
  return items;
}

int Spool::count(std::string_view sub) const {
  auto entries = fs_->list(joinPath(dir_, sub));
  if (!entries) return 0;
  return static_cast<int>(
      std::count_if(entries->begin(), entries->end(), [](const auto& e) { return endsWith(e.name, kItemSuffix); }));
}

std::vector<ItemFile> Spool::files(std::string_view sub, SysTime from, SysTime to, NameSource source) const {
  std::vector<ItemFile> out;
  if (source == NameSource::index) {
    auto indexed = index_->files(sub, from, to);
    if (indexed) out = std::move(*indexed);
    return out;
  }
  std::vector<std::string> names;
  {
    auto entries = fs_->list(joinPath(dir_, sub));
    if (!entries) return out;
    std::vector<std::pair<SysTime, std::string>> found;
    for (auto& e : *entries) {
      if (e.type == platform::FileType::directory || !isItemName(e.name)) continue;
      auto t = itemTime(e.name);
      if (t && *t >= from && *t < to) found.emplace_back(*t, std::move(e.name));
    }
    std::sort(found.begin(), found.end());
    for (auto& [t, name] : found) names.push_back(std::move(name));
  }
  if (names.empty()) return out;
  auto folder = fs_->openFolder(joinPath(dir_, sub));
  if (!folder) return out;
  out.reserve(names.size());
  for (auto& name : names) {
    auto info = (*folder)->stat(name);
    if (!info || info->type != platform::FileType::regular) continue;
    out.push_back(ItemFile{std::move(name), info->size, info->modified});
  }
  return out;
}

Status Spool::finish(const SpoolItem& item, SysTime now) const {
  std::string_view target = kPending;
  if (item.settled()) {
    target = kDone;
  } else if (now - item.batch.receivedAt.at > kFailAfter) {
    target = kFailed;
  }
  if (auto st = write(target, item); !st) return st;
  if (target == kPending) return {};
  index_->begin(kPending);
  auto st = fs_->remove(joinPath(joinPath(dir_, kPending), item.name));
  Index::Change change;
  if (st || st.error().is(ErrorKind::not_found)) {
    change.removed.push_back(item.name);
  } else {
    change.unknown = true;
  }
  index_->end(kPending, change);
  return st;
}

void Spool::purge(SysTime now) const {
  // Items in pending/ are never deleted by age; a temporary file anywhere is deleted once stale.
  const std::pair<std::string_view, std::optional<std::chrono::hours>> rules[] = {
      {kPending, std::nullopt}, {kDone, kKeepDone}, {kFailed, kKeepFailed}};
  for (const auto& [sub, maxAge] : rules) {
    auto folder = fs_->openFolder(joinPath(dir_, sub));
    if (!folder) continue;
    auto entries = (*folder)->list();
    if (!entries) continue;
    index_->begin(sub);
    Index::Change change;
    for (const auto& e : *entries) {
      const bool temp = e.name.ends_with(kTempSuffix);
      if (!temp && !maxAge) continue;
      auto info = (*folder)->stat(e.name);
      if (info && info->type == platform::FileType::regular && now - info->modified > (temp ? kStaleTemp : *maxAge)) {
        auto st = (*folder)->remove(e.name);
        if (st || st.error().is(ErrorKind::not_found)) {
          change.removed.push_back(e.name);
        } else {
          change.unknown = true;
        }
      }
    }
    index_->end(sub, change);
  }
}

}  // namespace orva::bridge
