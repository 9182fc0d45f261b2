// An in-memory file system that knows what is durable, for power-cut and fault tests. It records
// what was synced: a file's bytes are durable once the file is synced, a name (create, rename,
// remove, new folder) once its folder is synced. powerCycle() is the machine coming back after a
// power cut: every byte and every name that was not made durable is gone. cutAfter(n) makes the
// n-th next changing call the moment the power goes: that call and every later one fail and change
// nothing. setFault() makes chosen calls fail the way a disk can (a folder sync, a rename).
// A folder sync takes time, as on a disk: it makes durable the names as they stood when it began,
// and only when it ends; a change made while it runs needs a later sync, and a sync still running
// when the power goes makes nothing durable. setSyncGate() holds syncs between their start and end,
// so a test can make other calls happen while one runs; cutNow() cuts the power from there.
// Paths are absolute ("/spool/pending", on Windows also "\\spool\\pending"); "/" always exists;
// links are not modelled. Modification times come from the clock: a file's when it is created or
// written, a folder's when an entry is created, moved in or out, or removed.
// Thread-safety: every method may be called from any thread; files and folders it hands out share
// its lock. A fault function runs under that lock and must not call back into the FaultFs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace orva::test {

class FaultFs final : public platform::Fs {
 public:
  enum class Op { create, write, syncFile, setMode, close, rename, syncDir, remove, makeDir, read, list, stat };
  // Asked before every call; an error it returns is the call's result and nothing changes.
  using FaultFn = std::function<std::optional<Error>(Op op, const std::string& path)>;

  // Files take their modification time from clock.
  explicit FaultFs(platform::Clock& clock = platform::Clock::system());
  ~FaultFs() override;

  Result<std::unique_ptr<platform::WritableFile>> openWrite(const std::string& path, platform::OpenMode how,
                                                            mode_t mode) override EXCLUDES(mu_);
  Result<std::string> readFile(const std::string& path) override EXCLUDES(mu_);
  Status rename(const std::string& from, const std::string& to) override EXCLUDES(mu_);
  Status renameNoReplace(const std::string& from, const std::string& to) override EXCLUDES(mu_);
  Status syncDir(const std::string& dir) override EXCLUDES(mu_);
  Result<std::vector<platform::DirEntry>> list(const std::string& dir) override EXCLUDES(mu_);
  Result<platform::FileInfo> stat(const std::string& path) override EXCLUDES(mu_);
  Status remove(const std::string& path) override EXCLUDES(mu_);
  Status makeDir(const std::string& dir, mode_t mode) override EXCLUDES(mu_);
  Status setMode(const std::string& path, mode_t mode) override EXCLUDES(mu_);
  Result<std::unique_ptr<platform::Folder>> openFolder(const std::string& path) override EXCLUDES(mu_);

  // The power goes at the n-th next changing call (n >= 1); 0 disarms.
  void cutAfter(long n) EXCLUDES(mu_);
  // The power goes now.
  void cutNow() EXCLUDES(mu_);
  // True once an armed cut has happened.
  bool isCut() const EXCLUDES(mu_);
  // The machine comes back: only durable bytes and names remain, files opened before are dead,
  // calls work again.
  void powerCycle() EXCLUDES(mu_);
  // Makes everything durable now (a test's setup).
  void syncAll() EXCLUDES(mu_);
  void setFault(FaultFn fn) EXCLUDES(mu_);
  // Runs in every folder sync after it began (its names taken) and before it ends, outside the
  // lock and on the syncing thread, with the folder's path: it may call back into the FaultFs.
  using SyncGate = std::function<void(const std::string& dir)>;
  void setSyncGate(SyncGate gate) EXCLUDES(mu_);
  // Changing calls so far (the range for a random cutAfter).
  long changes() const EXCLUDES(mu_);

 private:
  struct Node;
  class File;
  class OpenFolder;
  using NodePtr = std::shared_ptr<Node>;

  // The error for a call, if it must fail: a cut, an armed cut reached now, or the fault function.
  std::optional<Error> refuse(Op op, const std::string& path) REQUIRES(mu_);
  NodePtr find(const std::string& path) const REQUIRES(mu_);
  // The folder that holds path's last element, and that element; null when the folder is missing.
  std::pair<NodePtr, std::string> parentOf(const std::string& path) const REQUIRES(mu_);
  Result<NodePtr> moveNode(const std::string& from, const NodePtr& toDir, const std::string& toName,
                           const std::string& toPath, bool replace) REQUIRES(mu_);
  platform::FileInfo infoOf(const Node& n) const REQUIRES(mu_);
  // A folder sync of dir, already checked by refuse() under the lock, which it releases while the
  // sync runs.
  Status syncFolder(const NodePtr& dir, const std::string& path, long generation) REQUIRES(mu_);

  platform::Clock& clock_;
  mutable Mutex mu_;
  NodePtr root_ GUARDED_BY(mu_);
  FaultFn fault_ GUARDED_BY(mu_);
  long changes_ GUARDED_BY(mu_) = 0;
  long cutAt_ GUARDED_BY(mu_) = 0;  // changes_ value at which the power goes; 0: none armed
  bool cut_ GUARDED_BY(mu_) = false;
  long generation_ GUARDED_BY(mu_) = 0;  // moves on at each power cycle
  long syncs_ GUARDED_BY(mu_) = 0;       // folder syncs begun so far
  SyncGate syncGate_ GUARDED_BY(mu_);
};

}  // namespace orva::test
