// Unit Parse.
// The upgrade rules file (UPGRADER_CTL): one section per event, each naming
// when it applies (the caller's birthday, a date, a call number), the levels
// it is meant for, the change of security level and how the caller is told.
// The reader walks the file from section to section, one search at a time.
#pragma once
#include <cstdint>
#include <string_view>

#include "foundation/helpers/short_string.h"

namespace vel {

struct TUpgradeEvent {
  ShortString<30> Reason;    // REASON, upper-cased: BIRTHDAY, DATE(pattern), CALL(n)
  ShortString<50> Check;     // CHECK: "!n", "<n", ">n" separated by blanks or commas
  ShortString<50> InformVia; // INFORM_VIA, upper-cased: DISPLAY or WORD(area record number)
  ShortString<50> Security;  // SECURITY: "+n", "-n" or n; empty leaves the level alone
  ShortString<79> FileName;  // FILENAME
  uint8_t Mode = 0;          // MODE: 0 FOREVER, 1 TODAY
  // A CHECK or SECURITY value the file got wrong: the event never applies
  // until a later section of the same search gives a sound value.
  bool CheckBad = false;
  bool SecurityBad = false;
};

inline constexpr uint8_t kModeForever = 0;
inline constexpr uint8_t kModeToday = 1;

// Opens the rules file for a new round of searches (a file still open is
// closed first).  False when it cannot be opened.
bool OpenEventDefs(std::string_view file_name);

// Reads sections from where the last search stopped up to one that applies
// to the caller (CurrentUser) today.  `calls` is the call count to match
// CALL(n) against, or -1 to look for BIRTHDAY events; DATE events match
// either.  BIRTHDAY and DATE need the caller's first call of the day (or
// very first call).  The event starts cleared at each search and a section
// keeps what an earlier section of the same search gave a key it leaves
// out.  False at the end of the file.
bool NextApplicableEvent(int32_t calls, TUpgradeEvent& event);

void CloseEventDefs();

// This is the caller's first call of the day or very first call (the logon
// has not booked the call's day yet; the call counter has).
bool IsFirstCallToday();

// The checks of a CHECK value against a level; words that are no check are
// ignored.
bool EventCheckMet(std::string_view check, uint16_t level);

// A SECURITY value applied to a level, kept within 0..65535; false (and the
// level unchanged) when the value is none of "+n", "-n" and n.
bool ApplySecurityChange(std::string_view value, uint16_t& level);

} // namespace vel
