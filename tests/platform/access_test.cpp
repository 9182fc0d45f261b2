#include "platform/access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"

namespace orva::platform {
namespace {

namespace fs = std::filesystem;

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string file = joinPath(dir_, "bridge.json");
  ASSERT_TRUE(writeFileAtomic(file, "{}", {.mode = 0666}));

  ASSERT_TRUE(restrictAccess(folder));
  ASSERT_TRUE(restrictAccess(file));

  struct stat f = statOf(folder), g = statOf(file);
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

TEST(IcaclsArgumentsTest, GrantsOnlySystemAndAdministratorsInheritingIntoFolders) {
  EXPECT_EQ(icaclsArguments(R"(C:\ProgramData\ORVA\RUDORuduReader\spool)", true),
            (std::vector<std::string>{R"(C:\ProgramData\ORVA\RUDORuduReader\spool)", "/inheritance:r", "/grant:r",
                                      "*S-1-5-18:(OI)(CI)F", "*S-1-5-32-544:(OI)(CI)F"}));
  EXPECT_EQ(icaclsArguments(R"(C:\ProgramData\ORVA\RUDORuduReader\bridge.json.tmp)", false),
            (std::vector<std::string>{R"(C:\ProgramData\ORVA\RUDORuduReader\bridge.json.tmp)", "/inheritance:r",
                                      "/grant:r", "*S-1-5-18:F", "*S-1-5-32-544:F"}));
  EXPECT_EQ(icaclsPath(R"(D:\WINNT)"), R"(D:\WINNT\System32\icacls.exe)");
  EXPECT_EQ(icaclsPath(""), R"(C:\Windows\System32\icacls.exe)");
}

}  // namespace
}  // namespace orva::platform
