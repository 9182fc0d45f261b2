#include "base/files.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>

#include "base/windows/utf16.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/fault_fs.h"
#include "support/wine.h"

namespace orva {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// "op path: reason". The reason is the system's own text: checked word for word on Linux; on
// Windows it differs between Windows and Wine, so there the kind tells which failure it was.
void expectSystemError(const Error& e, const std::string& opAndPath, std::string_view posixReason,
                       ErrorKind kind) {
#if defined(_WIN32)
  (void)posixReason;
  EXPECT_EQ(e.message().rfind(opAndPath + ": ", 0), 0u) << e.message();
  EXPECT_GT(e.message().size(), opAndPath.size() + 2) << e.message();
  EXPECT_EQ(e.kind(), kind) << e.message();
#else
  EXPECT_EQ(e.message(), opAndPath + ": " + std::string(posixReason));
  EXPECT_EQ(e.kind(), kind) << e.message();
#endif
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    for (int i = 0; i < 100 && dir_.empty(); ++i) {
      const fs::path p = fs::temp_directory_path() / fmt::format("orva-files-{:08x}", random());
      if (fs::create_directory(p)) dir_ = utf8(p);
    }
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(fs::path(std::u8string(dir_.begin(), dir_.end())), ec);
  }

  // Names in the folder, to see that no temporary file is left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : platform::Fs::system().list(dir_).value_or(std::vector<platform::DirEntry>{})) {
      out.push_back(e.name);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplaces) {
  const std::string path = joinPath(dir_, "state.json");
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  EXPECT_EQ(readFile(path).value_or(""), "first");

  const std::string big(200'000, 'x');  // more than one write's worth
  ASSERT_TRUE(writeFileAtomic(path, big, {.mode = 0600}));
  EXPECT_EQ(readFile(path).value_or(""), big);

  ASSERT_TRUE(writeFileAtomic(path, ""));
  EXPECT_EQ(readFile(path).value_or("?"), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "b"), "x", {.tempSuffix = ".part"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"b", "state.json"}));
}

TEST_F(FilesTest, InPlaceWritesTruncateOrAppend) {
  const std::string path = joinPath(dir_, "orders.jsonl");
  ASSERT_TRUE(writeFileInPlace(path, "one\n", WriteMode::append));
  ASSERT_TRUE(writeFileInPlace(path, "two\n", WriteMode::append));
  EXPECT_EQ(readFile(path).value_or(""), "one\ntwo\n");
  ASSERT_TRUE(writeFileInPlace(path, "new", WriteMode::truncate));
  EXPECT_EQ(readFile(path).value_or(""), "new");
}

#if !defined(_WIN32)
// POSIX permission bits and the umask; Windows keeps only a read-only attribute (tested below).
TEST_F(FilesTest, AtomicWriteGivesTheModeWhateverTheUmask) {
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string path = joinPath(dir_, "state.json");
  const mode_t oldMask = ::umask(077);
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_TRUE(writeFileAtomic(path, "second", {.mode = 0600}));
  ::umask(oldMask);
  EXPECT_EQ(modeOf(path), 0600u);

  const std::string deep = joinPath(dir_, "a/b");
  ASSERT_TRUE(makeDirs(deep, 0700));
  EXPECT_EQ(modeOf(deep) & 0777, 0700u);
}
#endif

TEST_F(FilesTest, FailedWriteLeavesTargetAndFolderAsTheyWere) {
  // Missing folder: nothing can be created.
  auto missing = writeFileAtomic(joinPath(dir_, "no/such/file"), "x");
  ASSERT_FALSE(missing);
  expectSystemError(missing.error(), "open " + joinPath(dir_, "no/such/file.tmp"), "No such file or directory",
                    ErrorKind::not_found);

  // The rename fails because a folder sits at the target: the temporary file is removed again.
  const std::string target = joinPath(dir_, "target");
  ASSERT_TRUE(makeDirs(joinPath(target, "inner")));
  auto st = writeFileAtomic(target, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("rename " + target + ".tmp: ", 0), 0u) << st.error().message();
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
}

TEST_F(FilesTest, ReadFileReportsTheSystemError) {
  auto r = readFile(joinPath(dir_, "absent"));
  ASSERT_FALSE(r);
  expectSystemError(r.error(), "open " + joinPath(dir_, "absent"), "No such file or directory", ErrorKind::not_found);

  const std::string binary("a\0b\xff\r\n\x1a", 7);  // nothing is translated, on any system
  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "bin"), binary));
  EXPECT_EQ(readFile(joinPath(dir_, "bin")).value_or(""), binary);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  const std::string deep = joinPath(dir_, "a/b/c");
  ASSERT_TRUE(makeDirs(deep + "/", 0700));
  EXPECT_TRUE(fs::is_directory(fs::path(std::u8string(deep.begin(), deep.end()))));
  EXPECT_TRUE(makeDirs(deep));  // existing: fine
  EXPECT_TRUE(makeDirs(""));

  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "file"), "x"));
  auto st = makeDirs(joinPath(dir_, "file/sub"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + joinPath(dir_, "file") + ": Not a directory");
  EXPECT_TRUE(fileExists(joinPath(dir_, "file")));
  EXPECT_FALSE(fileExists(joinPath(dir_, "file/sub")));
}

template <typename T>
Status statusOf(const Result<T>& r) {
  if (r) return {};
  return fail(r.error());
}

TEST_F(FilesTest, SeamMarksTheReasonsCallersActOn) {
  platform::Fs& sys = platform::Fs::system();
  const std::string a = joinPath(dir_, "a"), b = joinPath(dir_, "b"), none = joinPath(dir_, "none");
  ASSERT_TRUE(writeFileAtomic(a, "1"));
  ASSERT_TRUE(writeFileAtomic(b, "2"));
  struct Case {
    const char* what;
    Status got;
    ErrorKind want;
  } cases[] = {
      {"exclusive create", statusOf(sys.openWrite(a, platform::OpenMode::exclusive, 0600)),
       ErrorKind::already_exists},
      {"rename without replace", sys.renameNoReplace(a, b), ErrorKind::already_exists},
      {"make a folder", sys.makeDir(a, 0700), ErrorKind::already_exists},
      {"stat", statusOf(sys.stat(none)), ErrorKind::not_found},
      {"remove", sys.remove(none), ErrorKind::not_found},
      {"read", statusOf(sys.readFile(none)), ErrorKind::not_found},
      {"list", statusOf(sys.list(none)), ErrorKind::not_found},
      {"open a folder", statusOf(sys.openFolder(none)), ErrorKind::not_found},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().is(c.want)) << c.what << ": " << c.got.error().message();
  }
  EXPECT_EQ(readFile(a).value_or(""), "1");
  EXPECT_EQ(readFile(b).value_or(""), "2");
}

TEST_F(FilesTest, StatAndListDescribeEntries) {
  platform::Fs& sys = platform::Fs::system();
  const std::string file = joinPath(dir_, "f");
  const SysTime before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  ASSERT_TRUE(writeFileAtomic(file, "12345"));
  ASSERT_TRUE(makeDirs(joinPath(dir_, "d")));
  auto info = sys.stat(file);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, platform::FileType::regular);
  EXPECT_EQ(info->size, 5);
  EXPECT_GT(info->modified, before);
  EXPECT_LT(info->modified, std::chrono::system_clock::now() + std::chrono::seconds(5));
  auto folder = sys.stat(joinPath(dir_, "d"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, platform::FileType::directory);
  EXPECT_EQ(sys.list(dir_).value_or(std::vector<platform::DirEntry>{}),
            (std::vector<platform::DirEntry>{{"d", platform::FileType::directory},
                                              {"f", platform::FileType::regular}}));
}

TEST_F(FilesTest, ThaiNamesRoundTrip) {
  platform::Fs& sys = platform::Fs::system();
  const std::string name = "ผลตรวจ-ก.txt";
  const std::string path = joinPath(dir_, name);
  ASSERT_TRUE(writeFileAtomic(path, "ผล"));
  EXPECT_EQ(readFile(path).value_or(""), "ผล");
  EXPECT_EQ(entries(), std::vector<std::string>{name});
  auto folder = sys.openFolder(dir_);
  ASSERT_TRUE(folder);
  auto info = (*folder)->stat(name);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->size, 6);
#if defined(_WIN32)
  // On disk under its own UTF-16 name, not a code-page reading of the UTF-8 bytes.
  const std::wstring wide = utf8ToWide(dir_) + L"\\\u0e1c\u0e25\u0e15\u0e23\u0e27\u0e08-\u0e01.txt";
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
#endif
  ASSERT_TRUE((*folder)->remove(name));
  EXPECT_TRUE(entries().empty());
}

TEST_F(FilesTest, FolderActsOnlyOnEntriesDirectlyInside) {
  platform::Fs& sys = platform::Fs::system();
  const std::string real = joinPath(dir_, "real");
  ASSERT_TRUE(makeDirs(joinPath(real, "sub")));
  ASSERT_TRUE(writeFileAtomic(joinPath(real, "f"), "x"));
  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "outside"), "x"));

  auto notFolder = sys.openFolder(joinPath(real, "f"));
  ASSERT_FALSE(notFolder);
  EXPECT_EQ(notFolder.error().message(), "open " + joinPath(real, "f") + ": Not a directory");
  auto folder = sys.openFolder(real);
  ASSERT_TRUE(folder) << folder.error().message();
  auto names = (*folder)->list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<platform::DirEntry>{{"f", platform::FileType::regular},
                                                      {"sub", platform::FileType::directory}}));
  std::vector<std::string> refused = {"../outside", "..", ".", ""};
#if defined(_WIN32)
  // Backslashes, drives and alternate data streams reach outside the entry too.
  refused.insert(refused.end(), {"..\\outside", "f:hidden", "C:outside"});
#endif
  for (const auto& name : refused) {
    EXPECT_FALSE((*folder)->remove(name)) << name;
    EXPECT_FALSE((*folder)->stat(name)) << name;
    EXPECT_FALSE((*folder)->moveIn(joinPath(dir_, "outside"), name)) << name;
  }
  EXPECT_FALSE((*folder)->remove("sub"));
  EXPECT_TRUE(fileExists(joinPath(dir_, "outside")));
  EXPECT_EQ(readFile(joinPath(real, "f")).value_or(""), "x");

  ASSERT_TRUE((*folder)->moveIn(joinPath(dir_, "outside"), "moved"));
  EXPECT_EQ(readFile(joinPath(real, "moved")).value_or(""), "x");
  ASSERT_TRUE((*folder)->sync());
  ASSERT_TRUE((*folder)->remove("moved"));
  EXPECT_FALSE(fileExists(joinPath(real, "moved")));
}

// A link to a folder: a symbolic link on POSIX, a junction on Windows (which needs no privilege).
// False when this system cannot make one.
bool makeFolderLink(const std::string& target, const std::string& link) {
#if defined(_WIN32)
  if (!::CreateDirectoryW(utf8ToWide(link).c_str(), nullptr)) return false;
  HANDLE h = ::CreateFileW(utf8ToWide(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // A mount-point reparse buffer: the NT form of the target, then an empty display name.
  const std::wstring nt = L"\\??\\" + utf8ToWide(target);
  const WORD bytes = static_cast<WORD>(nt.size() * sizeof(wchar_t));
  std::vector<BYTE> buf(8 + 8 + bytes + 2 * sizeof(wchar_t), 0);
  auto put = [&](size_t at, auto value) { std::memcpy(buf.data() + at, &value, sizeof value); };
  put(0, DWORD(IO_REPARSE_TAG_MOUNT_POINT));
  put(4, WORD(buf.size() - 8));
  put(8, WORD(0));                                // substitute name: offset, length
  put(10, bytes);
  put(12, WORD(bytes + sizeof(wchar_t)));         // print name: offset, length
  put(14, WORD(0));
  std::memcpy(buf.data() + 16, nt.data(), bytes);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), static_cast<DWORD>(buf.size()), nullptr, 0,
                                    &returned, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(utf8ToWide(link).c_str());
  return ok;
#else
  return ::symlink(target.c_str(), link.c_str()) == 0;
#endif
}

TEST_F(FilesTest, AFolderLinkIsSeenButNeverFollowed) {
  platform::Fs& sys = platform::Fs::system();
  const std::string real = joinPath(dir_, "real"), link = joinPath(dir_, "link");
  ASSERT_TRUE(makeDirs(real));
  ASSERT_TRUE(writeFileAtomic(joinPath(real, "f"), "x"));
  if (!makeFolderLink(real, link)) GTEST_SKIP() << "this system cannot make a folder link (Wine 8 has no junctions)";

  auto opened = sys.openFolder(link);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "open " + link + ": is a link, not a folder");
  auto info = sys.stat(link);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->type, platform::FileType::symlink);
  EXPECT_EQ(sys.list(dir_).value_or(std::vector<platform::DirEntry>{}),
            (std::vector<platform::DirEntry>{{"link", platform::FileType::symlink},
                                              {"real", platform::FileType::directory}}));
  // makeDirs takes a link that leads to a folder for that folder, as mkdir -p does.
  EXPECT_TRUE(makeDirs(link));
  EXPECT_EQ(readFile(joinPath(real, "f")).value_or(""), "x");
}

#if defined(_WIN32)
// A link to a file is refused by every open, never read or written through. Making one needs a
// privilege (or developer mode) on Windows; Wine 8 answers success without making anything.
TEST_F(FilesTest, AFileLinkIsRefusedNotFollowed) {
  platform::Fs& sys = platform::Fs::system();
  const std::string target = joinPath(dir_, "target"), link = joinPath(dir_, "link");
  ASSERT_TRUE(writeFileAtomic(target, "secret"));
  ::CreateSymbolicLinkW(utf8ToWide(link).c_str(), utf8ToWide(target).c_str(),
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  if (::GetFileAttributesW(utf8ToWide(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "this system made no file link";
  }
  auto read = sys.readFile(link);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "open " + link + ": is a link, not a file");
  for (auto how : {platform::OpenMode::truncate, platform::OpenMode::append, platform::OpenMode::exclusive}) {
    EXPECT_FALSE(sys.openWrite(link, how, 0644));
  }
  EXPECT_EQ(sys.stat(link).value_or(platform::FileInfo{}).type, platform::FileType::symlink);
  EXPECT_EQ(readFile(target).value_or(""), "secret");
  ASSERT_TRUE(sys.remove(link));  // the link goes, the file stays
  EXPECT_EQ(readFile(target).value_or(""), "secret");
}

// A reader that holds the file open, sharing it as every handle of the program does, must not
// stop a crash-safe replace or a removal (the spool and the console read while the bridge writes).
TEST_F(FilesTest, AnOpenReaderDoesNotBlockReplaceOrRemove) {
  const std::string path = joinPath(dir_, "state.json");
  ASSERT_TRUE(writeFileAtomic(path, "old"));
  HANDLE reader = ::CreateFileW(utf8ToWide(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  if (!test::underWine()) {  // Wine 8 has no rename with POSIX semantics, like Windows before 1809
    auto replaced = writeFileAtomic(path, "new");
    EXPECT_TRUE(replaced) << replaced.error().message();
    EXPECT_EQ(readFile(path).value_or(""), "new");
    char old[4] = {};
    DWORD n = 0;
    EXPECT_TRUE(::ReadFile(reader, old, 3, &n, nullptr));
    EXPECT_EQ(std::string(old, n), "old");  // the reader keeps what it opened
  }
  auto removed = platform::Fs::system().remove(path);
  EXPECT_TRUE(removed) << removed.error().message();
  ::CloseHandle(reader);
}

// Windows keeps one permission: the read-only attribute, set when the mode gives the owner no write.
TEST_F(FilesTest, ReadOnlyModeIsTheReadOnlyAttribute) {
  platform::Fs& sys = platform::Fs::system();
  const std::string path = joinPath(dir_, "ro");
  ASSERT_TRUE(writeFileAtomic(path, "x", {.mode = 0444}));
  EXPECT_EQ(sys.stat(path).value_or(platform::FileInfo{}).mode, 0444u);
  EXPECT_EQ(readFile(path).value_or(""), "x");

  ASSERT_TRUE(sys.setMode(path, 0600));
  EXPECT_EQ(sys.stat(path).value_or(platform::FileInfo{}).mode, 0666u);
  ASSERT_TRUE(writeFileInPlace(path, "y", WriteMode::truncate));
  EXPECT_EQ(readFile(path).value_or(""), "y");

  // Removing goes by the folder's rights, as on POSIX: the attribute does not stop it.
  ASSERT_TRUE(sys.setMode(path, 0400));
  auto removed = sys.remove(path);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(fileExists(path));
}
#endif

// Where a crash-safe replace fails decides what the caller may conclude: before the rename the
// target is untouched and nothing is left behind; after it the target is new but not durable.
TEST(AtomicWriteFaults, EachFailureLeavesAKnownStateAndKind) {
  using Op = test::FaultFs::Op;
  struct Case {
    Op op;
    std::string target;  // content after the failed write
    ErrorKind kind;
  } cases[] = {
      {Op::create, "old", ErrorKind::plain},     {Op::write, "old", ErrorKind::plain},
      {Op::syncFile, "old", ErrorKind::plain},   {Op::rename, "old", ErrorKind::plain},
      {Op::syncDir, "new", ErrorKind::not_durable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    test::FaultFs fs;
    ASSERT_TRUE(makeDirs("/d", 0755, fs));
    ASSERT_TRUE(writeFileAtomic("/d/f", "old", {}, fs));
    int calls = 0;
    fs.setFault([&](Op op, const std::string& path) -> std::optional<Error> {
      if (op != c.op) return std::nullopt;
      ++calls;
      return systemError("fault", path, EIO);
    });
    auto st = writeFileAtomic("/d/f", "new", {}, fs);
    fs.setFault(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().message();
    EXPECT_FALSE(st.error().is(ErrorKind::already_exists));
    EXPECT_EQ(readFile("/d/f", fs).value_or(""), c.target);
    auto names = fs.list("/d");
    ASSERT_TRUE(names);
    EXPECT_EQ(names->size(), 1u) << "a temporary file was left behind";
  }
}

// The cases every system shares, written with "/"; Windows shows them with its own separator.
std::string shown(std::string path) {
#if defined(_WIN32)
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

TEST(FilesPathTest, JoinAndDirName) {
  struct Join {
    const char* a;
    const char* b;
    const char* want;
  };
  for (const auto& c : {Join{"a", "b", "a/b"}, Join{"a/", "b", "a/b"}, Join{"", "b", "b"}, Join{"/", "b", "/b"},
                        Join{"/var/lib", "x/y.json", "/var/lib/x/y.json"}}) {
    EXPECT_EQ(joinPath(c.a, c.b), shown(c.want)) << c.a << " + " << c.b;
  }
  struct Dir {
    const char* path;
    const char* want;
  };
  for (const auto& c : {Dir{"/var/lib/x.json", "/var/lib"}, Dir{"x.json", "."}, Dir{"/x", "/"}, Dir{"/", "/"},
                        Dir{"a/b/", "a"}, Dir{"", "."}}) {
    EXPECT_EQ(dirName(c.path), shown(c.want)) << c.path;
  }
}

#if defined(_WIN32)
TEST(FilesPathTest, WindowsDrivesAndBothSlashes) {
  struct Join {
    const char* a;
    const char* b;
    const char* want;
  };
  for (const auto& c : {Join{R"(C:\ProgramData)", "ORVA", R"(C:\ProgramData\ORVA)"},
                        Join{R"(C:\ProgramData\)", "ORVA/bridge.json", R"(C:\ProgramData\ORVA\bridge.json)"},
                        Join{"C:/ProgramData", "ORVA", R"(C:\ProgramData\ORVA)"}, Join{R"(C:\)", "x", R"(C:\x)"},
                        Join{"C:", "x", "C:x"},  // relative to drive C's current folder, as Windows reads it
                        Join{R"(\\server\share)", "x", R"(\\server\share\x)"}}) {
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  struct Dir {
    const char* path;
    const char* want;
  };
  for (const auto& c : {Dir{R"(C:\ProgramData\ORVA\config.json)", R"(C:\ProgramData\ORVA)"},
                        Dir{"C:/ProgramData/ORVA/config.json", R"(C:\ProgramData\ORVA)"},
                        Dir{R"(C:\ProgramData\ORVA\)", R"(C:\ProgramData)"}, Dir{R"(C:\x.json)", R"(C:\)"},
                        Dir{R"(C:\)", R"(C:\)"}, Dir{"C:/", R"(C:\)"}, Dir{"C:x.json", "C:"}, Dir{"C:", "C:"},
                        Dir{R"(\\server\share\x.json)", R"(\\server\share\)"},
                        Dir{R"(\\server\share)", R"(\\server\share)"}, Dir{R"(a\b)", "a"}}) {
    EXPECT_EQ(dirName(c.path), c.want) << c.path;
  }
}
#endif

}  // namespace
}  // namespace orva
