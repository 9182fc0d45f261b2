#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_fs.h"

namespace orva {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orva-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Names in the folder, to see that no temporary file is left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
};

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithTheGivenMode) {
  const std::string path = joinPath(dir_, "state.json");
  const mode_t oldMask = ::umask(077);  // the caller's mode must hold whatever the umask
  ASSERT_TRUE(writeFileAtomic(path, "first"));
  EXPECT_EQ(modeOf(path), 0644u);

  const std::string big(200'000, 'x');  // more than one write's worth
  ASSERT_TRUE(writeFileAtomic(path, big, {.mode = 0600}));
  ::umask(oldMask);
  EXPECT_EQ(readFile(path).value_or(""), big);
  EXPECT_EQ(modeOf(path), 0600u);

  ASSERT_TRUE(writeFileAtomic(path, ""));
  EXPECT_EQ(readFile(path).value_or("?"), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});

  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "b"), "x", {.tempSuffix = ".part"}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"b", "state.json"}));
}

TEST_F(FilesTest, FailedWriteLeavesTargetAndFolderAsTheyWere) {
  // Missing folder: nothing can be created.
  auto missing = writeFileAtomic(joinPath(dir_, "no/such/file"), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + joinPath(dir_, "no/such/file.tmp") + ": No such file or directory");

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
  EXPECT_EQ(r.error().message(), "open " + joinPath(dir_, "absent") + ": No such file or directory");

  const std::string binary("a\0b\xff", 4);
  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "bin"), binary));
  EXPECT_EQ(readFile(joinPath(dir_, "bin")).value_or(""), binary);
}

TEST_F(FilesTest, MakeDirsCreatesParentsAndRefusesAFileInTheWay) {
  const std::string deep = joinPath(dir_, "a/b/c");
  ASSERT_TRUE(makeDirs(deep + "/", 0700));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(deep) & 0777, 0700u);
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
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.what;
    EXPECT_TRUE(c.got.error().is(c.want)) << c.what << ": " << c.got.error().message();
  }
  EXPECT_EQ(readFile(a).value_or(""), "1");
  EXPECT_EQ(readFile(b).value_or(""), "2");
}

TEST_F(FilesTest, OpenFolderRefusesALinkAndActsOnlyOnEntriesInside) {
  platform::Fs& sys = platform::Fs::system();
  const std::string real = joinPath(dir_, "real"), link = joinPath(dir_, "link");
  ASSERT_TRUE(makeDirs(joinPath(real, "sub")));
  ASSERT_TRUE(writeFileAtomic(joinPath(real, "f"), "x"));
  ASSERT_TRUE(writeFileAtomic(joinPath(dir_, "outside"), "x"));
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  EXPECT_FALSE(sys.openFolder(link));
  EXPECT_FALSE(sys.openFolder(joinPath(real, "f")));
  auto folder = sys.openFolder(real);
  ASSERT_TRUE(folder) << folder.error().message();
  auto names = (*folder)->list();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<platform::DirEntry>{{"f", platform::FileType::regular},
                                                      {"sub", platform::FileType::directory}}));
  EXPECT_FALSE((*folder)->remove("../outside"));
  EXPECT_FALSE((*folder)->remove("sub"));
  EXPECT_TRUE(fileExists(joinPath(dir_, "outside")));
  ASSERT_TRUE((*folder)->moveIn(joinPath(dir_, "outside"), "moved"));
  EXPECT_EQ(readFile(joinPath(real, "moved")).value_or(""), "x");
  ASSERT_TRUE((*folder)->remove("moved"));
  EXPECT_FALSE(fileExists(joinPath(real, "moved")));
}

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

TEST(FilesPathTest, JoinAndDirName) {
  struct Join {
    const char* a;
    const char* b;
    const char* want;
  };
  for (const auto& c : {Join{"a", "b", "a/b"}, Join{"a/", "b", "a/b"}, Join{"", "b", "b"}, Join{"/", "b", "/b"},
                        Join{"/var/lib", "x/y.json", "/var/lib/x/y.json"}}) {
    EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
  struct Dir {
    const char* path;
    const char* want;
  };
  for (const auto& c : {Dir{"/var/lib/x.json", "/var/lib"}, Dir{"x.json", "."}, Dir{"/x", "/"}, Dir{"/", "/"},
                        Dir{"a/b/", "a"}, Dir{"", "."}}) {
    EXPECT_EQ(dirName(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace orva
