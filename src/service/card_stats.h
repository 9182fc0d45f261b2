// Daily count and time of successful card reads, kept in memory since the service started.
#pragma once

#include <optional>
#include <string>

#include "base/timefmt.h"

namespace orva::service {

struct CardReadStats {
  std::string lastOK;  // local "YYYY-MM-DD HH:MM", empty when none yet
  int today = 0;       // successful reads on today's local date
};

// Counts one successful read at the given time.
void noteReadOK(SysTime now = std::chrono::system_clock::now());
// The counts as of now: a counter of an earlier day reads as 0.
CardReadStats cardReadStats(SysTime now = std::chrono::system_clock::now());

}  // namespace orva::service
