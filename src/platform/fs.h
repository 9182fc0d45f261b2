// The file-system seam. Every file and folder operation of the program goes through an Fs, so a test
// can put a fault-injecting one in its place (tests/support/fault_fs.h). Failures keep the system's
// reason in their text and carry ErrorKind::already_exists / not_found when the system said so, so a
// caller never asks the disk again why a call failed. Below the interface are the whole-file helpers
// everyone uses (crash-safe replace, in-place writes, making folders, one folder lister).
// Thread-safety: Fs::system() lives forever and may be used from any thread at once; a File or Folder
// object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace orva::platform {

enum class FileType { regular, directory, symlink, other };

// What stat tells of one name; a link is described, never followed.
struct FileInfo {
  FileType type = FileType::other;
  std::int64_t size = 0;
  SysTime modified{};
  mode_t mode = 0;  // permission and set-id bits
};

struct DirEntry {
  std::string name;
  FileType type = FileType::other;  // of the entry itself, not of what a link points at
  bool operator==(const DirEntry&) const = default;
};

// A file open for writing. Closing it in the destructor ignores errors; call close() to see them.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  virtual Status append(std::string_view data) = 0;
  // Makes the permission bits exactly mode (creation filters them through the umask).
  virtual Status setMode(mode_t mode) = 0;
  // Flushes the file's data to stable storage.
  virtual Status sync() = 0;
  virtual Status close() = 0;
};

// A folder opened without following a link at its last element. Names given to it are entries
// directly inside it, so nothing a local user links into place can redirect these calls.
class Folder {
 public:
  virtual ~Folder() = default;
  // The entries, sorted by name, without "." and "..".
  virtual Result<std::vector<DirEntry>> list() = 0;
  virtual Result<FileInfo> stat(std::string_view name) = 0;
  // Removes a file (never a folder).
  virtual Status remove(std::string_view name) = 0;
  // Moves the file at path from (anywhere on the same file system) into this folder as name,
  // replacing an entry of that name.
  virtual Status moveIn(const std::string& from, std::string_view name) = 0;
  // Flushes the folder's entries (after a create, move or remove inside it).
  virtual Status sync() = 0;
};

enum class OpenMode {
  exclusive,  // create; already_exists when the name is taken
  truncate,   // create or empty an existing file
  append,     // create or extend an existing file
};

class Fs {
 public:
  virtual ~Fs() = default;

  // The computer's file system.
  static Fs& system();

  // Opens path for writing, creating it with mode (filtered by the umask) when missing.
  virtual Result<std::unique_ptr<WritableFile>> openWrite(const std::string& path, OpenMode how, mode_t mode) = 0;
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // Replaces to atomically.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Moves from to to unless to exists (already_exists), atomically.
  virtual Status renameNoReplace(const std::string& from, const std::string& to) = 0;
  // Flushes a folder's entries (after a create, rename or remove inside it).
  virtual Status syncDir(const std::string& dir) = 0;
  // The entries of a folder, sorted by name, without "." and "..".
  virtual Result<std::vector<DirEntry>> list(const std::string& dir) = 0;
  // Describes path without following a link at its last element.
  virtual Result<FileInfo> stat(const std::string& path) = 0;
  // Removes a file (never a folder).
  virtual Status remove(const std::string& path) = 0;
  // Creates one folder (its parent must exist); already_exists when the name is taken.
  virtual Status makeDir(const std::string& dir, mode_t mode) = 0;
  // Sets the permission bits of path (following links, like chmod).
  virtual Status setMode(const std::string& path, mode_t mode) = 0;
  // Opens a folder; fails when path is a link or not a folder.
  virtual Result<std::unique_ptr<Folder>> openFolder(const std::string& path) = 0;
};

// ---- Whole-file helpers ------------------------------------------------------------------------

Result<std::string> readFile(const std::string& path, Fs& fs = Fs::system());

struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::string tempSuffix = ".tmp";
  // Runs on the finished temporary file (written, flushed and closed) just before the rename, for a
  // last step such as limiting who may read it. An error abandons the write: the temporary file is
  // deleted, the target stays as it was, and the error is returned unchanged.
  std::function<Status(const std::string& tempPath)> beforeRename = nullptr;
  // Fail rather than replace an existing target, and rather than reuse a temporary file that
  // already exists (another writer holds it, or a crash left it): for names that must stay unique.
  // Only those two refusals carry ErrorKind::already_exists.
  bool noReplace = false;
  // Flushes the folder after the rename (default: Fs::syncDir of the folder). A writer whose
  // threads may share one flush of the folder passes its own; it must return only once every entry
  // change made in the folder before the call is on stable storage.
  std::function<Status(const std::string& dir)> syncFolder = nullptr;
};
// A crash-safe replace: a temporary file in the same folder is written and flushed, renamed onto
// path, and the folder is flushed, so after a crash path holds the old or the new content. A failure
// of that last flush carries ErrorKind::not_durable: path already holds the new content.
Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {},
                       Fs& fs = Fs::system());

// A plain write in place, for files whose loss costs little (a log, a cache): the file is created
// with mode when missing, then replaced (truncate) or extended (append). Not crash-safe.
enum class WriteMode { truncate, append };
Status writeFileInPlace(const std::string& path, std::string_view data, WriteMode how, mode_t mode = 0644,
                        Fs& fs = Fs::system());

// Flushes a folder's entries (after a create, rename or delete inside it).
Status syncDir(const std::string& dir, Fs& fs = Fs::system());
// Creates the folder and missing parents; an existing folder is fine, anything else by that name
// is not.
Status makeDirs(const std::string& dir, mode_t mode = 0755, Fs& fs = Fs::system());
// True when something (a link included) has that name.
bool fileExists(const std::string& path, Fs& fs = Fs::system());

}  // namespace orva::platform
