/*
 * Drives a Bridge through its life: reading the settings file, starting and stopping workers,
 * syncing firewall ports, storing results and reporting status. The fixture passes recording
 * workers, a log sink and a firewall callback in through Options, then runs the bridge on a thread
 * of its own. Tests write files first, call build and startRun, and change settings with apply.
 * Since run and the workers act on other threads, tests poll the recorded counters and calls with
 * waitUntil. The first firewall call serves as the sign that run has got through the settings
 * file.
 */
#include "bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/env.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

namespace fs = std::filesystem;
using orva::test::TempDir;
using orva::test::waitUntil;
using std::chrono::seconds;

// Workers that only record when they start and stop, tagged with the settings generation they
// were started for (the Name of the first device).
struct WorkerLog {
  // Guards events. The counters are atomic instead, so that waitUntil can poll them without taking
  // the lock.
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> running{0};
  // The most upload loops seen alive at once. A value of 2 would mean that the workers of two
  // settings generations overlapped.
  std::atomic<int> maxUploadLoops{0};
  std::atomic<int> uploadLoops{0};

  void note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  // Blocks until the bridge ends the context, as a real worker would. The count falls after the
  // stop note is written, so once running is back at 0 the stop events are all in the log.
  void run(const ContextPtr& ctx, const std::string& what) {
    ++running;
    note("start " + what);
    ctx->wait();
    note("stop " + what);
    --running;
  }
  // The lambdas keep a pointer to this log, so it must outlive the bridge that calls them.
  Workers workers() {
    Workers w;
    w.deviceLink = [this](const ContextPtr& ctx, Host& host, const Device& d) {
      // Gives the device an entry in the bridge's status, which tests count to see which links
      // were started and whether old entries are dropped.
      host.deviceState(d.id, "listening", "");
      run(ctx, "link " + d.id + " " + d.name);
    };
    w.uploadLoop = [this](const ContextPtr& ctx) {
      int now = ++uploadLoops;
      int seen = maxUploadLoops.load();
      // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends when
      // this thread has stored its count or another has stored one at least as high.
      while (now > seen && !maxUploadLoops.compare_exchange_weak(seen, now)) {
      }
      run(ctx, "upload");
      --uploadLoops;
    };
    w.worklist = [this](const ContextPtr& ctx, const XrayConfig& x) { run(ctx, "worklist " + std::to_string(x.port)); };
    w.pushLoop = [this](const ContextPtr& ctx) { run(ctx, "push"); };
    return w;
  }
};

Device listenDevice(std::string id, int port, std::string generation = "g1") {
  Device d;
  d.id = std::move(id);
  d.name = std::move(generation);
  d.enabled = true;
  d.protocol = "hl7";
  d.mode = "listen";
  d.port = port;
  return d;
}

// The name stays empty, so the link's event ends in a space: "start link files ".
Device folderDevice(std::string id) {
  Device d;
  d.id = std::move(id);
  d.enabled = true;
  d.protocol = "hl7";
  d.mode = "folder";
#if defined(_WIN32)
  d.folder = "C:\\results";  // a full path there needs a drive
#else
  d.folder = "/tmp/results";
#endif
  return d;
}

Config enabledConfig(std::vector<Device> devices) {
  Config c;
  c.enabled = true;
  c.publicKey = "pub";
  c.privateKey = "priv";
  c.devices = std::move(devices);
  return c;
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::create("orva-bridge");
    ASSERT_TRUE(d);
    dir_ = std::make_unique<TempDir>(std::move(*d));
  }
  // Runs after tests that already called stopRun as well; a second cancel does no harm and the
  // thread is then no longer joinable.
  void TearDown() override { stopRun(); }

  // Gives the same paths on each call, so a test can write bridge.json or the spool's files
  // through options() before build creates the bridge that reads them.
  Options options() {
    Options o;
    o.configPath = dir_->path() + "/bridge.json";
    o.spoolDir = dir_->path() + "/bridge";
    o.baseURL = "http://127.0.0.1:9/api/";
    o.version = "1.7.5";
    o.logSink = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logLines_.emplace_back(line);
    };
    o.workers = log_.workers();
    o.firewall = true;
    // The lock is released before the hook runs. The hook may wait for other threads, and a log
    // line written meanwhile needs logMu_ too. The call is already recorded by then, so
    // firewallCalls can show it while the hook is still running.
    o.syncFirewall = [this](const std::vector<int>& ports) {
      {
        std::lock_guard lock(logMu_);
        firewallCalls_.push_back(ports);
      }
      if (duringFirewall_) duringFirewall_();
    };
    return o;
  }
  void build() {
    auto b = Bridge::create(options());
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  void startRun() {
    ctx_ = Context::withCancel(Context::background());
    runner_ = std::jthread([this] { bridge_->run(ctx_); });
  }
  void stopRun() {
    // Cancelling must come before the join: run ends through ctx_ and is not given the jthread's
    // stop token, so a join alone would wait for ever.
    if (ctx_) ctx_->cancel();
    if (runner_.joinable()) runner_.join();
  }
  bool active() { return bridge_->status().running; }
  std::vector<std::vector<int>> firewallCalls() {
    std::lock_guard lock(logMu_);
    return firewallCalls_;
  }

  // Members are destroyed in reverse order: the thread goes first, then the bridge, and last the
  // log, mutex and lists that the bridge's callbacks write to. Keep bridge_ and runner_ below
  // them.
  std::unique_ptr<TempDir> dir_;
  WorkerLog log_;
  std::mutex logMu_;
  std::vector<std::string> logLines_;
  std::vector<std::vector<int>> firewallCalls_;
  std::function<void()> duringFirewall_;  // runs inside each firewall sync
  std::unique_ptr<Bridge> bridge_;
  ContextPtr ctx_;
  std::jthread runner_;
};

TEST_F(BridgeTest, MissingSettingsFileLeavesTheBridgeIdle) {
  build();
  startRun();
  ASSERT_TRUE(waitUntil([&] { return firewallCalls().size() == 1; }, seconds(5)));
  // With no settings file the ports are still synced, with an empty list, which closes what an
  // earlier run may have opened.
  EXPECT_EQ(firewallCalls()[0], std::vector<int>{});
  EXPECT_FALSE(active());
  EXPECT_EQ(log_.running.load(), 0);
  EXPECT_EQ(bridge_->config(), Config{});
}

TEST_F(BridgeTest, ApplyBeforeRunStoresOnlyThenRunStartsFromTheFile) {
  ASSERT_TRUE(saveConfig(options().configPath, enabledConfig({listenDevice("hl7a", 5000)})));
  build();
  // Without run there is nothing to start workers, so this changes what config() returns and no
  // more. The file on disk still holds "hl7a", and run goes by the file.
  bridge_->apply(enabledConfig({listenDevice("other", 6000)}));
  EXPECT_EQ(bridge_->config().devices.at(0).id, "other");
  EXPECT_EQ(log_.running.load(), 0);
  EXPECT_FALSE(active());

  startRun();
  // Two workers: the link and the upload loop. No device sends orders, so there is no push loop.
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 2 && active(); }, seconds(5)));
  EXPECT_EQ(bridge_->config().devices.at(0).id, "hl7a");
  EXPECT_EQ(firewallCalls().back(), std::vector<int>{5000});
  stopRun();
  EXPECT_EQ(log_.running.load(), 0);
  EXPECT_FALSE(active());
}

TEST_F(BridgeTest, StartsOneLinkPerEnabledDeviceTheUploadLoopAndThePushLoopWhenOrdersGoOut) {
  Device pushing = listenDevice("sysmex", 5000);
  pushing.sendOrders = true;
  Device viaOrderHost = listenDevice("cobas", 5001);
  viaOrderHost.enabled = false;
  ASSERT_TRUE(saveConfig(options().configPath, enabledConfig({pushing, folderDevice("files"), viaOrderHost})));
  build();
  startRun();
  // Four workers: the links of "sysmex" and "files", the upload loop and the push loop. "cobas" is
  // disabled and gets none.
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 4; }, seconds(5)));
  EXPECT_NE(bridge_->orders().outbox("sysmex"), nullptr);
  EXPECT_EQ(bridge_->orders().outbox("files"), nullptr);
  EXPECT_EQ(bridge_->orders().outbox("cobas"), nullptr);
  EXPECT_EQ(bridge_->status().devices.size(), 2u);
  auto events = log_.snapshot();
  EXPECT_THAT(events, ::testing::UnorderedElementsAre("start link sysmex g1", "start link files ", "start upload",
                                                      "start push"));

  // A device sending through its own order address gets no outbox but still needs the push loop.
  Device remote = listenDevice("cobas", 5001);
  remote.orderHost = "10.0.0.9";
  remote.orderPort = 6001;
  bridge_->apply(enabledConfig({remote}));
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 3; }, seconds(5)));
  EXPECT_EQ(bridge_->orders().outbox("sysmex"), nullptr);
  EXPECT_EQ(bridge_->orders().outbox("cobas"), nullptr);
}

TEST_F(BridgeTest, ApplyStopsEveryOldWorkerBeforeAnyNewOneStarts) {
  ASSERT_TRUE(saveConfig(options().configPath, enabledConfig({listenDevice("a", 5000), listenDevice("b", 5001)})));
  build();
  startRun();
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 3; }, seconds(5)));
  EXPECT_EQ(bridge_->status().devices.size(), 2u);
  bridge_->apply(enabledConfig({listenDevice("a", 5000, "g2")}));
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 2; }, seconds(5)));
  auto events = log_.snapshot();
  // Looks for the last old stop and the first new start. The three old workers log three starts (0
  // to 2) and three stops (3 to 5), so the new link can appear at 6 at the earliest.
  size_t lastStopOfOld = 0, firstStartOfNew = events.size();
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i] == "stop link b g1" || events[i] == "stop link a g1") lastStopOfOld = std::max(lastStopOfOld, i);
    if (events[i] == "start link a g2") firstStartOfNew = std::min(firstStartOfNew, i);
  }
  EXPECT_LT(lastStopOfOld, firstStartOfNew);
  EXPECT_EQ(std::count(events.begin(), events.end(), "stop upload"), 1);
  EXPECT_EQ(bridge_->status().devices.size(), 1u) << "states of the old settings are forgotten";
}

TEST_F(BridgeTest, DisabledSettingsStopEverythingAndClearTheFirewallPorts) {
  Config cfg = enabledConfig({listenDevice("a", 5000)});
  cfg.xray.enabled = true;
  ASSERT_TRUE(saveConfig(options().configPath, cfg));
  build();
  startRun();
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 3; }, seconds(5)));
  // 5000 belongs to the device and 11112 to the X-ray worklist, whose port the test leaves at its
  // default. The third worker is that worklist.
  EXPECT_EQ(firewallCalls().back(), (std::vector<int>{5000, 11112}));

  cfg.enabled = false;
  bridge_->apply(cfg);
  // Checked without waiting: apply must have ended the old workers and synced the firewall by the
  // time it returns.
  EXPECT_EQ(log_.running.load(), 0);
  EXPECT_FALSE(active());
  EXPECT_EQ(firewallCalls().back(), std::vector<int>{});
}

TEST_F(BridgeTest, TheStatusCanBeReadWhileApplySyncsTheFirewall) {
  build();
  std::atomic<int> answered{0};
  duringFirewall_ = [&] {
    // Asked from another thread, as a console handler would; a status stuck behind apply's lock
    // would never come.
    auto status = std::make_shared<std::promise<BridgeStatus>>();
    auto got = status->get_future();
    // A detached thread with a shared promise lets the hook give up after ten seconds. The future
    // of std::async would block in its destructor until a stuck status call returned, and the test
    // would hang instead of failing.
    std::thread([b = bridge_.get(), status] { status->set_value(b->status()); }).detach();
    if (got.wait_for(seconds(10)) == std::future_status::ready && got.get().version == "1.7.5") ++answered;
  };
  startRun();
  ASSERT_TRUE(waitUntil([&] { return firewallCalls().size() == 1; }, seconds(5)));
  bridge_->apply(enabledConfig({listenDevice("a", 5000)}));
  // One answer from run's own first apply and one from the apply above.
  EXPECT_EQ(answered.load(), 2);
}

TEST_F(BridgeTest, ConcurrentAppliesNeverRunTwoSupervisors) {
  build();
  startRun();
  // Run's own first apply (of the missing file) must be over, or it could come last and win.
  ASSERT_TRUE(waitUntil([&] { return firewallCalls().size() == 1; }, seconds(5)));
  std::vector<std::jthread> savers;
  // Four threads with 15 applies each make 60 restarts of the upload loop competing with one
  // another.
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        bridge_->apply(enabledConfig({listenDevice("d" + std::to_string(t), 5000 + t, "g" + std::to_string(i))}));
      }
    });
  }
  // Destroying the jthreads joins them, so all applies are over before the counters are read.
  savers.clear();
  EXPECT_EQ(log_.maxUploadLoops.load(), 1);
  ASSERT_TRUE(waitUntil([&] { return log_.running.load() == 2; }, seconds(5)));
}

TEST_F(BridgeTest, LastErrorShowsTheTimeTodayAndTheDateOtherwise) {
  build();
  using namespace std::chrono;
  // Bangkok's zone in the POSIX form, which the Windows C library reads too.
  std::optional<test::ScopedEnv> tz;
  // Held in an optional so that the old value can be put back before the last tzset, which makes
  // the C library read it again.
  tz.emplace("TZ", "ICT-7");
  ::tzset();
  // 2026-12-15 10:00 in Bangkok.
  SysTime now = sys_days{year{2026} / 12 / 15} + hours{3};
  BridgeStatus s = bridge_->status();
  EXPECT_EQ(s.lastErrorText(now), "");
  s.lastError = "ค้นหาคิวไม่สำเร็จ";
  // 03:00 UTC is 10:00 in Bangkok; an hour and a half earlier is 08:30 on the same day, so the
  // date is left out.
  s.lastErrorAt = now - hours{1} - minutes{30};
  EXPECT_EQ(s.lastErrorText(now), "08:30:00 ค้นหาคิวไม่สำเร็จ");
  // Ten hours before now, yet on another local day. The choice goes by calendar date, not by
  // elapsed time.
  s.lastErrorAt = sys_days{year{2026} / 12 / 14} + hours{16} + minutes{59};  // 23:59 yesterday in Bangkok
  EXPECT_EQ(s.lastErrorText(now), "2026-12-14 23:59:00 ค้นหาคิวไม่สำเร็จ");
  tz.reset();
  ::tzset();
}

TEST_F(BridgeTest, SetErrorRemembersTheErrorAndASuccessClearsIt) {
  build();
  bridge_->setError(Error("Tavo API GET /queue: 500"));
  EXPECT_EQ(bridge_->status().lastError, "Tavo API GET /queue: 500");
  EXPECT_FALSE(bridge_->status().lastOK);
  // An empty optional reports a success.
  bridge_->setError(std::nullopt);
  const BridgeStatus s = bridge_->status();
  EXPECT_EQ(s.lastErrorText(std::chrono::system_clock::now()), "");
  EXPECT_TRUE(s.lastOK);
}

TEST_F(BridgeTest, DeviceHostStoresBatchesAndWakesTheUploadLoopOnce) {
  build();
  DeviceHost host(*bridge_, Context::background());
  ResultBatch batch{"hl7a", "hl7", Time{std::chrono::system_clock::now()}, "MSH|...", {LabResult{}, LabResult{}}};
  ASSERT_TRUE(host.onResults(batch));
  // Two batches that differ by one millisecond in arrival time must both be kept, not stored over
  // each other.
  batch.receivedAt.at += std::chrono::milliseconds(1);
  ASSERT_TRUE(host.onResults(batch));
  EXPECT_EQ(bridge_->resultSpool().count("pending"), 2);
  EXPECT_TRUE(bridge_->uploader().wakePending());
  EXPECT_TRUE(bridge_->status().lastSeen.contains("hl7a"));
}

TEST_F(BridgeTest, UnstorableBatchIsRefusedWithoutAWakeUpButTheDeviceWasSeen) {
  build();
  // A plain file in place of the folder makes storing fail even for root, whom missing permissions
  // would not stop.
  fs::remove_all(options().spoolDir + "/pending");
  ASSERT_TRUE(writeFileAtomic(options().spoolDir + "/pending", "not a folder"));
  DeviceHost host(*bridge_, Context::background());
  ResultBatch batch{"astm1", "astm", Time{std::chrono::system_clock::now()}, "", {LabResult{}}};
  EXPECT_FALSE(host.onResults(batch));
  EXPECT_FALSE(bridge_->uploader().wakePending());
  // The device did make contact, so it counts as seen although its batch was refused and must be
  // sent again.
  EXPECT_TRUE(bridge_->status().lastSeen.contains("astm1"));
}

// The file must be there before build, because the marks are loaded when the bridge is created;
// run is never started here.
TEST_F(BridgeTest, SentMarksAreReadBackAtStart) {
  ASSERT_TRUE(makeDirs(options().spoolDir));
  ASSERT_TRUE(writeFileAtomic(options().spoolDir + "/sent.json",
                              R"({"sysmex|7|2026-12-15":"2026-12-15T09:00:00.5+07:00"})"));
  build();
  const auto marks = bridge_->orders().sentMarks();
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(formatRFC3339Nano(marks.begin()->second.at).substr(0, 10), "2026-12-15");
}

TEST_F(BridgeTest, DamagedSettingsFileIsReportedAndTheBridgeIdles) {
  ASSERT_TRUE(writeFileAtomic(options().configPath, "["));
  build();
  startRun();
  ASSERT_TRUE(waitUntil([&] { return firewallCalls().size() == 1; }, seconds(5)));
  // Taken after the wait, since firewallCalls locks the same mutex, and held while the lines are
  // read because the sink appends from run's thread.
  std::lock_guard lock(logMu_);
  ASSERT_EQ(logLines_.size(), 1u);
  EXPECT_THAT(logLines_[0], ::testing::StartsWith("[BRIDGE] bridge.json เสีย: "));
}

}  // namespace
}  // namespace orva::bridge
