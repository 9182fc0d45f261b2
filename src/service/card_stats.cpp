/*
 * Keeps one counter for the whole process behind a lock; noteReadOK restarts it when the local
 * date changes, and cardReadStats only compares dates.
 */
#include "service/card_stats.h"

#include "base/thread_annotations.h"

namespace orva::service {
namespace {

struct Stats {
  Mutex mu;  // the statistics lock
  std::string date GUARDED_BY(mu);  // local YYYY-MM-DD the counter belongs to
  int count GUARDED_BY(mu) = 0;
  std::optional<SysTime> lastOK GUARDED_BY(mu);
};

Stats& stats() {
  static Stats s;
  return s;
}

}  // namespace

void noteReadOK(SysTime now) {
  Stats& s = stats();
  MutexLock lock(s.mu);
  std::string today = localDate(now);
  if (today != s.date) {
    s.date = today;
    s.count = 0;
  }
  ++s.count;
  s.lastOK = now;
}

CardReadStats cardReadStats(SysTime now) {
  Stats& s = stats();
  MutexLock lock(s.mu);
  CardReadStats out;
  if (s.lastOK) out.lastOK = localDateTimeMinutes(*s.lastOK);
  // After three reads yesterday and none today this gives 0, while lastOK still tells yesterday's
  // time.
  out.today = s.date == localDate(now) ? s.count : 0;
  return out;
}

}  // namespace orva::service
