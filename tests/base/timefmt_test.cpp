#include "base/timefmt.h"

#include <gtest/gtest.h>


#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/wine.h"

namespace orva {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 07:03:07 UTC, which is 14:03:07 in Bangkok.
SysTime at(nanoseconds fraction = 0ns) {
  return SysTime(sys_days{2026y / December / 15} + 7h + 3min + 7s + fraction);
}

// Sets the process time zone for one test and restores the previous one afterwards. Zones are
// written in the POSIX TZ form, which both the GNU and the Windows C library read.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    set(zone);
  }
  ~TimeZone() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* zone) {
#if defined(_WIN32)
    _putenv_s("TZ", zone ? zone : "");  // empty removes it
    _tzset();
#else
    if (zone) {
      ::setenv("TZ", zone, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  std::optional<std::string> old_;
};

TEST(TimeFmtTest, RFC3339NanoDropsTrailingZerosAndUsesTheLocalOffset) {
  struct Case {
    const char* zone;
    SysTime t;
    const char* nano;
    const char* whole;
  };
  const Case cases[] = {
      {"ICT-7", at(123456789ns), "2026-12-15T14:03:07.123456789+07:00", "2026-12-15T14:03:07+07:00"},
      {"ICT-7", at(120ms), "2026-12-15T14:03:07.12+07:00", "2026-12-15T14:03:07+07:00"},
      {"ICT-7", at(1ns), "2026-12-15T14:03:07.000000001+07:00", "2026-12-15T14:03:07+07:00"},
      {"ICT-7", at(), "2026-12-15T14:03:07+07:00", "2026-12-15T14:03:07+07:00"},
      {"ICT-7", at(10h), "2026-12-16T00:03:07+07:00", "2026-12-16T00:03:07+07:00"},
      {"UTC0", at(500ms), "2026-12-15T07:03:07.5Z", "2026-12-15T07:03:07Z"},
      {"UTC0", at(), "2026-12-15T07:03:07Z", "2026-12-15T07:03:07Z"},
      {"UTC0", SysTime(-500ms), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"IST-5:30", at(), "2026-12-15T12:33:07+05:30", "2026-12-15T12:33:07+05:30"},
      {"EST5EDT", at(), "2026-12-15T02:03:07-05:00", "2026-12-15T02:03:07-05:00"},
  };
  for (const auto& c : cases) {
    TimeZone tz(c.zone);
    EXPECT_EQ(formatRFC3339Nano(c.t), c.nano) << c.zone;
    EXPECT_EQ(formatRFC3339(c.t), c.whole) << c.zone;
    // What is written reads back as the same instant.
    auto back = parseRFC3339(c.nano);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.nano;
  }
}

TEST(TimeFmtTest, ParseAcceptsAnyFractionAndEitherOffsetForm) {
  struct Case {
    const char* in;
    SysTime want;
  };
  const Case cases[] = {
      {"2026-12-15T07:03:07Z", at()},
      {"2026-12-15T07:03:07z", at()},
      {"2026-12-15t07:03:07Z", at()},
      {"2026-12-15T14:03:07+07:00", at()},
      {"2026-12-15T02:03:07-05:00", at()},
      {"2026-12-15T07:03:07.1Z", at(100ms)},
      {"2026-12-15T07:03:07.000000000Z", at()},
      {"2026-12-15T14:03:07.123456789+07:00", at(123456789ns)},
      {"2026-12-15T07:03:07.1234567891234Z", at(123456789ns)},  // beyond nanoseconds: cut off
      {"2024-02-29T00:00:00Z", SysTime(sys_days{2024y / February / 29})},
      {"1969-12-31T23:59:59.5Z", SysTime(-500ms)},
  };
  for (const auto& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TimeFmtTest, ParseRejectsWhatIsNotRFC3339) {
  const char* bad[] = {
      "",
      "2026-12-15",
      "2026-12-15T07:03:07",         // no offset
      "2026-12-15 07:03:07Z",        // space instead of T
      "2026-12-15T07:03Z",           // no seconds
      "2026-12-15T07:03:07.Z",       // fraction without digits
      "2026-12-15T07:03:07+0700",    // offset without colon
      "2026-12-15T07:03:07+07",      //
      "2026-12-15T07:03:07+24:00",   // offset hour out of range
      "2026-12-15T07:03:07Zjunk",    //
      " 2026-12-15T07:03:07Z",       //
      "2026-13-15T07:03:07Z",        // month 13
      "2026-02-29T07:03:07Z",        // not a leap year
      "2026-12-32T07:03:07Z",        //
      "2026-12-15T24:00:00Z",        //
      "2026-12-15T07:60:00Z",        //
      "2026-1-15T07:03:07Z",         //
      "+026-12-15T07:03:07Z",        //
  };
  for (const char* in : bad) {
    auto got = parseRFC3339(in);
    ASSERT_FALSE(got) << in;
    EXPECT_NE(got.error().message().find("parsing time"), std::string::npos) << got.error().message();
  }
}

TEST(TimeFmtTest, LocalFormatsFollowTheComputersZone) {
  {
    TimeZone tz("ICT-7");
    const SysTime t = at(999ms) + 10h;  // after midnight in Bangkok, still the 15th in UTC
    EXPECT_EQ(localDateTime(t), "2026-12-16 00:03:07");
    EXPECT_EQ(localDateTimeMinutes(t), "2026-12-16 00:03");
    EXPECT_EQ(localDate(t), "2026-12-16");
    EXPECT_EQ(localClock(t), "00:03");
    EXPECT_EQ(localCompact(t), "20261216000307");
    EXPECT_EQ(formatLocal(t, "%Y/%m/%d %H:%M:%S "), "2026/12/16 00:03:07 ");
  }
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(localDateTime(at(999ms)), "2026-12-15 07:03:07");
    EXPECT_EQ(localCompact(SysTime(-1ns)), "19691231235959");
  }
}

TEST(TimeFmtTest, LocalMidnightStartsWholeCalendarDays) {
  TimeZone tz("ICT-7");
  const SysTime t = at() + 10h;  // 00:03 on the 16th in Bangkok, the 15th in UTC
  EXPECT_EQ(localDateTime(localMidnight(t, 0)), "2026-12-16 00:00:00");
  EXPECT_EQ(localDateTime(localMidnight(t, -16)), "2026-11-30 00:00:00");
  EXPECT_EQ(localDateTime(localMidnight(t, 16)), "2027-01-01 00:00:00");
}

// A zone with daylight saving: every day still starts at its own midnight, and the year has one day
// of 23 hours and one of 25.
TEST(TimeFmtTest, LocalMidnightAcrossDaylightSaving) {
  if (test::underWine()) {
    GTEST_SKIP() << "Wine's C library drops the daylight-saving rules of TZ once it has read the system's zone";
  }
  TimeZone tz("EST5EDT");
  int shortDays = 0, longDays = 0;
  for (sys_days d = 2026y / January / 1; d < sys_days{2027y / January / 1}; d += days{1}) {
    const SysTime noon = SysTime(d + 17h);
    const SysTime from = localMidnight(noon, 0), to = localMidnight(noon, 1);
    EXPECT_EQ(localDateTime(from), localDate(noon) + " 00:00:00");
    EXPECT_EQ(localDate(to), localDate(noon + 24h)) << localDate(noon);
    if (to - from == 23h) {
      ++shortDays;
    } else if (to - from == 25h) {
      ++longDays;
    } else {
      EXPECT_EQ(to - from, 24h) << localDate(noon);
    }
  }
  EXPECT_EQ(shortDays, 1);
  EXPECT_EQ(longDays, 1);
}

TEST(TimeFmtTest, UnixNanosIsTheUTCInstant) {
  TimeZone tz("ICT-7");
  EXPECT_EQ(unixNanos(SysTime{}), 0);
  EXPECT_EQ(unixNanos(at(123456789ns)), 1'797'318'187'123'456'789LL);
}

}  // namespace
}  // namespace orva
