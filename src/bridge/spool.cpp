#include "bridge/spool.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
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

}  // namespace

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
    auto st = writeFileAtomic(path, *bytes,
                              {.mode = kItemMode, .tempSuffix = std::string(kTempSuffix), .noReplace = true}, *fs_);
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
  return writeFileAtomic(joinPath(joinPath(dir_, sub), item.name), *bytes,
                         {.mode = kItemMode, .tempSuffix = std::string(kTempSuffix)}, *fs_);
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

std::vector<ItemFile> Spool::files(std::string_view sub, const std::function<bool(std::string_view)>& want) const {
  std::vector<ItemFile> out;
  auto folder = fs_->openFolder(joinPath(dir_, sub));
  if (!folder) return out;
  auto entries = (*folder)->list();
  if (!entries) return out;
  for (auto& e : *entries) {
    if (e.type == platform::FileType::directory || !endsWith(e.name, kItemSuffix) || !want(e.name)) continue;
    auto info = (*folder)->stat(e.name);
    if (!info || info->type != platform::FileType::regular) continue;
    out.push_back(ItemFile{std::move(e.name), info->size, info->modified});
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
  return fs_->remove(joinPath(joinPath(dir_, kPending), item.name));
}

void Spool::purge(SysTime now) const {
  const std::pair<std::string_view, std::chrono::hours> rules[] = {{kDone, kKeepDone}, {kFailed, kKeepFailed}};
  for (const auto& [sub, maxAge] : rules) {
    auto folder = fs_->openFolder(joinPath(dir_, sub));
    if (!folder) continue;
    auto entries = (*folder)->list();
    if (!entries) continue;
    for (const auto& e : *entries) {
      auto info = (*folder)->stat(e.name);
      if (info && info->type == platform::FileType::regular && now - info->modified > maxAge) {
        (void)(*folder)->remove(e.name);
      }
    }
  }
}

}  // namespace orva::bridge
