// Unit vMenus.
// Built-in session commands: news, system information, today's callers,
// stepping through areas and groups, finger and the telnet gateway.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstdio>

#include "foundation/config/area_selection.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/multiline/last_callers.h"
#include "line/telnet_client.h"
#include "line/terminal/console.h"
#include "platform/application.h"
#include "session/menus/menu_engine.h"
#include "session/messages/text_file.h"
#include "session/prompts.h"

namespace vel {

namespace {

// Runs the commands a caller starts from the menus and prints their results through HookTable,
// whose flags decide which codes in the text take effect. The news and the callers' list share one
// pattern: read a record, skip what the caller should not see, print it, then let MorePrompt
// decide whether to go on. The stepping commands change the caller's current area or group, and a
// group change also restarts at its first area. The telnet gateway takes over the session loop
// until either side ends it.
bool OnHiddenList(const TStringCollection& hidden, const std::string& name) {
  const std::string want = UpCaseStr(TrimSpaces(name));
  for (int32_t i = 0; i < hidden.Count; ++i)
    if (UpCaseStr(TrimSpaces(CollectionItemOrEmpty(hidden, i))) == want)
      return true;
  return false;
}
constexpr uint8_t kFull = ofMacros | ofBars | ofColors;
void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }
std::string Color(uint8_t attr) { return HookTable.HookColorCode(attr); }
// n must not be negative: the cast to size_t would turn it into an enormous length.
std::string Rule(int n) { return std::string(static_cast<std::size_t>(n), static_cast<char>(196)); }
bool Terminated() { return plat::Application().Terminated(); }

bool IsSysop() { return CurrentUser.Name.str() == MainConfig.SYSOP.str(); }

std::string OsName() {
  struct utsname u {};
  if (::uname(&u) != 0)
    return "Linux";
  return std::string(u.sysname) + " " + u.release;
}

// A news item's header time or the last call's, as the date-and-time
// comparison reads it: "DD-MM-YYYY HH:MM" (a time such as "9:05" too).
std::string NewsStamp(const std::string& dmy, const std::string& time) {
  // A time that does not parse gives a negative count and is kept as written. "9:05" gives 545
  // minutes, repacked with the hour in the high byte and the minute in the low one: 9 * 256 + 5 =
  // 2309.
  const int minutes = HHMMToMinutes(time);
  return dmy + " " +
         (minutes < 0 ? time
                      : WordToHHMM(static_cast<uint16_t>((minutes / 60) << 8 | minutes % 60)));
}

void NewsSeparator() { Put(Color(MainConfig.NEWS_FRAMES) + Rule(79) + "\r\n", 0); }

} // namespace

void ShowNews(bool only_new) {
  const std::string name = TrimSpaces(GetPrompt(3));
  if (name.empty())
    return;
  SetAppTitle("reading news");
  HookTable.HookClearScreen();
  // Four-digit years, so that the time of day is compared too.
  const std::string last_call =
      NewsStamp(ConvertDateMask(DaysToMDYStr(CurrentUser.LastCallDay), "MM-DD-YYYY", "DD-MM-YYYY"),
                WordToHHMM(CurrentUser.LastCallTime));
  const std::string path = ResolvePath(name);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno is saved at once, before a later call can overwrite it.
  int error = f == nullptr ? errno : 0;
  struct stat st {};
  // On Linux, fopen in read mode succeeds on a directory and only reading fails, so a directory is
  // turned into an open error here and logged like the others.
  if (f != nullptr && ::fstat(::fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    f = nullptr;
    error = EISDIR;
  }
  if (f == nullptr) {
    LogWrite(lvError, GetMessageText(6) + path + GetMessageText(7));
    LogWrite(lvDebug, "IOResult: " + NumToStr(DosErrorFromErrno(error)));
    return;
  }
  SetShownFileName(path);
  const std::string mask = MainConfig.DATE_MASK.str();
  const int mask_len = static_cast<int>(mask.size());
  // at_header: the next line that counts is an item's date line. skipping: drop lines until the
  // next separator. shown: at least one item was drawn, so a pause is due before the next.
  bool at_header = true, skipping = false, shown = false;
  std::string line;
  while (ReadTextLine(f, line)) {
    line = ReplaceAll(line, "\x08", "    ");
    const std::string trimmed = TrimSpaces(line);
    if (!trimmed.empty() && trimmed[0] == ';')
      continue;
    // The separator also clears skipping, so passing over one item never hides those after it. The
    // header must follow directly, apart from ';' lines: a blank line here would be taken as the
    // header.
    if (trimmed == "/***/") {
      at_header = true;
      skipping = false;
      continue;
    }
    if (HookTable.HookCheckAbort())
      break;
    if (at_header) {
      if (only_new && MainConfig.SHOW_NEWS == 1) {
        static constexpr TCharSet blank{" "};
        const std::string stamp =
            NewsStamp(ConvertDateMask(ExtractWord(1, trimmed, blank), mask, "DD-MM-YYYY"),
                      ExtractWord(2, trimmed, blank));
        // Only a result of 1 counts as new; an item stamped with the very minute of the last call
        // is skipped. With a last call at 14:30, an item of the same day at 9:05 is old.
        if (CompareDateTimeStr(stamp, last_call) != 1) {
          at_header = false;
          skipping = true;
          continue;
        }
      }
      if (!skipping && shown) {
        NewsSeparator();
        bool go_on = true;
        // With the question on, the caller can leave the news here; otherwise Enter is awaited and
        // only a hang-up ends the reading.
        if (MainConfig.NEWS_PAUSE_ASK != 0) {
          go_on = HookTable.HookAskYesNo(LangText("NEXT_BULLETIN"), true, 0);
        } else {
          Put(LangText("ENTER_FOR_CONTINUE"), kFull);
          HookTable.HookWaitForEnter();
          if (Terminated()) {
            std::fclose(f);
            return;
          }
        }
        if (!go_on || Terminated()) {
          std::fclose(f);
          return;
        }
      }
      HookTable.HookClearScreen();
      shown = true;
      const std::string date = PadRightCh(trimmed.substr(0, mask.size()), ' ', mask_len);
      const std::string fr = Color(MainConfig.NEWS_FRAMES);
      // The middle row is 5 + 2 + mask_len + 2 + (70 - mask_len) = 79 columns for any mask length
      // up to 70, as wide as the closing separator.
      Put(fr + "     \xDA" + Rule(mask_len + 2) + "\xBF\r\n", 0);
      Put(fr + Rule(5) + "\xB4 " + Color(MainConfig.NEWS_DATE) + date + fr + " \xC3" +
              Rule(70 - mask_len) + "\r\n",
          0);
      Put("     \xC0" + Rule(mask_len + 2) + "\xD9" + Color(3) + "\r\n", 0);
      // The box has already used rows of the cleared screen, so the page count restarts from the
      // cursor's row.
      ResetLineCount(ConsoleWhereY() - 1);
      at_header = false;
    } else if (!skipping) {
      Put(line + "\r\n", kFull);
    }
    // A refusal drops only the rest of this item; the next separator starts showing again.
    if (!skipping && !MorePrompt())
      skipping = true;
  }
  if (shown) {
    NewsSeparator();
    HookTable.HookPressEnter("");
  }
  std::fclose(f);
}

void ShowSystemInfo() {
  HookTable.HookClearScreen();
  Put(std::string("|\\15$BBSN running on ") + VersionBanner, kFull);
  if (NodeNumber != 0)
    Put("|Line Number " + NumToStr(NodeNumber), ofBars | ofColors); // the banner ends no line
  // The cut counts the 4 characters of line break and colour code and the 18 of the label, which
  // leaves 13 for the system's name and release.
  Put(("|\\10Operating system: " + OsName()).substr(0, 35), ofBars | ofColors);
  HookTable.HookWriteLine("", 0);
  HookTable.HookPressEnter("");
}

void ShowTodaysCallers() {
  HookTable.HookClearScreen();
  Put(LangText("TODAYS_HEAD"), kFull);
  Put(Color(MainConfig.LIST_SEPARATOR) + Rule(5) + " " + Rule(36) + " " + Rule(5) + " " + Rule(5) +
          " " + Rule(9) + "|",
      kFull);
  ResetLineCount(ConsoleWhereY());
  TLastCallRec rec{};
  // The second argument picks the step: 1 must succeed before any reading, 2 fetches the next
  // record until it returns false, and 3 finishes, also after an early break.
  if (!LastCallersRead(rec, 1)) {
    HookTable.HookPressEnter("");
    return;
  }
  TStringCollection hidden;
  LoadListFile(MainConfig.HIDEUSERS_LIST.str(), hidden);
  const bool sysop = IsSysop();
  while (LastCallersRead(rec, 2)) {
    const std::string name = rec.Name.str();
    // The sysop sees hidden callers too; records without a name are left out for everyone.
    if (name.empty() || (!sysop && OnHiddenList(hidden, name)))
      continue;
    if (HookTable.HookCheckAbort())
      break;
    Put(Color(MainConfig.TODAYS_LINE) + PadRightCh(NumToStr(rec.Line), ' ', 6) +
            Color(MainConfig.TODAYS_NAME),
        0);
    // The name goes out in a call of its own with ofRaw, so it is not handled like the coloured
    // text around it. Its 37 columns are the 36 of the heading's rule plus the gap.
    HookTable.HookWriteStr(PadRightCh(name, ' ', 37), ofRaw);
    Put(Color(MainConfig.TODAYS_ENTERTIME) + rec.Time.str() + " " +
            Color(MainConfig.TODAYS_ONLINE) + PadLeft(NumToStr(rec.Minutes), 5) + " " +
            Color(MainConfig.TODAYS_TRANSFERS) + PadLeft(NumToStr(rec.KbSent), 4) + ":" +
            PadRightCh(NumToStr(rec.KbReceived), ' ', 4) + "\r\n",
        0);
    if (!MorePrompt())
      break;
  }
  LastCallersRead(rec, 3);
  hidden.FreeAll();
  hidden.DeleteAll();
  if (!Terminated())
    HookTable.HookPressEnter("");
}

void GoToFirstMsgArea() {
  CountVisibleMsgAreas();
  CurrentUser.MsgArea = 1;
  SetCurrentMsgArea(1);
}
void GoToFirstFileArea() {
  CountVisibleFileAreas();
  CurrentUser.FileArea = 1;
  SetCurrentFileArea(1);
}

// Areas and groups are stepped by the numbers the caller sees: the visible
// ones are exactly those that pass the show security and the group filter.
void StepMsgArea(int direction) {
  // The count must be fresh before the range check. Stepping does not wrap: from area 5 of 5, +1
  // gives 6 and the caller stays where he is.
  CountVisibleMsgAreas();
  const int32_t n = CurrentUser.MsgArea + direction;
  if (n >= 1 && n <= VisibleMsgAreas)
    SetCurrentMsgArea(n);
  RefreshUserMacros();
}
void StepFileArea(int direction) {
  CountVisibleFileAreas();
  const int32_t n = CurrentUser.FileArea + direction;
  if (n >= 1 && n <= VisibleFileAreas)
    SetCurrentFileArea(n);
  RefreshUserMacros();
}
void StepMsgGroup(int direction) {
  const int32_t n = CurrentUser.MsgGroup + direction;
  if (n >= 1 && n <= VisibleMsgGroups) {
    SetCurrentMsgGroup(n);
    // The old area number means nothing in the new group. This must follow the group change,
    // because the visible areas are counted through the group filter.
    GoToFirstMsgArea();
  }
  RefreshUserMacros();
}
void StepFileGroup(int direction) {
  const int32_t n = CurrentUser.FileGroup + direction;
  if (n >= 1 && n <= VisibleFileGroups) {
    SetCurrentFileGroup(n);
    GoToFirstFileArea();
  }
  RefreshUserMacros();
}

// The query is asked for and read; no lookup is made with it.
void FingerPrompt(const std::string& query) {
  std::string q = TrimSpaces(query);
  if (!q.empty())
    return;
  Put("\\11Finger query: ", kFull);
  HookTable.HookInputLine(q, 50, 50, 2);
  ConsoleShowCursor();
}

// A host the sysop wrote (menu or script) may name its port, "host:port";
// a caller types a host name only, so the gateway never reaches a service
// other than telnet on a caller's word.
void TelnetGateway(const std::string& host) {
  std::string h = TrimSpaces(host);
  std::string service = "telnet";
  if (h.empty()) {
    Put("\\11Hostname: ", kFull);
    HookTable.HookInputLine(h, 50, 50, 2);
    h = TrimSpaces(h);
  } else if (const std::size_t colon = h.rfind(':'); colon != std::string::npos) {
    // The service is taken before the host is cut. "myhost:2323" gives service "2323" and host
    // "myhost"; a text with nothing before the colon leaves no host and ends below.
    service = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  if (h.empty())
    return;
  HookTable.HookClearScreen();
  TelnetConnect(h, service);
  ConsoleShowCursor();
  // If the flag is already set after connecting, there is no session to run, and the loop and the
  // disconnect are both skipped.
  if (TelnetFinished)
    return;
  Put(HookTable.HookColorCode(3), 0);
  while (!TelnetFinished && !AppTerminated()) {
    // A pass that moved data in either direction skips the waiting below, so a busy connection is
    // not slowed down.
    bool idle = true;
    if (TelnetDataReady()) {
      TelnetReceive();
      idle = false;
    }
    // GetKey is called only when a key is waiting, so that incoming data keeps flowing. A key read
    // after the receive has ended the session is dropped, and Ctrl-] itself is not sent on.
    if (KeyAvailable()) {
      idle = false;
      const char key = GetKey();
      if (key == 29) // Ctrl-]
        TelnetFinished = true;
      else if (!TelnetFinished)
        TelnetSendKey(key);
    }
    if (idle) {
      SessionTick();
      GiveTimeSlice();
      plat::Application().ProcessMessages();
      TelnetWait(10);
    }
  }
  // Reached however the loop ended: by Ctrl-], by the remote side or by the end of the call.
  TelnetDisconnect();
}

} // namespace vel
