// vMisc: the helper library under every other unit.  Short strings (std::string
// of code page 866 bytes, never longer than 255), numbers, delimiter sets,
// code page 866 case mapping, dates, day numbers, DOS date-times and the time
// windows of the control files.  Positions are 1-based; 0 means not found.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/helpers/local_clock.h"

namespace vel {

// A short string never holds more than this many characters.
inline constexpr std::size_t kShortStringMax = 255;

// A set of byte values, bit n for the character with code n.
struct TCharSet {
  uint64_t Bits[4] = {0, 0, 0, 0};

  constexpr TCharSet() = default;
  constexpr explicit TCharSet(std::string_view chars) {
    for (char c : chars)
      add(c);
  }
  constexpr bool has(char c) const {
    auto b = static_cast<uint8_t>(c);
    return (Bits[b >> 6] >> (b & 63)) & 1u;
  }
  constexpr TCharSet& add(char c) {
    auto b = static_cast<uint8_t>(c);
    Bits[b >> 6] |= uint64_t{1} << (b & 63);
    return *this;
  }
};

// The delimiter sets used across the system.
inline constexpr TCharSet csBlank{" "};
inline constexpr TCharSet csBlankComma{" ,"};
inline constexpr TCharSet csBlankCommaBar{" ,|"};
inline constexpr TCharSet csComma{","};
inline constexpr TCharSet csSlash{"/"};
inline constexpr TCharSet csColon{":"};
inline constexpr TCharSet csDateSep{"-/."}; // separators of date masks

// ---- numbers and hexadecimal digits ----
std::string ByteToHex(uint8_t b);
std::string WordToHex(uint16_t w);
std::string LongToHex(uint32_t l);
// "0".."9" and "A".."F" only; anything else (lower case too) gives 0.
uint8_t HexDigitValue(char c);
uint8_t HexToByte(std::string_view s);
uint32_t HexToLong(std::string_view s);
bool IsBinaryDigit(uint8_t b);
uint8_t HiNibble(uint8_t b);
uint8_t LoNibble(uint8_t b);
// Decimal, "nnH" or "0xnn" (hex digits in either case); true only when the
// whole text is a number.  The value is kept to 16 bits.
bool Str2Word(std::string_view s, uint16_t& value);
std::string NumToStr(int64_t n);
int32_t StrToIntDef0(std::string_view s);
// Seconds to move the bytes at cps, else at the line speed / 10, else at 240
// characters a second.
int32_t TransferSeconds(int64_t bytes, int32_t cps, int32_t speed);
std::string SizeToStr(int64_t bytes);
bool NumberInRangeList(int32_t n, std::string_view list);

// ---- padding, trimming and layout ----
std::string PadRightCh(std::string_view s, char fill, int width);
std::string PadLeftCh(std::string_view s, char fill, int width);
std::string PadLeft(std::string_view s, int width);
std::string CenterStr(std::string_view s, char fill, int width);
std::string RepeatChar(char c, int count);
std::string StripLeading(std::string_view s);  // characters below 33
std::string StripTrailing(std::string_view s); // characters below 33
std::string TrimSpaces(std::string_view s);    // blanks only
std::string NormalizeSpaces(std::string_view s);
// Takes the next line of at most `width` characters off the front of
// `source`, breaking at blanks where it can.
std::string WrapWords(std::string& source, int width); // width below 1 counts as 1

// ---- words, searching and counting ----
int WordCount(std::string_view s, const TCharSet& delims);
int WordPosition(int n, std::string_view s, const TCharSet& delims);
std::string ExtractWord(int n, std::string_view s, const TCharSet& delims);
int QuotedWordCount(std::string_view s, const TCharSet& delims, char quote);
int QuotedWordPosition(int n, std::string_view s, const TCharSet& delims, char quote);
std::string ExtractQuotedWord(int n, std::string_view s, const TCharSet& delims, char quote);
int RPosChar(char c, std::string_view s);
int PosFrom(std::string_view pattern, std::string_view s, int start);
int RPosFrom(std::string_view pattern, std::string_view s, int index);
int CharCount(std::string_view s, char c);
// Replaces until `old` no longer occurs; when `with` itself holds `old`,
// one pass from left to right is made instead of searching for ever.
std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view with);
bool AllCharsInSet(std::string_view s, const TCharSet& set);
std::string DeleteCharsInSet(const TCharSet& set, std::string_view s);
bool WordInList(std::string_view word, std::string_view list);
void SplitNumberText(std::string_view s, int32_t& number, std::string& text, int max_len);
std::string UnescapeHex(std::string_view s);

// ---- memory and fixed arrays ----
std::string ArrayToStr(const char* array, std::size_t len);
// Copies at most len-1 characters; the rest of the array is zeroed.
void StrToArray(std::string_view s, std::size_t len, char* array);
void ExchangeBlocks(void* a, void* b, std::size_t count);
void DebugLogNop(std::string_view text);

// ---- code page 866 case mapping ----
char UpCaseCyr(char c);
char LoCaseCyr(char c);
std::string UpCaseStr(std::string_view s);
std::string LoCaseStr(std::string_view s);
std::string ProperCase(std::string_view s);

// ---- dates and times ----
// Day numbers count days from 1 January 1600 (day 0) and are stored in
// files; this value means no date.
inline constexpr int32_t kNoDate = 65535;

// The one reading of a two-digit year: 50-99 are 19xx, 0-49 are 20xx.
// Other years are returned as they are.
int ExpandYear(int year);

bool IsLeapYear(int year);
int32_t MDYStrToDays(std::string_view mdy); // "MM-DD-YYYY"
int32_t DMYToDays(int day, int month, int year);
// The inverse of DMYToDays; kNoDate (or any number below 0) gives 0, 0, 0.
// Day numbers are never turned into Julian or Unix days by an offset: they
// count every fourth year as a leap year.
void DaysToDMY(int32_t days, int& day, int& month, int& year);
std::string DaysToMDYStr(int32_t days); // "MM-DD-YYYY", kNoDate "00-00-0"
int32_t DMYToJulian(int day, int month, int year);
void JulianToDMY(int32_t julian, int& day, int& month, int& year);
uint32_t DateTimeRecToUnix(const TDateTimeRec& dt);
uint32_t PackedToUnix(uint32_t packed); // 0 for no (or an invalid) date-time
TDateTimeRec UnixToDateTimeRec(uint32_t unix_time);
uint32_t PackDateTime(const TDateTimeRec& dt); // 0 when invalid
TDateTimeRec UnpackDateTime(uint32_t packed);  // all 0 when invalid
std::string PackedDateStr(uint32_t packed);    // "MM-DD-YY"
std::string PackedTimeStr(uint32_t packed);    // "HH:MM:SS"
int32_t HMSStrToSecs(std::string_view hms);
int32_t HMSToSecs(int hour, int min, int sec);
std::string SecsToHMSStr(int32_t secs);
uint16_t HHMMToWord(std::string_view hhmm);  // hour high byte, minute low
uint16_t HHMMStrToWord(std::string_view hm); // "H:M"
std::string WordToHHMM(uint16_t w);
int HHMMToMinutes(std::string_view hhmm); // -1 when not a time of day
int32_t HoursBetween(const TDateTimeRec& a, const TDateTimeRec& b);
// "DD-MM-YYYY HH:MM" texts: 1 when a is later, 2 when b is later, 0 equal.
int CompareDateTimeStr(std::string_view a, std::string_view b);
std::string MonthAbbrev(int month);
std::string FormatDateMask(const TDateTimeRec& dt, std::string_view mask);
std::string ConvertDateMask(std::string_view date, std::string_view in_mask,
                            std::string_view out_mask);
bool ValidDateMask(std::string_view date, std::string_view mask);
// The outputs are left as they were when the mask has no separator.
void ParseDateMask(std::string_view date, std::string_view mask, int& month, int& day, int& year);
uint32_t DMYStrToPacked(std::string_view date, std::string_view mask); // 0 when not packable

// ---- time windows ----
#pragma pack(push, 1)
struct TTimeWindow {
  uint16_t StartMin = 0; // minutes since midnight, 0-1439
  uint16_t EndMin = 0;
  uint8_t Days = 0; // low nibble first day, high nibble last; 0 = Sunday
};
struct TTimeWindows {
  uint8_t Count = 0;
  TTimeWindow Items[7] = {};
};
#pragma pack(pop)
static_assert(sizeof(TTimeWindow) == 5);
static_assert(sizeof(TTimeWindows) == 36);

bool ParseTimeWindow(std::string_view text, TTimeWindow& w);
bool ParseTimeWindows(std::string_view text, TTimeWindows& list);
bool InTimeWindow(const TTimeWindow& w);
bool InAnyTimeWindow(const TTimeWindows& list);
// The same tests at a given day of the week (0 = Sunday) and minute.
bool InTimeWindow(const TTimeWindow& w, int dow, int minute);
bool InAnyTimeWindow(const TTimeWindows& list, int dow, int minute);

} // namespace vel

#if __has_include("foundation/helpers/paths_and_files.h")
#include "foundation/helpers/paths_and_files.h"
#endif
