// The file-system seam on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/fs.h"

namespace orva::platform {
namespace {

// Owns one descriptor and closes it at the end of its scope; a negative number means none. Copies
// are forbidden because two owners would close the same number twice, the second time perhaps a
// file opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it; the -1 left behind keeps the destructor
  // away from it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::regular;
  if (S_ISDIR(mode)) return FileType::directory;
  if (S_ISLNK(mode)) return FileType::symlink;
  return FileType::other;
}

// The mask keeps the permission, set-ID and sticky bits and drops the file type, so st_mode
// 0100644 becomes 0644.
FileInfo infoOf(const struct stat& st) {
  return FileInfo{typeOf(st.st_mode), static_cast<std::int64_t>(st.st_size),
                  SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
                  static_cast<mode_t>(st.st_mode & 07777)};
}

// Joins a path for error messages only; the calls themselves work on the folder's descriptor. "/"
// and "x" give "/x", without a doubled slash.
std::string nameIn(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// A single entry name: no path separators, not "." or "..".
bool plainName(std::string_view name) {
  // The folder's calls resolve a name from its descriptor, and a slash or ".." would lead them out
  // of that folder.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Reads every entry of an open folder descriptor (which it takes over), sorted by name.
Result<std::vector<DirEntry>> listFd(int fd, const std::string& path) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // A failed fdopendir leaves the descriptor with us, so it is closed here; errno is saved first
    // because close may change it.
    int err = errno;
    ::close(fd);
    return fail(systemError("open", path, err));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call, as the work on an entry may have set it.
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") {
      errno = 0;
      continue;
    }
    FileType type = FileType::other;
    switch (e->d_type) {
      case DT_REG: type = FileType::regular; break;
      case DT_DIR: type = FileType::directory; break;
      case DT_LNK: type = FileType::symlink; break;
      // Some file systems do not report the type with the entry, so it is looked up without
      // following a link. If that fails, say because the entry has just gone, it stays other.
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(st.st_mode);
        break;
      }
      default: break;
    }
    out.push_back(DirEntry{std::string(name), type});
    errno = 0;
  }
  // Taken before closedir, which may overwrite errno and also closes the descriptor.
  int err = errno;
  ::closedir(d);
  if (err != 0) return fail(systemError("readdirent", path, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

class PosixFile final : public WritableFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  // write may take less than it was given: of 10 bytes it may accept 4, and the loop goes on with
  // the other 6. After an error, part of data may already be in the file.
  Status append(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(systemError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status setMode(mode_t mode) override {
    // The check spares the usual case a chmod, which is a journalled inode change on every write.
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return fail(systemError("stat", path_, errno));
    if ((st.st_mode & 07777) != mode && ::fchmod(fd_.get(), mode) != 0) return fail(systemError("chmod", path_, errno));
    return {};
  }

  Status sync() override {
    if (::fsync(fd_.get()) != 0) return fail(systemError("sync", path_, errno));
    return {};
  }

  // Lets the caller see an error that the destructor would swallow. The descriptor is released
  // before the result is known, so a failed close is not repeated, and a second call returns
  // success.
  Status close() override {
    if (fd_.get() < 0) return {};
    if (::close(fd_.release()) != 0) return fail(systemError("close", path_, errno));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

// Works through an open descriptor, so it stays with the same folder even if its path is renamed
// or replaced meanwhile. path_ serves the messages only.
class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<std::vector<DirEntry>> list() override {
    // A second descriptor: reading the entries moves the one that is read.
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", path_, errno));
    return listFd(fd, path_);
  }

  Result<FileInfo> stat(std::string_view name) override {
    const std::string n(name);
    if (!plainName(n)) return fail(systemError("stat", nameIn(path_, n), EINVAL));
    struct stat st;
    if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(systemError("stat", nameIn(path_, n), errno));
    }
    return infoOf(st);
  }

  Status remove(std::string_view name) override {
    const std::string n(name);
    if (!plainName(n)) return fail(systemError("remove", nameIn(path_, n), EINVAL));
    if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return fail(systemError("remove", nameIn(path_, n), errno));
    return {};
  }

  // Only the target is tied to this folder; from is an ordinary path, relative to the working
  // directory unless absolute. An existing file called name is replaced, and a source on another
  // file system is refused.
  Status moveIn(const std::string& from, std::string_view name) override {
    const std::string n(name);
    if (!plainName(n)) return fail(systemError("rename", nameIn(path_, n), EINVAL));
    if (::renameat(AT_FDCWD, from.c_str(), fd_.get(), n.c_str()) != 0) {
      return fail(systemError("rename", from, errno));
    }
    return {};
  }

  Status sync() override {
    if (::fsync(fd_.get()) != 0) return fail(systemError("sync", path_, errno));
    return {};
  }

 private:
  Fd fd_;
  std::string path_;
};

class PosixFs final : public Fs {
 public:
  // mode applies only when the call creates the file, and the umask reduces it: 0666 under umask
  // 022 gives 0644. PosixFile::setMode sets the exact bits.
  Result<std::unique_ptr<WritableFile>> openWrite(const std::string& path, OpenMode how, mode_t mode) override {
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    switch (how) {
      case OpenMode::exclusive: flags |= O_EXCL; break;
      case OpenMode::truncate: flags |= O_TRUNC; break;
      case OpenMode::append: flags |= O_APPEND; break;
    }
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return fail(systemError("open", path, errno));
    return std::make_unique<PosixFile>(fd, path);
  }

  Result<std::string> readFile(const std::string& path) override {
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
      // Reading to the end rather than to a size from stat also suits files that grow or report
      // size zero, such as those in /proc.
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("rename", from, errno));
    return {};
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // Only these two codes mean that the flag or the call is not supported and lead to the
    // fallback; an existing target (EEXIST) is reported at once.
    if (errno != EINVAL && errno != ENOSYS) return fail(systemError("rename", from, errno));
#endif
    // Where the file system lacks it: a hard link also refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(systemError("link", from, errno));
    ::unlink(from.c_str());
    return {};
  }

  // Syncing a file does not necessarily save its name: after a create or rename, the folder needs
  // its own fsync for the entry to survive a crash.
  Status syncDir(const std::string& dir) override {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fail(systemError("open", dir, errno));
    if (::fsync(fd.get()) != 0) return fail(systemError("sync", dir, errno));
    return {};
  }

  Result<std::vector<DirEntry>> list(const std::string& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(systemError("open", dir, errno));
    return listFd(fd, dir);
  }

  // lstat describes a link itself rather than its target, in line with PosixFolder::stat.
  Result<FileInfo> stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(systemError("stat", path, errno));
    return infoOf(st);
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(systemError("remove", path, errno));
    return {};
  }

  Status makeDir(const std::string& dir, mode_t mode) override {
    if (::mkdir(dir.c_str(), mode) != 0) return fail(systemError("mkdir", dir, errno));
    return {};
  }

  // Unlike stat above, chmod follows a link and changes its target; the umask plays no part.
  Status setMode(const std::string& path, mode_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return fail(systemError("chmod", path, errno));
    return {};
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& path) override {
    // O_NOFOLLOW looks at the last component only; links earlier in the path are still followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A link at the end gives ELOOP, or ENOTDIR where the kernel checks O_DIRECTORY first.
      int err = errno;
      struct stat st;
      // A plain file gives ENOTDIR as well, so lstat must confirm the link before the message
      // names one.
      if (err == ELOOP || (err == ENOTDIR && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
        return fail(Error(fmt::format("open {}: is a link, not a folder", path)));
      }
      return fail(systemError("open", path, err));
    }
    return std::make_unique<PosixFolder>(fd, path);
  }
};

}  // namespace

// Created at the first call and deliberately not deleted, so it can still be used by destructors
// that run at program exit.
Fs& Fs::system() {
  static PosixFs* const fs = new PosixFs();
  return *fs;
}

}  // namespace orva::platform
