/*
 * Checks restrictAccess, which cuts a file or folder down to its owner on POSIX, or to SYSTEM and
 * Administrators through icacls on Windows. The preprocessor picks one of two fixtures, each of
 * which makes a temporary folder per test and removes it afterwards. The tests restrict paths
 * inside that folder and read the resulting rights back from the system. The last test compares
 * the icacls command line and path as plain text, so it runs on either platform.
 */
#include "platform/access.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <optional>

#include "base/windows/utf16.h"
#include "platform/process.h"
#include "support/wine.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace orva::platform {
namespace {

namespace fs = std::filesystem;

#if !defined(_WIN32)
class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so the template must be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "orva-access-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir_;
};

TEST_F(AccessTest, FoldersBecomeOwnerOnly0700AndFiles0600) {
  const std::string folder = joinPath(dir_, "spool");
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  // The mode given to mkdir is cut by the umask, for example 0777 to 0755 under 022. chmod is not,
  // so the folder really starts out open to everyone.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string file = joinPath(dir_, "bridge.json");
  ASSERT_TRUE(writeFileAtomic(file, "{}", {.mode = 0666}));

  ASSERT_TRUE(restrictAccess(folder));
  ASSERT_TRUE(restrictAccess(file));

  struct stat f = statOf(folder), g = statOf(file);
  // The mask 07777 takes off the file type bits but keeps setuid, setgid and sticky, so a leftover
  // one of those would fail the test.
  EXPECT_EQ(f.st_mode & 07777, 0700u);
  EXPECT_EQ(g.st_mode & 07777, 0600u);
  EXPECT_EQ(f.st_uid, ::geteuid());
  EXPECT_EQ(g.st_uid, ::geteuid());
  EXPECT_EQ(readFile(file).value_or(""), "{}");  // the content is left alone
}

TEST_F(AccessTest, MissingPathIsAnError) {
  const std::string missing = joinPath(dir_, "absent");
  auto st = restrictAccess(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stat " + missing + ": No such file or directory");
}

#endif

#if defined(_WIN32)
// Sets an environment variable for one test and puts the old value back afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    // Copied at once, since the pointer from getenv may not survive the change that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    _putenv_s(name, value.c_str());
  }
  // With _putenv_s an empty value removes the variable, which is right for one that was unset
  // before.
  ~EnvVar() { _putenv_s(name_, old_ ? old_->c_str() : ""); }

 private:
  // The pointer is kept without a copy, so the name must outlive the object, as a string literal
  // does.
  const char* name_;
  std::optional<std::string> old_;
};

class RestrictAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("orva-access-" + std::to_string(::GetCurrentProcessId()))).string();
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The test's own rights may be gone from what it restricted: give the folder back its
    // inherited access list first.
    (void)runAndWait(icaclsPath(std::getenv("SystemRoot") ? std::getenv("SystemRoot") : ""), {dir_, "/reset", "/T"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(RestrictAccessTest, FailureNamesTheToolUnderSystemRoot) {
  const std::string file = joinPath(dir_, "bridge.json");
  ASSERT_TRUE(writeFileAtomic(file, "{}"));
  // The old value comes back at the end of the test body, before TearDown, which needs the real
  // SystemRoot to find icacls.
  EnvVar root("SystemRoot", dir_);  // a Windows folder without icacls.exe
  auto st = restrictAccess(file);
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the reason that follows it is left open.
  EXPECT_EQ(st.error().message().rfind("icacls: exec " + dir_ + "\\System32\\icacls.exe: ", 0), 0u)
      << st.error().message();
}

// The access list as "SID:mask:flags" entries, and whether it is protected from inheriting.
std::vector<std::string> accessList(const std::string& path, bool& isProtected) {
  // Points into the block that sd owns, so sd alone is freed, after the last use of dacl.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> out;
  if (::GetNamedSecurityInfoW(utf8ToWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    ADD_FAILURE() << "GetNamedSecurityInfo " << path;
    return out;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // Other entry types can be laid out differently, so SidStart is read from plain allow entries
    // and the rest are recorded by type number.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.push_back("type " + std::to_string(allowed->Header.AceType));
      continue;
    }
    wchar_t* sid = nullptr;
    ::ConvertSidToStringSidW(&allowed->SidStart, &sid);
    out.push_back(wideToUtf8(sid ? sid : L"?") + ":" + std::to_string(allowed->Mask) + ":" +
                  std::to_string(allowed->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)));
    if (sid) ::LocalFree(sid);
  }
  ::LocalFree(sd);
  return out;
}

TEST_F(RestrictAccessTest, OnlyLocalSystemAndAdministratorsKeepAccess) {
  const std::string folder = joinPath(dir_, "spool"), file = joinPath(dir_, "bridge.json");
  ASSERT_TRUE(makeDirs(folder));
  ASSERT_TRUE(writeFileAtomic(file, "{}"));
  auto folderDone = restrictAccess(folder);
  ASSERT_TRUE(folderDone) << folderDone.error().message();
  auto fileDone = restrictAccess(file);
  ASSERT_TRUE(fileDone) << fileDone.error().message();

  // restrictAccess has already run for both paths, so even under Wine the test has checked that it
  // reports success.
  if (test::underWine()) {
    GTEST_SKIP() << "Wine's icacls.exe changes nothing; the access lists need a Windows PC";
  }
  const std::string all = std::to_string(FILE_ALL_ACCESS);
  // The two flags are 1 and 2, and FILE_ALL_ACCESS is 0x1F01FF, so a folder entry reads
  // "S-1-5-18:2032127:3" and a file entry ends in ":0".
  const std::string inherit = std::to_string(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  bool isProtected = false;
  EXPECT_EQ(accessList(folder, isProtected),
            (std::vector<std::string>{"S-1-5-18:" + all + ":" + inherit, "S-1-5-32-544:" + all + ":" + inherit}));
  EXPECT_TRUE(isProtected);
  EXPECT_EQ(accessList(file, isProtected),
            (std::vector<std::string>{"S-1-5-18:" + all + ":0", "S-1-5-32-544:" + all + ":0"}));
  EXPECT_TRUE(isProtected);
}
#endif

TEST(IcaclsArgumentsTest, GrantsOnlySystemAndAdministratorsInheritingIntoFolders) {
  // /inheritance:r drops inherited entries, and /grant:r replaces what the named SIDs were granted
  // before. The star marks a SID, which works whatever language the group names are in. (OI)(CI)
  // pass the full access F on to files and subfolders, so they appear for a folder (true) and not
  // for a file (false).
  EXPECT_EQ(icaclsArguments(R"(C:\ProgramData\ORVA\RUDORuduReader\spool)", true),
            (std::vector<std::string>{R"(C:\ProgramData\ORVA\RUDORuduReader\spool)", "/inheritance:r", "/grant:r",
                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
  EXPECT_EQ(icaclsArguments(R"(C:\ProgramData\ORVA\RUDORuduReader\bridge.json.tmp)", false),
            (std::vector<std::string>{R"(C:\ProgramData\ORVA\RUDORuduReader\bridge.json.tmp)", "/inheritance:r",
                                      "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"}));
  EXPECT_EQ(icaclsPath(R"(D:\WINNT)"), R"(D:\WINNT\System32\icacls.exe)");
  // Without a system root the path falls back to C:\Windows.
  EXPECT_EQ(icaclsPath(""), R"(C:\Windows\System32\icacls.exe)");
}

}  // namespace
}  // namespace orva::platform
