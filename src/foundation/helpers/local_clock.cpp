// OpCrt: the clock, from the system's local time.
#include "foundation/helpers/local_clock.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "foundation/helpers/strings_and_dates.h"
#include "platform/clock.h"

namespace vel {

namespace {

// Reads the process clock and hands its local time out as separate fields, counts since midnight
// or New Year, Unix seconds and short texts. Each reading function takes one snapshot through
// now(), directly or by way of GetDateTimeNow, so the parts of one result belong to the same
// instant; two calls in a row may fall on either side of a second or of midnight. Nothing is kept
// between calls.
struct Now {
  std::tm tm{};
  int hundredths = 0;
};

// Through the process clock, so that a test can set the date.
Now now() {
  const plat::TLocalTime t = plat::Clock().LocalNow();
  Now n;
  // std::tm counts years from 1900 and months from 0, so 2024 and March become 124 and 2; the
  // readers below add the same offsets back.
  n.tm.tm_year = t.Year - 1900;
  n.tm.tm_mon = t.Month - 1;
  n.tm.tm_mday = t.Day;
  n.tm.tm_hour = t.Hour;
  n.tm.tm_min = t.Minute;
  n.tm.tm_sec = t.Second;
  n.tm.tm_wday = t.DayOfWeek;
  n.tm.tm_yday = t.DayOfYear;
  // Cut, not rounded: 999 ms gives 99, never a third digit.
  n.hundredths = t.Millisecond / 10;
  return n;
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

} // namespace

void GetTime(uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& hund) {
  Now n = now();
  hour = static_cast<uint16_t>(n.tm.tm_hour);
  min = static_cast<uint16_t>(n.tm.tm_min);
  // A leap second is shown as the last second of its minute.
  sec = static_cast<uint16_t>(n.tm.tm_sec > 59 ? 59 : n.tm.tm_sec);
  hund = static_cast<uint16_t>(n.hundredths);
}

void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow) {
  Now n = now();
  year = static_cast<uint16_t>(n.tm.tm_year + 1900);
  month = static_cast<uint16_t>(n.tm.tm_mon + 1);
  day = static_cast<uint16_t>(n.tm.tm_mday);
  dow = static_cast<uint16_t>(n.tm.tm_wday);
}

TDateTimeRec GetDateTimeNow() {
  Now n = now();
  TDateTimeRec dt;
  dt.Year = static_cast<uint16_t>(n.tm.tm_year + 1900);
  dt.Month = static_cast<uint16_t>(n.tm.tm_mon + 1);
  dt.Day = static_cast<uint16_t>(n.tm.tm_mday);
  dt.Hour = static_cast<uint16_t>(n.tm.tm_hour);
  dt.Min = static_cast<uint16_t>(n.tm.tm_min);
  dt.Sec = static_cast<uint16_t>(n.tm.tm_sec > 59 ? 59 : n.tm.tm_sec);
  return dt;
}

int32_t MinutesNow() {
  Now n = now();
  return n.tm.tm_hour * 60 + n.tm.tm_min;
}

int32_t SecsThisYear() {
  static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  TDateTimeRec dt = GetDateTimeNow();
  // The leap day counts from March on: 1 March 2024 gives 0 + 59 + 1 = 60 days, 5184000 seconds at
  // midnight. The count falls back to 0 at New Year.
  int days = dt.Day - 1 + before[dt.Month - 1] + (IsLeapYear(dt.Year) && dt.Month > 2 ? 1 : 0);
  return days * 86400 + dt.Hour * 3600 + dt.Min * 60 + dt.Sec;
}

uint32_t NowUnix() { return DateTimeRecToUnix(GetDateTimeNow()); }

int32_t TodayDays() {
  TDateTimeRec dt = GetDateTimeNow();
  return DMYToDays(dt.Day, dt.Month, dt.Year);
}

std::string TodayDMY() {
  TDateTimeRec dt = GetDateTimeNow();
  return two(dt.Day) + "-" + two(dt.Month) + "-" + std::to_string(dt.Year);
}

std::string NowHMS() {
  TDateTimeRec dt = GetDateTimeNow();
  return two(dt.Hour) + ":" + two(dt.Min) + ":" + two(dt.Sec);
}

std::string ClockStamp() {
  Now n = now();
  // The parts run together: minute 1 second 11 and minute 11 second 1 both begin "111", so the
  // text cannot be split back into them.
  return std::to_string(n.tm.tm_min) + std::to_string(n.tm.tm_sec) + std::to_string(n.hundredths);
}

void SleepMs(int32_t ms) {
  // A zero or negative wait returns at once.
  if (ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace vel
