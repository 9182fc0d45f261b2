// Whole-file reads and crash-safe writes. A write that must not be half-done goes to a temporary
// file in the same folder, is flushed to stable storage, renamed over the target, and the folder
// is flushed too, so after a crash the target holds either the old or the new content.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace orva {

Result<std::string> readFile(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::string tempSuffix = ".tmp";
  // Runs on the finished temporary file (written, flushed and closed) just before the rename, for a
  // last step such as limiting who may read it. An error abandons the write: the temporary file is
  // deleted, the target stays as it was, and the error is returned unchanged.
  std::function<Status(const std::string& tempPath)> beforeRename = nullptr;
  // Fail rather than replace an existing target, and rather than reuse a temporary file that
  // already exists (another writer holds it, or a crash left it): for names that must stay unique.
  bool noReplace = false;
};
Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Writes the whole of data to an open file descriptor; path only names the file in an error.
Status writeAll(int fd, std::string_view data, const std::string& path);

// A plain write in place, for files whose loss costs little (a log, a cache): the file is created
// with mode when missing, then replaced (truncate) or extended (append). Not crash-safe.
enum class WriteMode { truncate, append };
Status writeFileInPlace(const std::string& path, std::string_view data, WriteMode how, mode_t mode = 0644);

// Flushes a folder's entries (after a create, rename or delete inside it).
Status syncDir(const std::string& dir);
// Creates the folder and missing parents; an existing folder is fine.
Status makeDirs(const std::string& dir, mode_t mode = 0755);

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
bool fileExists(const std::string& path);

}  // namespace orva
