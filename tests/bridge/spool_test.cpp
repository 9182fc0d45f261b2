#include "bridge/spool.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "jsonx/jsonx.h"
#include "support/fake_clock.h"
#include "support/fault_fs.h"
#include "support/process.h"
#include "support/wait.h"

namespace orva::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fixed, realistic receipt time with nanoseconds (19-digit names).
const SysTime kT0 = SysTime(std::chrono::nanoseconds(1'796'000'000'123'456'789LL));

ResultBatch makeBatch(const std::string& device, SysTime receivedAt, int results) {
  ResultBatch b;
  b.deviceID = device;
  b.protocol = "astm";
  b.receivedAt.at = receivedAt;
  b.raw = "H|\\^&|||\rR|1|^^^GLU|5.4|mmol/L\r";
  for (int i = 0; i < results; ++i) {
    LabResult r;
    r.barcode = "BC" + std::to_string(i);
    r.testCode = "T" + std::to_string(i);
    r.value = "1.5";
    b.results.push_back(r);
  }
  return b;
}

#if !defined(_WIN32)
// Permission bits: POSIX only (on Windows an access list set through icacls stands for them).
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> namesOf(const std::vector<SpoolItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.name);
  return out;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = test::TempDir::create("spool");
    ASSERT_TRUE(tmp) << tmp.error().message();
    tmp_.emplace(std::move(*tmp));
    auto sp = newSpool(root());
    ASSERT_TRUE(sp) << sp.error().message();
    sp_.emplace(std::move(*sp));
  }

  std::string root() const { return joinPath(tmp_->path(), "data/bridge"); }
  std::string path(std::string_view sub, std::string_view name) const {
    return joinPath(joinPath(root(), sub), name);
  }
  const Spool& sp() const { return *sp_; }

  // Puts a batch and returns the name it was stored under (empty after a failure).
  std::string putName(const ResultBatch& b) {
    std::string name;
    auto st = sp().put(b, &name);
    EXPECT_TRUE(st) << st.error().message();
    return st ? name : std::string();
  }
  // Puts a batch and loads it back from pending.
  SpoolItem putAndLoad(const ResultBatch& b) {
    const std::string name = putName(b);
    auto item = sp().load(kPending, name);
    EXPECT_TRUE(item) << name;
    return item.value_or(SpoolItem{});
  }

  void writeRaw(std::string_view sub, std::string_view name, std::string_view text) {
    ASSERT_TRUE(writeFileAtomic(path(sub, name), text));
  }

  std::optional<test::TempDir> tmp_;
  std::optional<Spool> sp_;
};

TEST_F(SpoolTest, NewSpoolMakesOwnerOnlyFoldersAndRestrictsAnExistingOne) {
  for (std::string_view sub : {kPending, kDone, kFailed}) EXPECT_TRUE(fs::is_directory(joinPath(root(), sub))) << sub;
#if !defined(_WIN32)
  for (std::string_view sub : {kPending, kDone, kFailed}) EXPECT_EQ(modeOf(joinPath(root(), sub)), 0700u) << sub;
  EXPECT_EQ(modeOf(root()), 0700u);
  EXPECT_EQ(modeOf(joinPath(tmp_->path(), "data")), 0700u);  // missing parents too
#endif

  const std::string open = joinPath(tmp_->path(), "open");
#if defined(_WIN32)
  ASSERT_TRUE(fs::create_directory(open));
  ASSERT_TRUE(newSpool(open));
#else
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_TRUE(newSpool(open));
  EXPECT_EQ(modeOf(open), 0700u);
#endif

  const std::string file = joinPath(tmp_->path(), "plain-file");
  ASSERT_TRUE(writeFileAtomic(file, "x"));
  auto bad = newSpool(joinPath(file, "spool"));
  EXPECT_FALSE(bad);
}

TEST_F(SpoolTest, PutStoresTheBatchWithEmptyStatesDetailsAndNoAttempts) {
  const ResultBatch batch = makeBatch("XN-550_a", kT0, 3);
  const std::string name = putName(batch);
  EXPECT_EQ(name, "1796000000123456789-XN-550_a.json");
  EXPECT_EQ(entriesOf(joinPath(root(), kPending)), std::vector<std::string>{name});  // no temp file left
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(path(kPending, name)), 0600u);
#endif

  auto text = readFile(path(kPending, name));
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find('\n'), std::string::npos);  // compact
  auto doc = jsonx::parse(*text);
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->asObject()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"batch", "states", "details", "attempts"}));  // no last_error
  for (const char* list : {"states", "details"}) {
    const auto& arr = doc->find(list)->asArray();
    ASSERT_EQ(arr.size(), 3u) << list;
    for (const auto& v : arr) EXPECT_EQ(v.asString(), "") << list;
  }
  EXPECT_EQ(doc->find("attempts")->asNumber().text(), "0");

  auto item = sp().load(kPending, name);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->batch, batch);  // received_at survives to the nanosecond
  EXPECT_EQ(item->name, name);
  EXPECT_FALSE(item->settled());
}

// Two batches of one device with the same receipt time must both survive: the second never
// replaces the first, nor an item already filed under that name, nor a temporary file in use.
TEST_F(SpoolTest, PutNeverReusesATakenName) {
  const ResultBatch batch = makeBatch("dev1", kT0, 2);
  const std::string first = "1796000000123456789-dev1.json";
  const std::string next = "1796000000123456790-dev1.json";
  struct Case {
    const char* what;
    std::string_view sub;
    std::string blocker;
  } cases[] = {
      {"pending item", kPending, first},
      {"done item", kDone, first},
      {"failed item", kFailed, first},
      {"temporary file", kPending, first + ".tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::string_view sub : {kPending, kDone, kFailed}) {
      fs::remove_all(joinPath(root(), sub));
      ASSERT_TRUE(fs::create_directory(joinPath(root(), sub)));
    }
    writeRaw(c.sub, c.blocker, "blocker");
    EXPECT_EQ(putName(batch), next);
    EXPECT_EQ(readFile(path(c.sub, c.blocker)).value_or(""), "blocker");
    auto item = sp().load(kPending, next);
    ASSERT_TRUE(item);
    // The stored receipt time agrees with the name.
    EXPECT_EQ(item->batch.receivedAt.at, kT0 + 1ns);
    EXPECT_EQ(item->batch.results, batch.results);
  }
}

TEST_F(SpoolTest, ConcurrentPutsOfIdenticalBatchesKeepEveryOne) {
  const ResultBatch batch = makeBatch("dev1", kT0, 1);
  constexpr int kThreads = 4, kEach = 15;
  std::vector<std::vector<std::string>> names(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string n;
          auto st = sp().put(batch, &n);
          names[t].push_back(st ? n : "error: " + st.error().message());
        }
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : names) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), size_t{kThreads * kEach});
  EXPECT_EQ(sp().count(kPending), kThreads * kEach);
  const auto items = sp().list(kPending, 0);
  const auto listed = namesOf(items);
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
  // Names equal the receipt time they store, so they stay sortable by receipt.
  for (const auto& i : items) EXPECT_EQ(itemName(i.batch), i.name);
}

TEST_F(SpoolTest, PutRefusesWhatItCannotStore) {
  for (const char* id : {"", "../x", "a/b", "dev 1"}) {
    EXPECT_FALSE(sp().put(makeBatch(id, kT0, 1))) << quote(id);
  }
  EXPECT_TRUE(entriesOf(joinPath(root(), kPending)).empty());
  EXPECT_EQ(entriesOf(tmp_->path()), std::vector<std::string>{"data"});

  // An unwritable pending folder is an error, not an endless search for a free name.
  fs::remove_all(joinPath(root(), kPending));
  writeRaw("", kPending, "not a folder");
  std::string name = "untouched";
  EXPECT_FALSE(sp().put(makeBatch("dev1", kT0, 1), &name));
  EXPECT_EQ(name, "untouched");
}

TEST_F(SpoolTest, WriteReplacesAndLoadRefusesBrokenItems) {
  SpoolItem item = putAndLoad(makeBatch("dev1", kT0, 2));
  item.states = {std::string(kStateSaved), std::string(kStateUnmatched)};
  item.details = {"", "ไม่พบรหัสหลอด"};
  item.attempts = 2;
  item.lastError = "cloud: timeout";
  ASSERT_TRUE(sp().write(kPending, item));
  EXPECT_EQ(sp().load(kPending, item.name), item);
  EXPECT_EQ(entriesOf(joinPath(root(), kPending)), std::vector<std::string>{item.name});
#if !defined(_WIN32)
  EXPECT_EQ(modeOf(path(kPending, item.name)), 0600u);
#endif

  SpoolItem nameless = item;
  nameless.name.clear();
  EXPECT_FALSE(sp().write(kPending, nameless));

  // States one shorter than the results: never loaded, never listed, still counted as a file.
  const std::string good = R"({"batch":{"device_id":"d","protocol":"hl7","received_at":"2026-12-15T14:03:07+07:00",)"
                           R"("raw":"","results":[{"barcode":"1","test_code":"A","value":"1"},)"
                           R"({"barcode":"2","test_code":"B","value":"2"}]},)";
  writeRaw(kPending, "1-short.json", good + R"("states":["saved"],"details":["",""],"attempts":1})");
  writeRaw(kPending, "2-nostates.json", good + R"("states":null,"details":[],"attempts":1})");
  writeRaw(kPending, "3-badtype.json", good + R"("states":["",""],"details":["",""],"attempts":"1"})");
  writeRaw(kPending, "4-garbage.json", "{\"batch\":");
  for (const char* n : {"1-short.json", "2-nostates.json", "3-badtype.json", "4-garbage.json", "5-missing.json"}) {
    EXPECT_FALSE(sp().load(kPending, n)) << n;
  }
  EXPECT_EQ(namesOf(sp().list(kPending, 0)), std::vector<std::string>{item.name});
  EXPECT_EQ(sp().count(kPending), 5);

  // Details of the wrong length are replaced by empty texts; the states are kept.
  writeRaw(kPending, "6-details.json", good + R"("states":["saved","same"],"details":["x"],"attempts":1})");
  auto fixed = sp().load(kPending, "6-details.json");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->states, (std::vector<std::string>{"saved", "same"}));
  EXPECT_EQ(fixed->details, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(fixed->name, "6-details.json");
  EXPECT_TRUE(fixed->settled());
}

TEST_F(SpoolTest, ListReturnsTheNewestNOldestFirstAndIgnoresOtherEntries) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) {
    SpoolItem item;
    item.batch = makeBatch(i % 2 ? "a" : "b", kT0 + std::chrono::seconds(i), 1);
    item.states = {""};
    item.details = {""};
    item.name = itemName(item.batch);
    ASSERT_TRUE(sp().write(kPending, item));
    names.push_back(item.name);
  }
  writeRaw(kPending, "notes.txt", "{}");
  writeRaw(kPending, names.back() + ".tmp", "half");  // a write in progress
  ASSERT_TRUE(fs::create_directory(path(kPending, "9999999999999999999-sub.json")));

  auto newest = sp().list(kPending, 50);
  EXPECT_EQ(namesOf(newest), std::vector<std::string>(names.end() - 50, names.end()));
  EXPECT_EQ(namesOf(sp().list(kPending, 0)), names);
  EXPECT_EQ(namesOf(sp().list(kPending, 500)), names);
  EXPECT_EQ(sp().count(kPending), 121);  // the folder named *.json is an entry, not an item

  EXPECT_TRUE(sp().list(kDone, 0).empty());
  EXPECT_EQ(sp().count(kDone), 0);
  EXPECT_TRUE(sp().list("no-such-folder", 10).empty());
  EXPECT_EQ(sp().count("no-such-folder"), 0);
}

TEST_F(SpoolTest, FinishFilesByStatesAndAge) {
  const SysTime now = kT0 + std::chrono::hours(1000);
  struct Case {
    std::vector<std::string> states;
    std::chrono::nanoseconds age;
    std::string_view want;
  } cases[] = {
      {{"saved", "same", "conflict"}, 1h, kDone},
      {{"discarded", "saved"}, 100h, kDone},
      {{}, 1h, kDone},  // nothing left to settle
      {{"saved", "unmatched"}, 71h, kPending},
      {{"saved", "unmatched"}, 73h, kFailed},
      {{"saved", ""}, 72h, kPending},  // exactly 72 hours is not more than 72
      {{"saved", ""}, 72h + 1ns, kFailed},
  };
  int device = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << joinWith(c.states, ",") << " after " << c.age.count() << "ns");
    SpoolItem item = putAndLoad(makeBatch("d" + std::to_string(device++), now - c.age, int(c.states.size())));
    item.states = c.states;
    item.details.assign(c.states.size(), "why");
    item.attempts = 1;
    ASSERT_TRUE(sp().finish(item, now));
    for (std::string_view sub : {kPending, kDone, kFailed}) {
      EXPECT_EQ(fileExists(path(sub, item.name)), sub == c.want) << sub;
    }
    EXPECT_EQ(sp().load(c.want, item.name), item);
  }
}

TEST_F(SpoolTest, FinishKeepsThePendingCopyWhenTheTargetCannotBeWritten) {
  SpoolItem item = putAndLoad(makeBatch("dev1", kT0, 1));
  item.states = {"saved"};
  fs::remove_all(joinPath(root(), kDone));
  EXPECT_FALSE(sp().finish(item, kT0));
  auto still = sp().load(kPending, item.name);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->states, std::vector<std::string>{""});

  // Filed already (the pending copy is gone): the deletion's error is returned.
  ASSERT_TRUE(fs::create_directory(joinPath(root(), kDone)));
  ASSERT_TRUE(sp().finish(item, kT0));
  EXPECT_FALSE(sp().finish(item, kT0));
  EXPECT_TRUE(sp().load(kDone, item.name));
}

// A spool on the fault-injecting file system with a fake clock: file times and ages both come from
// the clock, so ages are set by moving it.
struct FaultSpool {
  static constexpr std::string_view kDir = "/spool";
  test::FakeClock clock{kT0};
  test::FaultFs fs{clock};
  Spool sp{std::string(kDir), fs, clock};

  FaultSpool() {
    for (std::string_view sub : {kPending, kDone, kFailed}) EXPECT_TRUE(platform::makeDirs(joinPath(kDir, sub), 0700, fs));
    fs.syncAll();
  }
  std::string path(std::string_view sub, std::string_view name) const { return joinPath(joinPath(kDir, sub), name); }
};

TEST(SpoolClockTest, PurgeDeletesRegularFilesByModificationTimeOnTheSpoolClock) {
  FaultSpool f;
  struct Case {
    std::string_view sub;
    std::string name;
    std::chrono::hours age;
    bool kept;
  } cases[] = {
      {kFailed, "6-failed91.json", 91 * 24h, false},
      {kFailed, "5-failed89.json", 89 * 24h, true},
      {kDone, "1-done31.json", 31 * 24h, false},
      {kDone, "3-done31.json.tmp", 31 * 24h, false},  // every old file, not only items
      {kDone, "8-done2.json.tmp", 2h, false},          // a temporary file once stale
      {kFailed, "4-failed31.json", 31 * 24h, true},
      {kDone, "2-done29.json", 29 * 24h, true},
      {kPending, "7-pending200.json", 200 * 24h, true},  // pending is never purged
  };
  const SysTime start = f.clock.now();
  const SysTime now = start + 200 * 24h;
  for (const auto& c : cases) {
    f.clock.setWall(now - c.age);  // the file is written at that moment
    ASSERT_TRUE(writeFileAtomic(f.path(c.sub, c.name), "{}", {}, f.fs));
  }
  ASSERT_TRUE(f.fs.makeDir(f.path(kDone, "old-folder"), 0700));
  f.clock.setWall(now);
  f.sp.purge();
  for (const auto& c : cases) EXPECT_EQ(fileExists(f.path(c.sub, c.name), f.fs), c.kept) << c.sub << "/" << c.name;
  EXPECT_TRUE(fileExists(f.path(kDone, "old-folder"), f.fs));
}

// A process killed between a put's file sync and its rename leaves the temporary file behind (the
// batch was never acknowledged, so the device sends it again). Nothing else would ever delete it
// from pending/; purge does once it is stale, and leaves a young one, whose write may be under way.
TEST(SpoolClockTest, PurgeDeletesTheTemporaryFileOfAPutACrashCutShort) {
  using Op = test::FaultFs::Op;
  FaultSpool f;
  bool killed = false;
  f.fs.setFault([&](Op op, const std::string& path) -> std::optional<Error> {
    if (op == Op::rename && path.ends_with(".tmp")) killed = true;
    if (killed) return systemError("killed", path, EIO);  // from here on the process does nothing
    return std::nullopt;
  });
  ASSERT_FALSE(f.sp.put(makeBatch("dev1", kT0, 1)));
  f.fs.setFault(nullptr);  // the service starts again
  const std::string temp = itemName(makeBatch("dev1", kT0, 1)) + ".tmp";
  ASSERT_TRUE(fileExists(f.path(kPending, temp), f.fs));
  std::string acked;
  ASSERT_TRUE(f.sp.put(makeBatch("dev1", kT0 + 1s, 1), &acked));

  f.sp.purge();
  EXPECT_TRUE(fileExists(f.path(kPending, temp), f.fs));
  f.clock.advance(kStaleTemp + 1s);
  f.sp.purge();
  EXPECT_FALSE(fileExists(f.path(kPending, temp), f.fs));
  EXPECT_TRUE(f.sp.load(kPending, acked));
  EXPECT_EQ(f.sp.count(kPending), 1);
}

TEST(SpoolClockTest, FinishReadsTheAgeFromTheSpoolClock) {
  FaultSpool f;
  SpoolItem item;
  ASSERT_TRUE(f.sp.put(makeBatch("dev1", kT0, 1), &item.name));
  item = f.sp.load(kPending, item.name).value();
  item.states = {"unmatched"};
  f.clock.advance(kFailAfter);
  ASSERT_TRUE(f.sp.finish(item));
  EXPECT_TRUE(fileExists(f.path(kPending, item.name), f.fs));  // exactly 72 hours: not yet
  f.clock.advance(1ns);
  ASSERT_TRUE(f.sp.finish(item));
  EXPECT_FALSE(fileExists(f.path(kPending, item.name), f.fs));
  EXPECT_TRUE(f.sp.load(kFailed, item.name));
}

// Only a name found taken moves a put on to the next name; any other failure is returned once, and
// one that comes after the rename leaves exactly one copy under the one name tried.
TEST(SpoolFaultTest, PutTriesAnotherNameOnlyWhenTheNameIsTaken) {
  using Op = test::FaultFs::Op;
  struct Case {
    const char* what;
    Op op;
    int err;
    bool ok;
    std::vector<std::string> pending;  // names left in pending/
  } cases[] = {
      {"folder sync fails after the rename", Op::syncDir, EIO, false, {"1796000000123456789-dev1.json"}},
      {"file sync fails", Op::syncFile, EIO, false, {}},
      {"rename fails", Op::rename, EIO, false, {}},
      {"disk full", Op::write, ENOSPC, false, {}},
      {"name taken at the create", Op::create, EEXIST, true, {"1796000000123456790-dev1.json"}},
      {"name taken at the rename", Op::rename, EEXIST, true, {"1796000000123456790-dev1.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultSpool f;
    int faults = 0;
    f.fs.setFault([&](Op op, const std::string& path) -> std::optional<Error> {
      // A lasting fault; a taken name only once (the next name is free).
      if (op != c.op || (c.err == EEXIST && faults > 0)) return std::nullopt;
      ++faults;
      return systemError("fault", path, c.err);
    });
    auto st = f.sp.put(makeBatch("dev1", kT0, 1));
    f.fs.setFault(nullptr);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(faults, 1);
    std::vector<std::string> names;
    auto entries = f.fs.list(joinPath(FaultSpool::kDir, kPending));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) names.push_back(e.name);
    EXPECT_EQ(names, c.pending);
  }
}

// A shared folder sync that fails fails every put it covered, each as a lone put's failed sync
// does: an error saying the item may not survive a power cut, and the batch left under the one name
// it was written to, never stored again under another. Puts covered by another sync succeed.
TEST(SpoolFaultTest, AFailedSharedFolderSyncFailsEveryPutItCovered) {
  using Op = test::FaultFs::Op;
  constexpr int kPuts = 6;
  FaultSpool f;
  const std::string pending = joinPath(FaultSpool::kDir, kPending);
  Mutex mu;
  std::condition_variable_any cv;
  int syncs = 0;
  bool held = false, release = false;
  // The second sync of pending/ fails; the first is held until every put has renamed its file, so
  // the others wait for the second (or a later) one.
  f.fs.setFault([&](Op op, const std::string& path) -> std::optional<Error> {
    if (op != Op::syncDir || path != pending) return std::nullopt;
    MutexLock lock(mu);
    if (++syncs == 2) return systemError("fsync", path, EIO);
    return std::nullopt;
  });
  f.fs.setSyncGate([&](const std::string& dir) {
    if (dir != pending) return;
    MutexLock lock(mu);
    if (held) return;
    held = true;
    while (!release) cv.wait(mu);
  });
  std::vector<std::string> expected;
  for (int i = 0; i < kPuts; ++i) expected.push_back(itemName(makeBatch(fmt::format("dev{}", i), kT0, 1)));
  std::vector<Status> results(kPuts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kPuts; ++i) {
      threads.emplace_back([&, i] { results[i] = f.sp.put(makeBatch(fmt::format("dev{}", i), kT0, 1)); });
    }
    const bool renamed = test::waitUntil(
        [&] {
          auto entries = f.fs.list(pending);
          return entries && std::count_if(entries->begin(), entries->end(),
                                          [](const platform::DirEntry& e) { return isItemName(e.name); }) == kPuts;
        },
        10s, 1ms);
    MutexLock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(renamed);
  }
  int failed = 0;
  for (const auto& st : results) {
    if (st) continue;
    ++failed;
    EXPECT_THAT(st.error().message(), testing::HasSubstr("may not survive a power cut"));
  }
  EXPECT_GE(failed, 1);      // the second sync covered at least the put that ran it
  EXPECT_LT(failed, kPuts);  // the first sync's put succeeded
  auto entries = f.fs.list(pending);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  // What a failed sync was to cover is not durable: a put told otherwise would lose its batch here.
  f.fs.cutNow();
  f.fs.powerCycle();
  for (int i = 0; i < kPuts; ++i) {
    if (!results[i]) continue;
    EXPECT_TRUE(f.sp.load(kPending, itemName(makeBatch(fmt::format("dev{}", i), kT0, 1)))) << "put " << i;
  }
}

// A real writer process killed at random moments: every batch whose put returned is on disk and
// loads, nothing half-written is visible, and the spool stays usable after the crash.
TEST(SpoolCrashTest, EveryAcknowledgedPutSurvivesSigkill) {
  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::regex itemPattern("^[0-9]+-[A-Za-z0-9_-]+\\.json$");

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    auto tmp = test::TempDir::create("spool-crash");
    ASSERT_TRUE(tmp);
    const std::string dir = joinPath(tmp->path(), "spool");
    auto child = test::Process::start(ORVA_SPOOL_CRASH_CHILD, {dir});
    ASSERT_TRUE(child) << child.error().message();
    auto& proc = **child;
    ASSERT_TRUE(test::waitUntil([&] { return proc.stdoutText().find('\n') != std::string::npos; }, 10s))
        << proc.stderrText();
    // The crash moment: a random point in the middle of the child's stream of puts.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(rng)));
    ASSERT_EQ(proc.kill9(), test::Process::kKilled) << "the writer ended on its own: " << proc.stderrText();

    std::vector<std::string> acknowledged;
    const std::string out = proc.stdoutText();
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      acknowledged.push_back(out.substr(pos, nl - pos));
    }
    ASSERT_FALSE(acknowledged.empty());

    Spool sp(dir);
    const std::string pending = joinPath(dir, kPending);
    int items = 0, temps = 0;
    for (const auto& e : entriesOf(pending)) {
      if (std::regex_match(e, itemPattern)) {
        ++items;
        EXPECT_TRUE(sp.load(kPending, e)) << e;
      } else if (e.ends_with(".json.tmp")) {
        ++temps;
      } else {
        ADD_FAILURE() << "unexpected entry " << e;
      }
    }
    EXPECT_LE(temps, 1);  // at most the one write in flight
    EXPECT_EQ(sp.count(kPending), items);
    EXPECT_EQ(int(sp.list(kPending, 0).size()), items);
    EXPECT_EQ(std::set<std::string>(acknowledged.begin(), acknowledged.end()).size(), acknowledged.size())
        << "a name was handed out twice";
    for (const auto& name : acknowledged) EXPECT_TRUE(fileExists(joinPath(pending, name))) << name;
    // Only the put that was under way may have landed without being acknowledged.
    EXPECT_GE(items, int(acknowledged.size()));
    EXPECT_LE(items, int(acknowledged.size()) + 1);

    // The next start builds the spool again and stores on top of the leftovers.
    auto again = newSpool(dir);
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->put(makeBatch("crash-dev", std::chrono::system_clock::now(), 1)));
    EXPECT_EQ(again->count(kPending), items + 1);
  }
}

// ---- the name index --------------------------------------------------------------------------------

std::vector<std::string> fileNames(const std::vector<ItemFile>& files) {
  std::vector<std::string> out;
  for (const ItemFile& f : files) out.push_back(f.name);
  return out;
}

std::vector<std::tuple<std::string, std::int64_t, SysTime>> identities(const std::vector<ItemFile>& files) {
  std::vector<std::tuple<std::string, std::int64_t, SysTime>> out;
  for (const ItemFile& f : files) out.emplace_back(f.name, f.size, f.modified);
  return out;
}

// An interval is [from, to) by the time in the name, in receipt order (name order among equal
// times), and the index answers exactly like a fresh listing and a stat of every file after every
// kind of own change.
TEST(SpoolIndexTest, IntervalsFollowOwnPutsMovesAndRemovesLikeAListing) {
  FaultSpool f;
  const SysTime from = kT0;
  const SysTime to = kT0 + 1h;
  auto names = [&](std::string_view sub, SysTime a, SysTime b, NameSource source) {
    return fileNames(f.sp.files(sub, a, b, source));
  };
  auto expectLikeAListing = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (std::string_view sub : {kPending, kDone, kFailed}) {
      for (auto [a, b] : {std::pair{from, to}, std::pair{SysTime::min(), SysTime::max()}}) {
        EXPECT_EQ(identities(f.sp.files(sub, a, b, NameSource::index)),
                  identities(f.sp.files(sub, a, b, NameSource::folder)))
            << sub;
      }
    }
  };
  expectLikeAListing("empty");  // the index is read here, before any change

  std::map<std::string, std::string> n;  // label -> item name
  const std::tuple<std::string, std::string, SysTime> puts[] = {
      {"before", "a", from - 1ns}, {"first", "a", from},     {"later", "b", from + 5s}, {"early-z", "z", from + 2s},
      {"early-c", "c", from + 2s}, {"last", "a", to - 1ns}, {"at-to", "a", to},
  };
  for (const auto& [label, device, t] : puts) {
    ASSERT_TRUE(f.sp.put(makeBatch(device, t, 1), &n[label]));
    f.clock.advance(1s);
  }
  EXPECT_EQ(names(kPending, from, to, NameSource::index),
            (std::vector<std::string>{n["first"], n["early-c"], n["early-z"], n["later"], n["last"]}));
  expectLikeAListing("puts");

  SpoolItem done = f.sp.load(kPending, n["first"]).value();
  done.states = {std::string(kStateSaved)};
  ASSERT_TRUE(f.sp.finish(done));
  SpoolItem failed = f.sp.load(kPending, n["later"]).value();
  ASSERT_TRUE(f.sp.finish(failed, from + kFailAfter + 1h));
  EXPECT_EQ(names(kPending, from, to, NameSource::index),
            (std::vector<std::string>{n["early-c"], n["early-z"], n["last"]}));
  EXPECT_EQ(names(kDone, from, to, NameSource::index), std::vector<std::string>{n["first"]});
  EXPECT_EQ(names(kFailed, from, to, NameSource::index), std::vector<std::string>{n["later"]});
  expectLikeAListing("filed to done and failed");

  // A rewrite keeps the name with the new identity; a write of a new name adds it.
  f.clock.advance(1s);
  failed.attempts = 2;
  ASSERT_TRUE(f.sp.write(kFailed, failed));
  SpoolItem copied = f.sp.load(kPending, n["last"]).value();
  ASSERT_TRUE(f.sp.write(kDone, copied));
  expectLikeAListing("written");

  f.clock.advance(kKeepDone + 1h);
  f.sp.purge();
  EXPECT_TRUE(names(kDone, SysTime::min(), SysTime::max(), NameSource::index).empty());
  EXPECT_EQ(names(kFailed, from, to, NameSource::index), std::vector<std::string>{n["later"]});
  expectLikeAListing("purged");
}

// Other writers are seen through the folder's time: at once when it moved, within the recheck when
// the change kept it (same clock instant as the spool's own change) or left it (a rewrite in
// place). An own change that finds the time moved since it was noted does not hide the outside
// change.
TEST(SpoolIndexTest, OutsideChangesShowByTheFolderTimeOrWithinTheRecheck) {
  FaultSpool f;
  auto pending = [&] { return fileNames(f.sp.files(kPending, SysTime::min(), SysTime::max())); };
  auto outside = [&](const std::string& name) {
    ASSERT_TRUE(writeFileAtomic(f.path(kPending, name), "{}", {}, f.fs));
  };
  std::string x, y, u;
  ASSERT_TRUE(f.sp.put(makeBatch("x", kT0, 1), &x));
  EXPECT_EQ(pending(), std::vector<std::string>{x});  // the index is read

  f.clock.advance(5s);
  ASSERT_TRUE(f.sp.put(makeBatch("y", kT0 + 1s, 1), &y));
  // In the same instant as that put: the folder's time cannot tell, the index answers.
  const std::string z = itemName(makeBatch("z", kT0 + 2s, 1));
  outside(z);
  EXPECT_EQ(pending(), (std::vector<std::string>{x, y}));
  f.clock.advance(Spool::kRecheck);
  EXPECT_EQ(pending(), (std::vector<std::string>{x, y, z}));

  f.clock.advance(5s);
  const std::string w = itemName(makeBatch("w", kT0 + 3s, 1));
  outside(w);
  EXPECT_EQ(pending(), (std::vector<std::string>{x, y, z, w}));
  ASSERT_TRUE(f.fs.remove(f.path(kPending, z)));
  f.clock.advance(5s);
  ASSERT_TRUE(f.fs.remove(f.path(kPending, x)));
  EXPECT_EQ(pending(), (std::vector<std::string>{y, w}));

  f.clock.advance(5s);
  const std::string v = itemName(makeBatch("v", kT0 + 4s, 1));
  outside(v);
  ASSERT_TRUE(f.sp.put(makeBatch("u", kT0 + 5s, 1), &u));
  EXPECT_EQ(pending(), (std::vector<std::string>{y, w, v, u}));

  auto identityOf = [&](const std::string& name, NameSource source) {
    for (const auto& id : identities(f.sp.files(kPending, SysTime::min(), SysTime::max(), source))) {
      if (std::get<0>(id) == name) return id;
    }
    return std::tuple<std::string, std::int64_t, SysTime>{};
  };
  // Once the folder is listed without doubt, only the identity's own age brings the stat.
  f.clock.advance(Spool::kRecheck);
  const auto before = identityOf(y, NameSource::index);
  f.clock.advance(5s);
  ASSERT_TRUE(platform::writeFileInPlace(f.path(kPending, y), "{\"rewritten\":true}", platform::WriteMode::truncate,
                                         0600, f.fs));
  EXPECT_EQ(identityOf(y, NameSource::index), before);
  f.clock.advance(Spool::kRecheck);
  EXPECT_NE(identityOf(y, NameSource::index), before);
  EXPECT_EQ(identityOf(y, NameSource::index), identityOf(y, NameSource::folder));
}

}  // namespace
}  // namespace orva::bridge
