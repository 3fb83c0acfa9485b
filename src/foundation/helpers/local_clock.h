// OpCrt: the clock.  Local date and time in the forms the rest of the system
// keeps (fields, day numbers, Unix seconds, texts), and a plain wait.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

#pragma pack(push, 1)
// Date and time as six separate fields; the year has four digits.
struct TDateTimeRec {
  uint16_t Year = 0;
  uint16_t Month = 0; // 1-12
  uint16_t Day = 0;   // 1-31
  uint16_t Hour = 0;  // 0-23
  uint16_t Min = 0;
  uint16_t Sec = 0;
};
#pragma pack(pop)
static_assert(sizeof(TDateTimeRec) == 12);

// Local time of day; hundredths of a second in `hund`.
void GetTime(uint16_t& hour, uint16_t& min, uint16_t& sec, uint16_t& hund);
// Local date; `dow` is the day of the week, 0 = Sunday.
void GetDate(uint16_t& year, uint16_t& month, uint16_t& day, uint16_t& dow);
TDateTimeRec GetDateTimeNow();
int32_t MinutesNow(); // minutes since midnight
// Seconds since 1 January 00:00 of this year; the session measures intervals
// with it.
int32_t SecsThisYear();
uint32_t NowUnix();     // local date and time as Unix seconds, no zone correction
int32_t TodayDays();    // today's day number
std::string TodayDMY(); // "DD-MM-YYYY"
std::string NowHMS();   // "HH:MM:SS"
// Minutes, seconds and hundredths written one after another, unpadded: a
// short text that changes from one moment to the next.
std::string ClockStamp();
void SleepMs(int32_t ms);

} // namespace vel
