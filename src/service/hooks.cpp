/*
 * Supplies the bridge's callbacks for card status and program updates. cardStatus joins the read
 * counters with a live probe of the readers, while updateInfo joins the marker file's state, the
 * cached release and the result of the last check. checkUpdateNow runs a check on a thread of its
 * own, and the checking_ flag admits one at a time. updateMu_ guards the cache and the check's
 * state and is not held during the fetch or the check, so status requests need not wait for the
 * network.
 */
#include "service/hooks.h"

#include <mutex>

#include "appconfig/appconfig.h"
#include "base/files.h"
#include "base/log.h"
#include "service/card_stats.h"
#include "service/pcsc.h"
#include "service/reader.h"

namespace orva::service {
namespace {

constexpr auto kReleaseCacheAge = std::chrono::seconds(600);
constexpr auto kFetchLimit = std::chrono::seconds(12);
constexpr auto kCheckLimit = std::chrono::seconds(900);

constexpr std::string_view kReaderBusy = "กำลังอ่านบัตรอยู่";
constexpr std::string_view kNoCardService = "เรียกบริการเครื่องอ่านบัตรของระบบไม่ได้";
constexpr std::string_view kServerUnreachable = "ติดต่อเซิร์ฟเวอร์อัปเดตไม่ได้ — ตรวจอินเทอร์เน็ตของเครื่องนี้";
constexpr std::string_view kNotAService =
    "โปรแกรมกำลังรันแบบทดสอบ (ไม่ใช่ service) จึงอัปเดตตัวเองไม่ได้ — ใช้ปุ่มดาวน์โหลดแทน";
constexpr std::string_view kCheckRunning = "กำลังตรวจหาอัปเดตอยู่";
constexpr std::string_view kChecking = "กำลังตรวจหาอัปเดต…";
constexpr std::string_view kCheckFailed = "ตรวจหาอัปเดตไม่สำเร็จ: ";
constexpr std::string_view kInstalling = "พบรุ่นใหม่ กำลังติดตั้ง โปรแกรมจะเริ่มใหม่เอง";
constexpr std::string_view kUpToDate = "เป็นรุ่นล่าสุดแล้ว ไม่มีรุ่นใหม่ให้ติดตั้ง";

// Lists the readers into st and marks a card present when one of them accepts a connection; the
// card is left in place. Called with the reader lock held.
void probeReaders(bridge::CardStatus& st) {
  auto ctx = newContext();
  if (!ctx) {
    st.error = kNoCardService;
    return;
  }
  // A failed listing leaves the reader list empty and sets no error; only a missing context does.
  if (auto readers = (*ctx)->listReaders(); readers) {
    st.readers = std::move(*readers);
    for (const std::string& reader : st.readers) {
      auto card = (*ctx)->connect(reader, ShareMode::shared, Protocol::any);
      if (!card) continue;
      st.cardPresent = true;
      (void)(*card)->disconnect(Disposition::leaveCard);
      // One card is enough for the answer, so the readers after it are not tried.
      break;
    }
  }
  (void)(*ctx)->release();
}

}  // namespace

std::string autoUpdateFile() { return joinPath(appconfig::configDir(), "no-auto-update"); }

// The context comes from setup_, as the parameter has been moved from by then; setup_ must
// therefore be declared before ctx_ in the class.
ServiceHooks::ServiceHooks(Setup setup) : setup_(std::move(setup)), ctx_(Context::withCancel(setup_.ctx)) {}

ServiceHooks::~ServiceHooks() {
  ctx_->cancel();  // a running check ends; checker_ then joins it
}

bridge::CardStatus ServiceHooks::cardStatus() {
  bridge::CardStatus st;
  // Read before the lock is tried, so the counters are in the answer even when the reader is busy.
  CardReadStats stats = cardReadStats(setup_.clock->now());
  st.today = stats.today;
  st.lastOK = stats.lastOK;
  // Only tried: a status request never waits for a card read, nor interrupts one.
  std::unique_lock reader(readerLock().native(), std::try_to_lock);
  if (!reader.owns_lock()) {
    st.error = kReaderBusy;
    return st;
  }
  probeReaders(st);
  return st;
}

Release ServiceHooks::latestRelease(bool force) {
  {
    MutexLock lock(updateMu_);
    // The age is taken from the monotonic clock, so setting the system time does not stretch or
    // cut it. Fetched at 100 s, a release is served from here until just before 700 s; force skips
    // the cache.
    if (!force && release_ && setup_.clock->monotonic() - fetchedAt_ < kReleaseCacheAge) return *release_;
  }
  auto fetched = updater::fetchManifest(Context::withTimeout(ctx_, kFetchLimit), setup_.updaterOptions());
  Release r;
  if (fetched) {
    r.version = fetched->manifest.version;
    r.files = fetched->manifest.files;
  } else {
    r.error = kServerUnreachable;
    logPrintf("[UPDATE] latest: {}", fetched.error().message());
  }
  MutexLock lock(updateMu_);
  r.checkedAt = setup_.clock->now();
  fetchedAt_ = setup_.clock->monotonic();
  // A failed fetch is stored as well: without a connection, later calls get the error at once for
  // the next 600 s instead of each waiting up to 12 s.
  release_ = r;
  return r;
}

bridge::UpdateStatus ServiceHooks::updateStatus() {
  bridge::UpdateStatus st;
  // Only a marker that is surely absent means on; a folder we cannot look into counts as off.
  auto marker = setup_.fs->stat(setup_.markerFile);
  st.autoUpdate = !marker && marker.error().is(ErrorKind::not_found);
  st.supported = setup_.supported;
  MutexLock lock(updateMu_);
  st.last = lastCheck_;
  return st;
}

bridge::UpdateInfo ServiceHooks::updateInfo(bool force) {
  // This call and the next take updateMu_ themselves, so the lock for checking_ is taken only
  // after both.
  bridge::UpdateStatus st = updateStatus();
  Release r = latestRelease(force);
  bridge::UpdateInfo info;
  info.version = setup_.version;
  info.latest = r.version;
  info.newer = updater::isNewer(r.version, setup_.version);
  for (const auto& [platform, file] : r.files) info.downloads[platform] = file.url;
  if (auto it = info.downloads.find("windows"); it != info.downloads.end()) info.downloadURL = it->second;
  info.checkedAt = localDateTimeMinutes(r.checkedAt);
  info.error = r.error;
  info.autoUpdate = st.autoUpdate;
  info.supported = st.supported;
  info.last = st.last;
  MutexLock lock(updateMu_);
  // True during the whole check, also while it is still looking for a newer version.
  info.installing = checking_;
  return info;
}

Status ServiceHooks::setAutoUpdate(bool on) {
  if (on) {
    auto removed = setup_.fs->remove(setup_.markerFile);
    // A marker that is already absent means updates are on, so asking again succeeds.
    if (!removed && !removed.error().is(ErrorKind::not_found)) return removed;
    return {};
  }
  // The folder may not exist yet, and the empty marker file needs it; the file's presence alone
  // turns updates off.
  if (auto made = makeDirs(dirName(setup_.markerFile), 0755, *setup_.fs); !made) return made;
  return platform::writeFileInPlace(setup_.markerFile, "", platform::WriteMode::truncate, 0644, *setup_.fs);
}

std::string ServiceHooks::checkUpdateNow() {
  if (!setup_.supported) return std::string(kNotAService);
  {
    MutexLock lock(updateMu_);
    if (checking_) return std::string(kCheckRunning);
    // Tested and set under one lock, so of two requests at the same moment one starts the check
    // and the other is told that it is running.
    checking_ = true;
    lastCheck_ = kChecking;
  }
  ContextPtr ctx = Context::withTimeout(ctx_, kCheckLimit);
  MutexLock lock(taskMu_);
  // A previous check has already cleared the flag, its last step: joining it does not wait.
  checker_ = std::jthread([this, ctx] { runCheck(ctx); });
  return std::string(kChecking);
}

void ServiceHooks::runCheck(const ContextPtr& ctx) {
  updater::Options o = setup_.updaterOptions();
  o.manual = true;  // asked for by a person: the marker file and the attempt limit do not apply
  auto checked = updater::checkOnce(ctx, o);
  // Three outcomes: an error gives its message, true means a new version is being installed, and
  // false means there is none.
  std::string text = !checked  ? std::string(kCheckFailed) + checked.error().message()
                     : *checked ? std::string(kInstalling)
                                : std::string(kUpToDate);
  MutexLock lock(updateMu_);
  // Lets the next checkUpdateNow in; until then each request is turned away, whatever the outcome
  // here.
  checking_ = false;
  lastCheck_ = localClock(setup_.clock->now()) + " " + text;
}

// The callbacks hold this, so the object must outlive the returned hooks and every copy of them.
bridge::Hooks ServiceHooks::hooks() {
  bridge::Hooks h;
  h.cardStatus = [this] { return cardStatus(); };
  h.updateStatus = [this] { return updateStatus(); };
  h.updateInfo = [this](bool force) { return updateInfo(force); };
  h.setAutoUpdate = [this](bool on) { return setAutoUpdate(on); };
  h.checkUpdate = [this] { return checkUpdateNow(); };
  return h;
}

}  // namespace orva::service
