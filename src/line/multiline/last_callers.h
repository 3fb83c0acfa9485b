// Last callers, the system record and the user macros: the records every line
// shares about calls ("lastcall.vel": today's calls; "system.vel": the board's
// totals), the booking at the end of a call that feeds them, and the "$"
// macros of the caller's record for the output processor.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/helpers/short_string.h"
#include "foundation/user_base.h"

namespace vel {

#pragma pack(push, 1)
struct TLastCallRec {
  ShortString<36> Name;
  uint8_t Line = 0;
  ShortString<5> Time; // "HH:MM"
  int32_t Date = 0;    // day number
  int32_t Minutes = 0;
  int32_t KbReceived = 0;
  int32_t KbSent = 0;
};
struct TSysRecord {
  int32_t Calls = 0;
  int32_t MsgsPosted = 0;
  int32_t Uploads = 0;
  int32_t Downloads = 0;
};
#pragma pack(pop)
static_assert(sizeof(TLastCallRec) == 60);
static_assert(sizeof(TSysRecord) == 16);

inline constexpr const char* kLastCallLock = "lcfile.vbf";
inline constexpr const char* kSysFileLock = "sysfile.vbf";

extern TSysRecord SysStats;
// SysStats as read at start-up: the end of the call books only the difference.
extern TSysRecord SysStatsAtStart;

// Per-call values of the booking (set by the session).
extern int32_t SessionStartTime; // seconds of the year
extern int32_t CallDate;         // day number
extern uint16_t CallTime;        // hours high byte, minutes low byte

bool ReadSysRecord(TSysRecord& target, const std::string& path);
bool WriteSysRecord(const TSysRecord& record, const std::string& path);
// Adds the counts of this call (SysStats - SysStatsAtStart) to the stored
// totals under the lock and keeps the result in SysStats; other lines'
// calls booked meanwhile are kept.
bool BookSysStats(const std::string& path);

void AddLastCaller(const TUserRec& user, uint8_t line, const std::string& time_text, int32_t date,
                   int32_t minutes, int32_t kb_received, int32_t kb_sent);
// Mode 0 opens and rewinds, 1 opens, 2 gives the next record of today, 3
// closes; the lock is held from 0 (or 1) to 3.
bool LastCallersRead(TLastCallRec& rec, int mode);
void AddLastCallerFromSession();
// The name in the last of today's last-callers records ("" for none): the
// caller before this one.
std::string LastCallerName();

void RefreshUserMacros();
// The user macros a step from one message area to another in the same group
// can change (the area's name and number, the clock and the time left), for
// a walk over the areas after one RefreshUserMacros.
void RefreshMsgAreaMacros();
std::string YesNoText(bool flag);

} // namespace vel
