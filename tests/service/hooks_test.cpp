// The service's hooks: card status over the PC/SC seam, the daily read counter, the release cache
// on the fake clock, the auto-update marker and the manual check, against a local https release
// server signed with a test key.
#include "service/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>

#include "base/encoding.h"
#include "base/files.h"
#include "base/log.h"
#include "base/sha256.h"
#include "fake_pcsc.h"
#include "service/card_stats.h"
#include "service/reader.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "updater/tls_server.h"

namespace orva::service {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeReader;
using testing::FakeSystem;
using testing::UseFakeSystem;
using updater::testing::Reply;

constexpr char kChecking[] = "กำลังตรวจหาอัปเดต…";
constexpr char kUpToDate[] = "เป็นรุ่นล่าสุดแล้ว ไม่มีรุ่นใหม่ให้ติดตั้ง";

// Builds an instant from local wall time, so the expected dates and times hold in whatever time
// zone the tests run.
SysTime localTime(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0: March 2091 is 191 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies. A fixed value could move the result by
  // an hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(CardStatusTest, ReadersAndCardPresence) {
  struct Case {
    std::string name;
    FakeSystem sys;
    std::vector<std::string> readers;
    bool present;
    std::string error;
  };
  // Takes a plain function pointer, so the lambdas passed to it cannot capture anything.
  auto with = [](void (*change)(FakeSystem&)) {
    FakeSystem sys;
    change(sys);
    return sys;
  };
  auto twoReaders = [](bool cardInFirst, bool cardInSecond) {
    FakeSystem sys;
    // No error means that a card is inserted, so true becomes nullopt.
    sys.readers = {{"Reader A", cardInFirst ? std::nullopt : std::optional(Error("No smart card inserted."))},
                   {"Reader B", cardInSecond ? std::nullopt : std::optional(Error("No smart card inserted."))}};
    return sys;
  };
  Case cases[] = {
      {"card only in the second reader", twoReaders(false, true), {"Reader A", "Reader B"}, true, ""},
      {"card in neither", twoReaders(false, false), {"Reader A", "Reader B"}, false, ""},
      {"no readers", with([](FakeSystem& s) { s.readers.clear(); }), {}, false, ""},
      {"readers cannot be listed", with([](FakeSystem& s) { s.listError = Error("Cannot find a smart card reader."); }),
       {}, false, ""},
      {"no smart-card service", with([](FakeSystem& s) { s.establishError = Error("Service not available."); }), {},
       false, "เรียกบริการเครื่องอ่านบัตรของระบบไม่ได้"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must stay in place while the hooks are asked, because cardStatus opens its context through
    // it.
    UseFakeSystem use(c.sys);
    ServiceHooks hooks({});
    bridge::CardStatus st = hooks.cardStatus();
    EXPECT_EQ(st.readers, c.readers);
    EXPECT_EQ(st.cardPresent, c.present);
    // Readers that cannot be listed look like no readers at all. Only a missing smart-card service
    // gives an error text.
    EXPECT_EQ(st.error, c.error);
    // Every context opened is released; a card found is left in place at once.
    EXPECT_EQ(c.sys.log.releases, c.sys.establishError ? 0 : 1);
    // A card in the second reader only still gives 1: the failed attempt at the first reader
    // connects nothing that would need a disconnect.
    EXPECT_EQ(c.sys.log.disconnects, c.present ? 1 : 0);
    EXPECT_EQ(c.sys.log.cardsConnected, c.present ? 1 : 0);
  }
}

TEST(CardStatusTest, AnswersAtOnceWhileACardIsBeingRead) {
  FakeSystem sys;
  UseFakeSystem use(sys);
  ServiceHooks hooks({});
  // Held by this thread for the rest of the test, as a card read would hold it.
  MutexLock reading(readerLock());
  // Asks from another thread, since the lock belongs to this one. If cardStatus waited for the
  // lock, get() would never return and the test would hang.
  bridge::CardStatus st = std::async(std::launch::async, [&] { return hooks.cardStatus(); }).get();
  EXPECT_EQ(st.error, "กำลังอ่านบัตรอยู่");
  EXPECT_THAT(st.readers, IsEmpty());
  EXPECT_FALSE(st.cardPresent);
  EXPECT_EQ(sys.contexts, 0) << "a status request must not touch the card while it is read";
}

// The counter is the process's; the instants lie far from any other test's reads.
TEST(CardStatusTest, ReadCounterStartsAgainOnTheNextLocalDate) {
  FakeSystem sys;
  UseFakeSystem use(sys);
  test::FakeClock clock(localTime(2091, 3, 1, 9, 0));
  ServiceHooks::Setup setup;
  // Only the clock is set; the card status needs none of the updater's settings.
  setup.clock = &clock;
  ServiceHooks hooks(std::move(setup));
  noteReadOK(localTime(2091, 3, 1, 23, 58, 10));
  noteReadOK(localTime(2091, 3, 1, 23, 59, 50));
  // Both reads lie on the clock's local date, so both count.
  clock.setWall(localTime(2091, 3, 1, 23, 59, 59));
  bridge::CardStatus st = hooks.cardStatus();
  EXPECT_EQ(st.today, 2);
  // Seconds are cut off, not rounded: 23:59:50 shows as 23:59.
  EXPECT_EQ(st.lastOK, "2091-03-01 23:59");

  clock.setWall(localTime(2091, 3, 2, 0, 0, 1));  // midnight passed, no read yet
  st = hooks.cardStatus();
  // The date is compared when the status is asked for, so the count falls to 0 without a new read,
  // while the time of the last good read stays.
  EXPECT_EQ(st.today, 0);
  EXPECT_EQ(st.lastOK, "2091-03-01 23:59");

  noteReadOK(localTime(2091, 3, 2, 0, 0, 30));
  st = hooks.cardStatus();
  // Counting starts again at 1 and does not go on to 3.
  EXPECT_EQ(st.today, 1);
  EXPECT_EQ(st.lastOK, "2091-03-02 00:00");
}

// Holds the release server's answers to /latest.json while closed, so a check stays running.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Runs on the server's thread. It announces itself first, so that awaitWaiter can see it, and
  // then blocks while the gate is closed; an open gate lets it through at once. The wait gives up
  // the mutex, or open() could never get in.
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Tells whether a request is being held, waiting at most ten seconds. Close the gate before
  // starting the check: through an open one the count goes up and down again too quickly to be
  // seen reliably.
  bool awaitWaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, seconds(10), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

class UpdateHooksTest : public ::testing::Test {
 protected:
  UpdateHooksTest() {
    auto client = std::make_shared<updater::HTTPClient>(*updater::newHTTPClient());
    // Makes the client accept the local server's certificate; the rest stays as newHTTPClient set
    // it up.
    client->caFile = server.caFile();
    opts.currentVersion = "1.7.5";
    opts.manifestURL = server.url("/latest.json");
    // The counterpart of the key that publish signs with, so its manifests pass the signature
    // check.
    opts.publicKeys = {key.publicKey};
    opts.dir = dir.file("update");
    opts.disableFile = marker;
    opts.serviceName = "TestSvc";
    opts.httpClient = client;
    // Takes the place of running the installer: it notes the path and reports success. The mutex
    // is needed because the check runs apart from the test's thread.
    opts.launch = [this](const std::string& installer, const std::string&, const updater::Options&) -> Status {
      std::lock_guard lock(launchMu);
      launched.push_back(installer);
      return {};
    };
    server.route("/latest.json", [this] {
      // Passed before manifestMu is taken, so a held answer does not block publish. The manifest
      // is read after the gate opens and is thus the one in force at that moment.
      gate.pass();
      std::lock_guard lock(manifestMu);
      // Until a test publishes something, the server answers 404, which the failure tests rely on.
      return manifest.empty() ? Reply{404, "not here", ""} : Reply{200, manifest, ""};
    });
    server.serve("/setup.bin", installer);
  }
  ~UpdateHooksTest() override {
    // Frees a held answer first, so the server's thread can finish, then ends the hooks while the
    // clock, the options and the server they use still exist.
    gate.open();
    hooks.reset();
  }

  // Separate from the constructor, so a test can prepare the server or the settings folder first
  // and choose whether the process counts as able to update itself. The hooks get a copy of opts
  // each time they ask, and a pointer to the fixture's clock.
  void make(bool supported) {
    hooks = std::make_unique<ServiceHooks>(ServiceHooks::Setup{
        .version = "1.7.5",
        .supported = supported,
        .markerFile = marker,
        .updaterOptions = [this] { return opts; },
        .clock = &clock,
    });
  }

  // A signed manifest with an installer for this platform and a link for Windows.
  void publish(const std::string& version) {
    // Hash and size are computed from installer, so its text can change without touching anything
    // here. Doubled braces are fmt's escape.
    std::string m = fmt::format(
        R"({{"version":"{}","files":{{"{}":{{"url":"{}","sha256":"{}","size":{}}},)"
        R"("windows":{{"url":"https://example.invalid/setup.exe","sha256":"{}","size":1}}}}}})",
        version, updater::kPlatform, server.url("/setup.bin"), hexLower(sha256(installer)), installer.size(),
        std::string(64, '0'));
    // The signature covers the exact bytes of m. It goes up before the manifest does, and for a
    // moment it does not match the old one, so publish only while no check is running.
    server.serve("/latest.json.sig", key.sign(m));
    std::lock_guard lock(manifestMu);
    manifest = m;
  }
  int manifestFetches() const {
    int n = 0;
    // Each match adds 1. The signature and installer have other paths and are not counted.
    for (const auto& r : server.requests()) n += r.path == "/latest.json";
    return n;
  }
  // Waits until no manual check runs; the check's end is seen through updateStatus only.
  bool awaitCheckEnd() {
    // updateInfo(false) fetches by itself when the cache is empty or stale, so a test that counts
    // fetches or closes the gate must fill the cache first.
    return test::waitUntil([&] { return hooks->updateInfo(false).installing == false; }, seconds(20));
  }

  updater::testing::SigningKey key;
  updater::testing::TempDir dir;
  // Its folder is not created here; the first switch to off has to do that.
  const std::string marker = dir.file("settings/no-auto-update");
  const std::string installer = "#!/bin/sh\necho pretend to install\n";
  test::FakeClock clock{localTime(2030, 3, 14, 10, 5)};
  updater::Options opts;
  Gate gate;
  std::mutex manifestMu;
  std::string manifest;
  std::mutex launchMu;
  std::vector<std::string> launched;
  // Declared after what its routes read (gate, manifest), so its thread, still answering a held
  // request, is joined before they go.
  updater::testing::TlsServer server;
  // Declared last and so destroyed first, before anything the hooks point to.
  std::unique_ptr<ServiceHooks> hooks;
};

TEST_F(UpdateHooksTest, ReleaseIsFetchedOnceInTenMinutesUnlessForced) {
  publish("1.8.0");
  make(true);
  bridge::UpdateInfo info = hooks->updateInfo(false);
  EXPECT_EQ(info.version, "1.7.5");
  EXPECT_EQ(info.latest, "1.8.0");
  EXPECT_TRUE(info.newer);
  // downloadURL is the link for Windows, whatever platform runs the test. The map has the links of
  // all platforms in the manifest.
  EXPECT_EQ(info.downloadURL, "https://example.invalid/setup.exe");
  EXPECT_EQ(info.downloads.size(), 2u);
  EXPECT_EQ(info.downloads[updater::kPlatform], server.url("/setup.bin"));
  EXPECT_EQ(info.checkedAt, "2030-03-14 10:05");
  EXPECT_EQ(info.error, "");
  EXPECT_TRUE(info.autoUpdate);
  EXPECT_TRUE(info.supported);
  EXPECT_FALSE(info.installing);
  EXPECT_EQ(manifestFetches(), 1);

  // Now 10:14:59, one second short of ten minutes, so the cached answer with its old time is still
  // given.
  clock.advance(minutes(9) + seconds(59));
  EXPECT_EQ(hooks->updateInfo(false).checkedAt, "2030-03-14 10:05");
  EXPECT_EQ(manifestFetches(), 1);

  // A forced fetch ignores the cache and also restarts its ten minutes, now from 10:14:59.
  EXPECT_EQ(hooks->updateInfo(true).checkedAt, "2030-03-14 10:14");
  EXPECT_EQ(manifestFetches(), 2);

  // Ten minutes after the forced fetch the cache is stale.
  clock.advance(minutes(9) + seconds(59));
  hooks->updateInfo(false);
  EXPECT_EQ(manifestFetches(), 2);
  // Exactly ten minutes after the forced fetch, at 10:24:59: that age already counts as stale.
  clock.advance(seconds(1));
  EXPECT_EQ(hooks->updateInfo(false).checkedAt, "2030-03-14 10:24");
  EXPECT_EQ(manifestFetches(), 3);
}

TEST_F(UpdateHooksTest, UnreachableServerIsReportedInThaiAndCachedLikeASuccess) {
  std::vector<std::string> logged;
  std::mutex logMu;
  // The sink refers to the two locals above, so it has to be removed before the test ends. The
  // lock is there because a line may be logged from another thread.
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    logged.emplace_back(line);
  });
  make(true);
  bridge::UpdateInfo info = hooks->updateInfo(false);
  EXPECT_EQ(info.latest, "");
  EXPECT_FALSE(info.newer);
  EXPECT_THAT(info.downloads, IsEmpty());
  EXPECT_EQ(info.downloadURL, "");
  // The user reads a general message. The actual cause, here HTTP 404, goes to the log.
  EXPECT_EQ(info.error, "ติดต่อเซิร์ฟเวอร์อัปเดตไม่ได้ — ตรวจอินเทอร์เน็ตของเครื่องนี้");
  EXPECT_EQ(info.checkedAt, "2030-03-14 10:05");
  clock.advance(minutes(5));
  // A failure is kept for ten minutes as well, so an unreachable server is not asked again at each
  // page view.
  EXPECT_EQ(hooks->updateInfo(false).error, info.error);
  EXPECT_EQ(manifestFetches(), 1);
  setLogSink(nullptr);
  // One line for two calls: the cached failure is not logged again. The assertion also protects
  // the access to logged[0].
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::EndsWith("[UPDATE] latest: fetch manifest: HTTP 404\n"));

  // The next forced fetch finds the release again.
  publish("1.7.5");
  // Forced, because only five minutes have passed and the cached failure would be returned
  // otherwise.
  info = hooks->updateInfo(true);
  EXPECT_EQ(info.latest, "1.7.5");
  // The same version as the running one is known but not newer.
  EXPECT_FALSE(info.newer);
  EXPECT_EQ(info.error, "");
}

TEST_F(UpdateHooksTest, MarkerFileSwitchesAutomaticUpdatesOff) {
  make(true);
  EXPECT_TRUE(hooks->updateStatus().autoUpdate);
  ASSERT_TRUE(hooks->setAutoUpdate(false));  // its folder does not exist yet
  // The fallback text tells a missing marker from an empty one, which is what is wanted.
  EXPECT_EQ(readFile(marker).value_or("<missing>"), "");
  EXPECT_FALSE(hooks->updateStatus().autoUpdate);
  // Both calls look at the marker itself, so the switch shows at once and not only after a fetch.
  EXPECT_FALSE(hooks->updateInfo(false).autoUpdate);
  ASSERT_TRUE(hooks->setAutoUpdate(false));  // again: still there, still empty
  EXPECT_EQ(readFile(marker).value_or("<missing>"), "");

  ASSERT_TRUE(hooks->setAutoUpdate(true));
  EXPECT_FALSE(fileExists(marker));
  EXPECT_TRUE(hooks->setAutoUpdate(true)) << "an absent marker is already on";
  EXPECT_TRUE(hooks->updateStatus().autoUpdate);
}

TEST_F(UpdateHooksTest, MarkerThatCannotBeCheckedCountsAsOffAndErrorsAreReturned) {
  // The settings folder's name is taken by a file: the marker can be neither looked at nor made.
  ASSERT_TRUE(writeFileAtomic(dir.file("settings"), "not a folder"));
  make(true);
  // When in doubt no automatic update runs: only a marker known to be absent means on.
  EXPECT_FALSE(hooks->updateStatus().autoUpdate);
  auto off = hooks->setAutoUpdate(false);
  ASSERT_FALSE(off);
  EXPECT_THAT(off.error().message(), ::testing::HasSubstr("settings"));
  // Switching on fails too, because this error is not the same as a marker that is simply absent.
  EXPECT_FALSE(hooks->setAutoUpdate(true));
}

TEST_F(UpdateHooksTest, ManualCheckRunsOnceAtATimeAndReportsItsOutcome) {
  publish("1.7.5");
  make(true);
  hooks->updateInfo(false);  // fills the cache, so the calls below read it and do not fetch
  EXPECT_EQ(hooks->updateStatus().last, "");

  // Closed only now, so that filling the cache above could go through.
  gate.close();
  EXPECT_EQ(hooks->checkUpdateNow(), kChecking);
  // Makes sure that the check is under way before the second call; otherwise what follows would
  // depend on timing.
  ASSERT_TRUE(gate.awaitWaiter());
  EXPECT_EQ(hooks->checkUpdateNow(), "กำลังตรวจหาอัปเดตอยู่");
  // Answered from the cache. A fetch here would be held at the closed gate too, and the test would
  // never reach the line that opens it.
  bridge::UpdateInfo running = hooks->updateInfo(false);
  EXPECT_TRUE(running.installing);
  EXPECT_EQ(running.last, kChecking);
  EXPECT_EQ(hooks->updateStatus().last, kChecking);

  // Moves the time while the check is running: it started at 10:05 and is reported with 10:08, so
  // the stamp is that of its end. Three minutes also leave the cache fresh for awaitCheckEnd.
  clock.advance(minutes(3));
  gate.open();
  ASSERT_TRUE(awaitCheckEnd());
  EXPECT_EQ(hooks->updateStatus().last, localClock(clock.now()) + " " + kUpToDate);
  EXPECT_EQ(hooks->updateStatus().last, std::string("10:08 ") + kUpToDate);
  EXPECT_THAT(launched, IsEmpty());
  // One fetch filled the cache and one belongs to the check.
  EXPECT_EQ(manifestFetches(), 2) << "the second call must not start a second check";

  // Once it has ended, a new check may start.
  EXPECT_EQ(hooks->checkUpdateNow(), kChecking);
  ASSERT_TRUE(awaitCheckEnd());
  EXPECT_EQ(manifestFetches(), 3);
}

TEST_F(UpdateHooksTest, ManualCheckInstallsANewerReleaseEvenWithAutomaticUpdatesOff) {
  publish("1.8.0");
  make(true);
  // Stops only the updates the service makes by itself, not one the user asks for.
  ASSERT_TRUE(hooks->setAutoUpdate(false));
  EXPECT_EQ(hooks->checkUpdateNow(), kChecking);
  ASSERT_TRUE(awaitCheckEnd());
  EXPECT_EQ(hooks->updateStatus().last, "10:05 พบรุ่นใหม่ กำลังติดตั้ง โปรแกรมจะเริ่มใหม่เอง");
  std::lock_guard lock(launchMu);
  ASSERT_EQ(launched.size(), 1u);
  // The launched path must hold the complete download, byte for byte what the server offered.
  EXPECT_EQ(readFile(launched[0]).value_or(""), installer);
}

TEST_F(UpdateHooksTest, FailedManualCheckNamesTheError) {
  make(true);
  EXPECT_EQ(hooks->checkUpdateNow(), kChecking);
  ASSERT_TRUE(awaitCheckEnd());
  // Unlike updateInfo, a check started by hand shows the cause as it was reported.
  EXPECT_EQ(hooks->updateStatus().last, "10:05 ตรวจหาอัปเดตไม่สำเร็จ: fetch manifest: HTTP 404");
}

TEST_F(UpdateHooksTest, RunByHandCannotUpdateItself) {
  publish("1.8.0");
  make(false);
  EXPECT_EQ(hooks->checkUpdateNow(),
            "โปรแกรมกำลังรันแบบทดสอบ (ไม่ใช่ service) จึงอัปเดตตัวเองไม่ได้ — ใช้ปุ่มดาวน์โหลดแทน");
  // Refused before anything is fetched, although a newer release is available.
  EXPECT_EQ(manifestFetches(), 0);
  bridge::UpdateStatus st = hooks->updateStatus();
  EXPECT_FALSE(st.supported);
  // A refused call leaves no outcome behind.
  EXPECT_EQ(st.last, "");
}

TEST_F(UpdateHooksTest, EndingTheHooksEndsARunningCheck) {
  publish("1.8.0");
  make(true);
  gate.close();
  EXPECT_EQ(hooks->checkUpdateNow(), kChecking);
  ASSERT_TRUE(gate.awaitWaiter());
  // The gate opens only after this line, so a destructor that waited for the answer would hang
  // here.
  hooks.reset();  // must not wait for the held answer
  gate.open();
  // The check was ended before it had a manifest, so the newer release must not be installed once
  // the answer is let go.
  EXPECT_THAT(launched, IsEmpty());
}

}  // namespace
}  // namespace orva::service
