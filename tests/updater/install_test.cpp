/*
 * Drives the update check end to end against a local TLS server, from the signed manifest to the
 * launch of the installer. The fixture publishes a release, and each test bends one part of it or
 * of the options and calls the updater. The launcher, log sink and hook before installing are
 * replaced by lambdas that record into the fixture, so nothing is executed and the tests compare
 * the records, the files in the update folder and the server's request list. The state file in
 * that folder carries the attempt count from one check to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "updater/internal.h"
#include "updater/tls_server.h"

namespace orva::updater {
namespace {

using ::testing::ElementsAre;
using testing::Reply;

std::string sha256Hex(const std::string& data) { return hexLower(sha256(data)); }

// The permission bits, checked where they exist: on Windows the update folder takes the access
// list of the program folder it lies in.
#if defined(_WIN32)
#define EXPECT_MODE(path, mode)
#else
// Gives -1 when stat fails, so a missing file can't match an expected mode. The mask 07777 keeps
// the set-id and sticky bits too, so 0600 means exactly 0600.
int modeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}
#define EXPECT_MODE(path, mode) EXPECT_EQ(modeOf(path), mode)
#endif

// The content is read while the launch callback runs, since a later check may delete or replace
// the file at that path.
struct Launch {
  std::string installer, logPath, content;
};

// A release server, an update folder whose parents do not exist yet, and a launcher that records.
class InstallTest : public ::testing::Test {
 protected:
  // The callbacks capture this, so a copy of the options still records into the same fixture.
  InstallTest() {
    auto c = std::make_shared<HTTPClient>(*newHTTPClient());
    // The client has to be given the test server's CA file before it goes into the options, as the
    // manifest and the installer are fetched over https.
    c->caFile = server.caFile();
    o.currentVersion = "1.7.5";
    o.manifestURL = server.url("/latest.json");
    o.publicKeys = {key.publicKey};
    o.dir = dir.file("app/update");
    o.serviceName = "TestSvc";
    o.httpClient = c;
    o.logSink = [this](std::string_view line) { logs.emplace_back(line); };
    o.beforeInstall = [this] { events.push_back("before"); };
    // Returns launchResult, which counts as success until a test sets it to a failure.
    o.launch = [this](const std::string& installer, const std::string& logPath, const Options&) -> Status {
      events.push_back("launch");
      launches.push_back({installer, logPath, readFile(installer).value_or("<missing>")});
      return launchResult;
    };
    server.serve("/setup.bin", installer);
    publish("1.8.0");
  }

  // The texts go into the JSON unescaped, so they must hold no quotes or backslashes. The size is
  // signed, so that a test can offer 0 or -5.
  std::string entry(const std::string& url, const std::string& sha, std::int64_t size) {
    return fmt::format(R"({{"url":"{}","sha256":"{}","size":{}}})", url, sha, size);
  }
  std::string goodEntry() { return entry(server.url("/setup.bin"), sha256Hex(installer), installer.size()); }

  // A signed manifest offering the entry for this platform (and an unrelated one for another).
  void publish(const std::string& version, std::string platformEntry = "", std::string platform = kPlatform) {
    // Empty means the good entry: a default argument can't call a non-static member function.
    if (platformEntry.empty()) platformEntry = goodEntry();
    std::string m = fmt::format(R"({{"version":"{}","files":{{"{}":{},"other-os":{}}}}})", version, platform,
                                platformEntry, entry("https://elsewhere/x", std::string(64, '0'), 1));
    server.serve("/latest.json", m);
    // The signature covers exactly the bytes served above. Publishing again replaces both routes,
    // so a test can change the release between checks.
    server.serve("/latest.json.sig", key.sign(m));
  }

  // Counts requests for the installer whatever the reply was, so a 404 counts as well.
  int downloads() const {
    int n = 0;
    for (const auto& r : server.requests()) n += r.path == "/setup.bin";
    return n;
  }
  // The version must be a valid one, because the parse result is dereferenced without a check.
  std::string target(const std::string& version) const { return o.dir + "/" + installerName(*parseVersion(version)); }

  testing::TlsServer server;
  testing::SigningKey key;
  testing::TempDir dir;
  Options o;
  // 34 bytes long; the wrong sizes in the download tests are derived from this length.
  const std::string installer = "#!/bin/sh\necho pretend to install\n";
  std::vector<std::string> logs, events;
  std::vector<Launch> launches;
  Status launchResult;
};

TEST_F(InstallTest, NewerReleaseIsDownloadedCheckedRecordedAndLaunched) {
  // The result has two layers: an error if the check failed, otherwise true if an installer was
  // launched and false if there was nothing to do.
  auto got = checkOnce(Context::background(), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got);

  std::string expectedName = std::string("RUDORudu_update_1.8.0") + (kPlatform == std::string("windows") ? ".exe" : "");
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].installer, joinPath(o.dir, expectedName));
  EXPECT_EQ(launches[0].logPath, joinPath(o.dir, "install.log"));
  EXPECT_EQ(launches[0].content, installer);
  // The download isn't executable. Setting that bit is the real launcher's job, and the recorder
  // stands in its place here.
  EXPECT_MODE(launches[0].installer, 0600);
  EXPECT_MODE(o.dir, 0700);
  EXPECT_THAT(events, ElementsAre("before", "launch"));
  EXPECT_THAT(logs, ElementsAre("[UPDATE] installing 1.8.0 (current 1.7.5, attempt 1/3)"));

  auto stateText = readFile(o.dir + "/update-state.json");
  ASSERT_TRUE(stateText);
  EXPECT_MODE(o.dir + "/update-state.json", 0600);
  // Pins the names and order of the fields up to the time, which differs on each run and is
  // therefore parsed below.
  EXPECT_THAT(*stateText, ::testing::StartsWith(R"({"version":"1.8.0","attempts":1,"last_attempt":")"));
  EXPECT_NE(stateText->back(), '\n');
  State s = loadState(o.dir);
  auto when = parseRFC3339(s.lastAttempt);
  ASSERT_TRUE(when) << s.lastAttempt;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *when), std::chrono::minutes(1));
  EXPECT_EQ(s.lastAttempt.find('.'), std::string::npos);  // whole seconds
}

TEST_F(InstallTest, NothingToInstall) {
  struct Case {
    std::string version, platform;
  };
  for (const Case& c : {Case{"1.7.5", kPlatform}, Case{"1.7.5.0", kPlatform}, Case{"1.7.4", kPlatform},
                        Case{"1.9.0", "not-this-platform"}}) {
    publish(c.version, "", c.platform);
    auto got = checkOnce(Context::background(), o);
    ASSERT_TRUE(got) << c.version << ": " << got.error().message();
    EXPECT_FALSE(*got) << c.version;
  }
  EXPECT_EQ(downloads(), 0);
  EXPECT_TRUE(launches.empty());
  EXPECT_FALSE(fileExists(o.dir + "/update-state.json"));
}

TEST_F(InstallTest, BadManifestEntries) {
  std::string url = server.url("/setup.bin");
  std::string sha = sha256Hex(installer);
  std::int64_t size = installer.size();
  struct Case {
    std::string version, entry, error;
  };
  // Each entry must be refused before a download starts. The digests have 63 digits, 62 digits (an
  // even number, but only 31 bytes) and 64 characters of which two aren't hex. The size limit is
  // 200 MiB, 209715200 bytes, so one byte more fails. The last case has a good entry and a bad
  // version.
  const Case cases[] = {
      {"1.8.0", entry(server.httpURL("/setup.bin"), sha, size),
       "URL must be https: \"" + server.httpURL("/setup.bin") + "\""},
      {"1.8.0", entry(url, sha.substr(1), size), "manifest: bad sha256"},
      {"1.8.0", entry(url, sha.substr(2), size), "manifest: bad sha256"},
      {"1.8.0", entry(url, "zz" + sha.substr(2), size), "manifest: bad sha256"},
      {"1.8.0", entry(url, sha, 0), "manifest: bad size 0"},
      {"1.8.0", entry(url, sha, 209715201), "manifest: bad size 209715201"},
      {"1.8.0", entry(url, sha, -5), "manifest: bad size -5"},
      {"1.8.x", goodEntry(), "manifest version \"1.8.x\": invalid version"},
  };
  for (const auto& c : cases) {
    publish(c.version, c.entry);
    auto got = checkOnce(Context::background(), o);
    ASSERT_FALSE(got) << c.entry;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_EQ(downloads(), 0);
  EXPECT_TRUE(launches.empty());

  // Upper-case digits and the largest size pass the entry checks (the download then finds the size wrong).
  std::string upper = sha;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  publish("1.8.0", entry(url, upper, 209715200));
  auto got = checkOnce(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            fmt::format("download 1.8.0: size mismatch: got {}, want 209715200", installer.size()));
}

TEST_F(InstallTest, BadDownloadsAreDeletedAndNotCounted) {
  struct Case {
    std::string body;
    int status;
    std::string sha;
    std::string error;
  };
  // In order: 35 bytes instead of 34, 34 bytes with other content, the right body under a wrong
  // digest, 31 bytes, and an error status. The 404 body has the wrong size too, yet the status is
  // what gets reported.
  const Case cases[] = {
      {installer + "!", 200, sha256Hex(installer),
       fmt::format("download 1.8.0: size mismatch: got {}, want {}", installer.size() + 1, installer.size())},
      {installer.substr(1) + "?", 200, sha256Hex(installer), "download 1.8.0: sha256 mismatch"},
      {installer, 200, sha256Hex(installer + "x"), "download 1.8.0: sha256 mismatch"},
      {installer.substr(3), 200, sha256Hex(installer),
       fmt::format("download 1.8.0: size mismatch: got {}, want {}", installer.size() - 3, installer.size())},
      {"gone", 404, sha256Hex(installer), "download 1.8.0: HTTP 404"},
  };
  for (const auto& c : cases) {
    // Captures the case by value, since the handler stays registered after this pass of the loop
    // and the server outlives the test body.
    server.route("/setup.bin", [c] { return Reply{c.status, c.body, ""}; });
    publish("1.8.0", entry(server.url("/setup.bin"), c.sha, installer.size()));
    auto got = checkOnce(Context::background(), o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_FALSE(fileExists(target("1.8.0"))) << c.error;
    // An attempt is counted only once the download has passed its checks, so a broken server
    // doesn't use up the limit.
    EXPECT_EQ(loadState(o.dir).attempts, 0);
  }
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(logs.empty());
}

TEST_F(InstallTest, DownloadStopsOneBytePastTheSize) {
  // A body of 1 MiB against a stated size of 1000: byte 1001 already proves it too long, so the
  // rest isn't written.
  server.serve("/big.bin", std::string(1 << 20, 'x'));
  // Lies directly in the temporary folder, because the update folder doesn't exist yet and
  // download is called here without the install step around it. The local name hides the fixture's
  // method.
  std::string target = dir.file("big");
  auto st = download(Context::background(), *o.httpClient, server.url("/big.bin"), "ua", target, 1000,
                     std::string(32, '\0'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "size mismatch: got 1001, want 1000");
  EXPECT_EQ(std::filesystem::file_size(target), 1001u);  // left for install to delete
}

TEST_F(InstallTest, AttemptLimitAppliesToAutomaticChecksOnly) {
  // The recorder installs nothing and the current version stays 1.7.5, so the same release is
  // offered each time and downloaded afresh. With value_or(false) an error fails the assertion
  // just like a check that launched nothing.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(checkOnce(Context::background(), o).value_or(false));
  EXPECT_EQ(launches.size(), 3u);
  EXPECT_EQ(downloads(), 3);

  auto got = checkOnce(Context::background(), o);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(*got);
  EXPECT_EQ(downloads(), 3);  // given up without downloading

  // A manual check passes the limit but still counts, hence attempt 4/3 in the log.
  Options manual = o;
  manual.manual = true;
  ASSERT_TRUE(checkOnce(Context::background(), manual).value_or(false));
  EXPECT_EQ(logs.back(), "[UPDATE] installing 1.8.0 (current 1.7.5, attempt 4/3)");
  EXPECT_EQ(loadState(o.dir).attempts, 4);

  // The state holds one version with its count, so another release starts again at 1.
  publish("1.8.1");
  ASSERT_TRUE(checkOnce(Context::background(), o).value_or(false));
  EXPECT_EQ(logs.back(), "[UPDATE] installing 1.8.1 (current 1.7.5, attempt 1/3)");
  EXPECT_EQ(loadState(o.dir).version, "1.8.1");
}

TEST_F(InstallTest, FailedLaunchKeepsTheCount) {
  launchResult = fail("no shell");
  auto got = checkOnce(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "launch installer: no shell");
  // The count is saved before the launch, so an installer that can't be started still uses up
  // attempts and automatic checks end at the limit.
  EXPECT_EQ(loadState(o.dir).attempts, 1);
}

TEST_F(InstallTest, UnreadableStateCountsAsEmptyAndUnsavableStateDeletesTheDownload) {
  ASSERT_TRUE(makeDirs(o.dir));
  // The count has the wrong type. The whole state is then taken as empty, and the check below
  // records attempt 1 instead of failing.
  ASSERT_TRUE(writeFileAtomic(o.dir + "/update-state.json", R"({"version":"1.8.0","attempts":"many"})"));
  ASSERT_TRUE(checkOnce(Context::background(), o).value_or(false));
  EXPECT_EQ(loadState(o.dir).attempts, 1);

  // A folder in the state file's place makes the save fail.
  std::filesystem::remove(o.dir + "/update-state.json");
  std::filesystem::create_directory(o.dir + "/update-state.json");
  auto got = checkOnce(Context::background(), o);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("save state: "));
  EXPECT_FALSE(fileExists(target("1.8.0")));
  // Still the launch from the first check: without a saved count no installer may start, or the
  // attempt limit could not hold.
  EXPECT_EQ(launches.size(), 1u);
}

TEST_F(InstallTest, LeftoverInstallersAreCleanedOtherFilesKept) {
  ASSERT_TRUE(makeDirs(o.dir + "/RUDORudu_update_folder"));
  // Only plain files whose names begin with the exact prefix are removed, here the two of 1.7.0.
  // Other letter case, the prefix further inside the name, and a folder with the prefix all stay.
  for (const char* name : {"RUDORudu_update_1.7.0.exe", "RUDORudu_update_1.7.0", "install.log", "notes.txt",
                           "rudorudu_update_1.6.0.exe", "old_RUDORudu_update_1.5"}) {
    ASSERT_TRUE(writeFileAtomic(o.dir + "/" + name, "x"));
  }
  ASSERT_TRUE(checkOnce(Context::background(), o).value_or(false));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(o.dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted. Byte order puts upper case before
  // lower case, as in the list below.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("RUDORudu_update_1.8.0" + std::string(kPlatform == std::string("windows") ? ".exe" : ""),
                                 "RUDORudu_update_folder", "install.log", "notes.txt", "old_RUDORudu_update_1.5",
                                 "rudorudu_update_1.6.0.exe", "update-state.json"));
}

TEST_F(InstallTest, RunStopsAfterLaunchingAnInstaller) {
  int waits = 0;
  // Returning true tells the loop to stop.
  o.wait = [&](Context&, std::chrono::nanoseconds) {
    ++waits;
    return waits > 5;  // a loop that did not stop would end here instead
  };
  updater::run(Context::background(), o);
  EXPECT_EQ(launches.size(), 1u);
  // One wait and one launch: the loop waits before its first check and returns after the launch
  // without waiting again.
  EXPECT_EQ(waits, 1);
}

}  // namespace
}  // namespace orva::updater
