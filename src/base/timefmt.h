// Time formats: RFC 3339 for records in files, local wall-clock texts for people and logs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orva {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-15T14:03:07.123456789+07:00": local offset, fraction without trailing zeros, none when
// the second is whole, "Z" when the offset is zero.
std::string formatRFC3339Nano(SysTime t);
// "2026-12-15T14:03:07+07:00".
std::string formatRFC3339(SysTime t);
// Accepts any fraction length and either "Z" or a numeric offset.
Result<SysTime> parseRFC3339(std::string_view text);

// strftime-style pattern in the computer's local time zone, e.g. "%Y-%m-%d %H:%M:%S".
std::string formatLocal(SysTime t, const char* pattern);
inline std::string localDateTime(SysTime t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }
inline std::string localDateTimeMinutes(SysTime t) { return formatLocal(t, "%Y-%m-%d %H:%M"); }
inline std::string localDate(SysTime t) { return formatLocal(t, "%Y-%m-%d"); }
inline std::string localClock(SysTime t) { return formatLocal(t, "%H:%M"); }
inline std::string localCompact(SysTime t) { return formatLocal(t, "%Y%m%d%H%M%S"); }

// The local midnight that starts the calendar day `days` days after t's own (0: t's day). A day
// with a daylight-saving change still starts at its midnight, so it may be 23 or 25 hours long.
SysTime localMidnight(SysTime t, int days);

// Nanoseconds since 1970 (UTC instant).
long long unixNanos(SysTime t);

}  // namespace orva
