/*
 * A file system in memory that can lose power. Each node holds its present content and the content
 * last synced; operations change the first, syncs copy it to the second, and powerCycle puts the
 * second back. An operation, by path or through an open handle, locks mu_ and passes refuse, which
 * fails it after a cut or asks the test's fault function, before it touches the tree. powerCycle
 * also raises generation_, so handles opened earlier no longer reach the tree. Only syncFolder
 * lets go of mu_ midway, to run the test's gate.
 */
#include "support/fault_fs.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/text.h"

namespace orva::test {

using platform::DirEntry;
using platform::FileInfo;
using platform::FileType;

// One file or folder. The live tree, the durable maps and open handles share nodes, so a removed
// or renamed file stays usable through its handle, and a name not yet dropped by a folder sync can
// still lead back to it.
struct FaultFs::Node {
  bool dir = false;
  mode_t mode = 0;
  SysTime modified{};
  std::string data, durableData;                       // a file's bytes now and as last synced
  std::map<std::string, NodePtr> entries, durableEntries;  // a folder's names now and as last synced
  long durableSync = 0;  // the folder sync (by its order of beginning) that durableEntries came from
};

namespace {

// The path's elements, "." dropped and ".." folded. On Windows the program's own paths (joinPath,
// dirName) separate with backslashes, so both separate here.
std::vector<std::string> elements(std::string path) {
#if defined(_WIN32)
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  // For example, "/a//b/../c" gives a and c, and a ".." at the root stays at the root. The folding
  // works on the text alone and doesn't ask whether b exists.
  std::vector<std::string> out;
  for (std::string_view e : splitOn(path, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.emplace_back(e);
  }
  return out;
}

// A name given to an open folder must be one element, so that it can't lead out of that folder.
bool plainName(std::string_view name) {
#if defined(_WIN32)
  if (name.find('\\') != std::string_view::npos) return false;
#endif
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

// ---- Open files and folders ----------------------------------------------------------------------

class FaultFs::File final : public platform::WritableFile {
 public:
  File(FaultFs& fs, NodePtr node, std::string path, long generation)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), generation_(generation) {}

  Status append(std::string_view data) override {
    MutexLock lock(fs_.mu_);
    if (auto e = check(Op::write)) return fail(*e);
    // Only the present bytes grow; durableData stays as it was until sync, so a power cycle drops
    // what was appended since.
    node_->data.append(data);
    node_->modified = fs_.clock_.now();
    return {};
  }
  Status setMode(mode_t mode) override {
    MutexLock lock(fs_.mu_);
    if (auto e = check(Op::setMode)) return fail(*e);
    node_->mode = mode;
    return {};
  }
  Status sync() override {
    MutexLock lock(fs_.mu_);
    if (auto e = check(Op::syncFile)) return fail(*e);
    node_->durableData = node_->data;
    return {};
  }
  Status close() override {
    MutexLock lock(fs_.mu_);
    if (closed_) return {};
    // Set before the check, so a second close succeeds without asking the fault function again,
    // even when the first one failed.
    closed_ = true;
    if (auto e = check(Op::close)) return fail(*e);
    return {};
  }

 private:
  std::optional<Error> check(Op op) REQUIRES(fs_.mu_) {
    // powerCycle raised the generation: this handle belongs to the time before it, and its node
    // may hold other bytes now.
    if (generation_ != fs_.generation_) return systemError("write", path_, EBADF);
    return fs_.refuse(op, path_);
  }

  FaultFs& fs_;
  const NodePtr node_;
  const std::string path_;
  const long generation_;
  bool closed_ = false;
};

// Holds the node rather than looking the path up again, so it follows the folder through a rename;
// path_ serves errors and the fault function.
class FaultFs::OpenFolder final : public platform::Folder {
 public:
  OpenFolder(FaultFs& fs, NodePtr node, std::string path, long generation)
      : fs_(fs), node_(std::move(node)), path_(std::move(path)), generation_(generation) {}

  Result<std::vector<DirEntry>> list() override {
    MutexLock lock(fs_.mu_);
    if (auto e = check(Op::list, path_)) return fail(*e);
    std::vector<DirEntry> out;
    for (const auto& [name, n] : node_->entries) out.push_back({name, n->dir ? FileType::directory : FileType::regular});
    return out;
  }
  Result<FileInfo> stat(std::string_view name) override {
    MutexLock lock(fs_.mu_);
    const std::string path = in(name);
    // The fault function is asked before the name is judged, so it also sees calls that would fail
    // with ENOENT.
    if (auto e = check(Op::stat, path)) return fail(*e);
    auto it = node_->entries.find(std::string(name));
    if (!plainName(name) || it == node_->entries.end()) return fail(systemError("stat", path, ENOENT));
    return fs_.infoOf(*it->second);
  }
  Status remove(std::string_view name) override {
    MutexLock lock(fs_.mu_);
    const std::string path = in(name);
    if (auto e = check(Op::remove, path)) return fail(*e);
    auto it = node_->entries.find(std::string(name));
    if (!plainName(name) || it == node_->entries.end()) return fail(systemError("remove", path, ENOENT));
    if (it->second->dir) return fail(systemError("remove", path, EISDIR));
    node_->entries.erase(it);
    node_->modified = fs_.clock_.now();
    return {};
  }
  Status moveIn(const std::string& from, std::string_view name) override {
    MutexLock lock(fs_.mu_);
    const std::string path = in(name);
    if (auto e = check(Op::rename, from)) return fail(*e);
    if (!plainName(name)) return fail(systemError("rename", path, EINVAL));
    auto moved = fs_.moveNode(from, node_, std::string(name), path, true);
    if (!moved) return fail(moved.error());
    return {};
  }
  Status sync() override {
    MutexLock lock(fs_.mu_);
    if (auto e = check(Op::syncDir, path_)) return fail(*e);
    return fs_.syncFolder(node_, path_, generation_);
  }

 private:
  std::string in(std::string_view name) const { return path_ + "/" + std::string(name); }
  std::optional<Error> check(Op op, const std::string& path) REQUIRES(fs_.mu_) {
    if (generation_ != fs_.generation_) return systemError("open", path_, EBADF);
    return fs_.refuse(op, path);
  }

  FaultFs& fs_;
  const NodePtr node_;
  const std::string path_;
  const long generation_;
};

// ---- The file system -----------------------------------------------------------------------------

FaultFs::FaultFs(platform::Clock& clock) : clock_(clock) {
  MutexLock lock(mu_);
  // The root needs no sync of its own to survive, as powerCycle starts from it; the names in it
  // do.
  root_ = std::make_shared<Node>();
  root_->dir = true;
  root_->mode = 0755;
}

FaultFs::~FaultFs() = default;

std::optional<Error> FaultFs::refuse(Op op, const std::string& path) {
  // Reads, listings and stats never set off the armed cut, but once the power is out they fail
  // too.
  const bool changing = op != Op::read && op != Op::list && op != Op::stat;
  if (!cut_ && changing && cutAt_ > 0 && ++changes_ >= cutAt_) cut_ = true;
  else if (!cut_ && changing) ++changes_;
  if (cut_) return systemError("power cut at", path, EIO);
  // Asked only while the power is on, and with mu_ held, unlike the sync gate.
  if (fault_) return fault_(op, path);
  return std::nullopt;
}

// Walks the live names from the root; a path without elements gives the root itself, and a file in
// the middle of a path gives null like a missing name.
FaultFs::NodePtr FaultFs::find(const std::string& path) const {
  NodePtr n = root_;
  for (const auto& e : elements(path)) {
    if (!n->dir) return nullptr;
    auto it = n->entries.find(e);
    if (it == n->entries.end()) return nullptr;
    n = it->second;
  }
  return n;
}

// For "/a/b/c" gives the node of /a/b and the name c; the last element need not exist. The root
// has no parent and gives an empty name, which makeDir uses to tell it from a missing parent.
std::pair<FaultFs::NodePtr, std::string> FaultFs::parentOf(const std::string& path) const {
  auto elems = elements(path);
  if (elems.empty()) return {nullptr, ""};
  std::string name = elems.back();
  elems.pop_back();
  std::string parent;
  for (const auto& e : elems) parent += "/" + e;
  NodePtr p = find(parent);
  if (!p || !p->dir) return {nullptr, name};
  return {p, name};
}

FileInfo FaultFs::infoOf(const Node& n) const {
  return FileInfo{n.dir ? FileType::directory : FileType::regular, static_cast<std::int64_t>(n.data.size()),
                  n.modified, n.mode};
}

// Does the work for rename, renameNoReplace and moveIn, which have already passed refuse and hold
// mu_. The checks come before the first change, so a failed move leaves both folders as they were.
Result<FaultFs::NodePtr> FaultFs::moveNode(const std::string& from, const NodePtr& toDir, const std::string& toName,
                                           const std::string& toPath, bool replace) {
  auto [fromDir, fromName] = parentOf(from);
  if (!fromDir) return fail(systemError("rename", from, ENOENT));
  auto it = fromDir->entries.find(fromName);
  if (it == fromDir->entries.end()) return fail(systemError("rename", from, ENOENT));
  NodePtr node = it->second;
  if (auto old = toDir->entries.find(toName); old != toDir->entries.end()) {
    // Both names already lead to the same node, so nothing is moved and the call succeeds, even
    // with replace false.
    if (old->second == node) return node;
    if (!replace) return fail(systemError("rename", from, EEXIST));
    if (old->second->dir || node->dir) return fail(systemError("rename", toPath, EISDIR));
  }
  // Only the live names change. If the old name was synced in another folder and then only the
  // target folder is synced, a power cycle brings the file back under both names.
  fromDir->entries.erase(it);
  toDir->entries[toName] = node;
  fromDir->modified = toDir->modified = clock_.now();
  return node;
}

Result<std::unique_ptr<platform::WritableFile>> FaultFs::openWrite(const std::string& path, platform::OpenMode how,
                                                                   mode_t mode) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::create, path)) return fail(*e);
  auto [dir, name] = parentOf(path);
  if (!dir) return fail(systemError("open", path, ENOENT));
  // operator[] adds a null entry for a new name, and the else branch fills it; the early returns
  // below are reached only when the entry already had a node, so none leaves a null behind.
  NodePtr& slot = dir->entries[name];
  if (slot) {
    if (how == platform::OpenMode::exclusive) return fail(systemError("open", path, EEXIST));
    if (slot->dir) return fail(systemError("open", path, EISDIR));
    // The synced bytes stay, so a power cycle before the next file sync brings the old content
    // back.
    if (how == platform::OpenMode::truncate) slot->data.clear();
  } else {
    slot = std::make_shared<Node>();
    slot->mode = mode;
    dir->modified = clock_.now();
  }
  slot->modified = clock_.now();
  return std::unique_ptr<platform::WritableFile>(std::make_unique<File>(*this, slot, path, generation_));
}

Result<std::string> FaultFs::readFile(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::read, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("open", path, ENOENT));
  if (n->dir) return fail(systemError("read", path, EISDIR));
  return n->data;
}

Status FaultFs::rename(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::rename, from)) return fail(*e);
  auto [dir, name] = parentOf(to);
  if (!dir) return fail(systemError("rename", from, ENOENT));
  if (auto moved = moveNode(from, dir, name, to, true); !moved) return fail(moved.error());
  return {};
}

Status FaultFs::renameNoReplace(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::rename, from)) return fail(*e);
  auto [dir, name] = parentOf(to);
  if (!dir) return fail(systemError("rename", from, ENOENT));
  if (auto moved = moveNode(from, dir, name, to, false); !moved) return fail(moved.error());
  return {};
}

Status FaultFs::syncDir(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::syncDir, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("open", path, ENOENT));
  if (!n->dir) return fail(systemError("open", path, ENOTDIR));
  return syncFolder(n, path, generation_);
}

Status FaultFs::syncFolder(const NodePtr& dir, const std::string& path, long generation) {
  // Numbers syncs by their beginning. The names are copied now, so a name added while the gate
  // runs isn't made durable by this sync.
  const long ticket = ++syncs_;
  std::map<std::string, NodePtr> names = dir->entries;
  SyncGate gate = syncGate_;
  // While the sync runs, other calls go on.
  mu_.unlock();
  if (gate) gate(path);
  mu_.lock();
  // cut_ alone would miss a power cycle that ran entirely while the gate was running, as it clears
  // cut_; the changed generation shows it.
  if (cut_ || generation != generation_) return fail(systemError("power cut at", path, EIO));
  // A sync that began later may have ended first: the names it took are newer.
  if (ticket > dir->durableSync) {
    // For example, sync 1 takes {a} and sync 2 takes {a, b}. If 2 ends first it sets durableSync
    // to 2, and sync 1 then fails 1 > 2 and leaves {a, b} in place.
    dir->durableEntries = std::move(names);
    dir->durableSync = ticket;
  }
  return {};
}

Result<std::vector<DirEntry>> FaultFs::list(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::list, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("open", path, ENOENT));
  if (!n->dir) return fail(systemError("open", path, ENOTDIR));
  std::vector<DirEntry> out;
  for (const auto& [name, c] : n->entries) out.push_back({name, c->dir ? FileType::directory : FileType::regular});
  return out;
}

Result<FileInfo> FaultFs::stat(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::stat, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("stat", path, ENOENT));
  return infoOf(*n);
}

Status FaultFs::remove(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::remove, path)) return fail(*e);
  auto [dir, name] = parentOf(path);
  if (!dir) return fail(systemError("remove", path, ENOENT));
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) return fail(systemError("remove", path, ENOENT));
  if (it->second->dir) return fail(systemError("remove", path, EISDIR));
  // A synced name stays in durableEntries, so the file is back after a power cycle unless the
  // folder is synced first.
  dir->entries.erase(it);
  dir->modified = clock_.now();
  return {};
}

Status FaultFs::makeDir(const std::string& path, mode_t mode) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::makeDir, path)) return fail(*e);
  auto [dir, name] = parentOf(path);
  if (name.empty()) return fail(systemError("mkdir", path, EEXIST));  // the root
  if (!dir) return fail(systemError("mkdir", path, ENOENT));
  if (dir->entries.contains(name)) return fail(systemError("mkdir", path, EEXIST));
  auto n = std::make_shared<Node>();
  n->dir = true;
  n->mode = mode;
  n->modified = dir->modified = clock_.now();
  // The new folder survives a power cycle once its parent is synced, but comes back without
  // entries until it is synced itself.
  dir->entries[name] = n;
  return {};
}

Status FaultFs::setMode(const std::string& path, mode_t mode) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::setMode, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("chmod", path, ENOENT));
  n->mode = mode;
  return {};
}

Result<std::unique_ptr<platform::Folder>> FaultFs::openFolder(const std::string& path) {
  MutexLock lock(mu_);
  if (auto e = refuse(Op::list, path)) return fail(*e);
  NodePtr n = find(path);
  if (!n) return fail(systemError("open", path, ENOENT));
  if (!n->dir) return fail(systemError("open", path, ENOTDIR));
  return std::unique_ptr<platform::Folder>(std::make_unique<OpenFolder>(*this, n, path, generation_));
}

void FaultFs::cutAfter(long n) {
  MutexLock lock(mu_);
  cutAt_ = n > 0 ? changes_ + n : 0;
}

void FaultFs::cutNow() {
  MutexLock lock(mu_);
  cut_ = true;
}

bool FaultFs::isCut() const {
  MutexLock lock(mu_);
  return cut_;
}

void FaultFs::powerCycle() {
  MutexLock lock(mu_);
  // Only what a synced folder names survives, with the bytes last synced.
  std::vector<NodePtr> todo{root_};
  while (!todo.empty()) {
    NodePtr n = todo.back();
    todo.pop_back();
    if (!n->dir) {
      // A file whose name was synced but that was never synced itself comes back with no bytes.
      n->data = n->durableData;
      continue;
    }
    n->entries = n->durableEntries;
    // Goes on from the restored names, so whatever no synced folder named drops out of the tree.
    for (const auto& [name, c] : n->entries) todo.push_back(c);
  }
  cut_ = false;
  cutAt_ = 0;
  ++generation_;
}

void FaultFs::syncAll() {
  MutexLock lock(mu_);
  // Taking the newest ticket keeps a folder sync still in its gate from putting its older names
  // over these.
  const long ticket = ++syncs_;  // as one sync of every folder, begun now
  std::vector<NodePtr> todo{root_};
  while (!todo.empty()) {
    NodePtr n = todo.back();
    todo.pop_back();
    n->durableData = n->data;
    n->durableEntries = n->entries;
    n->durableSync = ticket;
    for (const auto& [name, c] : n->entries) todo.push_back(c);
  }
}

void FaultFs::setFault(FaultFn fn) {
  MutexLock lock(mu_);
  fault_ = std::move(fn);
}

void FaultFs::setSyncGate(SyncGate gate) {
  MutexLock lock(mu_);
  syncGate_ = std::move(gate);
}

long FaultFs::changes() const {
  MutexLock lock(mu_);
  return changes_;
}

}  // namespace orva::test
