// The file-system seam on Windows. Paths stay UTF-8 inside the program and become UTF-16 only at
// the calls below. Every open passes FILE_FLAG_OPEN_REPARSE_POINT, so a link (a symbolic link or a
// junction) at the last element of a path is seen as itself and refused, never followed.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/windows/utf16.h"
#include "platform/fs.h"
#include "platform/windows/handle.h"

namespace orva::platform {
namespace {

using win::UniqueHandle;

// Everyone else may read, write, rename and delete while a handle is open, as on POSIX: a reader
// never blocks the crash-safe replace of the file it reads.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Error lastError(std::string_view op, const std::string& path) { return windowsError(op, path, ::GetLastError()); }

// Links are the reparse points that name another file: symbolic links and junctions. Other reparse
// points (deduplicated or cloud files) are ordinary files whose data a file-system filter supplies.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

FileType typeOf(DWORD attributes, DWORD reparseTag) {
  if (isLink(attributes, reparseTag)) return FileType::symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::other;
  return FileType::regular;
}

// Windows keeps no permission bits: the read-only attribute alone shows as the write bits.
mode_t modeOf(DWORD attributes) {
  const mode_t mode = attributes & FILE_ATTRIBUTE_DIRECTORY ? 0777 : 0666;
  return attributes & FILE_ATTRIBUTE_READONLY ? mode & ~0222 : mode;
}
bool readOnly(mode_t mode) { return (mode & 0200) == 0; }

SysTime timeOf(FILETIME ft) {
  // 100-nanosecond ticks since 1601-01-01 UTC.
  constexpr long long kTicksTo1970 = 116444736000000000LL;
  const long long ticks = (static_cast<long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds((ticks - kTicksTo1970) * 100)));
}

struct HandleInfo {
  BY_HANDLE_FILE_INFORMATION basic{};
  DWORD reparseTag = 0;
};

Result<HandleInfo> infoOfHandle(HANDLE h, const std::string& path) {
  HandleInfo out;
  if (!::GetFileInformationByHandle(h, &out.basic)) return fail(lastError("stat", path));
  if (out.basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return fail(lastError("stat", path));
    }
    out.reparseTag = tag.ReparseTag;
  }
  return out;
}

FileInfo fileInfoOf(const HandleInfo& info) {
  const auto& b = info.basic;
  return FileInfo{typeOf(b.dwFileAttributes, info.reparseTag),
                  static_cast<std::int64_t>((static_cast<std::uint64_t>(b.nFileSizeHigh) << 32) | b.nFileSizeLow),
                  timeOf(b.ftLastWriteTime), modeOf(b.dwFileAttributes)};
}

Error isALink(const std::string& path, std::string_view what) {
  return Error(fmt::format("open {}: is a link, not a {}", path, what));
}

// Opens path without following a link at its end. A link is refused; a reparse point of another
// kind is opened again through its filter, which supplies its data.
Result<UniqueHandle> openNoFollow(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                            std::string_view what) {
  const std::wstring wide = utf8ToWide(path);
  UniqueHandle h(::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return fail(lastError("open", path));
  auto info = infoOfHandle(h.get(), path);
  if (!info) return fail(info.error());
  if (!(info->basic.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return h;
  if (isLink(info->basic.dwFileAttributes, info->reparseTag)) return fail(isALink(path, what));
  UniqueHandle through(::CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!through.valid()) return fail(lastError("open", path));
  return through;
}

// A single entry name: no separators, no drive or stream colon, not "." or "..".
bool plainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

std::string nameIn(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('\\');
  out.append(name);
  return out;
}

Result<std::vector<DirEntry>> listPath(const std::string& dir) {
  const std::wstring pattern = utf8ToWide(nameIn(dir.empty() ? "." : dir, "*"));
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    // A folder with no entries at all (a drive's root can be one) answers "no file found".
    const DWORD err = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(utf8ToWide(dir.empty() ? "." : dir).c_str());
    const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
    if (err == ERROR_FILE_NOT_FOUND && folder) return out;
    return fail(windowsError("open", dir, err));
  }
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    // For a reparse point the find data carry its tag in dwReserved0.
    out.push_back(DirEntry{wideToUtf8(name), typeOf(data.dwFileAttributes, data.dwReserved0)});
  } while (::FindNextFileW(find, &data));
  const DWORD err = ::GetLastError();
  ::FindClose(find);
  if (err != ERROR_NO_MORE_FILES) return fail(windowsError("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status setReadOnly(HANDLE h, const std::string& path, bool wanted) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return fail(lastError("stat", path));
  // The check spares the usual case a metadata write.
  if (((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) == wanted) return {};
  DWORD attributes = basic.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
  if (wanted) attributes |= FILE_ATTRIBUTE_READONLY;
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  FILE_BASIC_INFO change{};  // zero times: left as they are
  change.FileAttributes = attributes;
  if (!::SetFileInformationByHandle(h, FileBasicInfo, &change, sizeof change)) return fail(lastError("chmod", path));
  return {};
}

Status moveFile(const std::string& from, const std::string& to, DWORD flags) {
  if (!::MoveFileExW(utf8ToWide(from).c_str(), utf8ToWide(to).c_str(), flags)) return fail(lastError("rename", from));
  return {};
}

// MinGW's headers name this class only for targets newer than this program's oldest Windows 10.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// Puts from in to's place in one step. With POSIX semantics (Windows 10 1809 and later, on NTFS)
// a file that another handle holds open (shared for delete, as every handle here) is replaced
// too, as on Linux, and the reader keeps reading the old content; MoveFileExW, taken where that is
// not offered, refuses such a target ("access denied"). A link at from is moved as itself.
Status replaceFile(const std::string& from, const std::string& to) {
  {
    UniqueHandle h(::CreateFileW(utf8ToWide(from).c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError("rename", from));
    const std::wstring target = utf8ToWide(to);
    std::vector<wchar_t> buf((sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t)) / sizeof(wchar_t) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::copy(target.begin(), target.end(), info->FileName);
    const DWORD size = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    if (::SetFileInformationByHandle(h.get(), kFileRenameInfoEx, info, size)) return {};
    const DWORD err = ::GetLastError();
    // Not offered by this system or file system (Wine 8 answers the first).
    if (err != ERROR_INVALID_PARAMETER && err != ERROR_NOT_SUPPORTED && err != ERROR_INVALID_FUNCTION) {
      return fail(windowsError("rename", from, err));
    }
  }
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

Status removeFile(const std::string& path) {
  const std::wstring wide = utf8ToWide(path);
  if (::DeleteFileW(wide.c_str())) return {};
  DWORD err = ::GetLastError();
  // POSIX removes a read-only file (the folder's rights decide); Windows first wants the attribute off.
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (err == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
      !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    if (::SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) && ::DeleteFileW(wide.c_str())) {
      return {};
    }
    err = ::GetLastError();
    ::SetFileAttributesW(wide.c_str(), attributes);
  }
  return fail(windowsError("remove", path, err));
}

Status flushFolder(const std::string& dir) {
  // A folder handle opened for writing (FILE_FLAG_BACKUP_SEMANTICS opens folders) flushes the
  // folder's entries on NTFS. This is what makes a rename durable: MOVEFILE_WRITE_THROUGH waits
  // only for moves that copy across volumes.
  UniqueHandle h(::CreateFileW(utf8ToWide(dir).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(lastError("open", dir));
  if (!::FlushFileBuffers(h.get())) return fail(lastError("sync", dir));
  return {};
}

class WindowsFile final : public WritableFile {
 public:
  WindowsFile(UniqueHandle h, std::string path) : h_(h.release()), path_(std::move(path)) {}

  Status append(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(h_.get(), data.data(), chunk, &n, nullptr)) return fail(lastError("write", path_));
      data.remove_prefix(n);
    }
    return {};
  }

  Status setMode(mode_t mode) override { return setReadOnly(h_.get(), path_, readOnly(mode)); }

  Status sync() override {
    if (!::FlushFileBuffers(h_.get())) return fail(lastError("sync", path_));
    return {};
  }

  Status close() override {
    if (!h_.valid()) return {};
    if (!::CloseHandle(h_.release())) return fail(lastError("close", path_));
    return {};
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

// The folder's handle is held without FILE_SHARE_DELETE: while it is open nobody can rename or
// delete the folder (and NTFS refuses to rename a folder above an open one), so no link can be put
// in its place to redirect a name inside it, and the calls below may go by path.
class WindowsFolder final : public Folder {
 public:
  WindowsFolder(UniqueHandle h, std::string path) : h_(h.release()), path_(std::move(path)) {}

  Result<std::vector<DirEntry>> list() override { return listPath(path_); }

  Result<FileInfo> stat(std::string_view name) override {
    if (!plainName(name)) return fail(windowsError("stat", nameIn(path_, name), ERROR_INVALID_NAME));
    return statPath(nameIn(path_, name));
  }

  Status remove(std::string_view name) override {
    if (!plainName(name)) return fail(windowsError("remove", nameIn(path_, name), ERROR_INVALID_NAME));
    return removeFile(nameIn(path_, name));
  }

  Status moveIn(const std::string& from, std::string_view name) override {
    if (!plainName(name)) return fail(windowsError("rename", nameIn(path_, name), ERROR_INVALID_NAME));
    return replaceFile(from, nameIn(path_, name));
  }

  Status sync() override { return flushFolder(path_); }

  static Result<FileInfo> statPath(const std::string& path) {
    // No access right is asked for: describing a file needs none, so a file open elsewhere is seen.
    UniqueHandle h(::CreateFileW(utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError("stat", path));
    auto info = infoOfHandle(h.get(), path);
    if (!info) return fail(info.error());
    return fileInfoOf(*info);
  }

 private:
  UniqueHandle h_;
  std::string path_;
};

class WindowsFs final : public Fs {
 public:
  Result<std::unique_ptr<WritableFile>> openWrite(const std::string& path, OpenMode how, mode_t mode) override {
    // Appending asks only for FILE_APPEND_DATA, so every write lands at the end, as with O_APPEND.
    const DWORD access = (how == OpenMode::append ? FILE_APPEND_DATA : GENERIC_WRITE) | FILE_READ_ATTRIBUTES |
                         FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;
    // A truncating open first opens (or creates) without truncating, so that a link in the way is
    // refused before anything is changed.
    const DWORD disposition = how == OpenMode::exclusive ? CREATE_NEW : OPEN_ALWAYS;
    const DWORD attributes = readOnly(mode) ? FILE_ATTRIBUTE_READONLY : 0;
    auto h = openNoFollow(path, access, disposition, attributes, "file");
    if (!h) return fail(h.error());
    if (how == OpenMode::truncate) {
      FILE_END_OF_FILE_INFO end{};
      if (!::SetFileInformationByHandle(h->get(), FileEndOfFileInfo, &end, sizeof end)) {
        return fail(lastError("open", path));
      }
    }
    return std::make_unique<WindowsFile>(std::move(*h), path);
  }

  Result<std::string> readFile(const std::string& path) override {
    auto h = openNoFollow(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, "file");
    if (!h) return fail(h.error());
    std::string out;
    char buf[65536];
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(h->get(), buf, sizeof buf, &n, nullptr)) return fail(lastError("read", path));
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }

  Status rename(const std::string& from, const std::string& to) override {
    return replaceFile(from, to);
  }

  Status renameNoReplace(const std::string& from, const std::string& to) override {
    // Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target in the same step.
    return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
  }

  Status syncDir(const std::string& dir) override { return flushFolder(dir); }

  Result<std::vector<DirEntry>> list(const std::string& dir) override { return listPath(dir); }

  Result<FileInfo> stat(const std::string& path) override { return WindowsFolder::statPath(path); }

  Status remove(const std::string& path) override { return removeFile(path); }

  Status makeDir(const std::string& dir, mode_t) override {
    // The mode is not applied: the read-only attribute of a folder does not guard what is in it.
    if (!::CreateDirectoryW(utf8ToWide(dir).c_str(), nullptr)) return fail(lastError("mkdir", dir));
    return {};
  }

  Status setMode(const std::string& path, mode_t mode) override {
    // Opened following a link, like chmod; a folder keeps its attributes (see makeDir).
    UniqueHandle h(::CreateFileW(utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(lastError("chmod", path));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h.get(), &info)) return fail(lastError("chmod", path));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return setReadOnly(h.get(), path, readOnly(mode));
  }

  Result<std::unique_ptr<Folder>> openFolder(const std::string& path) override {
    const std::wstring wide = utf8ToWide(path);
    UniqueHandle h(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(lastError("open", path));
    auto info = infoOfHandle(h.get(), path);
    if (!info) return fail(info.error());
    const DWORD attributes = info->basic.dwFileAttributes;
    if (isLink(attributes, info->reparseTag)) return fail(isALink(path, "folder"));
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return fail(systemError("open", path, ENOTDIR));
    return std::make_unique<WindowsFolder>(std::move(h), path);
  }
};

}  // namespace

Fs& Fs::system() {
  static WindowsFs* const fs = new WindowsFs();
  return *fs;
}

}  // namespace orva::platform
