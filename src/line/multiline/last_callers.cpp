// lastcall: last callers, the system record and the user macros (last_callers.h).
#include "line/multiline/last_callers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/macro_dictionary.h"
#include "line/callerio/watchdog.h"
#include "line/modem_replies.h"

namespace vel {

// Keeps the call records that the lines share on disk and fills the "$" macros from the caller's
// record. A shared file is changed under its lock file and replaced by a whole new copy. At the
// end of a call AddLastCallerFromSession settles the caller's time, adds a record to today's list
// and saves the user, while BookSysStats adds the call's counts to the board's totals. Today's
// list is read through one file pointer that LastCallersRead opens, steps and closes.
// RefreshUserMacros fills the output dictionary in full, RefreshMsgAreaMacros just what a change
// of area touches.
TSysRecord SysStats{};
TSysRecord SysStatsAtStart{};
int32_t SessionStartTime = 0;
int32_t CallDate = 0;
uint16_t CallTime = 0;

namespace {

// Replaces `path` with `bytes` through a copy in the same directory, so the
// rename never crosses file systems and a failed write leaves the old file.
bool ReplaceFile(const std::string& path, const void* bytes, size_t n, const std::string& temp) {
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  // The data must be on disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  const bool ok = WriteAll(fd, bytes, n) && fsync(fd) == 0;
  // close() stands first, so the descriptor is closed after a failed write too. The rename runs
  // only when write, fsync and close all succeeded.
  if (close(fd) != 0 || !ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// A path without a slash gives the bare temp name, in the current directory; "a/system.vel" gives
// "a/system.v$$".
std::string TempBeside(const std::string& path, const char* temp_name) {
  const auto slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + temp_name;
}

// The caller holds kSysFileLock. The record is read into a local first, so `target` keeps its
// value when the file is missing or short.
bool ReadSysUnlocked(TSysRecord& target, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    return false;
  TSysRecord rec{};
  const bool whole = std::fread(&rec, sizeof rec, 1, f) == 1;
  std::fclose(f);
  if (!whole) {
    // Too short for one record: nothing worth keeping.
    EraseFile(path);
    return false;
  }
  target = rec;
  return true;
}

// The caller holds kSysFileLock, which also guards the temp file: its name is the same for every
// line.
bool WriteSysUnlocked(const TSysRecord& record, const std::string& path) {
  return ReplaceFile(path, &record, sizeof record, TempBeside(path, "system.v$$"));
}

// Turns "HH:MM" into seconds of the day for IsSameDay: "14:30" gives 14 * 3600 + 30 * 60 = 52200.
// A text shorter than five characters counts as midnight.
bool BelongsToToday(const TLastCallRec& rec) {
  const std::string t = rec.Time.str();
  int32_t secs = 0;
  if (t.size() >= 5)
    secs = StrToIntDef0(t.substr(0, 2)) * 3600 + StrToIntDef0(t.substr(3, 2)) * 60;
  return IsSameDay(rec.Date, secs);
}

// The open last-callers file between mode 0 or 1 and mode 3 of LastCallersRead. There is one for
// the process, so two walks over the list cannot overlap.
std::FILE* g_reader = nullptr;

// CurrentUser.SecondsLeft stays as it was at SessionClockBase; the seconds since then come off
// here. The result can be negative.
int32_t SecondsLeftNow() { return CurrentUser.SecondsLeft - (SessionNow() - SessionClockBase); }

// The user macros are refreshed for every area a scan passes; their dates
// are the same each time, and converting one to the date mask costs more
// than setting all the other macros.  The conversions made are kept.
std::string ConvertedDate(const std::string& date, const char* from) {
  static std::map<std::string, std::string> made;
  // The mask is part of the key, so a changed DATE_MASK does not bring back a text made with the
  // old one.
  std::string key = MainConfig.DATE_MASK.str() + '\n' + from + '\n' + date;
  if (const auto it = made.find(key); it != made.end())
    return it->second;
  // Bounds the memory of a long session; a cleared entry is just converted again.
  if (made.size() >= 64)
    made.clear();
  std::string text = ConvertDateMask(date, from, MainConfig.DATE_MASK.str());
  made.emplace(std::move(key), text);
  return text;
}

std::string DayText(int32_t day) {
  // Zero, negative and 65535 stand for no date and give an empty text.
  if (day <= 0 || day == 65535)
    return "";
  int d, m, y;
  DaysToDMY(day, d, m, y);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", m, d, y);
  return ConvertedDate(buf, "MM-DD-YYYY");
}

} // namespace

bool ReadSysRecord(TSysRecord& target, const std::string& path) {
  TLockFileGuard lock(kSysFileLock);
  return ReadSysUnlocked(target, path);
}

bool WriteSysRecord(const TSysRecord& record, const std::string& path) {
  TLockFileGuard lock(kSysFileLock);
  return WriteSysUnlocked(record, path);
}

bool BookSysStats(const std::string& path) {
  TLockFileGuard lock(kSysFileLock);
  TSysRecord stored{};
  // The result is not needed: without a readable record `stored` stays zero and the totals begin
  // with this call.
  ReadSysUnlocked(stored, path);
  // Only the difference is added: started at 100, now 101, with 105 stored meanwhile by other
  // lines, gives 106.
  stored.Calls += SysStats.Calls - SysStatsAtStart.Calls;
  stored.MsgsPosted += SysStats.MsgsPosted - SysStatsAtStart.MsgsPosted;
  stored.Uploads += SysStats.Uploads - SysStatsAtStart.Uploads;
  stored.Downloads += SysStats.Downloads - SysStatsAtStart.Downloads;
  // On failure SysStats and SysStatsAtStart stay as they are, so the difference is still there for
  // another try.
  if (!WriteSysUnlocked(stored, path))
    return false;
  // Booked: a second booking of this process adds nothing twice.
  SysStats = SysStatsAtStart = stored;
  return true;
}

// Rewrites the list with today's records plus the new one, which drops those of earlier days. The
// lock is held from the read to the rename, so a record added by another line is not lost.
void AddLastCaller(const TUserRec& user, uint8_t line, const std::string& time_text, int32_t date,
                   int32_t minutes, int32_t kb_received, int32_t kb_sent) {
  TLockFileGuard lock(kLastCallLock);
  const std::string path = MainConfig.PATH.str() + "lastcall.vel";
  std::vector<TLastCallRec> kept;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    TLastCallRec rec{};
    while (std::fread(&rec, sizeof rec, 1, f) == 1)
      if (BelongsToToday(rec))
        kept.push_back(rec);
    std::fclose(f);
  }
  TLastCallRec rec{};
  rec.Name = user.Name.str().substr(0, 36);
  rec.Line = line;
  rec.Time = time_text.substr(0, 5);
  rec.Date = date;
  rec.Minutes = minutes;
  rec.KbReceived = kb_received;
  rec.KbSent = kb_sent;
  kept.push_back(rec);
  if (!ReplaceFile(path, kept.data(), kept.size() * sizeof(TLastCallRec),
                   TempBeside(path, "lastcall.v$$")))
    LogWrite(lvError, "Cannot write " + path);
}

// Walks today's records to the end and keeps the last name seen. When the open fails, mode 0 has
// already given the lock back, so mode 3 is not called.
std::string LastCallerName() {
  TLastCallRec rec{};
  std::string name;
  if (!LastCallersRead(rec, 0))
    return name;
  while (LastCallersRead(rec, 2))
    name = rec.Name.str();
  LastCallersRead(rec, 3);
  return name;
}

// Mode 3 deletes the lock file whatever the state, so it belongs after a mode 0 or 1 that returned
// true. The end of the records in mode 2 closes nothing; the caller must still call mode 3.
bool LastCallersRead(TLastCallRec& rec, int mode) {
  switch (mode) {
  case 0:
  case 1: {
    if (g_reader != nullptr)
      std::fclose(g_reader);
    WaitLockFile(kLastCallLock);
    g_reader = std::fopen((MainConfig.PATH.str() + "lastcall.vel").c_str(), "rb");
    if (g_reader == nullptr) {
      // A failed open ends the walk here, so the lock must not stay behind and hold up the other
      // lines.
      DeleteLockFile(kLastCallLock);
      return false;
    }
    if (mode == 0)
      std::rewind(g_reader);
    return true;
  }
  case 2:
    if (g_reader == nullptr)
      return false;
    while (std::fread(&rec, sizeof rec, 1, g_reader) == 1)
      if (BelongsToToday(rec))
        return true;
    return false;
  case 3:
    if (g_reader != nullptr)
      std::fclose(g_reader);
    g_reader = nullptr;
    DeleteLockFile(kLastCallLock);
    return true;
  }
  return false;
}

void AddLastCallerFromSession() {
  if (CurrentUser.Name.str().empty() || LogonInProgress)
    return;
  // Taken once, so the time left, the time used today and the minutes in the record all rest on
  // the same length of call.
  const int32_t e = SessionNow() - SessionStartTime;
  // Comes before FrozenSecondsTotal is read below.
  if (TimeFrozen)
    HookTable.HookUnfreezeTime();
  if (TimeRunning) {
    CurrentUser.SecondsLeft = std::max<int32_t>(0, CurrentUser.SecondsLeft - e);
    // Frozen time is not counted as used: 300 seconds today, a call of 600 and 120 frozen give
    // 780.
    CurrentUser.SecondsToday =
        std::max<int32_t>(0, CurrentUser.SecondsToday + e - FrozenSecondsTotal);
  }
  // CallTime holds hours in the high byte and minutes in the low one: 0x0E1E gives "14:30". The %
  // 100 keeps each part to two digits.
  char hhmm[16];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", (CallTime >> 8) % 100, (CallTime & 0xFF) % 100);
  AddLastCaller(CurrentUser, NodeNumber, hhmm, CallDate,
                static_cast<int32_t>(std::lround(e / 60.0)), CallUploadKB, CallDownloadKB);
  // RefreshUserMacros shows these two fields as LDTE and LTME, so from here on they give this
  // call. SaveUser comes last to store them together with the times settled above.
  CurrentUser.LastCallDay = CallDate;
  CurrentUser.LastCallTime = CallTime;
  SaveUser(CurrentUser);
}

std::string YesNoText(bool flag) {
  return StripColorCodes(GetPrompt(LangPromptSlot(flag ? "YES" : "NO")), true);
}

namespace {

// DATE and TIME, made again only when the clock's second has moved since
// they were last set in `dict` (unless `always`).
void SetClockMacros(TMacroDict& dict, bool always) {
  static const TMacroDict* set_in = nullptr;
  static TDateTimeRec set_at{};
  const TDateTimeRec now = GetDateTimeNow();
  // The dictionary is compared too, because a text set in one says nothing about another.
  if (!always && set_in == &dict && now.Sec == set_at.Sec && now.Min == set_at.Min &&
      now.Hour == set_at.Hour && now.Day == set_at.Day && now.Month == set_at.Month &&
      now.Year == set_at.Year)
    return;
  set_in = &dict;
  set_at = now;
  SetMacro(dict, "DATE", ConvertedDate(TodayDMY(), "DD-MM-YYYY"));
  char hms[24];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", now.Hour, now.Min, now.Sec);
  SetMacro(dict, "TIME", hms);
}

} // namespace

void RefreshMsgAreaMacros() {
  TMacroDict* dict = CallerOutput().Dict;
  if (dict == nullptr)
    return;
  // In the order RefreshUserMacros made them, so that each is found a step
  // after the one set before it.
  SetMacro(*dict, "MARE", std::string_view(CurrentMsgArea.Name.str()).substr(0, 80));
  SetMacro(*dict, "MNUM", NumToStr(CurrentUser.MsgArea));
  SetMacro(*dict, "ETME", NumToStr(std::lround(SecondsLeftNow() / 60.0)));
  SetClockMacros(*dict, false);
  SetMacro(*dict, "OTME", NumToStr(std::lround((SessionNow() - SessionClockBase) / 60.0)));
  SetMacro(*dict, "MAMT", NumToStr(MsgAreaRecords));
}

void RefreshUserMacros() {
  TMacroDict* dict = CallerOutput().Dict;
  if (dict == nullptr)
    return;
  const TUserRec& u = CurrentUser;
  // Cuts each value to 80 characters.
  auto set = [&](const char* key, const std::string& value) {
    SetMacro(*dict, key, std::string_view(value).substr(0, 80));
  };
  const std::string name = u.Name.str();
  // Splits at the first blank: "ANN LEE JR" gives FNAM "ANN" and LNAM "LEE JR". A name without a
  // blank goes whole into both.
  const auto blank = name.find(' ');
  set("NAME", name);
  set("FNAM", name.substr(0, blank));
  set("LNAM", blank == std::string::npos ? name : name.substr(blank + 1));
  set("ALAS", u.Alias.str());
  // The password is kept only as a hash: its mask reads as empty.
  set("PSWD", "");
  set("DAOB", DayText(u.BirthDay));
  set("LOCA", u.Location.str());
  set("ORGZ", u.Organization.str());
  set("HPHN", u.HomePhone.str());
  set("BPHN", u.BusinessPhone.str());
  set("ADR1", u.Address1.str());
  set("ADR2", u.Address2.str());
  set("ADR3", u.Address3.str());
  set("CMNT", u.Comment.str());
  set("LINS", NumToStr(u.ScreenLines));
  set("SECR", NumToStr(u.Security));
  set("FARE", CurrentFileArea.Name.str());
  set("MARE", CurrentMsgArea.Name.str());
  set("FNUM", NumToStr(u.FileArea));
  set("MNUM", NumToStr(u.MsgArea));
  set("FGRN", NumToStr(u.FileGroup));
  set("MGRN", NumToStr(u.MsgGroup));
  set("FGRP", CurrentFileGroup.Name.str());
  set("MGRP", CurrentMsgGroup.Name.str());
  set("ULDS", NumToStr(u.Uploads));
  set("DNLS", NumToStr(u.Downloads));
  set("TTME", NumToStr(TodayLimits.TimeLimit));
  set("ETME", NumToStr(std::lround(SecondsLeftNow() / 60.0)));
  set("CALN", NumToStr(u.Calls));
  set("FDTE", DayText(u.FirstCallDay));
  set("LDTE", DayText(u.LastCallDay));
  char hhmm[16];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", (u.LastCallTime >> 8) % 100,
                (u.LastCallTime & 0xFF) % 100);
  set("LTME", hhmm);
  set("PROT", ProtocolDef.Name);
  set("EMUL", u.Emulation == 1 ? "TTY" : u.Emulation == 2 ? "AVATAR" : "ANSI");
  set("MORE", YesNoText(u.More != 0));
  set("HKEY", YesNoText(u.HotKeys != 0));
  set("FRAM", YesNoText(u.Frames != 0));
  set("FSED", YesNoText(u.FSEditor != 0));
  set("LANG", GetPrompt(0));
  // Forced, so a full refresh also writes DATE and TIME within the same second, for example after
  // DATE_MASK changed.
  SetClockMacros(*dict, true);
  set("SELK", NumToStr(std::lround(TaggedBytes / 1024.0)));
  set("SELN", NumToStr(TagList.Count == 0 && TaggedBytes > 0 ? 1 : TagList.Count));
  set("LIMK", NumToStr(u.DLLimitKB));
  set("ETTM",
      NumToStr(std::lround(TransferSeconds(TaggedBytes, u.LastCPS, GetConnectSpeed()) / 60.0)));
  set("DLKB", NumToStr(u.DownloadKB));
  set("ULKB", NumToStr(u.UploadKB));
  set("LFKB", NumToStr(u.DLLimitKB - TaggedBytes / 1024 - u.TodayKB));
  set("FLGS", u.Flags.str());
  set("OTME", NumToStr(std::lround((SessionNow() - SessionClockBase) / 60.0)));
  set("DLTK", NumToStr(u.TodayKB));
  set("MSGP", NumToStr(u.MsgsPosted));
  // As the area selection last counted them: the record counts are those of
  // the caches when they were last opened, so a screen never opens them.
  set("FAGR", NumToStr(VisibleFileAreas));
  set("FAMT", NumToStr(FileAreaRecords));
  set("FGAM", NumToStr(VisibleFileGroups));
  set("MAGR", NumToStr(VisibleMsgAreas));
  set("MAMT", NumToStr(MsgAreaRecords));
  set("MGAM", NumToStr(VisibleMsgGroups));
}

} // namespace vel
