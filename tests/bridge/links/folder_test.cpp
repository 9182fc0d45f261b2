/*
 * Tests the way a result file goes from a watched folder to stored results: it is noticed, found
 * unchanged on a later look, decoded, parsed, handed to the host and moved into a processed
 * subfolder. FolderScan drives single passes by hand, and its two stamp tables carry what one pass
 * learned to the next, so a new file needs two passes before it is read. FolderTask runs the same
 * passes in a loop on a thread, which ends by cancelling its context and joining. The remaining
 * tests call folder creation, protocol detection and the HL7, ASTM and CSV parsers directly,
 * without a scan.
 */
#include "bridge/links/folder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/timefmt.h"
#if defined(_WIN32)
#include "base/windows/utf16.h"
#endif
#include "bridge/links/recording_host.h"
#include "support/fake_clock.h"
#include "support/wait.h"
#include "support/wine.h"
#include "log_lines.h"

namespace orva::bridge {

// Readable failure messages for results.
void PrintTo(const LabResult& r, std::ostream* os) { *os << jsonx::marshal(r).value_or("?"); }

namespace {

using orva::bridge::testing::LogLines;

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;


// Builds an expected result. Fields it does not set, such as testName, keep their defaults.
LabResult result(std::string barcode, std::string code, std::string value, std::string unit = "",
              std::string flag = "") {
  LabResult r;
  r.barcode = std::move(barcode);
  r.testCode = std::move(code);
  r.value = std::move(value);
  r.unit = std::move(unit);
  r.flag = std::move(flag);
  return r;
}

// The modification time as the program reads it, and setting it, which only tests do (MinGW's
// std::filesystem keeps whole seconds and cannot set a folder's).
SysTime modifiedAt(const std::string& path) {
  // A failed stat is recorded as a test failure and gives the epoch, so the caller carries on with
  // a time that matches no real file.
  auto info = platform::Fs::system().stat(path);
  EXPECT_TRUE(info) << info.error().message();
  return info ? info->modified : SysTime{};
}

// The ASSERT macros return from this helper only, not from the test that calls it: a failure here
// is recorded, but the caller's next lines still run.
void setModified(const std::string& path, SysTime when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
#if defined(_WIN32)
  // FILETIME: 100 ns steps since 1601.
  const std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100) + 116444736000000000ULL;
  // FILETIME wants the 64-bit tick count as two 32-bit halves, low half first. The first cast
  // keeps the low 32 bits, the shift brings down the high ones.
  const FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  // Windows opens a folder handle only with the backup flag, and setAge is used on a folder too.
  // The reparse flag opens a link itself instead of its target, as AT_SYMLINK_NOFOLLOW does in the
  // other branch.
  HANDLE h = ::CreateFileW(utf8ToWide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  // The outcome is kept in a variable so that the handle is closed before the assertion can
  // return.
  const BOOL ok = ::SetFileTime(h, nullptr, nullptr, &ft);
  ::CloseHandle(h);
  ASSERT_TRUE(ok) << path;
#else
  // utimensat takes the access time first and the modification time second; both get the same
  // moment. A count of 1500000000 ns splits into 1 s and 500000000 ns.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
#endif
}

// Ages count back from the real system clock, even in tests where the task itself runs on clock_.
void setAge(const std::string& path, std::chrono::hours age) { setModified(path, std::chrono::system_clock::now() - age); }

// Sorted, because a directory is listed in no fixed order and the callers compare whole lists. A
// folder that cannot be opened gives an empty list through the error code, not an exception.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A watched folder, a device on it, a recording host and the two tables one task keeps.
class FolderScan : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can rely on dir_ holding a
  // value.
  void SetUp() override {
    auto tmp = test::TempDir::create("folder");
    ASSERT_TRUE(tmp) << tmp.error().message();
    dir_.emplace(std::move(*tmp));
    device_.id = "lab1";
    device_.protocol = "csv";
    device_.mode = "folder";
    device_.folder = dir();
    // With a header the columns are found by their titles, so the tests need no column numbers as
    // long as the titles are known ones, as in kLab1.
    device_.csv.header = true;
  }

  const std::string& dir() const { return dir_->path(); }
  std::string path(std::string_view name) const { return joinPath(dir(), name); }
  void write(std::string_view name, std::string_view content) {
    ASSERT_TRUE(writeFileAtomic(path(name), content)) << name;
  }
  // Adds to the file in place, as a device that is still writing would. The stream is closed
  // before it is checked, so that a write failing at the last flush is caught as well.
  void append(std::string_view name, std::string_view content) {
    std::ofstream out(path(name), std::ios::binary | std::ios::app);
    out << content;
    out.close();
    ASSERT_TRUE(out) << name;
  }
  // One pass over the folder. The tables stay in the fixture between calls, and it is by comparing
  // with them that a pass can tell an unchanged file from a new one.
  Status scan() { return scanFolder(device_, host_, log_.fn(), pending_, skipped_); }
  std::string processedDir() const { return path("processed"); }

  // Optional because the directory is made in SetUp, where a failure can still be reported; dir()
  // and path() need it filled.
  std::optional<test::TempDir> dir_;
  Device device_;
  testing::RecordingHost host_;
  LogLines log_;
  // Both are keyed by file name and hold the stamp, size and time, last seen. pending_ has files
  // noted but not yet done with, skipped_ has versions that were read and gave no results.
  StampTable pending_, skipped_;
};

constexpr std::string_view kLab1 = "Sample ID,Test,Result,Unit\nS1,GLU,5.4,mmol/L\n";

// Three passes are needed here: the first notes the file, the second finds it longer than noted
// and only renews the stamp, the third finds it unchanged and takes it.
TEST_F(FolderScan, FileIsTakenOnlyOnceStableThenStoredAndMovedUnderAStampedName) {
  write("LAB1.csv", kLab1);
  ASSERT_TRUE(scan());
  append("LAB1.csv", "S2,CHOL,200,mg/dL\n");  // the analyser is still writing
  ASSERT_TRUE(scan());
  EXPECT_THAT(host_.batches(), IsEmpty());
  EXPECT_TRUE(fileExists(path("LAB1.csv")));
  const SysTime timeBefore = modifiedAt(path("LAB1.csv"));

  // The pass is bracketed by two clock readings, so the receive time and the stamp in the new name
  // can be checked without knowing either exactly.
  auto t0 = std::chrono::system_clock::now();
  ASSERT_TRUE(scan());
  auto t1 = std::chrono::system_clock::now();

  auto batches = host_.batches();
  ASSERT_THAT(batches, SizeIs(1));
  const std::string text = std::string(kLab1) + "S2,CHOL,200,mg/dL\n";
  EXPECT_EQ(batches[0].deviceID, "lab1");
  EXPECT_EQ(batches[0].protocol, "csv");
  EXPECT_EQ(batches[0].raw, text);
  EXPECT_GE(batches[0].receivedAt.at, t0);
  EXPECT_LE(batches[0].receivedAt.at, t1);
  EXPECT_THAT(batches[0].results,
              ElementsAre(result("S1", "GLU", "5.4", "mmol/L"), result("S2", "CHOL", "200", "mg/dL")));
  EXPECT_THAT(log_.lines(), ElementsAre("[BRIDGE] lab1: file LAB1.csv → 2 result(s)"));
  EXPECT_THAT(pending_, IsEmpty());

  // Moved into processed as <local date-time with milliseconds>-LAB1.csv, keeping its time.
  EXPECT_FALSE(fileExists(path("LAB1.csv")));
  auto moved = namesIn(processedDir());
  ASSERT_THAT(moved, SizeIs(1));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(moved[0], m, std::regex(R"((\d{8}-\d{6}\.\d{3})-LAB1\.csv)"))) << moved[0];
  // Writes a time the way the file name does. Every part has a fixed width, 7 ms becoming .007, so
  // comparing two stamps as text gives their order in time; without the padding .7 would sort
  // after .012.
  auto stamp = [](SysTime t) {
    auto ms = std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
    return formatLocal(t, "%Y%m%d-%H%M%S") + fmt::format(".{:03d}", ms);
  };
  EXPECT_GE(m[1].str(), stamp(t0));
  EXPECT_LE(m[1].str(), stamp(t1));
  // The modification time must survive the move, as it is also what the clean-up tests set to make
  // a processed file old.
  EXPECT_EQ(modifiedAt(joinPath(processedDir(), moved[0])), timeBefore);
  EXPECT_EQ(fs::file_size(joinPath(processedDir(), moved[0])), text.size());

  // Neither the original name nor the copy in the processed subfolder may be picked up by a
  // further pass.
  ASSERT_TRUE(scan());
  EXPECT_THAT(host_.batches(), SizeIs(1));
}

TEST_F(FolderScan, OnlyNonEmptyVisibleRegularFilesOfWatchedTypesUpTo16MiBAreConsidered) {
  // Sets a length without writing any content, which makes files right at the size limit cheap.
  // The contents do not matter, since a single pass only notes files and reads none.
  auto sized = [&](const char* name, std::uintmax_t size) {
    std::ofstream(path(name), std::ios::binary).close();
    fs::resize_file(path(name), size);
  };
  sized("empty.csv", 0);
  // One byte over the limit is ignored, while max.csv at exactly the limit is still noted.
  sized("huge.csv", kMaxResultFileSize + 1);
  sized("max.csv", kMaxResultFileSize);
  write(".hidden.csv", kLab1);
  write("result.xml", kLab1);
  write("result.csv.bak", kLab1);
  write("csv", kLab1);
  ASSERT_TRUE(fs::create_directory(path("folder.csv")));
  // The target's own ending is not a watched one, so if link.csv turned up in the table it could
  // only be because the link was followed.
  write("elsewhere.txt.target", kLab1);
  std::error_code linkError;
  // Taking the error code instead of an exception lets the test go on where links cannot be made;
  // the link case then simply drops out.
  fs::create_symlink(path("elsewhere.txt.target"), path("link.csv"), linkError);
#if !defined(_WIN32)  // Windows makes a link only with a privilege, Wine 8 none at all
  ASSERT_FALSE(linkError) << linkError.message();
#endif
  for (auto name : {"A.CSV", "b.Tsv", "c.txt", "d.hl7", "e.ASTM", "f.dat", "g.res"}) write(name, kLab1);

  ASSERT_TRUE(scan());
  std::vector<std::string> noted;
  for (const auto& [name, stamp] : pending_) noted.push_back(name);
  // ElementsAre checks the order too, so the table has to iterate by name, with upper case before
  // lower as in byte order. Endings are matched in any case: .CSV, .Tsv and .ASTM all count.
  EXPECT_THAT(noted, ElementsAre("A.CSV", "b.Tsv", "c.txt", "d.hl7", "e.ASTM", "f.dat", "g.res", "max.csv"));
  EXPECT_EQ(pending_["max.csv"].size, kMaxResultFileSize);
  EXPECT_THAT(log_.lines(), IsEmpty());
  EXPECT_THAT(host_.batches(), IsEmpty());
}

TEST_F(FolderScan, FileWithoutResultsIsLoggedOncePerVersionAndLeftInPlace) {
  // None of the three titles is a known one, so the file is read on the second pass but no column
  // can be assigned.
  write("LAB2.csv", "Alpha,Beta,Gamma\nS1,GLU,5.4\n");
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  const std::string skipLine =
      "[BRIDGE] lab1: ข้ามไฟล์ LAB2.csv: ยังไม่รู้ว่าคอลัมน์ไหนคือ เลขหลอด / รหัสการตรวจ / ค่าผล — "
      "ระบุเลขคอลัมน์ในหน้าตั้งค่า";
  EXPECT_THAT(log_.lines(), ElementsAre(skipLine));
  // The file is still there on each of these passes, yet its stamp matches the one in skipped_, so
  // it is neither read nor logged again.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(scan());
  EXPECT_THAT(log_.lines(), SizeIs(1));
  EXPECT_TRUE(fileExists(path("LAB2.csv")));
  EXPECT_FALSE(fileExists(processedDir()));

  // Replaced by a file of the same size and time: not noticed.
  const SysTime time = modifiedAt(path("LAB2.csv"));
  // S9 for S1 keeps the length, and the old time is put back, so the stamp is equal to the one
  // already skipped. A version is told by size and time alone, never by content.
  write("LAB2.csv", "Alpha,Beta,Gamma\nS9,GLU,5.4\n");
  setModified(path("LAB2.csv"), time);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  EXPECT_THAT(log_.lines(), SizeIs(1));

  // A new version is read again once stable: here it has only a header, so no results.
  write("LAB2.csv", "Barcode,Code,Value\n");
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  // These titles are known, so the columns are found and the reason changes from unknown columns
  // to no results. The shorter text alone gives a new stamp, whatever the time resolution of the
  // file system.
  EXPECT_THAT(log_.lines(), ElementsAre(skipLine, "[BRIDGE] lab1: ข้ามไฟล์ LAB2.csv: ไม่พบผลตรวจในไฟล์"));

  // A file that disappears is forgotten by both tables.
  ASSERT_TRUE(fs::remove(path("LAB2.csv")));
  // One pass is enough here: an entry goes as soon as its name is no longer listed.
  ASSERT_TRUE(scan());
  EXPECT_THAT(pending_, IsEmpty());
  EXPECT_THAT(skipped_, IsEmpty());
  EXPECT_THAT(host_.batches(), IsEmpty());
}

TEST_F(FolderScan, RefusedResultsLeaveTheFileInPlaceAndAreRetriedEveryScan) {
  write("LAB1.csv", kLab1);
  host_.refuseResults(true);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  // The first pass only notes the file; the second and third each try to store it and are refused,
  // hence exactly two log lines below.
  ASSERT_TRUE(scan());
  const std::string failLine =
      "[BRIDGE] lab1: store results from LAB1.csv: open pending/x.json.tmp: read-only file system";
  EXPECT_THAT(log_.lines(), ElementsAre(failLine, failLine));
  EXPECT_TRUE(fileExists(path("LAB1.csv")));
  EXPECT_FALSE(fileExists(processedDir()));
  // A refusal by the host must not count as a file without results. If it were entered in
  // skipped_, the file would never be tried again while unchanged.
  EXPECT_THAT(skipped_, IsEmpty());

  host_.refuseResults(false);
  // A single pass is enough once the host accepts, because the failed tries left the stamp in
  // pending_ and the file still counts as stable.
  ASSERT_TRUE(scan());
  EXPECT_THAT(host_.batches(), SizeIs(1));
  EXPECT_FALSE(fileExists(path("LAB1.csv")));
  EXPECT_THAT(namesIn(processedDir()), SizeIs(1));
}

TEST_F(FolderScan, StoredFileThatCannotBeMovedIsReadAgainTwoScansLater) {
  // A plain file by that name keeps the folder from being made, so every move fails. Having no
  // watched ending, it is not taken for a result file itself.
  write("processed", "in the way of the processed folder");
  write("LAB1.csv", kLab1);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  // Results are stored before the move is tried. That order means a failed move can give
  // duplicates but does not lose results.
  EXPECT_THAT(host_.batches(), SizeIs(1));
  EXPECT_TRUE(fileExists(path("LAB1.csv")));
  ASSERT_TRUE(scan());  // seen as new
  EXPECT_THAT(host_.batches(), SizeIs(1));
  ASSERT_TRUE(scan());  // stable again: a second batch, never a lost one
  EXPECT_THAT(host_.batches(), SizeIs(2));
}

// The service runs as root: a "processed" that a local user replaced by a link to another folder
// must not make it delete or drop files there.
TEST_F(FolderScan, ProcessedThatIsALinkIsNeitherCleanedNorMovedInto) {
  auto elsewhere = test::TempDir::create("elsewhere");
  ASSERT_TRUE(elsewhere);
  const std::string victim = joinPath(elsewhere->path(), "system.conf");
  ASSERT_TRUE(writeFileAtomic(victim, "keep"));
  // A year is far past the 30-day limit, so a clean-up that followed the link would delete this
  // file.
  setAge(victim, std::chrono::hours(24 * 365));
  std::error_code ec;
  fs::create_directory_symlink(elsewhere->path(), processedDir(), ec);
#if defined(_WIN32)
  // Looks at what is really on disk instead of the error code, and skips the test where no link
  // came into being, since there would be nothing to check.
  if (!fs::is_symlink(processedDir())) {
    GTEST_SKIP() << "this system made no folder link (Windows needs a privilege, Wine 8 makes none)";
  }
#else
  ASSERT_FALSE(ec) << ec.message();
#endif

  (void)purgeProcessed(processedDir());
  EXPECT_TRUE(fileExists(victim));

  write("LAB1.csv", kLab1);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  // Refusing the linked folder stops only the move; the results are stored all the same and the
  // file stays where it was.
  EXPECT_THAT(host_.batches(), SizeIs(1));
  EXPECT_THAT(namesIn(elsewhere->path()), ElementsAre("system.conf"));
  EXPECT_TRUE(fileExists(path("LAB1.csv")));
}

TEST_F(FolderScan, AutoProtocolFilesArePassedWithTheirDetectedParserAndConfiguredProtocol) {
  device_.protocol = "auto";
  // The byte-order mark in front shows that detection works on marked files too, while the raw
  // text passed on still has it. Upper case sorts before lower, so this file gives the first batch
  // and run.astm the second.
  write("RESULT.HL7",
        "\xEF\xBB\xBFMSH|^~\\&|LIS|LAB|||20261215||ORU^R01|1|P|2.3\rPID|1||HN1\rOBR|1||T100\r"
        "OBX|1|NM|GLU^Glucose||5.4|mmol/L\r");
  write("run.astm", "H|\\^&\rO|1|T200\rR|1|^^^CHOL|200|mg/dL\rL|1\r");
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  auto batches = host_.batches();
  ASSERT_THAT(batches, SizeIs(2));
  // The batch carries the protocol as configured, not the one detected; what was detected shows
  // only in the parsed results.
  EXPECT_EQ(batches[0].protocol, "auto");
  EXPECT_EQ(batches[0].raw.substr(0, 6), "\xEF\xBB\xBFMSH");
  ASSERT_THAT(batches[0].results, SizeIs(1));
  EXPECT_EQ(batches[0].results[0].barcode, "T100");
  EXPECT_EQ(batches[0].results[0].testCode, "GLU");
  ASSERT_THAT(batches[1].results, SizeIs(1));
  EXPECT_EQ(batches[1].results[0].barcode, "T200");
  EXPECT_EQ(batches[1].results[0].testCode, "CHOL");
}

TEST_F(FolderScan, RawTextIsTheDecodedFileCutAt64KiBOnACharacterBoundary) {
  device_.encoding = "tis-620";
  std::string body = "Barcode,Code,Value\nS1,GLU,\xA1\xA2\n";  // กข in Windows-874
  // Newlines alone already fill the limit, so the header and the row push the text past it. Blank
  // lines give no rows, so there is still just one result.
  body += std::string(kMaxRawFileText, '\n');
  write("big.csv", body);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  auto batches = host_.batches();
  ASSERT_THAT(batches, SizeIs(1));
  ASSERT_THAT(batches[0].results, SizeIs(1));
  EXPECT_EQ(batches[0].results[0].value, "กข");
  EXPECT_EQ(batches[0].raw.size(), kMaxRawFileText);
  // Each of the two Thai characters is one byte in the file and three in UTF-8. The limit
  // therefore applies to the text after decoding, not to the bytes on disk.
  EXPECT_TRUE(batches[0].raw.starts_with("Barcode,Code,Value\nS1,GLU,กข\n"));

  // A cut that would split a character leaves it out whole.
  device_.encoding = "utf-8";
  std::string text = "Barcode,Code,Value\nS1,GLU,1\n";
  // Pads the text to one byte below the limit and then adds a three-byte character. With 65536 as
  // the limit it starts after 65535 bytes and would keep one byte of three, so the cut falls back
  // to 65535.
  text += std::string(kMaxRawFileText - text.size() - 1, '\n') + "ก";
  write("cut.csv", text);
  ASSERT_TRUE(scan());
  ASSERT_TRUE(scan());
  batches = host_.batches();
  ASSERT_THAT(batches, SizeIs(2));
  EXPECT_EQ(batches[1].raw, text.substr(0, kMaxRawFileText - 1));
}

TEST_F(FolderScan, UnlistableFolderIsTheScansError) {
  // A missing folder is not treated as an empty one: the pass returns an error naming the path,
  // which the task can then report.
  device_.folder = path("missing");
  auto st = scan();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(path("missing")));
}

// ---- Clean-up ------------------------------------------------------------------------------------

TEST_F(FolderScan, PurgeDeletesOnlyRegularFilesOlderThan30Days) {
  ASSERT_TRUE(makeDirs(processedDir()));
  auto in = [&](const char* name) { return joinPath(processedDir(), name); };
  ASSERT_TRUE(writeFileAtomic(in("old.csv"), "x"));
  ASSERT_TRUE(writeFileAtomic(in("recent.csv"), "x"));
  ASSERT_TRUE(writeFileAtomic(in("new.csv"), "x"));
  ASSERT_TRUE(makeDirs(in("old-folder")));
  // One hour on either side of 30 days pins the limit closely, yet leaves far more room than the
  // test takes to run.
  setAge(in("old.csv"), std::chrono::hours(24 * 30 + 1));
  setAge(in("recent.csv"), std::chrono::hours(24 * 30 - 1));
  // Aged last and well past the limit, so it is being a folder, and not its time, that keeps it
  // from deletion.
  setAge(in("old-folder"), std::chrono::hours(24 * 90));
  purgeProcessed(processedDir());
  EXPECT_THAT(namesIn(processedDir()), ElementsAre("new.csv", "old-folder", "recent.csv"));
  purgeProcessed(path("no-such-folder"));  // nothing to do, nothing to fail
}

// ---- The task ------------------------------------------------------------------------------------

// Runs the folder task on its own thread with fast timers and counts its passes.
class FolderTask : public FolderScan {
 protected:
  // Starts the loop, which blocks its thread until ctx_ is cancelled. device_ has to be complete
  // before this call, as the task's thread uses it from then on; ctx_ is set before the thread for
  // the same reason. An afterPass given by the caller is replaced by the counting one.
  void start(FolderTuning tuning = {.scanEvery = milliseconds(2)}) {
    tuning.afterPass = [this] { passes_.fetch_add(1); };
    ctx_ = Context::withCancel(Context::background());
    thread_ = std::thread([this, tuning] {
      runFolder(device_, ctx_, host_, log_.fn(), tuning);
      finished_ = true;
    });
  }
  // Can be called twice: after the join the thread is no longer joinable, so the call from
  // TearDown does nothing when a test has already stopped the task. Cancelling has to come before
  // the join, or the join would wait forever.
  void stop() {
    if (!thread_.joinable()) return;
    ctx_->cancel();
    thread_.join();
  }
  // Runs after a failed assertion as well. Without it a running std::thread would be destroyed
  // while joinable, which ends the whole program.
  void TearDown() override { stop(); }
  // Waits for n more passes of the task.
  bool morePasses(int n) {
    // A pass already under way counts as the first, so only n - 1 passes are sure to have started
    // after the call.
    int target = passes_.load() + n;
    return test::waitUntil([&] { return passes_.load() >= target; }, milliseconds(5000));
  }
  // Polls for up to five seconds and returns false if the state never comes, so a stuck task fails
  // the test instead of hanging it.
  bool stateIs(const std::string& s) {
    return test::waitUntil([&] { return host_.lastState() == s; }, milliseconds(5000));
  }
  // For a task started on clock_: once it waits between passes, moves the clock on by d and waits
  // for the one pass that follows. The folder stays as it is between passes.
  bool passAfter(std::chrono::milliseconds d) {
    // Only while the task waits is passes_ at rest. Reading the target now, before the clock
    // moves, ties the count to the pass that this advance sets off.
    if (!clock_.awaitSleepers(1)) return false;
    const int target = passes_.load() + 1;
    clock_.advance(d);
    return test::waitUntil([&] { return passes_.load() >= target; }, milliseconds(5000));
  }

  test::FakeClock clock_;  // outlives the task: TearDown stops it first
  ContextPtr ctx_;
  std::thread thread_;
  // Written on the task's thread and read on the test's, so both this and finished_ are atomic.
  std::atomic<int> passes_{0};
  std::atomic<bool> finished_{false};
};

TEST_F(FolderTask, FolderErrorIsReportedOncePerDistinctTextAndRecoveryOnce) {
  // On the clock seam the folder is made and removed only between passes: on Windows a scan that
  // meets a folder being removed (or renamed) has other errors to report.
  const std::string folder = path("watched");
  device_.folder = folder;
  // The folder does not exist yet, so the pass made at the start and the five that follow all fail
  // in the same way, which must give a single log line and a single state.
  start({.scanEvery = milliseconds(2), .clock = &clock_});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(passAfter(milliseconds(2)));
  EXPECT_EQ(host_.lastState(), "lab1 error อ่านโฟลเดอร์ไม่ได้: " + folder);
  EXPECT_EQ(log_.count("[BRIDGE] lab1: folder: "), 1u);
  EXPECT_THAT(host_.states(), SizeIs(1));

  ASSERT_TRUE(makeDirs(folder));
  ASSERT_TRUE(passAfter(milliseconds(2)));
  // The state changes to watching with the first pass that succeeds, although the log line about
  // watching was written at the start.
  EXPECT_EQ(host_.lastState(), "lab1 watching " + folder);
  ASSERT_TRUE(writeFileAtomic(joinPath(folder, "LAB1.csv"), kLab1));
  ASSERT_TRUE(passAfter(milliseconds(2)));  // seen
  ASSERT_TRUE(passAfter(milliseconds(2)));  // unchanged: stored
  EXPECT_THAT(host_.batches(), SizeIs(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(passAfter(milliseconds(2)));
  // Two states so far, the error and the recovery. Successful passes after that, even one that
  // stored a file, add none.
  EXPECT_THAT(host_.states(), SizeIs(2));

  // After a recovery the same error text counts as new again.
  fs::remove_all(folder);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(passAfter(milliseconds(2)));
  EXPECT_EQ(host_.lastState(), "lab1 error อ่านโฟลเดอร์ไม่ได้: " + folder);
  // Once the thread is joined no further line can be added, so the whole log can be compared by
  // position.
  stop();
  auto lines = log_.lines();
  ASSERT_THAT(lines, SizeIs(4));
  EXPECT_EQ(lines[0], "[BRIDGE] lab1: watching folder " + folder + " (csv)");
#if defined(_WIN32)
  // The system's own words for a missing folder (Wine's differ from Windows').
  const std::string missing = platform::Fs::system().list(folder).error().message();
#else
  const std::string missing = "open " + folder + ": No such file or directory";
#endif
  EXPECT_EQ(lines[1], "[BRIDGE] lab1: folder: " + missing);
  EXPECT_EQ(lines[2], "[BRIDGE] lab1: file LAB1.csv → 1 result(s)");
  // The second outage is logged with the very same text: the recovery in between cleared what had
  // been reported.
  EXPECT_EQ(lines[3], lines[1]);
  EXPECT_THAT(host_.states(), SizeIs(3));
}

TEST_F(FolderTask, ProcessedFolderIsCleanedOnTheFirstPassThenOnlyAfterTheInterval) {
  ASSERT_TRUE(makeDirs(processedDir()));
  const std::string first = joinPath(processedDir(), "first.csv");
  const std::string second = joinPath(processedDir(), "second.csv");
  ASSERT_TRUE(writeFileAtomic(first, "x"));
  setAge(first, std::chrono::hours(24 * 31));
  start({.scanEvery = milliseconds(2), .purgeEvery = std::chrono::hours(1)});
  // Whichever pass this waits for, the first one has finished by then, and that is the one that
  // cleans.
  ASSERT_TRUE(morePasses(1));
  EXPECT_FALSE(fileExists(first));
  ASSERT_TRUE(writeFileAtomic(second, "x"));
  setAge(second, std::chrono::hours(24 * 31));
  ASSERT_TRUE(morePasses(3));
  // By its age this file could go, but an hour of real time has not passed since the first
  // clean-up, so later passes leave it alone.
  EXPECT_TRUE(fileExists(second));
}

TEST_F(FolderTask, OnTheClockSeamTheProcessedFolderIsCleanedAgainOnceTheIntervalHasPassed) {
  ASSERT_TRUE(makeDirs(processedDir()));
  const std::string old = joinPath(processedDir(), "old.csv");
  start({.scanEvery = milliseconds(2), .purgeEvery = std::chrono::hours(1), .clock = &clock_});
  // The first passes clean an empty folder.
  ASSERT_TRUE(passAfter(milliseconds(2)));
  ASSERT_TRUE(writeFileAtomic(old, "x"));
  setAge(old, std::chrono::hours(24 * 31));
  // The file is old enough from the moment it is written, so only the interval holds it back.
  // Since the first pass the clock has moved 59 minutes and 2 ms, still short of the hour.
  ASSERT_TRUE(passAfter(std::chrono::minutes(59)));
  EXPECT_TRUE(fileExists(old));
  // Now 61 minutes since the clean-up at the start, so this pass cleans again.
  ASSERT_TRUE(passAfter(std::chrono::minutes(2)));
  EXPECT_FALSE(fileExists(old));
}

TEST_F(FolderTask, WithDefaultTimersTheTaskStillEndsAsSoonAsItsContextEnds) {
  ctx_ = Context::withCancel(Context::background());
  thread_ = std::thread([this] {
    runFolder(device_, ctx_, host_, log_.fn());  // the link.h entry: 5 s between scans
    finished_ = true;
  });
  // This state is set by a successful pass, so after it the task is at or close to its long wait
  // when the context is cancelled.
  ASSERT_TRUE(stateIs("lab1 watching " + dir()));
  ctx_->cancel();
  // Two seconds is well below the five between scans: the task passes only if cancelling cuts the
  // wait short.
  EXPECT_TRUE(test::waitUntil([&] { return finished_.load(); }, milliseconds(2000)));
}

// ---- Folder creation -----------------------------------------------------------------------------

TEST(EnsureFolder, CreatesOnlyFoldersStrictlyInsideTheBaseWritableForOwnerAndGroupOnly) {
  auto tmp = test::TempDir::create("ensure");
  ASSERT_TRUE(tmp);
  const std::string base = joinPath(tmp->path(), "base");
  struct Case {
    std::string path;
    bool created;
  };
  // The order matters: the base does not exist yet, and the first two entries check that it is not
  // made for its own sake. The accepted entries after them create it as a parent.
  const Case cases[] = {
      {base, false},
      {base + "/dev3/..", false},
      {base + "/dev1/results", true},
      {base + "//dev2/./x/../y/", true},
      {joinPath(tmp->path(), "other/dev"), false},
      {base + "/../sibling", false},
      {base + "2/dev", false},  // a name that merely starts like the base
      {"relative/dev", false},
      {"C:\\LabResults\\dev", false},
#if defined(_WIN32)
      // Either slash, and names that differ from the base's in case only.
      {base + "\\dev4\\x", true},
      {toUpperASCII(base) + "/dev5", true},
      {base + "\\..\\sibling2", false},
      {base + "\\dev6\\..\\..\\sibling3", false},
      {"D:" + base.substr(2) + "\\dev7", false},
#endif
  };
#if !defined(_WIN32)
  ::umask(022);
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A path outside the base is not an error: the call succeeds and makes nothing, so success
    // alone does not mean the folder exists.
    ASSERT_TRUE(ensureFolderUnder(base, c.path));
    const bool exists = fs::is_directory(c.path);
    EXPECT_EQ(exists, c.created);
#if !defined(_WIN32)
    if (exists) {
      struct stat st;
      ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
      // With the umask of 022, making a folder with mode 0770 would give 0750. Group write access
      // can only be there if the mode is set separately, after the folder is made.
      EXPECT_EQ(st.st_mode & 0777, 0770u);
    }
#endif
  }
  // The path with the two dots comes back to the base itself, and the folder named on the way must
  // not be left behind.
  EXPECT_FALSE(fileExists(base + "/dev3"));
#if !defined(_WIN32)  // mode bits: Windows keeps only a read-only attribute, which folders ignore
  // A folder an older version left open to everyone loses write access for others only; a
  // set-group-ID bit someone added for sharing stays.
  const std::string older = base + "/older";
  ASSERT_TRUE(makeDirs(older));
  ASSERT_EQ(::chmod(older.c_str(), 02777), 0);
  ASSERT_TRUE(ensureFolderUnder(base, older));
  struct stat st;
  ASSERT_EQ(::stat(older.c_str(), &st), 0);
  // From 02777 only the 2 in the last digit is taken away. Others keep read and search access,
  // unlike with a newly made folder, which gives them none.
  EXPECT_EQ(st.st_mode & 07777, 02775u);
#endif

  // A folder that cannot be made is an error.
  ASSERT_TRUE(writeFileAtomic(base + "/file", "x"));
  // A plain file stands where a parent folder would have to be, so a path inside the base can
  // still fail.
  EXPECT_FALSE(ensureFolderUnder(base, base + "/file/dev"));
}

TEST(EnsureFolder, DefaultBaseIsUnderTheProgramDataFolder) {
  const char* programData = std::getenv("ProgramData");
  // A variable that is set but empty counts as not set.
  std::string expected = programData && *programData ? joinPath(programData, "ORVA/LabResults")
                                                     : "/var/lib/ORVA/LabResults";
  EXPECT_EQ(defaultFolderBase(), expected);
  // Folders outside the base are never created by the task.
  EXPECT_TRUE(ensureFolder("/nonexistent-orva-test/dev"));
  // Success without a folder, as for the outside paths in the test above.
  EXPECT_FALSE(fileExists("/nonexistent-orva-test"));
}

// ---- Choosing the parser -------------------------------------------------------------------------

TEST(ParseFile, DetectsTheProtocolFromTheFirstCharacters) {
  // Control characters and white space in front are passed over, then MSH and a bar means HL7, and
  // H and a bar, with or without one frame digit from 0 to 7, means ASTM. So 7H| is ASTM while
  // 8H|, and 1H with no bar, fall back to CSV, as does everything else. Some literals are split in
  // two because a hex escape would otherwise swallow the digit after it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MSH|^~\\&|", "hl7"},
      {"\x0B\x02\x05 \r\n\tMSH|", "hl7"},
      {"H|\\^&", "astm"},
      {"\x02" "1H|\\^&", "astm"},
      {"7H|", "astm"},
      {"8H|", "csv"},
      {"1H", "csv"},
      {"msh|", "csv"},
      {"\xEF\xBB\xBFMSH|", "csv"},  // the byte-order mark is parseFile's to drop
      {"", "csv"},
      {"Barcode,Code,Value", "csv"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(detectFileProtocol(text), want) << quote(text);
}

TEST(ParseFile, DropsTheByteOrderMarkBeforeDetectingAndParsing) {
  Device d;
  d.protocol = "csv";
  // Column numbers count from 1. The barcode is the first cell on purpose: a mark left in place
  // would become part of S1 and fail the comparison.
  d.csv = {.header = false, .barcode = 1, .code = 2, .value = 3};
  auto csv = parseFile(d, "\xEF\xBB\xBF" "S1,GLU,5.4\n");
  ASSERT_TRUE(csv);
  EXPECT_THAT(*csv, ElementsAre(result("S1", "GLU", "5.4")));

  d.protocol = "auto";
  // Detection takes marked text for CSV, so the mark has to be dropped first for this to be read
  // as HL7.
  auto hl7 = parseFile(d, "\xEF\xBB\xBFMSH|^~\\&|A|B|||1||ORU^R01|1|P|2.3\rOBR|1||T1\rOBX|1|NM|K||4.1\r");
  ASSERT_TRUE(hl7);
  EXPECT_THAT(*hl7, SizeIs(1));
  auto astm = parseFile(d, "\xEF\xBB\xBFH|\\^&\rO|1|T1\rR|1|^^^NA|140\rL|1\r");
  ASSERT_TRUE(astm);
  ASSERT_THAT(*astm, SizeIs(1));
  EXPECT_EQ((*astm)[0].testCode, "NA");
}

TEST(ParseFile, RefusesProtocolsFoldersCannotCarry) {
  Device d;
  // The text is plainly HL7, yet the configured protocol decides: detection is used only for auto
  // and is no fallback for one that folders do not support.
  d.protocol = "dicom";
  auto r = parseFile(d, "MSH|^~\\&|");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "รูปแบบ \"dicom\" ใช้กับโฟลเดอร์ไม่ได้");
}

// ---- HL7 and ASTM files --------------------------------------------------------------------------

TEST(ParseHL7File, TakesEveryMessageOfTheFileAndDropsTheRest) {
  // One file mixes framing bytes, CR, LF and CRLF line ends, blank lines, an indented header, a
  // second message type and a last line without an end. Each OBX belongs to the MSH before it, so
  // LOST, which has none, and BROKEN, whose header cannot be parsed, go without affecting their
  // neighbours.
  const std::string file =
      "PID|1||NOMSH\rOBX|1|NM|LOST||1\r"  // no MSH before it: not a message
      "\x0BMSH|^~\\&|A|B|||1||ORU^R01|1|P|2.3\r\nOBR|1||T1\nOBX|1|NM|GLU||5.4|mmol/L\x1C\r"
      "\n\n"
      "  MSH|^~\\&|A|B|||1||ORM^O01|2|P|2.3  \r\rOBR|1||T2\rOBX|1|NM|CHOL||200\r"
      "MSH|\rOBX|1|NM|BROKEN||1\r"  // too short to parse: dropped
      "MSH|^~\\&|A|B|||1||ORU^R01|3|P|2.3\rOBR|1||T3\rOBX|1|NM|TG||150";
  auto r = parseHL7File(file);
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& res : *r) got.push_back(res.barcode + "/" + res.testCode + "=" + res.value);
  EXPECT_THAT(got, ElementsAre("T1/GLU=5.4", "T2/CHOL=200", "T3/TG=150"));
  // In the file the end-of-block byte follows straight after this unit; it must not end up in the
  // value.
  EXPECT_EQ((*r)[0].unit, "mmol/L");

  auto none = parseHL7File("no message here");
  // A file with no message is read successfully with an empty list. Unlike unknown CSV columns, it
  // is no parse error.
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
}

TEST(ParseASTMFile, CapturedFramesGiveTheSameResultsAsBareRecords) {
  const std::string bare =
      "H|\\^&|||ANALYSER\r\nP|1||HN7\r\nO|1|T42||^^^GLU\r\nR|1|^^^GLU|5.4|mmol/L||H\r\n"
      "R|2|^^^CHOL^Cholesterol|200|mg/dL\r\nL|1|N\r\n";
  // The same records as sent on the line: start byte, frame number, record, end byte, two check
  // digits. The digits are not verified: the last frame's would add up to 0A, yet 44 is accepted.
  // The extra Q record gives no result, and spaces before a frame are ignored.
  const std::string captured =
      "\x02" "1H|\\^&|||ANALYSER\r\x17" "A1\r\n"
      "\x02" "2P|1||HN7\r\x03" "5C\r\n"
      "  \x02" "3O|1|T42||^^^GLU\r\x03" "00\r\n"
      "\x02" "4R|1|^^^GLU|5.4|mmol/L||H\r\x03" "11\r\n"
      "\x02" "5R|2|^^^CHOL^Cholesterol|200|mg/dL\r\x03" "22\r\n"
      "\x02" "6Q|1|^T9\r\x03" "33\r\n"
      "\x02" "7L|1|N\r\x03" "44\r\n";
  // This parser returns the list itself and has no way to report an error, so there is no success
  // to check first.
  auto want = parseASTMFile(bare);
  ASSERT_THAT(want, SizeIs(2));
  EXPECT_EQ(want[0].barcode, "T42");
  EXPECT_EQ(want[0].flag, "H");
  EXPECT_EQ(want[1].testName, "Cholesterol");
  EXPECT_EQ(parseASTMFile(captured), want);
  // LF-only line ends too.
  EXPECT_EQ(parseASTMFile(replaceAll(bare, "\r\n", "\n")), want);
}

// ---- CSV -----------------------------------------------------------------------------------------

TEST(ReadCSV, LenientReaderTable) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    std::string_view text;
    char delimiter;
    Rows rows;
  };
  // A closing quote counts only when a delimiter or the end of the line follows directly. In the
  // case with spaces after the quote it is therefore kept as text, and as no other quote closes
  // the field, the rest of the input, delimiter and line break included, goes into that one cell.
  // An empty line gives no row, but a line of spaces gives a row with one empty cell.
  const Case cases[] = {
      {"a,b,c\n1,2\n\n\nx\n", ',', {{"a", "b", "c"}, {"1", "2"}, {"x"}}},
      {"a,b", ',', {{"a", "b"}}},
      {"a,\n", ',', {{"a", ""}}},
      {"a,\"b,c\",\"d\"\"e\"\n", ',', {{"a", "b,c", "d\"e"}}},
      {"a\"b,c\"\n", ',', {{"a\"b", "c\""}}},                     // stray quotes in plain fields
      {"\"a\"b\",c\n", ',', {{"a\"b", "c"}}},                     // a lone quote inside quotes
      {"\"line1\nline2\",x\n", ',', {{"line1\nline2", "x"}}},     // a line break inside quotes
      {"\"open,x\n", ',', {{"open,x\n"}}},                        // quotes never closed
      {"  a,   \"b,c\",d\n", ',', {{"a", "b,c", "d"}}},           // leading space skipped, then quotes
      {"\"b,c\"  ,d\n", ',', {{"b,c\"  ,d\n"}}},  // text after the closing quote: the quote was stray
      {"a;b|c\n", ';', {{"a", "b|c"}}},
      {"a\t\tb\n", '\t', {{"a", "b"}}},  // a tab after a tab is leading white space of the next field
      {"   \n", ',', {{""}}},
      {"", ',', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(readCSV(c.text, c.delimiter), c.rows) << quote(c.text);
}

TEST(ParseCSV, DelimitersQuotesColumnsAndRows) {
  // Columns given by number, counted from 1. With no header the first line is data, which is why
  // the line a;b;c,d comes back as a result.
  const CSVOptions cols123{.header = false, .barcode = 1, .code = 2, .value = 3};
  struct Case {
    std::string name;
    std::string text;
    CSVOptions options;
    std::vector<LabResult> want;
  };
  // The most frequent delimiter wins: in the second case's first line two semicolons beat one
  // comma. In S1;GLU|5.4 each occurs once and the semicolon comes earlier in the order, which
  // leaves two cells; code and value both point at the second, so GLU|5.4 appears twice. A row
  // needs a code and a value but no barcode: S4,K is dropped, ,CL,99 is kept.
  const std::vector<Case> cases = {
      {"comma with header", "Sample ID,Test,Result,Unit\nS1,GLU,5.4,mmol/L\n", {.header = true},
       {result("S1", "GLU", "5.4", "mmol/L")}},
      {"semicolon wins over comma", "a;b;c,d\nS1;GLU;5,4\n", cols123,
       {result("a", "b", "c,d"), result("S1", "GLU", "5,4")}},
      {"tab", "S1\tGLU\t5.4\r\nS2\tCHOL\t200\r\n", cols123, {result("S1", "GLU", "5.4"), result("S2", "CHOL", "200")}},
      {"pipe", "S1|GLU|5.4\rS2|CHOL|200\r", cols123, {result("S1", "GLU", "5.4"), result("S2", "CHOL", "200")}},
      {"a tie goes to the earlier of , ; TAB |", "S1;GLU|5.4\n", {.barcode = 1, .code = 2, .value = 2},
       {result("S1", "GLU|5.4", "GLU|5.4")}},
      {"comma first of all on a tie", "S1;GLU,5.4\n", {.barcode = 1, .code = 1, .value = 2},
       {result("S1;GLU", "S1;GLU", "5.4")}},
      {"no delimiter means comma", "S1 GLU 5.4\nS2,CHOL,200\n", cols123, {result("S2", "CHOL", "200")}},
      {"quoted cells", "\"S 1\", \"GL\"\"U\",\"5,4\"\n", cols123, {result("S 1", "GL\"U", "5,4")}},
      {"cells trimmed, rows without code or value skipped, short rows", " S1 , GLU , 5.4 \nS2,,1\nS3,NA,\nS4,K\n,CL,99\n",
       cols123, {result("S1", "GLU", "5.4"), result("", "CL", "99")}},
      {"columns beyond the row are empty", "S1,GLU,5.4\n", {.barcode = 1, .code = 2, .value = 3, .unit = 9, .flag = 4},
       {result("S1", "GLU", "5.4")}},
      {"unit and flag", "Barcode,Code,Value,Unit,Flag\nS1,GLU,9.9,mmol/L,H\n", {.header = true},
       {result("S1", "GLU", "9.9", "mmol/L", "H")}},
      {"settings win over the header", "Barcode,Code,Value,Other\nS1,GLU,1,2\n", {.header = true, .value = 4},
       {result("S1", "GLU", "2")}},
      {"header only", "Barcode,Code,Value\n", {.header = true}, {}},
      {"no rows", "\r\n\r\n", {.header = true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseCSV(c.text, c.options);
    // All of these must succeed, including the file with only a header and the one with no rows,
    // where no column could be found: with no data to place, missing columns are not an error.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseCSV, ValueIsCutTo255BytesWithoutSplittingACharacter) {
  // 254 bytes and a three-byte character make 257. A cut at 255 would keep one byte of that
  // character, so the value ends at 254.
  const std::string value = std::string(254, 'x') + "ก";
  auto got = parseCSV("S1,GLU," + value + "\n", {.barcode = 1, .code = 2, .value = 3});
  ASSERT_TRUE(got);
  ASSERT_THAT(*got, SizeIs(1));
  EXPECT_EQ((*got)[0].value, std::string(254, 'x'));
}

TEST(ParseCSV, UnknownColumnsAreAnError) {
  // One text for both causes, a header without a known title and a missing number in the settings.
  // It names all three columns even when only one is unknown, and the scan's log puts the file
  // name in front of it.
  const std::string want = "ยังไม่รู้ว่าคอลัมน์ไหนคือ เลขหลอด / รหัสการตรวจ / ค่าผล — ระบุเลขคอลัมน์ในหน้าตั้งค่า";
  for (const auto& [text, options] : std::vector<std::pair<std::string, CSVOptions>>{
           {"Sample,Test,Unit\nS1,GLU,mmol/L\n", {.header = true}},  // no value column
           {"S1,GLU,5.4\n", {.header = false, .barcode = 1, .code = 2}},
       }) {
    auto got = parseCSV(text, options);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(DetectCSVColumns, FirstGroupWinsAndEachColumnTakesItsFirstCell) {
  struct Case {
    std::vector<std::string> header;
    CSVOptions want;
  };
  // Titles are compared trimmed, also of a byte-order mark and wide spaces, and in lower case. A
  // title that fits several groups goes to the first: Result Unit is a unit and not a value, Test
  // Result a value and not a code. Once a column is found, later matches are ignored, so Specimen
  // after Barcode and Analyte after ITEM change nothing.
  const Case cases[] = {
      {{"Sample ID", "Test", "Result", "Unit"}, {.barcode = 1, .code = 2, .value = 3, .unit = 4}},
      {{"Test Result", "Test Code"}, {.code = 2, .value = 1}},
      {{"Result Unit", "Abnormal Flag", "Flag"}, {.unit = 1, .flag = 2}},
      {{"\xEF\xBB\xBF Barcode ", "Specimen", "ITEM", "Value", "Analyte"}, {.barcode = 1, .code = 3, .value = 4}},
      {{"หลอด", "รหัสการตรวจ", "ผลตรวจ", "หน่วย", "รายการ"}, {.barcode = 1, .code = 2, .value = 3, .unit = 4}},
      {{"SPEC\xC4\xB0MEN", "PARAM", "Other", "\xE2\x80\x83" "SID"}, {.barcode = 1, .code = 2}},  // İ lower-cases to i
      {{"Name", "Date"}, {}},
  };
  for (const auto& c : cases) {
    CSVOptions got;
    // Fills the options in place and reports nothing. Columns without a match stay unset, and it
    // is parseCSV that turns a missing one into an error.
    detectCSVColumns(c.header, got);
    EXPECT_EQ(got, c.want) << joinWith(c.header, ",");
  }
  // Numbers from the settings are never replaced.
  CSVOptions set{.header = true, .code = 5};
  // Test in the second cell would match the code column, but 5 is already set and stays; only the
  // barcode and the value are filled in.
  detectCSVColumns({"Sample", "Test", "Result"}, set);
  EXPECT_EQ(set, (CSVOptions{.header = true, .barcode = 1, .code = 5, .value = 3}));
}

}  // namespace
}  // namespace orva::bridge
