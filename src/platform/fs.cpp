/*
 * Composes whole-file operations from the single steps of the Fs passed in, so the same logic runs
 * on the real disk or a substitute. A failed step ends the operation, and its error usually goes
 * up unchanged.
 */
#include "platform/fs.h"

#include <cerrno>
#include <utility>

#include "base/files.h"

namespace orva::platform {

Result<std::string> readFile(const std::string& path, Fs& fs) { return fs.readFile(path); }

Status writeFileInPlace(const std::string& path, std::string_view data, WriteMode how, mode_t mode, Fs& fs) {
  auto file = fs.openWrite(path, how == WriteMode::append ? OpenMode::append : OpenMode::truncate, mode);
  if (!file) return fail(file.error());
  // On this early return the unique_ptr closes the file; part of the data may already be in place.
  if (auto st = (*file)->append(data); !st) return st;
  return (*file)->close();
}

Status syncDir(const std::string& dir, Fs& fs) { return fs.syncDir(dir.empty() ? "." : dir); }

Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options, Fs& fs) {
  const std::string tmp = path + options.tempSuffix;
  // An exclusive create refuses a leftover temporary file. A failed open returns without removing
  // it, since another writer may own it.
  auto file = fs.openWrite(tmp, options.noReplace ? OpenMode::exclusive : OpenMode::truncate, options.mode);
  if (!file) return fail(file.error());
  auto abandon = [&](Error e) {
    file->reset();
    (void)fs.remove(tmp);
    return fail(std::move(e));
  };
  // The caller's mode is what must hold, whatever the umask did to the create.
  if (auto st = (*file)->setMode(options.mode); !st) return abandon(st.error());
  if (auto st = (*file)->append(data); !st) return abandon(st.error());
  // Flushing must come before the rename, or a crash could leave the target name on incomplete
  // data.
  if (auto st = (*file)->sync(); !st) return abandon(st.error());
  if (auto st = (*file)->close(); !st) return abandon(st.error());
  file->reset();
  if (options.beforeRename) {
    if (auto st = options.beforeRename(tmp); !st) {
      (void)fs.remove(tmp);
      return st;
    }
  }
  auto moved = options.noReplace ? fs.renameNoReplace(tmp, path) : fs.rename(tmp, path);
  if (!moved) {
    (void)fs.remove(tmp);
    return moved;
  }
  const std::string dir = dirName(path);
  // The target already holds the new content here, so a failed flush is not rolled back; callers
  // can tell this case by not_durable.
  if (auto st = options.syncFolder ? options.syncFolder(dir) : fs.syncDir(dir); !st) {
    return fail(Error(fmt::format("{} is written but may not survive a power cut: {}", path, st.error().message()),
                      ErrorKind::not_durable));
  }
  return {};
}

Status makeDirs(const std::string& dir, mode_t mode, Fs& fs) {
  if (dir.empty()) return {};
  if (auto info = fs.stat(dir)) {
    if (info->type == FileType::directory) return {};
    if (info->type != FileType::symlink) return fail(systemError("mkdir", dir, ENOTDIR));
    // A link: what it points at decides, as for mkdir -p.
  }
  std::string parent = dirName(dir);
  // Parents come first: a/b/c makes a, then a/b, then a/b/c. Stopping at "." and "/" ends the
  // recursion.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st = makeDirs(parent, mode, fs); !st) return st;
  }
  auto made = fs.makeDir(dir, mode);
  if (made || !made.error().is(ErrorKind::already_exists)) return made;
  // Taken meanwhile, or a link: fine when it is (or leads to) a folder.
  if (auto inside = fs.list(dir); !inside) return fail(systemError("mkdir", dir, ENOTDIR));
  return {};
}

bool fileExists(const std::string& path, Fs& fs) { return fs.stat(path).has_value(); }

}  // namespace orva::platform
