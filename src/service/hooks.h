// The hooks the service host lends the bridge and its console: the card reader's status, and the
// self-updater's status, information, on/off switch and manual check (the port pair belongs to
// program). Owns the release cache and the manual check's state under the update lock, and the one
// background task of a manual check. The daily read counter is card_stats.h's; the reader lock
// and the PC/SC factory are reader.h's and pcsc.h's.
//
// Thread-safety:
//  1. Every method may be called from any thread at any time.
//  2. The update lock is never held during a network fetch or a check; two forced fetches at once
//     may both go out, and the later one's result is kept.
//  3. At most one manual check runs at a time; the destructor cancels it and waits for it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "bridge/hooks.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "updater/updater.h"

namespace orva::service {

// The marker file whose presence switches automatic updating off: "no-auto-update" in the settings
// folder.
std::string autoUpdateFile();

// What latestRelease knows of the newest release: the manifest's version and files (empty when the
// fetch failed), the Thai text of a failed fetch, and when the fetch was attempted.
struct Release {
  std::string version;
  std::map<std::string, updater::FileInfo> files;
  std::string error;
  SysTime checkedAt{};
};

class ServiceHooks {
 public:
  struct Setup {
    std::string version;     // the program version
    bool supported = false;  // runs under the service manager, so it can update itself
    std::string markerFile;  // autoUpdateFile() in the program
    // The updater's settings for a fetch or a check (updaterOptions() in the program).
    std::function<updater::Options()> updaterOptions;
    // Ends fetches and the manual check (the service's stop).
    ContextPtr ctx = Context::background();
    platform::Clock* clock = &platform::Clock::system();
    platform::Fs* fs = &platform::Fs::system();
  };

  explicit ServiceHooks(Setup setup);
  ~ServiceHooks();
  ServiceHooks(const ServiceHooks&) = delete;
  ServiceHooks& operator=(const ServiceHooks&) = delete;

  // Readers, card presence, reads today and the last good read. Never waits for a card read: while
  // one runs it answers "กำลังอ่านบัตรอยู่" at once.
  bridge::CardStatus cardStatus();
  // The cached release when the last attempt is under 10 minutes old and force is false; otherwise
  // fetches the manifest now (12 s at most). A failure is cached like a success.
  Release latestRelease(bool force) EXCLUDES(updateMu_);
  bridge::UpdateInfo updateInfo(bool force) EXCLUDES(updateMu_);
  bridge::UpdateStatus updateStatus() EXCLUDES(updateMu_);
  // on: removes the marker (already absent is fine); off: writes it empty, creating its folder.
  // File-system errors are returned as they are.
  Status setAutoUpdate(bool on);
  // Starts a manual check in the background, which may end in an install, and returns its progress
  // text; "กำลังตรวจหาอัปเดตอยู่" while one runs. A run by hand cannot update itself.
  std::string checkUpdateNow() EXCLUDES(updateMu_, taskMu_);

  // The card and updater hooks bound to this object (port and setPort are left to the caller).
  bridge::Hooks hooks();

 private:
  void runCheck(const ContextPtr& ctx) EXCLUDES(updateMu_);

  // Constant after construction.
  const Setup setup_;
  const ContextPtr ctx_;  // derived from setup_.ctx; the destructor ends it

  Mutex updateMu_;  // the update lock
  std::optional<Release> release_ GUARDED_BY(updateMu_);  // none until the first attempt
  platform::Clock::Mono fetchedAt_ GUARDED_BY(updateMu_){};
  bool checking_ GUARDED_BY(updateMu_) = false;
  std::string lastCheck_ GUARDED_BY(updateMu_);

  Mutex taskMu_;
  std::jthread checker_ GUARDED_BY(taskMu_);  // the manual check, finished or running
};

}  // namespace orva::service
