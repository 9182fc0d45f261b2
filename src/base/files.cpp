#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orva {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Moves from to to unless to exists, atomically: renameat2 where the file system supports it,
// else a hard link (which also refuses an existing name) and removing the old name.
Status renameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(systemError("rename", from, errno));
#endif
  if (::link(from.c_str(), to.c_str()) != 0) return fail(systemError("link", from, errno));
  ::unlink(from.c_str());
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeFileInPlace(const std::string& path, std::string_view data, WriteMode how, mode_t mode) {
  const int flags = how == WriteMode::append ? O_APPEND : O_TRUNC;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, mode));
  if (fd.get() < 0) return fail(systemError("open", path, errno));
  if (auto st = writeAll(fd.get(), data, path); !st) return st;
  if (::close(fd.release()) != 0) return fail(systemError("close", path, errno));
  return {};
}

Status syncDir(const std::string& dir) {
  Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(systemError("sync", dir, errno));
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string tmp = path + options.tempSuffix;
  const int exclusive = options.noReplace ? O_EXCL : 0;
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | exclusive | O_CLOEXEC, options.mode));
  if (fd.get() < 0) return fail(systemError("open", tmp, errno));
  auto abandon = [&](Error e) {
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // The mode given to open is filtered by the umask; the caller's mode is what must hold. The
  // check spares the usual case a chmod, which is a journalled inode change on every write.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return abandon(systemError("stat", tmp, errno));
  if ((st.st_mode & 07777) != options.mode && ::fchmod(fd.get(), options.mode) != 0) {
    return abandon(systemError("chmod", tmp, errno));
  }
  if (auto st = writeAll(fd.get(), data, tmp); !st) return abandon(st.error());
  if (::fsync(fd.get()) != 0) return abandon(systemError("sync", tmp, errno));
  if (::close(fd.release()) != 0) {
    ::unlink(tmp.c_str());
    return fail(systemError("close", tmp, errno));
  }
  if (options.beforeRename) {
    if (auto st = options.beforeRename(tmp); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
  }
  if (options.noReplace) {
    if (auto st = renameNoReplace(tmp, path); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(systemError("rename", tmp, err));
  }
  return syncDir(dirName(path));
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto st2 = makeDirs(parent, mode); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(systemError("mkdir", dir, errno));
  return {};
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace orva
