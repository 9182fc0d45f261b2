#include "appconfig/appconfig.h"

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "platform/process.h"
#include "support/wait.h"

namespace orva::appconfig {
namespace {

namespace fs = std::filesystem;

void unsetProgramData() {
#if defined(_WIN32)
  ::_putenv_s("ProgramData", "");  // an empty value removes it
#else
  ::unsetenv("ProgramData");
#endif
}

// Points ProgramData at a fresh temporary folder for one test and puts everything back afterwards.
class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string old = platform::environmentVariable("ProgramData"); !old.empty()) saved_ = old;
    auto dir = test::TempDir::create("appconfig-test");
    ASSERT_TRUE(dir) << dir.error().message();
    tmp_.emplace(std::move(*dir));
    root_ = tmp_->path();
    setProgramData(root_);
  }
  void TearDown() override {
    if (saved_) {
      setProgramData(*saved_);
    } else {
      unsetProgramData();
    }
  }

  static void setProgramData(const std::string& value) {
    ASSERT_TRUE(platform::setEnvironmentVariable("ProgramData", value).has_value());
  }
  std::string folder() const { return joinPath(joinPath(root_, "ORVA"), "RUDORuduReader"); }
  std::string configFile() const { return joinPath(folder(), "config.json"); }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(makeDirs(folder()).has_value());
    ASSERT_TRUE(writeFileAtomic(configFile(), text).has_value());
  }
  std::string readConfig() { return readFile(configFile()).value_or("<unreadable>"); }

  std::optional<test::TempDir> tmp_;
  std::string root_;
  std::optional<std::string> saved_;
};

TEST_F(SettingsFolder, DirFollowsProgramData) {
  EXPECT_EQ(configDir(), folder());
  EXPECT_EQ(configPath(), configFile());

  // Without ProgramData (unset or empty) the file lives beside the executable.
  auto exe = platform::executablePath();
  ASSERT_TRUE(exe) << exe.error().message();
  const std::string exeDir = dirName(*exe);
  unsetProgramData();
  EXPECT_EQ(configDir(), exeDir);
  EXPECT_EQ(configPath(), joinPath(exeDir, "config.json"));
  setProgramData("");
  EXPECT_EQ(configDir(), exeDir);
#if defined(_WIN32)
  // The installed service's folder, as Windows users see it.
  setProgramData(R"(C:\ProgramData)");
  EXPECT_EQ(configDir(), R"(C:\ProgramData\ORVA\RUDORuduReader)");
  EXPECT_EQ(configPath(), R"(C:\ProgramData\ORVA\RUDORuduReader\config.json)");
#endif
}

TEST_F(SettingsFolder, LoadFallsBackToDefault) {
  EXPECT_EQ(load(), 8008) << "no config.json";
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {R"({"port": 9000})", 9000},
      {R"({"port": 80})", 8008},
      {R"({"port": "9000"})", 8008},
      {R"({"PORT": 9000})", 9000},
      {R"({"port": 9000, "extra": [1, {"x": null}]})", 9000},
      {"", 8008},
      {"{}", 8008},
      {R"({"port": null})", 8008},
      {R"({"port": 1023})", 8008},
      {R"({"port": 1024})", 1024},
      {R"({"port": 65535})", 65535},
      {R"({"port": 65536})", 8008},
      {R"({"port": 9000.0})", 8008},
      {R"({"port": 9000, "port": 9001})", 9001},
      {R"({"port": 9000} trailing)", 8008},
      {"[9000]", 8008},
  };
  for (const auto& c : cases) {
    writeConfig(c.text);
    EXPECT_EQ(load(), c.want) << c.text;
  }
  // Unreadable: config.json is a folder.
  fs::remove(configFile());
  fs::create_directory(configFile());
  EXPECT_EQ(load(), 8008);
}

TEST_F(SettingsFolder, SaveWritesIndentedFileAndCreatesFolders) {
  root_ = joinPath(joinPath(joinPath(root_, "not"), "yet"), "there");
  setProgramData(root_);
  ASSERT_TRUE(save(65535).has_value());
  const std::string path = configFile();
  EXPECT_EQ(readFile(path).value_or(""), "{\n  \"port\": 65535\n}\n");
#if !defined(_WIN32)  // Windows files have no permission bits to check
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  EXPECT_EQ(load(), 65535);

  ASSERT_TRUE(save(1024).has_value());
  EXPECT_EQ(load(), 1024);
  // Only config.json remains: no temporary files are left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(path).parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(SettingsFolder, ReaderOriginsLiveBesideThePortAndLeaveItAlone) {
  const std::string portOnly = "{\n  \"port\": 9000\n}\n";
  writeConfig(portOnly);
  EXPECT_TRUE(LoadReaderOrigins().empty());

  ASSERT_TRUE(SaveReaderOrigins({"https://a.example", "http://localhost:5173"}).has_value());
  EXPECT_EQ(readConfig(),
            "{\n  \"port\": 9000,\n  \"reader_origins\": [\n    \"https://a.example\",\n"
            "    \"http://localhost:5173\"\n  ]\n}\n");
  EXPECT_EQ(LoadReaderOrigins(), (std::vector<std::string>{"https://a.example", "http://localhost:5173"}));
  EXPECT_EQ(load(), 9000);

  // A port change keeps the origins; the last origin removed gives back the file as it was.
  ASSERT_TRUE(save(9001).has_value());
  EXPECT_EQ(LoadReaderOrigins().size(), 2u);
  ASSERT_TRUE(save(9000).has_value());
  ASSERT_TRUE(SaveReaderOrigins({}).has_value());
  EXPECT_EQ(readConfig(), portOnly);

  // A broken origins member costs neither the port nor the file's other reader.
  writeConfig(R"({"port": 9002, "reader_origins": "https://a.example"})");
  EXPECT_EQ(load(), 9002);
  EXPECT_TRUE(LoadReaderOrigins().empty());
  // Without a file the origins go with the default port.
  fs::remove(configFile());
  ASSERT_TRUE(SaveReaderOrigins({"https://b.example"}).has_value());
  EXPECT_EQ(load(), 8008);
  EXPECT_EQ(LoadReaderOrigins(), std::vector<std::string>{"https://b.example"});
}

TEST_F(SettingsFolder, SaveRefusesInvalidPortAndWritesNothing) {
  ASSERT_TRUE(save(9000).has_value());
  for (int bad : {65536, 1023, 0, -1}) {
    auto st = save(bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "พอร์ตไม่ถูกต้อง: " + std::to_string(bad) + " (ต้องอยู่ระหว่าง 1024-65535)");
  }
  EXPECT_EQ(readConfig(), "{\n  \"port\": 9000\n}\n");
}

TEST_F(SettingsFolder, SaveReportsFolderFailure) {
  // ProgramData names a plain file, so the settings folder cannot be created under it.
  const std::string file = joinPath(root_, "plain-file");
  ASSERT_TRUE(writeFileAtomic(file, "x").has_value());
  setProgramData(file);
  auto st = save(9000);
  ASSERT_FALSE(st.has_value());
#if defined(_WIN32)
  EXPECT_TRUE(st.error().message().starts_with("สร้างโฟลเดอร์ตั้งค่าไม่สำเร็จ: mkdir " + file)) << st.error().message();
#else
  EXPECT_EQ(st.error().message(), "สร้างโฟลเดอร์ตั้งค่าไม่สำเร็จ: mkdir " + file + ": Not a directory");
#endif
  ASSERT_NE(st.error().cause(), nullptr);
}

// Linux only: it limits the size of files this process may write, which Windows cannot.
#if !defined(_WIN32)
TEST_F(SettingsFolder, FailedWriteKeepsPreviousFile) {
  ASSERT_TRUE(save(9000).has_value());
  // Let the process write at most 4 bytes into any file: the new content stops half-way, the way
  // a full disk or a power cut would stop it.
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit tiny = old;
  tiny.rlim_cur = 4;
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto st = save(9001);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("บันทึกไฟล์ตั้งค่าไม่สำเร็จ: write " + folder() + "/config.json."))
      << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with(": File too large")) << st.error().message();
  EXPECT_EQ(readConfig(), "{\n  \"port\": 9000\n}\n");
  EXPECT_EQ(load(), 9000);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder())) ++entries;
  EXPECT_EQ(entries, 1) << "the temporary file is removed";
}
#endif

TEST(ParsePort, Cases) {
  struct Case {
    const char* text;
    int want;           // when error is null
    const char* error;  // expected message
  };
  const char* notNumber = "พอร์ตต้องเป็นตัวเลข";
  const char* outOfRange = "พอร์ตต้องอยู่ระหว่าง 1024-65535";
  const Case cases[] = {
      {"8080", 8080, nullptr},
      {"  8080  ", 8080, nullptr},
      {"\t8080\r\n", 8080, nullptr},
      {"\u00a08080\u3000", 8080, nullptr},  // Unicode white space is trimmed too
      {"+8080", 8080, nullptr},
      {"008080", 8080, nullptr},
      {"1024", 1024, nullptr},
      {"65535", 65535, nullptr},
      {"80a", 0, notNumber},
      {"", 0, notNumber},
      {"   ", 0, notNumber},
      {"80 80", 0, notNumber},
      {"8080.0", 0, notNumber},
      {"99999999999999999999", 0, notNumber},
      {"1023", 0, outOfRange},
      {"65536", 0, outOfRange},
      {"-8080", 0, outOfRange},
      {"0", 0, outOfRange},
  };
  for (const auto& c : cases) {
    auto r = parsePort(c.text);
    if (c.error == nullptr) {
      EXPECT_EQ(r.value_or(-1), c.want) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace orva::appconfig
