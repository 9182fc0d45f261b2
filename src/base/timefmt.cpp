/*
 * Turns instants into local date texts and RFC 3339 texts back into instants. Formatting goes
 * through localParts(), which splits the instant into whole seconds and nanoseconds and asks the
 * platform's localTime() for the wall-clock fields and the UTC offset. Parsing needs no time zone
 * rules, since the text carries its own offset. localMidnight() edits the local fields and lets
 * mktime turn them back into an instant.
 */
#include "base/timefmt.h"

#include <ctime>

#include "base/text.h"

namespace orva {
namespace {

struct LocalParts {
  std::tm tm{};
  long nanos = 0;
  long offsetSeconds = 0;
};

#if defined(_WIN32)
// The fields of s read as a UTC wall time.
std::tm utcFields(std::chrono::sys_seconds s) {
  using namespace std::chrono;
  const sys_days day = floor<days>(s);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{s - day};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  tm.tm_yday = static_cast<int>((day - sys_days{ymd.year() / January / 1}).count());
  return tm;
}

// The Windows C library keeps no UTC offset in struct tm and refuses instants before 1970. The
// offset is the local wall time read back as UTC minus the instant (instants before 1970, which the
// program never meets, take the offset in force at 1970); the fields are the instant moved by it.
std::tm localTime(std::time_t tt, long& offsetSeconds) {
  std::tm local{};
  std::time_t probe = tt < 0 ? 0 : tt;
  if (localtime_s(&local, &probe) != 0) {
    offsetSeconds = 0;
  } else {
    // _mkgmtime may rewrite the struct it is given, so the flag is saved first and put back
    // afterwards.
    const int isDst = local.tm_isdst;
    // At UTC+7 the instant 0 reads 07:00 locally; taken as UTC that is 25200, and less the instant
    // it is the offset.
    offsetSeconds = static_cast<long>(_mkgmtime(&local) - probe);
    local.tm_isdst = isDst;
  }
  std::tm out = utcFields(std::chrono::sys_seconds{std::chrono::seconds{tt + offsetSeconds}});
  out.tm_isdst = local.tm_isdst;
  return out;
}
#else
std::tm localTime(std::time_t tt, long& offsetSeconds) {
  std::tm tm{};
  localtime_r(&tt, &tm);
  offsetSeconds = tm.tm_gmtoff;
  return tm;
}
#endif

LocalParts localParts(SysTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long nanos = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so an instant before 1970 can leave a negative remainder. One
  // nanosecond before 1970 gives 0 and -1, corrected to second -1 and 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  LocalParts p;
  p.tm = localTime(tt, p.offsetSeconds);
  p.nanos = nanos;
  return p;
}

std::string formatWith(SysTime t, bool fraction) {
  LocalParts p = localParts(t);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &p.tm);
  std::string out = buf;
  if (fraction && p.nanos != 0) {
    // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and ends as
    // ".005". As nanos is not zero here, at least one digit survives the trimming.
    std::string frac = fmt::format("{:09d}", p.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (p.offsetSeconds == 0) {
    out += "Z";
  } else {
    long off = p.offsetSeconds;
    // The sign is taken before the division, which would lose it for offsets under an hour: -1800
    // gives "-00:30".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Reads exactly n digits at pos, with no sign or space allowed; out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string formatRFC3339Nano(SysTime t) { return formatWith(t, true); }
std::string formatRFC3339(SysTime t) { return formatWith(t, false); }

Result<SysTime> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(fmt::format("parsing time {}: not an RFC 3339 date-time", quote(s))); };
  int year, month, day, hour, minute, second;
  // The size test comes before any direct index: 19 characters of date and time plus at least one
  // for the zone. digits() checks its own range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit counts 100000000 nanoseconds. After nine digits scale is 0, so further
      // ones are accepted but add nothing.
      if (scale > 0) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  using namespace std::chrono;
  auto ymd = year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // The range test above lets 30 February through; the calendar check refuses it.
  if (!ymd.ok()) return bad();
  // Wall time less its offset is UTC: 07:00 at +07:00 is 00:00. A second of 60 carries into the
  // next minute.
  auto t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} - seconds{offset};
  return time_point_cast<system_clock::duration>(t + nanoseconds{nanos});
}

std::string formatLocal(SysTime t, const char* pattern) {
  LocalParts p = localParts(t);
  char buf[128];
  // strftime returns 0 when the text does not fit the buffer, whose content is then unspecified;
  // using n gives an empty string in that case.
  size_t n = std::strftime(buf, sizeof buf, pattern, &p.tm);
  return std::string(buf, n);
}

SysTime localMidnight(SysTime t, int days) {
  LocalParts p = localParts(t);
  std::tm tm = p.tm;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // The day may leave the month's range, because mktime normalises it: 31 January plus 1 is day
  // 32, which becomes 1 February.
  tm.tm_mday += days;
  tm.tm_isdst = -1;  // let the zone decide, so a daylight-saving day still starts at its midnight
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

long long unixNanos(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace orva
