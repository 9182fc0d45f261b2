// What the service host lends the bridge and its console: the card reader's state, the HTTP port and
// its live switch, and the self-updater's state, switch and manual check. The bridge owns none of
// these; every hook guards its own state and may be called from any thread. A hook left empty is
// something this host does not offer (tests, a bridge without a service around it).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orva::bridge {

struct CardStatus {
  std::vector<std::string> readers;  // attached readers; [] when none or not listed
  bool cardPresent = false;
  std::string error;   // "" or the Thai text of what went wrong
  std::string lastOK;  // local "YYYY-MM-DD HH:MM" of the last successful read; "" when none yet
  int today = 0;       // successful reads on today's local date since the service started
};
constexpr auto jsonFields(jsonx::Tag<CardStatus>) {
  return jsonx::fields(jsonx::field("readers", &CardStatus::readers),
                       jsonx::field("card_present", &CardStatus::cardPresent),
                       jsonx::field("error", &CardStatus::error),
                       jsonx::field("last_ok", &CardStatus::lastOK),
                       jsonx::field("today", &CardStatus::today));
}

struct UpdateStatus {
  bool autoUpdate = false;  // the "no-auto-update" marker is absent
  bool supported = false;   // runs under the service manager, so it can update itself
  std::string last;         // outcome or progress of the last manual check; "" until one is made
};
constexpr auto jsonFields(jsonx::Tag<UpdateStatus>) {
  return jsonx::fields(jsonx::field("auto", &UpdateStatus::autoUpdate),
                       jsonx::field("supported", &UpdateStatus::supported),
                       jsonx::field("last", &UpdateStatus::last));
}

struct UpdateInfo {
  std::string version;
  std::string latest;  // version of the last fetched manifest; "" when the fetch failed
  bool newer = false;
  std::string downloadURL;                       // the manifest's "windows" file, or ""
  std::map<std::string, std::string> downloads;  // platform key → URL
  std::string checkedAt;                         // local "YYYY-MM-DD HH:MM" of the last fetch attempt
  std::string error;                             // "" or the Thai text for an unreachable server
  bool autoUpdate = false;
  bool supported = false;
  bool installing = false;  // a manual check is still running
  std::string last;
};
constexpr auto jsonFields(jsonx::Tag<UpdateInfo>) {
  return jsonx::fields(jsonx::field("version", &UpdateInfo::version),
                       jsonx::field("latest", &UpdateInfo::latest),
                       jsonx::field("newer", &UpdateInfo::newer),
                       jsonx::field("download_url", &UpdateInfo::downloadURL),
                       jsonx::field("downloads", &UpdateInfo::downloads),
                       jsonx::field("checked_at", &UpdateInfo::checkedAt),
                       jsonx::field("error", &UpdateInfo::error),
                       jsonx::field("auto", &UpdateInfo::autoUpdate),
                       jsonx::field("supported", &UpdateInfo::supported),
                       jsonx::field("installing", &UpdateInfo::installing),
                       jsonx::field("last", &UpdateInfo::last));
}

struct Hooks {
  std::function<CardStatus()> cardStatus;
  std::function<int()> port;
  std::function<Status(int port)> setPort;
  std::function<UpdateStatus()> updateStatus;
  std::function<UpdateInfo(bool force)> updateInfo;
  std::function<Status(bool on)> setAutoUpdate;
  std::function<std::string()> checkUpdate;
};

}  // namespace orva::bridge
