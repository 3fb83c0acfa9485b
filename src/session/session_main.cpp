// vMainOvr: the caller's session from the first screen to the end of the
// process.
#include "session/session_main.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "foundation/config/area_selection.h"
#include "foundation/config/ctl_parser.h"
#include "foundation/config/language_files.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/saved_registrations.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/line_signals.h"
#include "line/modem_replies.h"
#include "line/multiline/last_callers.h"
#include "line/multiline/multi_line.h"
#include "line/startup.h"
#include "line/terminal/console.h"
#include "line/window/main_window.h"
#include "platform/application.h"
#include "platform/leakcheck.h"
#include "platform/sound.h"
#include "session/menus/menu_engine.h"
#include "session/menus/menu_file.h"
#include "session/messages/save_message.h"
#include "session/prompts.h"
#include "session/scripts/script.h"
#include "session/session_shared.h"
#include "session/sysop_controls.h"
#include "session/transfers/transfer_driver.h"

// Runs one call from the first screen to the end of the process. InstallCallerSession puts these
// functions into the hooks and must come first; SessionMain then sets up record, language and
// output, calls Logon and turns in the menu loop. RegisterNewUser asks a new caller's questions
// through AskUserField, which a caller can also use later, with LogonInProgress telling the two
// cases apart. A hang-up shows only as AppTerminated, so code returns as soon as it is set after a
// prompt. NormExit settles an ordinary ending and comes back to its caller, while HaltSession
// settles a broken one and does not return.
extern char** environ;

namespace vel {

// Read anew in each turn of SessionMain's loop, so a change takes effect when ProcessMenu returns.
std::string CurrentMenuName;
// Set before the closing work begins, and also by HaltSession, so the steps of NormExit run at
// most once and not at all after a halt.
bool NormExitDone = false;
bool AbnormExitDone = false;
uint8_t PasswordTries = 0;
bool AskingLogonPassword = false;
bool VipAnnounced = false;
std::string LanguageBeforeLogon;
// HaltSession stores its code here, and AbnormExit puts 211 over it when a run-time error is
// pending.
int ExitCode = 0;
std::string StatusLabel1, StatusLabel2;

// This unit's helpers; those the logon shares are declared in
// session_shared.h.
namespace ovr {

bool g_session_started = false; // LangPrompts was made for a call
bool g_arrival_told = false;    // the other lines were told that this caller logged on
bool g_exit_installed = false;

// Waits in steps of 50 ms so that events are still handled and a hang-up cuts the wait short. A
// remainder below one step is dropped: 2000 ms make 40 steps, 120 ms make 2.
void PauseMs(int32_t ms) {
  plat::TApplication& app = plat::Application();
  const int32_t steps = ms / 50;
  for (int32_t i = 0; i < steps && !app.Terminated(); ++i) {
    SleepMs(50);
    app.ProcessMessages();
  }
}
std::string ListPath(const ShortString<80>& name) { return name.str(); }
// Without a configured list file nobody is listed.
bool Listed(const std::string& name, const ShortString<80>& list) {
  const std::string l = ListPath(list);
  return !l.empty() && IsListedInFile(name, l);
}
// A name that only looks like the sysop's counts as the sysop's.
bool IsSysopName(const std::string& name) {
  return LookAlikeKey(name) == LookAlikeKey(MainConfig.SYSOP.str());
}
uint16_t NowHHMM() {
  uint16_t h = 0, m = 0, s = 0, hs = 0;
  GetTime(h, m, s, hs);
  // The hour is in the high byte, the minute in the low one: 14:30 is 14 * 256 + 30 = 3614.
  return static_cast<uint16_t>((h << 8) | m);
}
// Finds the two command words anywhere in the text and in any case; AskText uses it to turn such
// an answer down.
bool HasExecOrFile(const std::string& s) {
  const std::string u = UpCaseStr(s);
  return u.find("$EXEC") != std::string::npos || u.find("$FILE") != std::string::npos;
}
std::string LangDir() {
  std::string d = MainConfig.LNG_PATH.str();
  // Callers append the file name directly, so the slash is added when missing. An empty setting
  // stays empty and does not become the root directory.
  if (!d.empty() && d.back() != '/')
    d += '/';
  return d;
}
std::vector<std::string> LanguageFiles() {
  std::vector<std::string> names;
  TSearchRec sr;
  if (FindFirst(LangDir() + "*.lng", 0x3F, sr) == 0) {
    do
      names.push_back(sr.Name);
    while (FindNext(sr) == 0);
  }
  // The search is closed also when nothing matched; the result is then an empty list.
  FindClose(sr);
  return names;
}
// Ends a call with an explanation. The script and the pause come before HookNormExit, because that
// hangs up. An empty screen name, a text number of 0 or a pause of 0 leaves the step out, and a
// local caller does not wait.
void EndWithScreen(const std::string& screen, int log_text, char level, int pause) {
  EndingBegun = true;
  if (!screen.empty())
    ShowScreenFile(screen);
  if (log_text > 0)
    LogWrite(level, M(log_text));
  if (Remote() && pause > 0)
    PauseMs(pause);
  RunSessionScript("onexit");
  HookTable.HookNormExit();
}

} // namespace ovr
using namespace ovr;

// One name goes to both script hooks, always in this order; callers use it for "welcome", "start",
// "newuser" and "onexit".
void RunSessionScript(const std::string& name) {
  HookTable.HookRunScript(name);
  HookTable.HookRunScript2(name);
}

// ---- language ----

void ActivateCodePage(const std::string& name) {
  TMacroOutput& out = CallerOutput();
  // Translation is switched off first, so an empty or unknown name means plain output instead of
  // the table chosen before.
  out.TranslateOn = false;
  const std::string want = UpCaseStr(name.substr(0, 80));
  for (int32_t i = 0; i < XlatTables.Count; ++i) {
    auto* e = static_cast<const TXlatEntry*>(XlatTables.At(i));
    if (e != nullptr && UpCaseStr(e->FileName.str()) == want) {
      // The table is copied into the output object, which then no longer depends on the entry in
      // XlatTables.
      std::copy(std::begin(e->Table), std::end(e->Table), out.XlatTable);
      out.TranslateOn = true;
      return;
    }
  }
}

void SelectLanguage() {
  struct TEntry {
    std::string Display, File;
  };
  std::vector<TEntry> entries;
  for (const std::string& f : LanguageFiles()) {
    TCtlParser p;
    // A language file that cannot be opened is left out of the choice.
    if (!CtlOpen(p, LangDir() + f, coLogErrors))
      continue;
    std::string section, display;
    for (;;) {
      const std::string k = CtlReadDirective(p, section);
      // An empty directive is not yet the end of the file; only CtlAtEnd ends the search,
      // otherwise reading goes on.
      if (k.empty()) {
        if (CtlAtEnd(p))
          break;
        continue;
      }
      if (k == "LANGUAGE" && UpCaseStr(section) == "MAIN") {
        display = CtlValueText(p);
        break;
      }
    }
    CtlClose(p);
    // A file without a LANGUAGE line in its MAIN section is offered under its own file name.
    if (display.empty())
      display = PathBaseName(f);
    entries.push_back({display.substr(0, 33), f.substr(0, 80)});
  }
  if (entries.empty()) {
    LogWrite(lvError, M(127));
    // HaltSession does not return, so the code below can count on at least one entry.
    HaltSession(202);
  }
  // Sorted before the list is shown, because the answer is a position in it: answer 1 is
  // entries[0].
  std::sort(entries.begin(), entries.end(),
            [](const TEntry& a, const TEntry& b) { return a.Display < b.Display; });
  if (entries.size() > 1) {
    TStringCollection list;
    for (const auto& e : entries)
      CollectionInsertString(list, e.Display);
    const std::string answer = HookTable.HookSelectFromList(MainConfig.CHOOSELANG1.str(),
                                                            MainConfig.CHOOSELANG2.str(), list);
    const int32_t n = StrToIntDef0(answer);
    // An empty answer, a word or a number outside the list keeps the present language.
    if (n < 1 || n > static_cast<int32_t>(entries.size()))
      return;
    const std::string base = PathBaseName(entries[static_cast<std::size_t>(n - 1)].File);
    // Choosing the present language again ends here only if that language offers no code pages;
    // otherwise the caller goes on and can pick another one.
    if (UpCaseStr(base) == UpCaseStr(CurrentUser.Language.str()) && UpCaseStr(GetPrompt(5)) == "NO")
      return;
    CurrentUser.Language = base.substr(0, 8);
  } else {
    CurrentUser.Language = PathBaseName(entries[0].File).substr(0, 8);
  }
  // The code page is chosen per language, so the old one is cleared before the new language is
  // loaded and asks for its own.
  CurrentUser.CodePage = "";
  LoadLanguage(LangPrompts, LangDir() + LoCaseStr(CurrentUser.Language.str()) + ".lng");
  if (UpCaseStr(GetPrompt(5)) == "YES") {
    TStringCollection list;
    // The first item stands for no translation, which moves the tables down by one: with three
    // tables the list has four items.
    CollectionInsertString(list, GetPrompt(4));
    for (int32_t i = 0; i < XlatTables.Count; ++i)
      CollectionInsertString(list,
                             static_cast<const TXlatEntry*>(XlatTables.At(i))->DisplayName.str());
    if (list.Count > 1) {
      const int32_t m =
          StrToIntDef0(HookTable.HookSelectFromList("|" + L("XLATS"), L("CHOOSE_XLAT"), list));
      // Answer 2 is table 0, and the last table answers to Count + 1. Answer 1 and anything out of
      // range leave the code page empty.
      if (m >= 2 && m <= XlatTables.Count + 1)
        CurrentUser.CodePage =
            static_cast<const TXlatEntry*>(XlatTables.At(m - 2))->FileName.str().substr(0, 30);
    }
  }
  // Called with an empty name too, since that is what switches off the translation of the former
  // language.
  ActivateCodePage(CurrentUser.CodePage.str());
}

void LoadUserLanguage() {
  const std::string want = UpCaseStr(CurrentUser.Language.str());
  bool found = false;
  // The directory is searched on each call, as the language kept in a record may have no file any
  // more; the caller then chooses from those that exist.
  for (const std::string& f : LanguageFiles())
    found = found || UpCaseStr(PathBaseName(f)) == want;
  if (!found) {
    SelectLanguage();
    return;
  }
  LoadLanguage(LangPrompts, LangDir() + LoCaseStr(CurrentUser.Language.str()) + ".lng");
  if (!CurrentUser.CodePage.str().empty())
    ActivateCodePage(CurrentUser.CodePage.str());
}

// ---- the session main ----

void SessionMain() {
  InactivityTimer.StartSecs(MainConfig.INACTIVE_TIME);
  NoOpBegin();
  SetAppTitle("logging in");
  // Nothing of an earlier call may stay in the record, the typed-ahead command, the prompts or the
  // input history.
  CurrentUser = TUserRec{};
  // Plain text until the terminal has been tested or the record says more.
  CurrentUser.Emulation = emTty;
  StackedCommand.clear();
  LangPrompts.Done();
  InputHistory.Done();
  g_session_started = true;
  // The setting is reduced to the record's form: path and extension go, capitals, 8 characters. A
  // path ending in "english.lng" becomes "ENGLISH".
  CurrentUser.Language =
      UpCaseStr(PathBaseName(PathFileName(MainConfig.DEFAULT_LANGFILE.str()))).substr(0, 8);

  // The session macros before logon; the chain is built from its end.
  char now[16];
  {
    uint16_t h = 0, m = 0, s = 0, hs = 0;
    GetTime(h, m, s, hs);
    // The remainders keep each part to two digits, so the text is 8 characters plus the closing
    // zero and fits the buffer.
    std::snprintf(now, sizeof now, "%02u:%02u:%02u", h % 100u, m % 100u, s % 100u);
  }
  const std::string dmy = TodayDMY();
  int mo = 0, d = 0, y = 0;
  ParseDateMask(dmy, "DD-MM-YYYY", mo, d, y);
  TDateTimeRec dt{};
  dt.Year = static_cast<uint16_t>(y);
  dt.Month = static_cast<uint16_t>(mo);
  dt.Day = static_cast<uint16_t>(d);
  TMacroNode* chain = NewMacroNode("SYSO", MainConfig.SYSOP.str(), nullptr);
  chain = NewMacroNode("BBSN", MainConfig.BBSNAME.str(), chain);
  chain = NewMacroNode("DATE", FormatDateMask(dt, MainConfig.DATE_MASK.str()), chain);
  chain = NewMacroNode("TIME", now, chain);
  // FRAM and LANG are empty for now, because no language is loaded yet; they get their values
  // after LoadUserLanguage.
  chain = NewMacroNode("FRAM", "", chain);
  chain = NewMacroNode("BAUD", NumToStr(HookTable.HookGetConnectSpeed()), chain);
  chain = NewMacroNode("LANG", "", chain);
  chain = NewMacroNode("PROD", VersionBanner, chain);
  chain = NewMacroNode("USRS", NumToStr(UserCount()), chain);
  chain = NewMacroNode("NODE", NumToStr(NodeNumber), chain);
  // The output object must exist before the language is loaded, which may select a code page in it
  // or ask the caller.
  NewCallerOutput(chain);

  LoadUserLanguage();
  if (AppTerminated())
    return;
  if (TMacroDict* dict = CallerOutput().Dict) {
    SetMacro(*dict, "LANG", GetPrompt(0));
    SetMacro(*dict, "FRAM", L("NO"));
  }
  CallerOutput().FgCodesOn = false;
  CallerOutput().FlushUnbuffered();

  if (LocalMode) {
    SetInputSources(true, false);
    SetOutputTargets(true, false);
  } else {
    SetInputSources(true, true);
    SetOutputTargets(true, true);
  }
  // Needs the inputs and outputs set just above, since the test is a question to the remote
  // terminal and its reply.
  if (Remote() && MainConfig.AUTOANSI == 2)
    CurrentUser.Emulation = DetectAnsi() ? emAnsi : emTty;

  SetShowFileFilter();
  // The status line is the main window's label, kept by the watchdog on
  // every line: no display switch or enable flag of its own is set here
  // (the screen save records STATUS_BAR as it is).
  SessionClockBase = SessionStartTime = SessionNow();
  CurrentColorAttr = 7;
  ApplyConsoleAttr();
  (void)ConsoleKeyAvailable(); // one look at the local keyboard, handling what waits
  SessionWatchdog();
  NoOpEnd();

  // A line below the minimum speed ends before the logon. The screen and the wait of two seconds
  // come before the exit hook, which hangs up and would cut the text off.
  if (Remote() && HookTable.HookGetConnectSpeed() < MainConfig.MIN_SPEED) {
    ShowScreenFile("~tooslow");
    LogWrite(lvError, M(333));
    RunSessionScript("onexit");
    PauseMs(2000);
    HookTable.HookNormExit();
    return;
  }

  Logon();
  // The logon can end the call itself, by a refusal or a hang-up; nothing below may then run for
  // it.
  if (AppTerminated())
    return;
  // Taken after the logon, so the time a caller spends at the name and password is not part of it.
  CallDate = TodayDays();
  CallTime = NowHHMM();

  // A startup script takes the place of the whole session: when it ends, the call ends, without a
  // welcome or a menu.
  if (!StartupScriptName.empty()) {
    HookTable.HookRunScript(StartupScriptName);
    HookTable.HookNormExit();
    return;
  }
  if (CurrentUser.Guest == 0)
    RunUpgradeManager();
  RefreshUserMacros();
  // Tagged files kept from an earlier call lead straight to the download, with the macros renewed
  // first so that they show the restored list.
  if (RestoreTagList()) {
    RefreshUserMacros();
    DownloadCommand();
  }
  CurrentMenuName = LoCaseStr(MainConfig.MAINMENU.str()).substr(0, 8);
  MenuStack.Done();

  // A fast local logon passes over the welcome, the scans and the news, but still gets the start
  // screen and script below.
  if (!(LocalMode && MainConfig.FAST_LOGON != 0)) {
    if (EventMinutes != 0) {
      HookTable.HookLineBreak();
      HookTable.HookPressEnter(L("EVENT_TIME_LEFT") + NumToStr(EventMinutes) + " " + L("MINUTES"));
    }
    ShowScreenFile("~welcome");
    PutLine("", 0);
    RunSessionScript("welcome");
    if (AppTerminated())
      return;
    if (IemsiState.IemsiLogon) {
      // The terminal's requests choose the scans, without a question.
      if (IemsiState.WantsMail)
        ScanPersonalMail();
      if (AppTerminated())
        return;
      if (IemsiState.WantsFiles)
        ScanFileAreas("*.*", true, 1, "");
      if (AppTerminated())
        return;
    } else {
      // 0 asks first, 1 scans without a question, and other values do neither.
      if (MainConfig.SCAN_PRIVMAIL == 0) {
        if (HookTable.HookAskYesNo(L("SEARCH_PRIV_MAIL"), true, 0))
          ScanPersonalMail();
        if (AppTerminated())
          return;
      } else if (MainConfig.SCAN_PRIVMAIL == 1) {
        ScanPersonalMail();
      }
      // On a first call there is nothing to compare with, so the file scan starts with the second
      // one.
      if (CurrentUser.Calls > 1 && MainConfig.SCAN_NEWFILES != 2) {
        ScanFileAreas("*.*", true, MainConfig.SCAN_NEWFILES, "1");
        if (AppTerminated())
          return;
      }
    }
    if (MainConfig.SHOW_NEWS != 2)
      HookTable.HookShowNews(CurrentUser.Calls != 1);
  }
  ShowScreenFile("~start");
  RunSessionScript("start");
  // Four characters stand before the name and the cut is at 40, which leaves room for a name of
  // 36, the most AskAnotherName accepts.
  HookTable.HookSendLineMessage(0,
                                ("\x0B** " + CurrentUser.Name.str()).substr(0, 40) + L("TRC_LINE") +
                                    NumToStr(NodeNumber) + L("TRC_ENTERED"),
                                1);
  // Set only after the message has gone out: NormExit announces a departure only to those who
  // heard of the arrival.
  g_arrival_told = true;
  // ProcessMenu returns when the menu changes or the call ends, and the loop then looks at both
  // the flag and the name again.
  while (!AppTerminated()) {
    Put(HookTable.HookColorCode(3), 0);
    ProcessMenu(CurrentMenuName);
  }
  ReleaseMenu();
}

// The logon (AnnounceVip, ReadMaskedInput, Logon): logon.cpp.

// ---- user fields ----

namespace {

// Field kinds count from 1, the name list from 0: kind 1 has item 0.
std::string FieldName(uint8_t kind) { return CollectionItemOrEmpty(MsgFileParams, kind - 1); }

std::string DateMaskText(int32_t day) {
  int dd = 0, mm = 0, yy = 0;
  DaysToDMY(day, dd, mm, yy);
  TDateTimeRec t{};
  t.Day = static_cast<uint16_t>(dd);
  t.Month = static_cast<uint16_t>(mm);
  t.Year = static_cast<uint16_t>(yy);
  return FormatDateMask(t, MainConfig.DATE_MASK.str());
}

std::string EmulationName(uint8_t e) {
  return e == emAnsi ? "ANSI" : e == emAvatar ? "AVATAR" : "TTY";
}

// The field as the caller would read it. AskUserField compares this text before and after a
// question. A kind without a case, the password among them, gives an empty text.
std::string FieldText(uint8_t kind) {
  const TUserRec& u = CurrentUser;
  switch (kind) {
  case ufLocation:
    return u.Location.str();
  case ufOrganisation:
    return u.Organization.str();
  case ufAddress:
    return u.Address1.str() + ", " + u.Address2.str() + ", " + u.Address3.str();
  case ufDataPhone:
    return u.BusinessPhone.str();
  case ufVoicePhone:
    return u.HomePhone.str();
  case ufBirthDate:
    // Day 0 means that no date is known, and is shown as empty instead of as a real date.
    return u.BirthDay == 0 ? std::string() : DateMaskText(u.BirthDay);
  case ufScreenLines:
    return NumToStr(u.ScreenLines);
  case ufLanguage:
    return u.Language.str();
  case ufProtocol:
    return ProtocolDef.Name;
  case ufTerminalType:
    return EmulationName(u.Emulation);
  case ufPagePause:
    return YesNoWords[u.More != 0];
  case ufHotKeys:
    return YesNoWords[u.HotKeys != 0];
  case ufFrames:
    return YesNoWords[u.Frames != 0];
  case ufAlias:
    return u.Alias.str();
  case ufFsEditor:
    return YesNoWords[u.FSEditor != 0];
  default:
    return {};
  }
}

constexpr int kMsgNoFileOrExec = 410;
// The text carries %1 and %2 for the shortest and longest number allowed; the next one carries %1
// for the date mask.
constexpr int kMsgPhoneRule = 411;
constexpr int kMsgDateRule = 412;

// A refused answer is asked again after a line that says why.
void Refused(const std::string& why) {
  PutLine("|\\12" + why, kColor);
  FlushInput(); // nothing typed ahead answers the repeated question
}

// Reads a text answer, asking again while it names a screen file or script.
std::string AskText(const char* prompt, int max_len, bool required, const std::string& def) {
  for (;;) {
    std::string a =
        TrimSpaces(HookTable.HookPromptInput(L(prompt), max_len, required ? 0 : efEmptyOk, def));
    // After a hang-up the default comes back as if it had been typed, so callers test
    // AppTerminated before they use the answer.
    if (AppTerminated())
      return def;
    if (!HasExecOrFile(a))
      return a;
    Refused(M(kMsgNoFileOrExec));
  }
}

void AskPassword() {
  TUserRec& u = CurrentUser;
  // The current password is asked for only outside the logon, and only if the record has one; a
  // caller still registering goes straight to the choice.
  if (!LogonInProgress && UserHasPassword(u)) {
    // The current password first; a forbidden one is being replaced anyway.
    // Case does not count, as at the logon: the record keeps only the hash
    // of the password upper-cased.
    std::string cur;
    PasswordTries = 0;
    // Without an entry the password stays unchanged.
    if (!ReadMaskedInput(L("PASSWORD"), false, cur))
      return;
    const bool ok = VerifyUserPassword(u, cur);
    // The typed text is wiped before the result is looked at, so both outcomes pass this line.
    std::fill(cur.begin(), cur.end(), '\0');
    if (!ok) {
      HookTable.HookPressEnter(L("PASSWORD_INCORRECT"));
      // A wrong entry here should not count towards the tries of a logon.
      PasswordTries = 0;
      return;
    }
  }
  for (;;) {
    PasswordTries = 0;
    std::string first, second;
    if (!ReadMaskedInput(L("CHOOSE_PASSWORD"), LogonInProgress, first))
      return;
    // Cut before the list check and the comparison, so both see exactly the text that would be
    // kept.
    first = Cut(first, 15);
    if (Listed(first, MainConfig.BADPASSWORDS_LIST)) {
      Put("|" + L("FORBIDDEN_PASSWORD") + "|", kFull);
      continue;
    }
    if (!ReadMaskedInput(L("REPEAT_PASSWORD"), LogonInProgress, second))
      return;
    PasswordTries = 0;
    // The second entry is cut in the same way: two entries that differ only after the 15th
    // character count as equal.
    if (Cut(second, 15) != first) {
      PutLine("", 0);
      HookTable.HookPressEnter(L("PASSWORDS_NOT_SAME"));
      continue;
    }
    SetUserPassword(u, first);
    std::fill(first.begin(), first.end(), '\0');
    std::fill(second.begin(), second.end(), '\0');
    return;
  }
}

// During an IEMSI caller's identification the terminal's packet answered
// the terminal, screen and option questions, and those fields it filled.
bool FromIemsi() { return LogonInProgress && IemsiState.IemsiLogon; }

// How asking one field ended: asked (the closing steps follow), left out
// during identification, or ended at once (a hang-up, or a terminal type set
// without a question) without the closing steps.
enum class TFieldAsk { Asked, Skipped, Ended };

TFieldAsk Ended() { return TFieldAsk::Ended; }
// For questions that return nothing about a hang-up: the closing steps must not run for a call
// that has gone.
TFieldAsk AskedUnlessEnded() { return AppTerminated() ? TFieldAsk::Ended : TFieldAsk::Asked; }

TFieldAsk AskLocationOrOrganisation(uint8_t kind) {
  TUserRec& u = CurrentUser;
  const bool location = kind == ufLocation;
  const bool on = location ? MainConfig.NEWUSERS_LOCATION != 0 : MainConfig.ORGANIZATION != 0;
  // The setting counts only during identification; later the caller may change the field even
  // where new users are not asked for it.
  if (LogonInProgress && (!on || (location && FromIemsi() && !u.Location.str().empty())))
    return TFieldAsk::Skipped;
  const std::string a = AskText(location ? "LOCATION" : "ORGANIZATION", 50, true,
                                location ? u.Location.str() : u.Organization.str());
  if (AppTerminated())
    return Ended();
  // An empty answer does not wipe out what the record holds.
  if (!a.empty())
    (location ? u.Location : u.Organization) = a;
  return TFieldAsk::Asked;
}

TFieldAsk AskAddress() {
  TUserRec& u = CurrentUser;
  const bool id = LogonInProgress;
  if (id && MainConfig.ADDRESS == 0)
    return TFieldAsk::Skipped;
  HookTable.HookLineBreak();
  Put(L("FIDO_ADDRESS"), kFull);
  ShortString<50>* lines[3] = {&u.Address1, &u.Address2, &u.Address3};
  const char* prompts[3] = {"ADDRESS1", "ADDRESS2", "ADDRESS3"};
  // The answers are gathered in copies and written together at the end, so a hang-up at the second
  // line leaves the old address whole.
  std::string answers[3] = {u.Address1.str(), u.Address2.str(), u.Address3.str()};
  for (int i = 0; i < 3; ++i) {
    answers[i] = AskText(prompts[i], 50, false, answers[i]);
    if (AppTerminated())
      return Ended();
    if (id && answers[i].empty()) {
      for (int j = i + 1; j < 3; ++j)
        answers[j].clear();
      break;
    }
  }
  for (int i = 0; i < 3; ++i)
    *lines[i] = answers[i];
  return TFieldAsk::Asked;
}

TFieldAsk AskPhone(uint8_t kind) {
  TUserRec& u = CurrentUser;
  const bool data = kind == ufDataPhone;
  const uint8_t on = data ? MainConfig.DATA_PHONE : MainConfig.VOICE_PHONE;
  // A reference into the record, so the code below serves both numbers and the assignment lands in
  // the right field.
  ShortString<15>& f = data ? u.BusinessPhone : u.HomePhone;
  if (LogonInProgress && (on == 0 || (FromIemsi() && !f.str().empty())))
    return TFieldAsk::Skipped;
  for (;;) {
    const std::string a = TrimSpaces(
        HookTable.HookPromptInput(L(data ? "DATA_PHONE" : "HOME_PHONE"), 15, 0, f.str()));
    if (AppTerminated())
      return Ended();
    // An empty answer is accepted and leaves the number that is there; any other text has to
    // satisfy IsValidPhone.
    if (a.empty() || IsValidPhone(a)) {
      if (!a.empty())
        f = a;
      return TFieldAsk::Asked;
    }
    Refused(ReplaceAll(ReplaceAll(M(kMsgPhoneRule), "%1", NumToStr(MainConfig.PHONE_MIN_LENGTH)),
                       "%2", NumToStr(MainConfig.PHONE_MAX_LENGTH)));
  }
}

TFieldAsk AskBirthDate() {
  TUserRec& u = CurrentUser;
  if (LogonInProgress && (MainConfig.BIRTHDATE == 0 || (FromIemsi() && u.BirthDay != 0)))
    return TFieldAsk::Skipped;
  const std::string mask = MainConfig.DATE_MASK.str();
  const std::string def = u.BirthDay == 0 ? std::string() : DateMaskText(u.BirthDay);
  for (;;) {
    const std::string a = TrimSpaces(HookTable.HookPromptInput(
        L("BIRTHDATE") + "(" + mask + "): ", static_cast<int>(mask.size()), efEmptyOk, def));
    if (AppTerminated())
      return Ended();
    // Enter alone ends the question and leaves the date as it was.
    if (a.empty())
      return TFieldAsk::Asked;
    // Parsing follows only on a text that fits the mask; everything else is asked for again with
    // the mask shown.
    if (ValidDateMask(a, mask)) {
      int mm = 0, dd = 0, yy = 0;
      ParseDateMask(a, mask, mm, dd, yy);
      u.BirthDay = DMYToDays(dd, mm, ExpandYear(yy));
      return TFieldAsk::Asked;
    }
    Refused(ReplaceAll(M(kMsgDateRule), "%1", mask));
  }
}

TFieldAsk AskScreenLines() {
  TUserRec& u = CurrentUser;
  if (LogonInProgress && MainConfig.DISPLAY_LINES_ASK == 0) {
    // When new callers are not asked, the configured number of lines is written to the record all
    // the same.
    u.ScreenLines = MainConfig.DISPLAY_LINES;
    return TFieldAsk::Skipped;
  }
  const std::string a = TrimSpaces(
      HookTable.HookPromptInput(L("DISPLAY_LINES") + " ", 3, efEmptyOk, NumToStr(u.ScreenLines)));
  if (AppTerminated())
    return Ended();
  const bool num =
      !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
  // An empty answer or one with anything but digits falls back on the configured number, not on
  // the caller's former one.
  u.ScreenLines = num ? static_cast<uint8_t>(StrToIntDef0(a) & 0xFF) : MainConfig.DISPLAY_LINES;
  return TFieldAsk::Asked;
}

TFieldAsk AskTerminalType() {
  TUserRec& u = CurrentUser;
  // A fixed setting answers for the caller during identification: 1 means ANSI, any other non-zero
  // value TTY.
  if (LogonInProgress && MainConfig.ANSI != 0) {
    u.Emulation = MainConfig.ANSI == 1 ? emAnsi : emTty;
    return TFieldAsk::Skipped;
  }
  // The menu below numbers this list, so the order of these pushes decides which digit stands for
  // which type.
  std::vector<uint8_t> types;
  if (MainConfig.EMU_ALLOW_ANSI != 0)
    types.push_back(emAnsi);
  if (MainConfig.EMU_ALLOW_AVATAR != 0)
    types.push_back(emAvatar);
  if (MainConfig.EMU_ALLOW_TTY != 0)
    types.push_back(emTty);
  // With every type forbidden there would be nothing to choose, so TTY is allowed, for the rest of
  // this process as well.
  if (types.empty()) {
    MainConfig.EMU_ALLOW_TTY = 1;
    types.push_back(emTty);
  }
  if (types.size() == 1) {
    u.Emulation = types[0];
    return Ended();
  }
  PutLine("", 0);
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::string n = NumToStr(static_cast<int64_t>(i + 1));
    const char* text = types[i] == emAnsi     ? "\\11) \\02ANSI \\03(\\02color\\03)"
                       : types[i] == emAvatar ? "\\11) \\02Avatar \\03(\\02color\\03)"
                                              : "\\11) \\02TTY \\03(\\02no color\\03)";
    PutLine("\\15" + n + text, kColor);
  }
  PutLine("", 0);
  Put(L("CHOOSE_EMULATION"), kFull);
  for (;;) {
    ReadStackedCommand();
    // Lets the application notice a hang-up while no key arrives; without it the loop could wait
    // on a dead line.
    plat::Application().ProcessMessages();
    const char k = GetKey();
    if (AppTerminated())
      return Ended();
    // Accepts the digits the menu shows: with two types '1' and '2', and nothing else. Digit '2'
    // is types[1].
    if (k >= '1' && k < static_cast<char>('1' + types.size())) {
      u.Emulation = types[static_cast<std::size_t>(k - '1')];
      break;
    }
  }
  // A terminal without colours goes back to a fixed attribute, as earlier colour codes may have
  // left another one behind.
  if (u.Emulation == emTty) {
    CurrentColorAttr = 3;
    ApplyConsoleAttr();
  }
  PutLine(EmulationName(u.Emulation), 0);
  // The full-screen editor needs cursor control, so its user is asked again after a change to TTY,
  // with No as the default.
  if (u.Emulation == emTty && u.FSEditor != 0) {
    Put("|" + L("FS_ANSI_REQUIRED"), kFull);
    u.FSEditor = HookTable.HookAskYesNo(L("USE_FS_EDITOR"), false, 0) ? 1 : 0;
  }
  return AskedUnlessEnded();
}

TFieldAsk AskAlias() {
  TUserRec& u = CurrentUser;
  const bool id = LogonInProgress;
  if (id && MainConfig.ASK_ALIAS == 0)
    return TFieldAsk::Skipped;
  for (;;) {
    const std::string a = AskText("ALIAS", 15, false, u.Alias.str());
    if (AppTerminated())
      return Ended();
    // Keeping the present alias ends here, before the search, which could find the caller's own
    // record and call the name taken. A change of case alone counts as keeping it.
    if (UpCaseStr(a) == UpCaseStr(u.Alias.str()))
      return TFieldAsk::Asked;
    // An empty answer skips the search and removes the alias.
    if (!a.empty() && UserExists(a, true)) {
      Put(L("ALIAS_EXIST"), kFull);
      continue;
    }
    u.Alias = a;
    // Outside identification the record is written at once, so that the user base knows the new
    // alias for later searches.
    if (!id)
      SaveUser(u);
    return TFieldAsk::Asked;
  }
}

// A yes/no option; during identification a setting of YES (1) or NO (2)
// answers it.
TFieldAsk AskOptionField(uint8_t config, const char* prompt, bool def, uint8_t& field) {
  if (LogonInProgress && (config == 1 || config == 2)) {
    field = config == 1 ? 1 : 0;
    return TFieldAsk::Skipped;
  }
  field = HookTable.HookAskYesNo(L(prompt), def, 0) ? 1 : 0;
  return TFieldAsk::Asked;
}

TFieldAsk AskField(uint8_t kind) {
  TUserRec& u = CurrentUser;
  if (FromIemsi() && (kind == ufScreenLines || kind == ufTerminalType || kind == ufPagePause ||
                      kind == ufHotKeys || kind == ufFrames))
    return TFieldAsk::Skipped;
  switch (kind) {
  case ufLocation:
  case ufOrganisation:
    return AskLocationOrOrganisation(kind);
  case ufAddress:
    return AskAddress();
  case ufPassword:
    AskPassword();
    return AskedUnlessEnded();
  case ufDataPhone:
  case ufVoicePhone:
    return AskPhone(kind);
  case ufBirthDate:
    return AskBirthDate();
  case ufScreenLines:
    return AskScreenLines();
  case ufLanguage:
    // Not asked during identification, when LoadUserLanguage has already settled the language
    // before the first prompt.
    if (LogonInProgress)
      return TFieldAsk::Skipped;
    SelectLanguage();
    return TFieldAsk::Asked;
  case ufProtocol:
    if (LogonInProgress)
      return TFieldAsk::Skipped;
    HookTable.HookSelectProtocol(0);
    return TFieldAsk::Asked;
  case ufTerminalType:
    return AskTerminalType();
  case ufPagePause:
    return AskOptionField(MainConfig.MORE, "PAUSING", true, u.More);
  case ufHotKeys: {
    const TFieldAsk asked = AskOptionField(MainConfig.HOT_KEYS, "USE_HOT_KEYS", true, u.HotKeys);
    // With hot keys on, each key acts by itself, so text typed ahead as a whole line is dropped
    // before it can be read as single commands.
    if (u.HotKeys != 0) {
      StuffedKeys.clear();
      StackedCommand.clear();
    }
    return asked;
  }
  case ufFrames:
    return AskOptionField(MainConfig.FRAMES, "USE_FRAMES", false, u.Frames);
  case ufAlias:
    return AskAlias();
  case ufFsEditor:
    return AskOptionField(MainConfig.FS_EDITOR, "USE_FS_EDITOR", true, u.FSEditor);
  default:
    return TFieldAsk::Skipped;
  }
}

} // namespace

void AskUserField(uint8_t kind) {
  // Kinds run from 1 to ufFsEditor; others are ignored.
  if (kind == 0 || kind > ufFsEditor)
    return;
  TUserRec& u = CurrentUser;
  // Must be taken before the question, which writes straight into the record.
  const std::string before = FieldText(kind);
  const bool id = LogonInProgress;
  const TFieldAsk asked = AskField(kind);
  if (asked == TFieldAsk::Ended || AppTerminated())
    return;
  if (asked == TFieldAsk::Asked) {
    UpdateCallerStatus();
    // The yes/no options of the page pause to the alias leave no empty line.
    if (id && !(kind >= ufPagePause && kind <= ufAlias) && u.Frames == 0)
      PutLine("", 0);
    const std::string after = FieldText(kind);
    // Changes are logged only after the logon; the answers of a registration are logged together
    // by RegisterNewUser.
    if (!id && after != before) {
      LogWrite(lvCall, M(123) + FieldName(kind) + M(124));
      if (kind != ufPassword)
        LogWrite(lvRecord, ReplaceAll(ReplaceAll(M(403), "%1", before), "%2", after));
    }
  }
  // Runs for skipped fields too, because a skipped one may still have been set from the
  // configuration.
  RefreshUserMacros();
  SetShowFileFilter();
}

// ---- registration ----

namespace {

constexpr int kMsgNameTakenMeanwhile = 407;
constexpr int kMsgRecordNotAdded = 408;

// The level depends on the name, through the list of good users, so it has to be set again
// whenever the name changes.
void SetNewUserSecurity(TUserRec& u) {
  if (Listed(u.Name.str(), MainConfig.GOODUSERS_LIST)) {
    u.Security = MainConfig.GOOD_SECURITY_LEVEL;
    u.Flags = MainConfig.GOOD_SECURITY_FLAGS.str();
  } else {
    u.Security = MainConfig.SECURITY_LEVEL;
    u.Flags = MainConfig.SECURITY_FLAGS.str();
  }
}

// Another name for a caller whose name another line registered while this
// one answered the questions; the logon's rules for names apply.  Empty
// after a hang-up.
std::string AskAnotherName() {
  for (;;) {
    if (AppTerminated())
      return {};
    Put("|" + MainConfig.LOGINSTRING.str(), kFull);
    std::string name;
    SetInputCharSet(MainConfig.CAPITALIZENAMES != 0 ? 2 : 0, UserNameCharSet());
    HookTable.HookInputLine(name, 36, 36, 0);
    // The restriction to name characters is lifted again before anything else is asked; left in
    // place it would apply to the next prompt too.
    SetInputCharSet(0, AllInputChars());
    if (AppTerminated())
      return {};
    // Blanks are put in order and the length cut before the tests, so these judge the name that
    // will be stored.
    name = Cut(NormalizeSpaces(TrimSpaces(name)), 36);
    if (name.empty())
      continue;
    if (MainConfig.ONE_WORD_NAMES == 0 && WordCount(name, csBlank) <= 1) {
      Put(MainConfig.NO_ONE_WORD_NAMES.str(), kFull);
      PutLine("", 0);
      continue;
    }
    // A remote caller is refused the sysop's name; at the local console it may be used.
    if (Listed(name, MainConfig.BADUSERS_LIST) || (Remote() && IsSysopName(name))) {
      PutLine("|This name is reserved.", kColor);
      continue;
    }
    if (LookAlikeUserExists(name, MainConfig.ALIASES != 0)) {
      PutLine("|" + M(kMsgNameTakenMeanwhile), kColor);
      continue;
    }
    return name;
  }
}

// The number is chosen and the record added under one hold of the lock, so
// of several lines registering one name only the first adds it; the others
// are told and choose another name (or alias), keeping their other answers.
// A session never goes on without its record: false when the call ended.
bool AddRegisteredUser(TUserRec& u) {
  const bool aliases = MainConfig.ALIASES != 0;
  for (;;) {
    switch (AddNewUser(u, aliases)) {
    case TAddUserResult::Added:
      return true;
    case TAddUserResult::NameTaken: {
      LogWrite(lvError, u.Name.str() + " was registered on another line meanwhile");
      PutLine("", 0);
      PutLine("|" + M(kMsgNameTakenMeanwhile), kColor);
      const std::string name = AskAnotherName();
      if (name.empty())
        return false;
      u.Name = name;
      LogWrite(lvCaller, name + M(83));
      // The new name may stand on the good users' list, or the old one did, so level, flags and
      // limits are all worked out afresh before the next try.
      SetNewUserSecurity(u);
      if (!GetLimits(TodayLimits, u.Security))
        HaltSession(203);
      // The limit is in minutes, the record counts seconds: 60 minutes become 3600.
      u.SecondsLeft = TodayLimits.TimeLimit * 60;
      u.DLLimitKB = TodayLimits.KbLimit;
      break;
    }
    case TAddUserResult::AliasTaken:
      PutLine("", 0);
      Put(L("ALIAS_EXIST"), kFull);
      PutLine("", 0);
      if (MainConfig.ASK_ALIAS != 0)
        AskUserField(ufAlias);
      else
        u.Alias = ""; // an alias nobody asks for again is dropped
      break;
    case TAddUserResult::Failed:
      LogWrite(lvError, M(kMsgRecordNotAdded) + u.Name.str());
      if (!AppTerminated()) {
        Put("|" + M(kMsgRecordNotAdded), kColor);
        HookTable.HookWriteLine(u.Name.str(), ofRaw);
        RunSessionScript("onexit");
        // The exit hook comes last, after the caller has read why; the false below then stops the
        // registration.
        HookTable.HookNormExit();
      }
      return false;
    }
    // A hang-up during the new name or alias must not lead to another attempt to add the record.
    if (AppTerminated())
      return false;
  }
}

} // namespace

void RegisterNewUser() {
  // A private system registers nobody: the caller may leave a comment for the sysop, and the call
  // ends.
  if (MainConfig.PRIVATE != 0) {
    if (HookTable.HookAskYesNo(L("PRIVATE"), true, 0) && !AppTerminated()) {
      LogWrite(lvError, M(195));
      CommentToSysop("New user.");
    }
    RunSessionScript("onexit");
    HookTable.HookNormExit();
    return;
  }
  ShowScreenFile("~newuser");
  RunSessionScript("newuser");
  TUserRec saved;
  if (RestoreSavedRegistration(saved)) {
    // The terminal's packet came again with this call: what it tells stands
    // over the answers kept from the call that broke off.
    if (IemsiState.IemsiLogon) {
      // This refers to CurrentUser itself, so the packet's fields must be copied into saved before
      // CurrentUser is overwritten below.
      const TUserRec& packet = CurrentUser;
      saved.Location = packet.Location.str();
      saved.BusinessPhone = packet.BusinessPhone.str();
      saved.HomePhone = packet.HomePhone.str();
      saved.BirthDay = packet.BirthDay;
      saved.Emulation = packet.Emulation;
      saved.ScreenLines = packet.ScreenLines;
      saved.More = packet.More;
      saved.HotKeys = packet.HotKeys;
    }
    CurrentUser = saved;
    // The restored record can name another language than the one in use, so its prompts are loaded
    // before the next text is shown.
    LoadUserLanguage();
    Put("\r\n" + L("REG_RESUME") + "\r\n", kFull);
    LogonInProgress = true;
  } else {
    LogWrite(lvCaller, M(82));
    SetAppTitle("registering as a new user");
    LogonInProgress = true;
    RegistrationStep = 1;
  }
  // One letter per question, in the order they are asked: 'A' is kind 1, 'B' kind 2.
  const std::string q = kRegistrationQuestions;
  for (;;) {
    while (RegistrationStep < 255) {
      // Begins at the step last reached, so a resumed registration repeats the question at which
      // it broke off. Step 0 is treated as 1.
      for (int pos = std::max<int>(RegistrationStep, 1); pos <= 14; ++pos) {
        // Noted before the question is asked, because a hang-up inside it should lead back to this
        // one and not to the next.
        RegistrationStep = static_cast<uint8_t>(pos);
        const uint8_t kind = static_cast<uint8_t>(q[static_cast<std::size_t>(pos - 1)] - 'A' + 1);
        LogWrite(lvDebug, "Asking registration question about " + FieldName(kind));
        // The terminal's password, unless it sent none fit to keep: then the
        // caller chooses one, as every caller does.
        if (kind == ufPassword && IemsiState.IemsiLogon && !IemsiState.Password.empty() &&
            !Listed(IemsiState.Password, MainConfig.BADPASSWORDS_LIST) &&
            SetUserPassword(CurrentUser, Cut(IemsiState.Password, 15)))
          continue;
        AskUserField(kind);
        if (AppTerminated())
          return;
      }
      // 255 marks all questions as answered; only the confirmation is then left.
      RegistrationStep = 255;
    }
    if (MainConfig.ACCEPT_REGISTRATION != 0 &&
        !HookTable.HookAskYesNo(L("IS_REG_CORRECT"), true, 0)) {
      if (AppTerminated())
        return;
      if (IemsiState.IemsiLogon)
        break; // the terminal's answers stand
      // A No starts again from the first question. The text answers stay in the record and come
      // back as defaults, but the password is emptied.
      RegistrationStep = 1;
      SetUserPassword(CurrentUser, "");
      continue;
    }
    if (AppTerminated())
      return;
    break;
  }
  TUserRec& u = CurrentUser;
  SetNewUserSecurity(u);
  u.SecondsToday = 0;
  u.LastCallDay = TodayDays();
  u.LastCallTime = NowHHMM();
  u.FirstCallDay = 1;
  u.MsgGroup = 0;
  u.MsgArea = 1;
  u.FileGroup = 0;
  u.FileArea = 1;
  u.Protocol = 0;
  // Group and area numbers were set just above and have to be there before these calls turn them
  // into the current group and area.
  RestoreUserGroups();
  RestoreUserAreas();
  // Without limits for the level there is no time to grant, so the process stops after logging the
  // level and the limits file.
  if (!GetLimits(TodayLimits, u.Security)) {
    LogWrite(lvError, Cut(ReplaceAll(ReplaceAll(M(227), "%level%", NumToStr(u.Security)),
                                     "%limfile%", MainConfig.LIMITS_FILE.str()),
                          100));
    HaltSession(203);
  }
  u.SecondsLeft = TodayLimits.TimeLimit * 60;
  u.DLLimitKB = TodayLimits.KbLimit;
  TimeRunning = true;
  // The clock starts now: the time spent on the questions is not taken from the first day's
  // allowance.
  SessionClockBase = SessionNow();
  u.RecalcLimits = 0;
  // A failure leaves LogonInProgress set, so NormExit logs this caller as not logged on.
  if (!AddRegisteredUser(u))
    return;

  const std::string rule(48, static_cast<char>(196));
  auto line = [](int label, const std::string& value) {
    LogWrite(lvRecord, PadRightCh(M(label), ' ', 16) + ": " + value);
  };
  LogWrite(lvRecord, rule);
  if (!u.Alias.str().empty())
    line(337, u.Alias.str());
  if (u.BirthDay != 0)
    line(160, FieldText(7));
  const std::pair<int, std::string> texts[] = {
      {151, u.Location.str()},     {152, u.Organization.str()}, {153, u.Address1.str()},
      {154, u.Address2.str()},     {155, u.Address3.str()},     {158, u.HomePhone.str()},
      {159, u.BusinessPhone.str()}};
  for (const auto& [label, value] : texts)
    if (!value.empty())
      line(label, value);
  line(163, NumToStr(u.ScreenLines));
  line(164, u.Language.str());
  line(165, EmulationName(u.Emulation));
  line(166, YesNoWords[u.More != 0]);
  line(321, YesNoWords[u.HotKeys != 0]);
  line(369, YesNoWords[u.FSEditor != 0]);
  LogWrite(lvRecord, rule);
  // Cleared last, once the record exists; from here on the prompts and the exit treat the caller
  // as a known user.
  LogonInProgress = false;
}

// ---- exits ----

namespace {

// The after-call command runs without a shell: its words are the program and
// its arguments as they stand in the command line.
void StartAfterCallCommand(const std::string& command) {
  std::vector<std::string> words;
  const int n = WordCount(command, csBlank);
  // Words are split at blanks only and quotes mean nothing, so an argument cannot contain a blank.
  for (int i = 1; i <= n; ++i)
    words.push_back(ExtractWord(i, command, csBlank));
  if (words.empty())
    return;
  std::vector<char*> argv;
  // These pointers lead into the strings of words, which must stay unchanged until the program has
  // been started.
  for (auto& w : words)
    argv.push_back(w.data());
  // The argument list has to end with a null pointer for posix_spawnp.
  argv.push_back(nullptr);
  // It outlives the call: in a session of its own, so the hang-up of a line
  // that was the node's terminal does not end it with the node.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // The program is looked up in PATH if its name has no slash. Nobody waits for it; a failed start
  // is only logged.
  if (posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ) != 0)
    LogWrite(lvDebug, "The after-call command could not be started: " + words[0]);
  posix_spawnattr_destroy(&attr);
}

} // namespace

constexpr int kMsgNotLoggedOn = 414;

void DeleteSessionTempFiles() {
  for (int32_t i = 0; i < TempCopies.Count; ++i) {
    std::string e = ItemToShortString(TempCopies.At(i));
    // An entry may carry other text before the path, separated by character 255; only what follows
    // that character is the file to erase.
    const auto p = e.find(static_cast<char>(255));
    if (p != std::string::npos)
      e = e.substr(p + 1);
    if (!e.empty())
      EraseFile(e);
  }
  TempCopies.Done();
}

namespace {
// Round to the nearest whole number, halves to the even one.
int32_t RoundHalfEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }
} // namespace

// The credits of an upload that no after-upload step granted: a transfer cut
// by the end of the call, or a reply packet.  They are booked once.
void BookUploadCredits() {
  if (UploadSeconds > 0) {
    // The time is rounded before the factor is applied: 150 seconds are 2.5 minutes, rounded to 2,
    // and with a factor of 2 the caller gets 4 minutes, or 240 seconds.
    const int32_t minutes = RoundHalfEven(UploadSeconds / 60.0) * MainConfig.UPLOAD_TIME_PLUS;
    if (minutes > 0)
      CurrentUser.SecondsLeft += minutes * 60;
  }
  if (UploadKilobytes > 0) {
    const int32_t kb = UploadKilobytes * MainConfig.UPLOAD_SIZE_PLUS;
    if (kb > 0)
      CurrentUser.DLLimitKB += kb;
  }
  // Cleared so that a second call books nothing more.
  UploadSeconds = 0;
  UploadKilobytes = 0;
}

void NormExit() {
  LogWrite(lvExit, "fNormExit begin...");
  // The hook is called from many places, often more than once while a call ends; after the first
  // time only the log line above is repeated.
  if (NormExitDone)
    return;
  NormExitDone = true;
  CallEnding = true;
  LogWrite(lvExit, "NormExit now...");
  g_exit_installed = false;
  // A caller who hangs up in the teleconference leaves it before the board.
  LeaveTeleconference();
  // Only a caller whose arrival the other lines were told of leaves: not a
  // call that never logged on, nor a logon refused for a name already on.
  if (g_session_started && g_arrival_told && LangPrompts.Count > 0)
    HookTable.HookSendLineMessage(0,
                                  ("\x0B** " + CurrentUser.Name.str()).substr(0, 40) +
                                      L("TRC_LINE") + NumToStr(NodeNumber) + L("TRC_LEFT_BBS"),
                                  1);
  // Has to stand before the steps that store the caller's figures, or the credit would be missing
  // from them.
  BookUploadCredits();
  DeleteTempCopies();
  NoOpBegin();
  SaveQwkSelection();
  if (RunFlagOwned)
    DeleteNodeFlag("vel_run");
  // An open chat's seconds are booked before the record is saved.
  if (ChatActiveProc()) {
    CurrentUser.SecondsLeft += SessionNow() - ChatStartTime;
    HookTable.HookUnfreezeTime();
  }
  AddLastCallerFromSession();
  SaveTagList();
  SaveIncompleteRegistration();
  DeleteSessionTempFiles();
  HookTable.HookLeaveLineList();
  // A caller who was never let in (three wrong passwords, a refusal, a
  // hang-up at a prompt) did not log off.
  if (!CurrentUser.Name.str().empty() && LogonInProgress)
    LogWrite(lvCaller, CurrentUser.Name.str() + M(kMsgNotLoggedOn));
  else if (!CurrentUser.Name.str().empty() &&
           UserExists(CurrentUser.Name.str(), MainConfig.ALIASES != 0))
    LogWrite(lvCaller, CurrentUser.Name.str() + M(78) +
                           NumToStr(std::lround((SessionNow() - SessionStartTime) / 60.0)) + M(79) +
                           NumToStr(CallDownloadKB) + "/" + NumToStr(CallUploadKB));
  // The line is dropped only after the account, the lists and the log are done.
  if (Remote() && PortIsOpen()) {
    HangUp();
    CancelRunningTransfer();
  }
  LogWrite(lvSystem, M(81));
  BookSysStats(MainConfig.PATH.str() + "system.vel");
  if (!AfterExitCommand.empty())
    StartAfterCallCommand(AfterExitCommand);
  // This only asks the application to end, and control comes back. Whoever called the hook must
  // therefore return on its own, as SessionMain does.
  plat::Application().Terminate();
  plat::Application().ProcessMessages();
}

// A shorter ending than NormExit, for a session whose state may be broken: it clears the run flag,
// leaves the line list and hangs up, but saves neither the tag list nor an unfinished
// registration.
void AbnormExit() {
  if (AbnormExitDone)
    return;
  AbnormExitDone = true;
  if (MainConfig.SOUND != 0)
    plat::PlayLastSound(MainConfig.PATH.str() + "theend.wav");
  DeleteNodeFlag("vel_run");
  // A run-time error is logged by number and sets the exit code to 211, whatever HaltSession was
  // given.
  if (RunTimeError() != 0) {
    LogWrite(lvError, M(76) + NumToStr(RunTimeError()));
    ExitCode = 211;
  } else {
    LogWrite(lvError, M(75));
  }
  AddLastCallerFromSession();
  HookTable.HookLeaveLineList();
  if (Remote() && PortIsOpen())
    HangUp();
  // Closed after the last message; nothing logged below would be written.
  LogDisable();
  SetAppTitle("");
  if (!StartDir.empty() && chdir(StartDir.c_str()) != 0) {
    // Nothing to add: the process ends.
  }
}

void HaltSession(int code) {
  ExitCode = code;
  NormExitDone = true; // the abnormal exit settles this call
  AbnormExit();
  // Read back because AbnormExit may have replaced the code with 211.
  code = ExitCode;
  // _Exit does not flush the C streams, so this has to happen here or buffered output is lost.
  std::fflush(nullptr);
  plat::CheckLeaksBeforeExit();
  // A call ended by a termination request: the process ends by that signal,
  // as whoever sent it expects.
  if (TerminationSignal != 0) {
    // The default action is put back first; with a handler still installed, raise would not end
    // the process.
    signal(TerminationSignal, SIG_DFL);
    raise(TerminationSignal);
  }
  // The port's threads still run: the process ends here without unwinding
  // the objects they use.
  std::_Exit(code);
}

// ---- sysop controls ----

namespace {
bool CallerLoggedOn() { return !CurrentUser.Name.str().empty() && !LogonInProgress; }
int32_t EffectiveSecondsLeft() {
  return CurrentUser.SecondsLeft - (SessionNow() - SessionClockBase);
}
} // namespace

void LockoutCaller() {
  // During the logon there is no settled caller to lock out, so the command does nothing.
  if (!CallerLoggedOn())
    return;
  LogWrite(lvError, M(339));
  ShowScreenFile("~lockout");
  // Set before the exit hook, whose closing steps work on CurrentUser.
  CurrentUser.Security = 0;
  HookTable.HookNormExit();
}

void SendLineNoise() {
  std::srand(static_cast<unsigned>(SecsThisYear()));
  // Sends at most 99 random characters; numbers 1 and 12 are drawn too but not sent, which can
  // make it fewer.
  const int n = std::rand() % 100;
  for (int i = 0; i < n; ++i) {
    int c = std::rand() % 254;
    if (c == 1 || c == 12)
      continue;
    Put(std::string(1, static_cast<char>(c)), 0);
  }
}

void ShowFileLogged(const std::string& name) {
  const std::string& n = name;
  LogWrite(lvCall, M(63) + n); // as it is named on disk
  HookTable.HookShowFile(n);
}

void IncreaseTimeLeft() {
  // While the clock is stopped a change would be lost, because UnfreezeTime works SecondsLeft out
  // again from FrozenSecondsLeft.
  if (!TimeRunning)
    return;
  CurrentUser.SecondsLeft += 60;
  UpdateStatusLine();
}

void DecreaseTimeLeft() {
  if (!TimeRunning)
    return;
  // Does not go below zero: 100 seconds become 40, 45 become 0.
  CurrentUser.SecondsLeft = CurrentUser.SecondsLeft < 60 ? 0 : CurrentUser.SecondsLeft - 60;
  UpdateStatusLine();
}

void IncreaseDownloadLimit() { CurrentUser.DLLimitKB += 50; }
void DecreaseDownloadLimit() {
  // At 50 KB or less the limit stays as it is, so this key cannot bring it to zero.
  if (CurrentUser.DLLimitKB > 50)
    CurrentUser.DLLimitKB -= 50;
}

bool HandleSysopKey(uint8_t scan_code) {
  if (scan_code == 73) {
    if (MainFormExists())
      MainForm().SendFileButtonClick();
    // The key counts as handled even when there is no main window to act on it.
    return true;
  }
  return false;
}

void SetStatusLabels(const std::string& text1, const std::string& text2) {
  StatusLabel1 = text1;
  StatusLabel2 = text2;
}

void UpdateCallerStatus() {
  std::string s = TrimSpaces(CurrentUser.Name.str());
  if (!CurrentUser.Location.str().empty())
    s += M(8) + CurrentUser.Location.str();
  s += M(9) + NumToStr(HookTable.HookGetConnectSpeed()) + M(20);
  SetStatusLabels(s, "");
}

void EnableUserControls() {
  InstallSysopServices();
  if (LocalConsole() != nullptr && LocalConsole()->View() != nullptr)
    LocalConsole()->View()->InvalidateAll();
  // A node without a main window has no menu items to enable; the services and the redraw above
  // are still needed.
  if (!MainFormExists())
    return;
  MainForm().misUserInfo(true);
  MainForm().misTagList(true);
  MainForm().misEditUser(true);
  MainForm().misSecurity(true);
}

namespace {
// One saved screen. It owns the vector behind Cells, and RestoreScreen has to release both.
struct TSavedScreen {
  uint8_t Column, Row, Attr, StatusShown;
  std::vector<uint8_t>* Cells;
};
} // namespace

void SaveScreen() {
  auto* cells = new std::vector<uint8_t>();
  ConsoleSaveRegion(1, 1, 80, 25, *cells);
  // Taken with malloc, so it must go back with free; the vector comes from new and needs delete.
  auto* s = static_cast<TSavedScreen*>(std::malloc(sizeof(TSavedScreen)));
  s->Column = static_cast<uint8_t>(ConsoleWhereX());
  s->Row = static_cast<uint8_t>(ConsoleWhereY());
  s->Attr = CurrentColorAttr;
  s->StatusShown = MainConfig.STATUS_BAR;
  s->Cells = cells;
  // Added at the end, where RestoreScreen takes from, so nested saves come back in reverse order.
  ScreenStack.TItemCollection::Insert(s);
}

void RestoreScreen(bool wait_key) {
  if (wait_key) {
    const char k = GetKey();
    // The key that ends the wait is put back, so the next reader receives it as a command.
    StuffKeys(std::string(1, k));
  }
  HookTable.HookClearScreen();
  // With nothing saved, the caller is left with a cleared screen.
  if (ScreenStack.Count == 0)
    return;
  auto* s = static_cast<TSavedScreen*>(ScreenStack.At(ScreenStack.Count - 1));
  const std::vector<uint8_t>& c = *s->Cells;
  const bool tty = CurrentUser.Emulation == emTty;
  auto cell = [&](int col, int row, int part) -> uint8_t {
    // Each cell is two bytes, character then attribute, 80 cells to a row: row 2, column 1 starts
    // at (1 * 80 + 0) * 2 = 160, with its attribute at 161. Beyond the saved data it is a blank
    // with attribute 7.
    const std::size_t i = (static_cast<std::size_t>(row - 1) * 80 + (col - 1)) * 2 + part;
    return i < c.size() ? c[i] : (part == 0 ? ' ' : 7);
  };
  bool stop = false;
  for (int row = 1; row <= 24 && !stop; ++row) {
    // Column 80 is not sent, and with the clock on the first row ends at column 71.
    const int last = (row == 1 && MainConfig.CLOCK != 0) ? 71 : 79;
    uint8_t attr = row == 1 ? cell(1, 1, 1) : 0;
    std::string run;
    for (int col = 1; col <= last; ++col) {
      const uint8_t a = cell(col, row, 1);
      // Cells of one colour are gathered and sent together, so a colour code goes out only where
      // the attribute changes and not for every cell.
      if (a != attr) {
        Put(HookTable.HookColorCode(attr) + run, 0);
        run.clear();
        attr = a;
      }
      run += static_cast<char>(cell(col, row, 0));
    }
    if (tty)
      run = StripTrailing(run);
    // The last stretch of a row is sent only if it shows something; blanks at the end are saved on
    // the line.
    if (!TrimSpaces(run).empty())
      Put(HookTable.HookColorCode(attr) + run, 0);
    // A plain terminal cannot be told to move its cursor, so drawing stops at the row where the
    // cursor stood, and blanks bring it to the saved column.
    if (tty && ConsoleWhereY() >= s->Row) {
      const int pad = s->Column - ConsoleWhereX();
      if (pad > 0)
        Put(std::string(static_cast<std::size_t>(pad), ' '), 0);
      stop = true;
    } else {
      Put("\r\n", 0);
    }
  }
  Put(HookTable.HookGotoXYCode(s->Column, s->Row) + HookTable.HookColorCode(s->Attr), 0);
  // The vector goes first, as the pointer to it lies in the structure freed next.
  delete s->Cells;
  std::free(s);
  ScreenStack.DeleteAt(ScreenStack.Count - 1);
}

namespace {
// When the caller's clock was stopped: a chat or an upload's description.
int32_t g_frozen_since = 0;
} // namespace

void FreezeTime() {
  // A second stop inside the first is ignored, which keeps the moment and the seconds noted at the
  // first.
  if (TimeFrozen)
    return;
  TimeFrozen = true;
  g_frozen_since = SessionNow();
  TimeRunning = false;
  // Keeps the time really left: 3600 seconds granted and 600 elapsed make 3000.
  FrozenSecondsLeft = CurrentUser.SecondsLeft - (SessionNow() - SessionClockBase);
}

void UnfreezeTime() {
  if (!TimeFrozen)
    return;
  TimeFrozen = false;
  // Before the logon is complete no time is charged: the clock simply starts from now, and
  // TimeRunning stays off.
  if (LogonInProgress) {
    SessionClockBase = SessionNow();
    return;
  }
  // Adds the elapsed time back, since it is subtracted again wherever the time left is worked out:
  // 3000 frozen and 900 since the base give 3900, and 3900 - 900 is 3000 again.
  CurrentUser.SecondsLeft = FrozenSecondsLeft + (SessionNow() - SessionClockBase);
  // The seconds the clock stood still, whatever stopped it, are not charged
  // as time used today.
  FrozenSecondsTotal += SessionNow() - g_frozen_since;
  TimeRunning = true;
}

// Must run before SessionMain, which reaches the exit, the screens and the scripts only through
// these hooks.
void InstallCallerSession() {
  InstallPromptHooks();
  SessionMainProc = SessionMain;
  // Keeps a code that was already set, and uses 211 when there is none, so an abnormal end does
  // not report success.
  AbnormalExitProc = [] { HaltSession(ExitCode != 0 ? ExitCode : 211); };
  FatalExitProc = [](int code) { HaltSession(code); };
  ExitCodeProc = [] { return ExitCode; };
  HookTable.HookNormExit = NormExit;
  HookTable.HookSaveScreen = SaveScreen;
  HookTable.HookRestoreScreen = RestoreScreen;
  InstallMenuHooks();
  InstallScriptHooks();
  SaveMessageFileProc = SaveMessageFile; // the upgrade manager's message to the caller
  HookTable.HookLineNoise = SendLineNoise;
  HookTable.HookFreezeTime = FreezeTime;
  HookTable.HookUnfreezeTime = UnfreezeTime;
  HookSysopKey = HandleSysopKey;
  g_exit_installed = true;
  (void)EffectiveSecondsLeft;
}

} // namespace vel
