// Installing a verified release: the installer download, the attempt record, the launch, and the
// loop that repeats the check.

#include <cerrno>
#include <random>

#include "base/encoding.h"
#include "base/files.h"
#include "base/sha256.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "platform/fs.h"
#include "platform/installer.h"
#include "updater/internal.h"

namespace orva::updater {
namespace {

// Takes a release whose manifest has been verified from version check to running installer, and
// repeats the whole check on a timer. run calls checkOnce, which ends in install; install compares
// versions, checks the manifest entry, and then, under one process-wide lock, reads the attempt
// record, clears old installers, downloads, saves the raised count and launches. The record on
// disk carries the count across restarts, so a release that keeps failing to install is dropped by
// automatic checks after kMaxAttempts. The count must be saved before the launch, because the
// installer replaces this program.
constexpr std::string_view kInstallerPrefix = "RUDORudu_update_";
constexpr char kStateFile[] = "update-state.json";
constexpr char kInstallLog[] = "install.log";

constexpr auto kFirstDelay = std::chrono::seconds(60);
constexpr auto kFirstSpread = std::chrono::seconds(540);
constexpr auto kPeriod = std::chrono::hours(6);
constexpr auto kPeriodSpread = std::chrono::seconds(1800);

// The loop and a manual check share the update folder; one install at a time keeps them from
// writing the same installer file together.
Mutex& installLock() {
  static Mutex mu;
  return mu;
}

// The distribution includes both ends, hence the minus one: a spread of 540 s gives 0 up to one
// nanosecond short of 540 s. The spread must be positive, or the range would be empty.
std::chrono::nanoseconds randomUpTo(std::mt19937_64& rng, std::chrono::nanoseconds spread) {
  std::uniform_int_distribution<std::int64_t> dist(0, spread.count() - 1);
  return std::chrono::nanoseconds(dist(rng));
}

}  // namespace

// Built from the parsed numbers rather than the manifest's text, so the name holds just digits and
// dots after the prefix: "01.2" gives a name ending in 1.2.
std::string installerName(const Version& v) {
#if defined(_WIN32)
  return std::string(kInstallerPrefix) + v.text() + ".exe";
#else
  return std::string(kInstallerPrefix) + v.text();
#endif
}

State loadState(const std::string& dir) {
  auto data = readFile(joinPath(dir, kStateFile));
  if (!data) return {};
  State s;
  // A record that fails to decode is dropped whole, including fields already filled in, so
  // counting starts again from zero.
  if (!jsonx::unmarshal(*data, s)) return {};
  return s;
}

// The atomic replacement matters because loadState takes a half-written record for an empty one,
// which would reset the attempt count.
Status saveState(const std::string& dir, const State& s) {
  auto data = jsonx::marshal(s);
  if (!data) return fail(data.error());
  AtomicWriteOptions w;
  w.mode = 0600;
  return writeFileAtomic(joinPath(dir, kStateFile), *data, w);
}

void cleanDownloads(const std::string& dir) {
  auto entries = platform::Fs::system().list(dir);
  if (!entries) return;
  for (const auto& entry : *entries) {
    // The prefix test spares the attempt record and install.log, which live in the same folder.
    if (entry.type == platform::FileType::directory || !entry.name.starts_with(kInstallerPrefix)) continue;
    (void)platform::Fs::system().remove(joinPath(dir, entry.name));
  }
}

Status download(const ContextPtr& ctx, const HTTPClient& client, const std::string& url,
                const std::string& userAgent, const std::string& target, std::int64_t size,
                const std::string& digest) {
  std::unique_ptr<platform::WritableFile> file;
  std::optional<Error> copyErr;
  // Opens the target on first use, so a request that fails before any body arrives leaves an
  // existing file untouched. Later calls find the file open and return at once.
  auto open = [&]() -> bool {
    if (file) return true;
    auto opened = platform::Fs::system().openWrite(target, platform::OpenMode::truncate, 0600);
    if (!opened) {
      copyErr = opened.error();
      return false;
    }
    file = std::move(*opened);
    // An older file of the same name keeps its mode through the truncation.
    if (auto st = file->setMode(0600); !st) copyErr = st.error();
    return !copyErr;
  };

  Sha256 sha;
  // With size 100 the cap is 101: a first piece of 150 bytes is cut to 101, copied becomes 101 and
  // the sink stops the transfer. A body of exactly 100 never reaches the cap.
  const std::int64_t cap = size + 1;  // one byte past the size shows an oversized body
  std::int64_t copied = 0;
  auto got = get(ctx, client, url, userAgent, [&](std::string_view piece) {
    if (!open()) return false;
    piece = piece.substr(0, static_cast<size_t>(std::min<std::int64_t>(cap - copied, std::ssize(piece))));
    sha.update(piece);
    if (auto st = file->append(piece); !st) {
      copyErr = st.error();
      return false;
    }
    copied += std::ssize(piece);
    return copied < cap;
  });
  if (!got && !file && !copyErr) return fail(got.error());  // refused before any byte: no file
  if (got && !copyErr) open();                                 // an empty body still makes the file
  // A local open or write error set earlier wins over the transfer's error, since it is the cause
  // of the stop.
  if (!got && !copyErr) copyErr = got.error();
  if (file) {
    // Closing can report a write failure that append did not, so its result counts unless an
    // earlier error is already held.
    if (auto st = file->close(); !st && !copyErr) copyErr = st.error();
  }
  if (copyErr) return fail(*copyErr);

  if (copied != size) return fail(fmt::format("size mismatch: got {}, want {}", copied, size));
  // Both sides are raw 32-byte digests; the caller has already decoded the manifest's hex, so
  // letter case plays no part.
  if (sha.finish() != digest) return fail("sha256 mismatch");
  return {};
}

Result<bool> install(const ContextPtr& ctx, const std::string& version, const std::map<std::string, FileInfo>& files,
                     const Version& current, const HTTPClient& client, const Options& o,
                     const std::string& userAgent) {
  auto latest = parseVersion(version);
  if (!latest) return fail(Error::wrap("manifest version " + quote(version), latest.error()));
  // An equal version counts as nothing to do, so a finished update is not installed again.
  if (compareVersions(*latest, current) <= 0) return false;
  auto entry = files.find(kPlatform);
  if (entry == files.end()) return false;
  const FileInfo& file = entry->second;
  if (auto st = requireHTTPS(file.url); !st) return fail(st.error());
  auto digest = hexDecode(file.sha256);
  if (!digest || digest->size() != 32) return fail("manifest: bad sha256");
  // The lower bound rules out an empty installer; the upper one also keeps size + 1 in download
  // from overflowing.
  if (file.size < 1 || file.size > kMaxInstallerSize) return fail(fmt::format("manifest: bad size {}", file.size));
  if (auto st = makeDirs(o.dir, 0700); !st) return fail(st.error());

  // Held until install returns, so reading, raising and saving the count is one step, and no
  // second install can clear the file about to be launched.
  MutexLock lock(installLock());
  State state = loadState(o.dir);
  // Compared as text: a release renamed from "1.2" to "1.2.0" starts a new count although the two
  // versions compare equal.
  if (state.version != version) state = State{version, 0, ""};
  if (state.attempts >= kMaxAttempts && !o.manual) return false;  // given up until a newer release

  cleanDownloads(o.dir);
  const std::string target = joinPath(o.dir, installerName(*latest));
  if (auto st = download(ctx, client, file.url, userAgent, target, file.size, *digest); !st) {
    (void)platform::Fs::system().remove(target);
    return fail(Error::wrap("download " + version, st.error()));
  }
  // Counted only now: an incomplete or corrupt download is not an attempt.
  state.attempts++;
  state.lastAttempt = formatRFC3339(std::chrono::system_clock::now());
  // Without a saved count the attempt limit could not hold, so a failed save gives up the install
  // and removes the download.
  if (auto st = saveState(o.dir, state); !st) {
    (void)platform::Fs::system().remove(target);
    return fail(Error::wrap("save state", st.error()));
  }
  o.logf("[UPDATE] installing {} (current {}, attempt {}/{})", version, o.currentVersion, state.attempts,
         kMaxAttempts);
  if (o.beforeInstall) o.beforeInstall();
  const std::string logPath = joinPath(o.dir, kInstallLog);
  auto launched = o.launch ? o.launch(target, logPath, o) : launchInstaller(target, logPath, o);
  // A failed launch stays counted and leaves the installer in place; the next install that gets as
  // far as cleanDownloads removes it.
  if (!launched) return fail(Error::wrap("launch installer", launched.error()));
  return true;
}

Status launchInstaller(const std::string& installer, const std::string& logPath, const Options& o) {
  return platform::launchInstaller(installer, logPath, o.serviceName);
}

void run(const ContextPtr& ctx, const Options& o) {
  std::mt19937_64 rng(std::random_device{}());
  auto wait = [&](std::chrono::nanoseconds d) { return o.wait ? o.wait(*ctx, d) : ctx->waitFor(d); };
  // A true result means the context ended, so the loop leaves without another check.
  if (wait(kFirstDelay + randomUpTo(rng, kFirstSpread))) return;
  for (;;) {
    auto installed = checkOnce(ctx, o);
    if (!installed) {
      // A failed check is logged and not fatal; the next one follows after the usual period.
      o.logf("[UPDATE] {}", installed.error().message());
    } else if (*installed) {
      return;  // the installer replaces this program
    }
    if (wait(kPeriod + randomUpTo(rng, kPeriodSpread))) return;
  }
}

}  // namespace orva::updater
