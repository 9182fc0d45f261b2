// Whole-file reads and crash-safe writes. A write that must not be half-done goes to a temporary
// file in the same folder, is flushed to stable storage, renamed over the target, and the folder
// is flushed too, so after a crash the target holds either the old or the new content.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.h"

namespace orva {

Result<std::string> readFile(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  std::string tempSuffix = ".tmp";
};
Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Flushes a folder's entries (after a create, rename or delete inside it).
Status syncDir(const std::string& dir);
// Creates the folder and missing parents; an existing folder is fine.
Status makeDirs(const std::string& dir, mode_t mode = 0755);

std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
bool fileExists(const std::string& path);

}  // namespace orva
