// Code page 866 case mapping, dates, day numbers, DOS date-times, the clock
// and time windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/helpers/strings_and_dates.h"

using namespace vel;

namespace {

// The values are stored unchecked, so the tests can build records that are no real date, such as
// month 13 or hour 24.
TDateTimeRec Rec(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  TDateTimeRec r;
  r.Year = static_cast<uint16_t>(y);
  r.Month = static_cast<uint16_t>(mo);
  r.Day = static_cast<uint16_t>(d);
  r.Hour = static_cast<uint16_t>(h);
  r.Min = static_cast<uint16_t>(mi);
  r.Sec = static_cast<uint16_t>(s);
  return r;
}

// Comparing field by field leaves padding and other parts of the record out of the result.
bool SameRec(const TDateTimeRec& a, const TDateTimeRec& b) {
  return a.Year == b.Year && a.Month == b.Month && a.Day == b.Day && a.Hour == b.Hour &&
         a.Min == b.Min && a.Sec == b.Sec;
}

std::string RecText(const TDateTimeRec& r) {
  // Six 16-bit fields have at most 30 digits; with five separators and the NUL that is 36 bytes,
  // so 40 are enough.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", r.Year, r.Month, r.Day, r.Hour,
                r.Min, r.Sec);
  return buf;
}

// The calendar as it is, kept apart from the day-number rules under test.
int RealMonthLength(int m, int y) {
  static const int len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A year divisible by 100 is a leap year only if 400 divides it too: 2000 has a 29 February,
  // 1900 has none.
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : len[m - 1];
}

} // namespace

TEST(VmiscCase, WholeCodePage866Table) {
  // Upper and lower case pairs of code page 866: Latin, the two halves of
  // the Cyrillic lower case, and three of the letters with marks.
  struct Range {
    // Lower and upper letters run in parallel from these two starts. In the second row, i = 1
    // pairs A1 with 81.
    int lower, upper, count;
  } pairs[] = {{'a', 'A', 26}, {0xA0, 0x80, 16}, {0xE0, 0x90, 16}};
  // Both maps start as "unchanged", so a character outside the pairs must come back as it is.
  int up[256], lo[256];
  for (int c = 0; c < 256; ++c)
    up[c] = lo[c] = c;
  for (const auto& p : pairs)
    for (int i = 0; i < p.count; ++i) {
      up[p.lower + i] = p.upper + i;
      lo[p.upper + i] = p.lower + i;
    }
  up[0xF1] = 0xF0; // only upward: F0-F7 have no lower-case mapping
  up[0xF3] = 0xF2;
  up[0xF7] = 0xF6;

  std::string all;
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    all += ch;
    // Results are compared as unsigned bytes, since a plain char above 127 may be negative.
    EXPECT_EQ(static_cast<uint8_t>(UpCaseCyr(ch)), up[c]) << "UpCaseCyr " << std::hex << c;
    EXPECT_EQ(static_cast<uint8_t>(LoCaseCyr(ch)), lo[c]) << "LoCaseCyr " << std::hex << c;
  }
  // The string forms apply the same maps to every character.
  const std::string upper = UpCaseStr(all.substr(1)), lower = LoCaseStr(all.substr(1));
  // The strings were built without the NUL at the front, so the character with code c stands at
  // position c - 1.
  for (int c = 1; c < 256; ++c) {
    EXPECT_EQ(static_cast<uint8_t>(upper[c - 1]), up[c]) << std::hex << c;
    EXPECT_EQ(static_cast<uint8_t>(lower[c - 1]), lo[c]) << std::hex << c;
  }
  // LoCaseStr undoes UpCaseStr on the letters 80-9F.
  for (int c = 0x80; c <= 0x9F; ++c) {
    const std::string s(1, static_cast<char>(c));
    EXPECT_EQ(UpCaseStr(LoCaseStr(s)), s) << std::hex << c;
  }
  // These routines return at most 255 characters: an input of 300 is cut.
  EXPECT_EQ(UpCaseStr(std::string(300, 'a')).size(), 255u);
}

TEST(VmiscCase, ProperCase) {
  // The first letter of a word goes up and all others go down, so "SMITH" becomes "Smith". What
  // ends a word is decided by character code, not only by blanks: the hyphen and the apostrophe do
  // so too.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"JOHN SMITH", "John Smith"},
      {"mary-ann o'neil", "Mary-Ann O'Neil"},
      {"x[yz]w", "X[Yz]W"},                     // "[" to "`" end a word
      {"3rd street", "3Rd Street"},             // so do digits (below the at sign)
      {"\x88\x82\x80\x8D", "\x88\xA2\xA0\xAD"}, // Cyrillic: first upper, rest lower
      {"\xA0\xF0\xA1", "\x80\xF0\x81"},         // F0 and up end a word
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProperCase(c.in), c.out) << c.in;
}

TEST(VmiscDays, DayNumbersAndTheirTexts) {
  // Day 0 is 1 January 1600. 29 February is 31 + 28 = 59, and 1 January 1601 is 366 because 1600
  // is a leap year. Impossible or unreadable dates give kNoDate, not 0, which is a real day.
  struct Case {
    const char* mdy;
    int32_t days;
  } cases[] = {
      {"01-01-1600", 0},       {"01-31-1600", 30},      {"02-01-1600", 31},
      {"02-29-1600", 59},      {"03-01-1600", 60},      {"01-01-1601", 366},
      {"06-05-1779", kNoDate}, // the one real day whose number means no date
      {"13-01-2000", kNoDate}, {"00-01-2000", kNoDate}, {"01-32-2000", kNoDate},
      {"01-00-2000", kNoDate}, {"01-01-abcd", kNoDate}, {"xx-01-2000", kNoDate},
      {"", kNoDate},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MDYStrToDays(c.mdy), c.days) << c.mdy;

  // "No date" and negative numbers share one text, and its year is a single 0, not four digits.
  EXPECT_EQ(DaysToMDYStr(kNoDate), "00-00-0");
  EXPECT_EQ(DaysToMDYStr(-1), "00-00-0");
  EXPECT_EQ(DaysToMDYStr(59), "02-29-1600");
  EXPECT_EQ(DMYToDays(32, 1, 2000), kNoDate);
  EXPECT_EQ(DMYToDays(1, 1, -1), kNoDate);
  // The day is not checked against its month: 31 April is 1 May.
  EXPECT_EQ(DMYToDays(31, 4, 2000), DMYToDays(1, 5, 2000));
}

TEST(VmiscDays, TwoDigitYearsReadOneWay) {
  // 50-99 are 19xx, 0-49 are 20xx, in every routine that reads such a year.
  struct Case {
    // Only 0 to 99 are expanded; 100 and 2001 come back unchanged.
    int in, out;
  } years[] = {{0, 2000}, {49, 2049}, {50, 1950}, {99, 1999}, {100, 100}, {2001, 2001}};
  for (const auto& y : years) {
    EXPECT_EQ(ExpandYear(y.in), y.out) << y.in;
    EXPECT_EQ(DMYToDays(1, 1, y.in), DMYToDays(1, 1, y.out)) << y.in;
  }
  // The value of the year counts, not the number of digits written: "0005" is 5 and becomes 2005.
  EXPECT_EQ(MDYStrToDays("01-01-0005"), DMYToDays(1, 1, 2005));
  EXPECT_EQ(MDYStrToDays("01-01-0075"), DMYToDays(1, 1, 1975));
  EXPECT_EQ(ConvertDateMask("05-03-49", "DD-MM-YY", "YYYY"), "2049");
  EXPECT_EQ(ConvertDateMask("05-03-50", "DD-MM-YY", "YYYY"), "1950");
  int m = 0, d = 0, y = 0;
  ParseDateMask("5-3-07", "D-M-Y", m, d, y);
  EXPECT_EQ(y, 2007);
  EXPECT_EQ(DMYStrToPacked("05-03-07", "DD-MM-YY"), PackDateTime(Rec(2007, 3, 5)));
}

TEST(VmiscDays, EveryDayFrom1600To2100RoundTrips) {
  // -1 marks "no day before this one" because the first day number is 0. Julian days in this range
  // are far above 0, so 0 can do the same there.
  int32_t prev_days = -1, prev_julian = 0;
  int prev_d = 0, prev_m = 0, prev_y = 0;
  for (int y = 1600; y <= 2100; ++y)
    for (int m = 1; m <= 12; ++m)
      for (int d = 1; d <= RealMonthLength(m, y); ++d) {
        char mdy[32];
        // The text has the same form as the result of DaysToMDYStr, two digits for month and day,
        // so one buffer serves both directions.
        std::snprintf(mdy, sizeof mdy, "%02d-%02d-%d", m, d, y);
        const int32_t n = DMYToDays(d, m, y);
        ASSERT_EQ(MDYStrToDays(mdy), n) << mdy;
        // This day's number is the one reserved for "no date", so it cannot be turned back into a
        // date. It still passes the step check below, so the number is the day's true place in the
        // count.
        if (d == 5 && m == 6 && y == 1779) {
          ASSERT_EQ(n, kNoDate);
          EXPECT_EQ(DaysToMDYStr(n), "00-00-0");
        } else {
          int dd, mm, yy;
          DaysToDMY(n, dd, mm, yy);
          ASSERT_TRUE(dd == d && mm == m && yy == y) << mdy << " -> " << n;
          ASSERT_EQ(DaysToMDYStr(n), mdy);
        }
        // Every fourth year counts 29 February, so the numbers skip one
        // after 28 February of 1700, 1800, 1900 and 2100.
        if (prev_days >= 0) {
          // An example is 28 February 1900 followed by 1 March 1900: the difference is 2, since
          // the number between them stands for a 29 February that did not exist.
          const bool skipped = prev_m == 2 && prev_d == 28 && prev_y % 100 == 0 && prev_y % 400;
          ASSERT_EQ(n - prev_days, skipped ? 2 : 1) << mdy;
        }
        // Julian days follow the real calendar without gaps.
        const int32_t j = DMYToJulian(d, m, y);
        // The two counts are checked separately because they differ over the skipped days: Julian
        // days go up by 1 where the day numbers go up by 2.
        if (prev_julian) {
          ASSERT_EQ(j - prev_julian, 1) << mdy;
        }
        int jd, jm, jy;
        JulianToDMY(j, jd, jm, jy);
        ASSERT_TRUE(jd == d && jm == m && jy == y) << mdy << " -> julian " << j;
        prev_days = n;
        prev_julian = j;
        prev_d = d, prev_m = m, prev_y = y;
      }
  // A fixed known value anchors the scale. The loop only proves steps and round trips, and a
  // constant shift would pass it.
  EXPECT_EQ(DMYToJulian(1, 1, 1970), 2440588);
}

TEST(VmiscDays, LeapYears) {
  struct Case {
    int year;
    bool leap;
  } cases[] = {{1900, false}, {4000, false}, {8000, false}, {2000, true},
               {1996, true},  {1997, false}, {2400, true},  {1600, true}};
  for (const auto& c : cases)
    EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
}

TEST(VmiscDateTime, UnixTimes) {
  struct Case {
    TDateTimeRec rec;
    // The times are unsigned: one second past 2147483647 must not turn negative, and the last row
    // is the largest 32-bit value.
    uint32_t unix_time;
  } cases[] = {
      {Rec(1970, 1, 1), 0u},
      {Rec(2001, 3, 5, 13, 45, 30), 983799930u},
      {Rec(2038, 1, 19, 3, 14, 8), 2147483648u}, // past the signed 32-bit end
      {Rec(2106, 2, 7, 6, 28, 15), 4294967295u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DateTimeRecToUnix(c.rec), c.unix_time) << RecText(c.rec);
    EXPECT_TRUE(SameRec(UnixToDateTimeRec(c.unix_time), c.rec)) << c.unix_time;
  }
  // One moment of every day that 32 bits can hold.
  for (uint64_t u = 86399; u <= 0xFFFFFFFFull; u += 86400 + 3607) {
    TDateTimeRec r = UnixToDateTimeRec(static_cast<uint32_t>(u));
    ASSERT_EQ(DateTimeRecToUnix(r), u) << RecText(r);
  }
  EXPECT_EQ(PackedToUnix(PackDateTime(Rec(2001, 3, 5, 13, 45, 30))), 983799930u);
  // A packed value of 0 gives 0, which is also the Unix time of 1 January 1970, so callers cannot
  // tell the two apart.
  EXPECT_EQ(PackedToUnix(0), 0u); // no date-time
}

TEST(VmiscDateTime, DosPackedDateTimes) {
  struct Case {
    TDateTimeRec rec;
    // The high half is the date and the low half the time. 2A65 holds year 21 after 1980, month 3,
    // day 5; 6DAF holds hour 13, minute 45 and 15 two-second steps, which is 30 seconds.
    uint32_t packed;
  } cases[] = {
      {Rec(2001, 3, 5, 13, 45, 30), 0x2A656DAFu},
      {Rec(1980, 1, 1), 0x00210000u},
      {Rec(2107, 12, 31, 23, 59, 58), 0xFF9FBF7Du},
      {Rec(1979, 12, 31), 0}, // outside the packed years
      {Rec(2108, 1, 1), 0},
      {Rec(2001, 13, 1), 0},
      {Rec(2001, 0, 1), 0},
      {Rec(2001, 2, 29), 0}, // checked against the month's length
      {Rec(2000, 4, 31), 0},
      {Rec(2001, 1, 1, 24), 0},
      {Rec(2001, 1, 1, 0, 60), 0},
      {Rec(2001, 1, 1, 0, 0, 60), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PackDateTime(c.rec), c.packed) << RecText(c.rec);
    // A packed 0 means the record was refused, so there is nothing to unpack and compare.
    if (c.packed) {
      EXPECT_TRUE(SameRec(UnpackDateTime(c.packed), c.rec)) << RecText(c.rec);
    }
  }
  // The counterpart of the refused 29 February 2001: the length of February follows the year.
  EXPECT_NE(PackDateTime(Rec(2000, 2, 29)), 0u);
  // Seconds are kept in two-second steps.
  EXPECT_EQ(+UnpackDateTime(PackDateTime(Rec(2001, 3, 5, 13, 45, 31))).Sec, 30);

  // Fields stay 0 when the value is no date-time.
  for (uint32_t bad : {0u, 0x2A600000u /* day 0 */, 0x2A050000u /* month 0 */,
                       0x2A656DAFu | 0xF800u /* hour 31 */, 0x2A656FAFu /* minute 61 */})
    EXPECT_TRUE(SameRec(UnpackDateTime(bad), TDateTimeRec{})) << std::hex << bad;
  // The order is month, day, two-digit year. A packed 0 gives zeros in the same layout.
  EXPECT_EQ(PackedDateStr(0x2A656DAFu), "03-05-01");
  EXPECT_EQ(PackedTimeStr(0x2A656DAFu), "13:45:30");
  EXPECT_EQ(PackedDateStr(0), "00-00-00");
  EXPECT_EQ(PackedTimeStr(0), "00:00:00");
}

TEST(VmiscDateTime, TimesOfDay) {
  // 1 hour, 2 minutes and 3 seconds are 3600 + 120 + 3.
  EXPECT_EQ(HMSStrToSecs("01:02:03"), 3723);
  EXPECT_EQ(HMSStrToSecs("23:59:59"), 86399);
  EXPECT_EQ(HMSStrToSecs(""), 0);
  EXPECT_EQ(HMSToSecs(25, 0, 0), 3600); // hours taken mod 24
  EXPECT_EQ(HMSToSecs(23, 59, 60), 0);  // and the sum mod a day
  EXPECT_EQ(SecsToHMSStr(3723), "01:02:03");
  // Whole days are dropped: 61 seconds are left, one minute and one second.
  EXPECT_EQ(SecsToHMSStr(86400 + 61), "00:01:01");
  // A negative value counts back from midnight, so -1 is the last second of a day.
  EXPECT_EQ(SecsToHMSStr(-1), "23:59:59");

  // The hour is the high byte and the minute the low byte: 13 is 0D and 5 is 05.
  EXPECT_EQ(HHMMToWord("13:05"), 0x0D05);
  // Blanks around the parts are skipped, and missing minutes count as 0.
  EXPECT_EQ(HHMMStrToWord(" 7 : 5 "), 0x0705);
  EXPECT_EQ(HHMMStrToWord("7"), 0x0700);
  EXPECT_EQ(WordToHHMM(0x0D05), "13:05");
  EXPECT_EQ(WordToHHMM(0x0705), "07:05");

  struct Case {
    const char* text;
    // -1 means unreadable, as 0 is midnight. A single minute digit passes in "12:5" (12 * 60 + 5 =
    // 725) but not in "7:3", and seconds are ignored: "12:30:45" is 750.
    int minutes;
  } cases[] = {
      {"24:00", -1}, {"23:59", 1439}, {"7:30", 450}, {"00:00", 0}, {"12:60", -1}, {":30", -1},
      {"7:3", -1},   {"ab:cd", -1},   {"12:5", 725}, {"", -1},     {"1230", -1},  {"12:30:45", 750},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HHMMToMinutes(c.text), c.minutes) << c.text;
}

TEST(VmiscDateTime, HoursBetweenAndComparison) {
  struct Case {
    TDateTimeRec a, b;
    // Only full hours count: 23:59:59 is 23. The result has no sign, which is why each pair is
    // tested in both orders.
    int32_t hours;
  } cases[] = {
      {Rec(2001, 1, 1, 10), Rec(2001, 1, 2, 9, 59, 59), 23}, // a day borrowed
      {Rec(2001, 1, 1, 10), Rec(2001, 1, 2, 10), 24},
      {Rec(2000, 2, 28, 12), Rec(2000, 3, 1, 12), 48},
      {Rec(1900, 2, 28), Rec(1900, 3, 1), 24}, // the real calendar: 1900 had no 29 February
      {Rec(2000, 12, 31, 23), Rec(2001, 1, 1, 1), 2},
      {Rec(2001, 5, 5, 5), Rec(2001, 5, 5, 5), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HoursBetween(c.a, c.b), c.hours) << RecText(c.a) << " / " << RecText(c.b);
    EXPECT_EQ(HoursBetween(c.b, c.a), c.hours) << RecText(c.b) << " / " << RecText(c.a);
  }

  struct Cmp {
    const char *a, *b;
    // 0 means equal, 1 that the first is later and 2 that the second is. The dates are day first,
    // so comparing them as plain text would put 31-12-2000 after 02-01-2001.
    int result;
  } cmps[] = {
      {"02-01-2001 10:00", "31-12-2000 23:59", 1},
      {"31-12-2000 23:59", "02-01-2001 10:00", 2},
      {"05-03-2001 10:00", "05-03-2001 10:00", 0},
      {"05-03-2001 10:00", "05-03-2001 09:59", 1},
      {"05-03-2001 10:00", "05-03-2001 10:01", 2},
      {"05-03-2001", "05-03-2001 09:00", 0}, // times compared only when both have one
      {"05-04-2001", "06-03-2001", 1},       // the month before the day
  };
  for (const auto& c : cmps)
    EXPECT_EQ(CompareDateTimeStr(c.a, c.b), c.result) << c.a << " ? " << c.b;
}

TEST(VmiscDateMasks, FormatAndConvert) {
  EXPECT_EQ(MonthAbbrev(1), "Jan");
  EXPECT_EQ(MonthAbbrev(12), "Dec");
  // Months outside 1 to 12 give a placeholder of the usual three characters.
  EXPECT_EQ(MonthAbbrev(0), "???");
  EXPECT_EQ(MonthAbbrev(13), "???");

  // Every part has a different value, so a token filled from the wrong field shows up in the text.
  const TDateTimeRec t = Rec(2001, 3, 5, 14, 7, 9);
  struct Case {
    // Characters that belong to no token are copied. "NNN" is the month's short name and "ii" the
    // minutes, which keeps them apart from the month's "MM".
    const char* mask;
    const char* text;
  } cases[] = {
      {"DD NNN YYYY", "05 Mar 2001"},
      {"MM/DD/YY", "03/05/01"},
      {"dd-mm-yyyy hh:ii:ss", "05-03-2001 14:07:09"}, // found case-blind
      {"YYYYMMDD", "20010305"},
      {"DD DD", "05 DD"}, // each token filled at its first place only
      {"On: DD", "On: 05"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDateMask(t, c.mask), c.text) << c.mask;

  struct Conv {
    // The input mask alone decides what each number means. Converting does not validate: the
    // unreadable day "xx" comes out as 00 and the rest is still converted.
    const char *date, *in, *out, *result;
  } convs[] = {
      {"05-03-01", "DD-MM-YY", "MM/DD/YYYY", "03/05/2001"},
      {"2001/03/05", "YYYY/MM/DD", "DD-MM-YY", "05-03-01"},
      {"03.05.1999", "MM.DD.YYYY", "DD NNN YYYY", "05 Mar 1999"},
      {"xx-03-01", "DD-MM-YY", "DD-MM-YY", "00-03-01"},
  };
  for (const auto& c : convs)
    EXPECT_EQ(ConvertDateMask(c.date, c.in, c.out), c.result) << c.date << " " << c.in;
}

TEST(VmiscDateMasks, ValidateParseAndPack) {
  struct Case {
    // Digits and separators must stand just where the mask has them. Year 0000 is refused in four
    // digits, while "00" under YY passes, since it reads as 2000.
    const char *date, *mask;
    bool valid;
  } cases[] = {
      {"05-03-2001", "DD-MM-YYYY", true},
      {"05/03/2001", "DD-MM-YYYY", false},
      {"5-03-2001", "DD-MM-YYYY", false},
      {"32-03-2001", "DD-MM-YYYY", false},
      {"05-13-2001", "DD-MM-YYYY", false},
      {"05-03-0000", "DD-MM-YYYY", false},
      {"05-03-00", "DD-MM-YY", true},
      {"ab-03-01", "DD-MM-YY", false},
      {"03.05.01", "MM.DD.YY", true},
      {"03-05-01", "MM.DD.YY", false},
      {"", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidDateMask(c.date, c.mask), c.valid) << c.date << " " << c.mask;

  struct Parse {
    // Parsing splits at the separators, so "5-3-2001" fits "D-M-Y" without leading zeros.
    // Two-digit years are expanded on the way: 99 becomes 1999.
    const char *date, *mask;
    int month, day, year;
  } parses[] = {
      {"03/05/01", "MM/DD/YY", 3, 5, 2001}, {"5-3-2001", "D-M-Y", 3, 5, 2001},
      {"5-3-99", "D-M-Y", 3, 5, 1999},      {"2001.03.05", "YYYY.MM.DD", 3, 5, 2001},
      {"20010305", "YYYYMMDD", -1, -1, -1}, // no separator: nothing is read
  };
  for (const auto& p : parses) {
    // The results start at -1, a value no date gives, so the row without separators can show that
    // they were left alone.
    int m = -1, d = -1, y = -1;
    ParseDateMask(p.date, p.mask, m, d, y);
    EXPECT_EQ(m, p.month) << p.date;
    EXPECT_EQ(d, p.day) << p.date;
    EXPECT_EQ(y, p.year) << p.date;
  }

  // The time is midnight, as a date text carries none; any other time would make the packed values
  // differ.
  const uint32_t march5 = PackDateTime(Rec(2001, 3, 5));
  EXPECT_EQ(DMYStrToPacked("05-03-2001", "DD-MM-YYYY"), march5);
  EXPECT_EQ(DMYStrToPacked("05-03-01", "DD-MM-YY"), march5); // 2001, not 1901
  EXPECT_EQ(DMYStrToPacked("03/05/2001", "MM/DD/YYYY"), march5);
  EXPECT_EQ(DMYStrToPacked("05-03-85", "DD-MM-YY"), PackDateTime(Rec(1985, 3, 5)));
  EXPECT_EQ(DMYStrToPacked("05-03-1979", "DD-MM-YYYY"), 0u); // before packed dates begin
}

TEST(VmiscTimeWindows, Parsing) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t start, end;
    // The low half of the byte is the first weekday and the high half the last: "1." to "5." is
    // 0x51 and "6." to "1." is 0x16. Without days the window gets 0x60, Sunday to Saturday.
    uint8_t days;
  } cases[] = {
      {"CM", true, 0, 1439, 0x60},
      {"cm", true, 0, 1439, 0x60},
      {"08:00-17:00", true, 480, 1020, 0x60},
      {" 08:00-17:00 ", true, 480, 1020, 0x60},
      {"1.08:00-5.17:00", true, 480, 1020, 0x51},
      {"6.22:00-1.06:00", true, 1320, 360, 0x16},
      {"7.10:00-0.11:00", true, 600, 660, 0x00}, // 7 and 0 are both Sunday
      {"08:00-xx", true, 480, 1439, 0x60},       // an unreadable end is the day's end
      {"8.10:00-1.11:00", false, 0, 0, 0},
      {"1.10:00-9.11:00", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TTimeWindow w;
    ASSERT_EQ(ParseTimeWindow(c.text, w), c.ok) << c.text;
    // Nothing is promised about the window after a refusal, so its fields are not looked at.
    if (!c.ok)
      continue;
    // The plus makes a temporary copy of the field. The comparison takes its arguments by
    // reference, which a packed field does not allow.
    EXPECT_EQ(+w.StartMin, c.start) << c.text;
    EXPECT_EQ(+w.EndMin, c.end) << c.text;
    EXPECT_EQ(+w.Days, c.days) << c.text;
  }

  TTimeWindows list;
  EXPECT_TRUE(ParseTimeWindows(
      "1.00:00-1.01:00,2.00:00-2.01:00,3.00:00-3.01:00,4.00:00-4.01:00,5.00:00-5.01:00,"
      "6.00:00-6.01:00,7.00:00-7.01:00,1.02:00-1.03:00",
      list));
  // The list holds seven windows. Eight were given, and the result is still true.
  EXPECT_EQ(list.Count, 7);
  EXPECT_EQ(+list.Items[6].Days, 0x00); // the seventh is Sunday's; the eighth is dropped
  EXPECT_TRUE(ParseTimeWindows("9.10:00-1.11:00, 08:00-09:00", list));
  EXPECT_EQ(list.Count, 1);                // the bad item is skipped
  EXPECT_EQ(+list.Items[0].StartMin, 480); // a copy: the field is packed
  // The list still holds one window from the call before, so the count of 0 shows that a failed
  // parse empties it.
  EXPECT_FALSE(ParseTimeWindows("", list));
  EXPECT_EQ(list.Count, 0);
  // One readable item is enough for success; here the only one has a bad day.
  EXPECT_FALSE(ParseTimeWindows("8.00:00-9.00:00", list));
}

TEST(VmiscTimeWindows, OverMidnightAndTheWeekend) {
  // The values match the weekday digits in the windows, where 0 is Sunday.
  enum { Sun, Mon, Tue, Wed, Thu, Fri, Sat };
  struct Case {
    const char* window;
    // Weekday and minute are tested apart, and each range may wrap. "6.22:00-1.06:00" takes days
    // 6, 0, 1 and times from 22:00 round to 06:00, so Sunday noon is outside although it lies
    // between the two ends.
    int dow, hour, minute;
    bool in;
  } cases[] = {
      {"6.22:00-1.06:00", Sat, 23, 0, true},
      {"6.22:00-1.06:00", Mon, 5, 0, true},
      {"6.22:00-1.06:00", Mon, 6, 0, true}, // the end minute is inside
      {"6.22:00-1.06:00", Mon, 6, 1, false},
      {"6.22:00-1.06:00", Sun, 12, 0, false}, // right day, wrong time
      {"6.22:00-1.06:00", Sun, 0, 0, true},
      {"6.22:00-1.06:00", Wed, 12, 0, false},
      {"6.22:00-1.06:00", Fri, 23, 0, false},
      {"22:00-06:00", Wed, 23, 0, true},
      {"22:00-06:00", Wed, 0, 0, true},
      {"22:00-06:00", Wed, 12, 0, false},
      {"1.08:00-5.17:00", Mon, 8, 0, true},
      {"1.08:00-5.17:00", Fri, 17, 0, true},
      {"1.08:00-5.17:00", Fri, 17, 1, false},
      {"1.08:00-5.17:00", Wed, 7, 59, false}, // days and times are two separate ranges
      {"1.08:00-5.17:00", Sat, 10, 0, false},
      {"1.08:00-5.17:00", Sun, 10, 0, false},
      {"CM", Sun, 0, 0, true},
      {"CM", Sat, 23, 59, true},
  };
  for (const auto& c : cases) {
    TTimeWindow w;
    ASSERT_TRUE(ParseTimeWindow(c.window, w)) << c.window;
    // The time is passed as the minute of the day: 06:00 is 360, the window's last minute, and
    // 06:01 is 361.
    EXPECT_EQ(InTimeWindow(w, c.dow, c.hour * 60 + c.minute), c.in)
        << c.window << " day " << c.dow << " " << c.hour << ":" << c.minute;
  }

  TTimeWindows list;
  ASSERT_TRUE(ParseTimeWindows("08:00-09:00,20:00-21:00", list));
  // 500 is 08:20, in the first window; 1230 is 20:30, in the second; 600 is 10:00, between the
  // two.
  EXPECT_TRUE(InAnyTimeWindow(list, Tue, 500));
  EXPECT_TRUE(InAnyTimeWindow(list, Tue, 1230));
  EXPECT_FALSE(InAnyTimeWindow(list, Tue, 600));
  // A list with no windows is never open. It does not mean "no limit".
  EXPECT_FALSE(InAnyTimeWindow(TTimeWindows{}, Tue, 500));

  // The same tests on the clock itself.
  TTimeWindow cm;
  // "CM" covers every minute of every day, so the check on the real clock holds whenever the test
  // runs.
  ASSERT_TRUE(ParseTimeWindow("CM", cm));
  EXPECT_TRUE(InTimeWindow(cm));
  EXPECT_FALSE(InAnyTimeWindow(TTimeWindows{}));
}

TEST(VmiscClock, AgreesWithTheSystemClock) {
  // Read twice around the system's time so that a tick of the clock in
  // between is seen and the reading repeated.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::time_t before = std::time(nullptr);
    const TDateTimeRec now = GetDateTimeNow();
    const int32_t today = TodayDays();
    const std::string dmy = TodayDMY(), hms = NowHMS();
    const int32_t minutes = MinutesNow(), this_year = SecsThisYear();
    const uint32_t unix_now = NowUnix();
    if (std::time(nullptr) != before)
      continue;
    std::tm tm{};
    // The time zone rules are applied to the second read before the calls, which is the same
    // second for all readings that get this far.
    localtime_r(&before, &tm);
    EXPECT_TRUE(SameRec(
        now, Rec(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)));
    EXPECT_EQ(today, DMYToDays(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900));
    char buf[32];
    std::strftime(buf, sizeof buf, "%d-%m-%Y", &tm);
    EXPECT_EQ(dmy, buf);
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    EXPECT_EQ(hms, buf);
    EXPECT_EQ(minutes, tm.tm_hour * 60 + tm.tm_min);
    // tm_yday counts from 0, so the seconds start at 0 on 1 January.
    EXPECT_EQ(this_year, tm.tm_yday * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    // The result is the local wall clock counted as if it were UTC: three hours east of Greenwich
    // it is 10800 more than the system's time.
    EXPECT_EQ(unix_now, static_cast<uint32_t>(before + tm.tm_gmtoff)); // local, no zone
    uint16_t y, mo, d, dow, h, mi, s, hund;
    GetDate(y, mo, d, dow);
    GetTime(h, mi, s, hund);
    EXPECT_EQ(dow, tm.tm_wday);
    EXPECT_LT(hund, 100);
    EXPECT_FALSE(ClockStamp().empty());
    // One reading within a single second is enough. Only five disturbed attempts in a row reach
    // the failure below.
    return;
  }
  FAIL() << "the clock never held still for a second";
}

TEST(VmiscClock, SleepMs) {
  // The steady clock is used because setting the system time during the test would distort the
  // other one.
  const auto t0 = std::chrono::steady_clock::now();
  SleepMs(0);
  // Zero and negative times must return; a negative value taken as unsigned would sleep for weeks.
  SleepMs(-5);
  SleepMs(20);
  // Only the lower bound is checked, since a busy machine may wake the program much later.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}
