// Unit vMainOvr.
// vLogon: the caller's logon: the logo, the name with the access lists, the
// offer to register an unknown name, the password, and then the caller's
// language, terminal, limits and the rules that may end the call at once.
#include <algorithm>
#include <string>

#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/saved_registrations.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "line/iemsi.h"
#include "line/multiline/last_callers.h"
#include "line/multiline/multi_line.h"
#include "line/startup.h"
#include "line/terminal/console.h"
#include "line/window/main_window.h"
#include "platform/sound.h"
#include "session/prompts.h"
#include "session/session_main.h"
#include "session/session_shared.h"

namespace vel {

using namespace ovr;

void AnnounceVip() {
  if (VipAnnounced)
    return;
  if (Listed(CurrentUser.Name.str(), MainConfig.VIP_LIST)) {
    LogWrite(lvError, M(130));
    if (MainConfig.SOUND != 0) {
      plat::StopSound();
      plat::PlaySound(MainConfig.PATH.str() + "vip.wav", plat::sndFileName | plat::sndAsync);
    }
  }
  VipAnnounced = true;
}

bool ReadMaskedInput(const std::string& prompt, bool min_length, std::string& result) {
  ++PasswordTries;
  if (PasswordTries >= MainConfig.PASSTRYES + 1) {
    if (!(CurrentUser.Frames != 0 && !HookTable.HookGotoXYCode(1, 1).empty()))
      PutLine("", 0);
    // Whoever failed the logon's password is nobody's name: the comment is
    // private and says so.
    if (HookTable.HookAskYesNo(L("OUT_OF_TRYES"), true, 0) && !AppTerminated())
      CommentToSysop("Password error.", LogonInProgress);
    RunSessionScript("onexit");
    HookTable.HookNormExit();
    return false;
  }
  for (;;) {
    StatusLineFrozen = true;
    SessionTick();
    // The sysop's labels never show a password, typed or stored.
    SetStatusLabels(StripLeading(M(120)), StripLeading(M(121)));
    Put(DrawInputFrame() ? FramedPrompt(prompt) : prompt, kFull);
    if (AskingLogonPassword)
      AnnounceVip();
    std::string text;
    bool again = false;
    for (;;) {
      const char k = GetKey();
      if (AppTerminated()) {
        StatusLineFrozen = false;
        return false;
      }
      const auto c = static_cast<uint8_t>(k);
      if (k == 13) {
        if (min_length && text.size() < MainConfig.PASSWORD_LENGTH) {
          if (InInputFrame()) {
            PutLine("", 0);
            LeaveInputFrame();
          }
          Put("|" + L("PASSWORD_TOO_SHORT1") + NumToStr(MainConfig.PASSWORD_LENGTH) +
                  L("PASSWORD_TOO_SHORT2"),
              kFull);
          PutLine("", 0);
          again = true;
        }
        break;
      }
      if (k == 8) {
        if (!text.empty()) {
          text.pop_back();
          Put("\b \b", 0);
        }
      } else if (k == 24) {
        if (!text.empty()) {
          Put(std::string(text.size(), '\b') + HookTable.HookClearEolCode(), 0);
          text.clear();
        }
      } else if (c > 31 && k != kKeyDel) {
        if (text.size() < MainConfig.PASSWORD_MAX_LENGTH) {
          text += k;
          Put(std::string(1, static_cast<char>(254)), 0);
        }
      }
    }
    if (again)
      continue;
    StatusLineFrozen = false;
    SessionTick();
    PutLine("", 0);
    LeaveInputFrame();
    UpdateCallerStatus();
    result = text;
    return true;
  }
}

namespace {

// Where a step of the name loop leaves the logon: on to the next step, back
// to the name prompt, logged on (or registered), or the call ended.
enum class TLogonStep { Next, AskAgain, LoggedOn, Ended };

// The password the caller logged on with is on the list of forbidden ones.
bool g_forbidden_password = false;

// The terminal type the logo is shown in.  A type EMU_ALLOW allows stays (the
// plain TTY of a new call, the type the terminal answered the detection with,
// the caller's own at Re_Login): a default of ANSI would reach a terminal
// whose type is not known yet in codes it may not show.  Else the last that
// EMU_ALLOW allows of TTY, AVATAR and ANSI.
void DefaultTerminalType() {
  const bool allowed[3] = {MainConfig.EMU_ALLOW_ANSI != 0, MainConfig.EMU_ALLOW_TTY != 0,
                           MainConfig.EMU_ALLOW_AVATAR != 0};
  if (CurrentUser.Emulation <= 2 && allowed[CurrentUser.Emulation])
    return;
  for (const uint8_t type : {emTty, emAvatar, emAnsi})
    if (allowed[type])
      CurrentUser.Emulation = type;
  if (CurrentUser.Emulation > 2)
    CurrentUser.Emulation = emTty;
}

void ShowLogo() {
  DefaultTerminalType();
  // Off (not HOT_KEYS) until the caller's record or answer sets them: with hot
  // keys the Enter a caller types after the one-key terminal type would answer
  // the next question unasked.
  CurrentUser.HotKeys = 0;
  HookTable.HookClearScreen();
  if (MainFormExists()) {
    MainForm().misUserInfo(false);
    MainForm().misTagList(false);
    MainForm().misEditUser(false);
    MainForm().misSecurity(false);
  }
  SetInputCharSet(0, AllInputChars());
  TeleconferenceActive = false;
  AskingLogonPassword = false;
  g_forbidden_password = false;
  RunSessionScript("logo");
  ShowScreenFile(MainConfig.LOGO.str());
  PutLine("", 0);
  if (IemsiState.IemsiPrompt) {
    // Asks a terminal program that speaks interactive EMSI for its packet;
    // on other terminals the request is blanked out again.
    Put(kEmsiIrq, 0);
    Put("\r", 0);
    if (CurrentUser.Emulation == emTty)
      Put(std::string(14, ' ') + "\r", 0);
    else
      Put(HookTable.HookClearEolCode(), 0);
  }
  if (MainConfig.SHOW_VELVER != 0) {
    Put(HookTable.HookColorCode(7), 0);
    PutLine(VersionBanner, kFull);
  }
}

// The name prompt, or the name given on the command line.
TLogonStep AskLogonName(std::string& name) {
  LogonInProgress = true;
  // A name given here is nobody's packet, whatever an earlier prompt found;
  // an exchange at this prompt finds it anew.
  IemsiState.IemsiLogon = false;
  WipeIemsiPassword();
  CurrentUser.Name = "";
  CurrentUser.ScreenLines = MainConfig.DISPLAY_LINES;
  CurrentUser.Frames = MainConfig.FRAMES == 1 ? 1 : 0;
  TimeRunning = false;
  Put(MainConfig.LOGINSTRING.str(), kFull);
  name = Cut(NormalizeSpaces(TrimSpaces(PresetUserName)), 36);
  if (name.empty()) {
    SetInputCharSet(MainConfig.CAPITALIZENAMES != 0 ? 2 : 0, UserNameCharSet());
    // One exchange a call: a terminal that failed it types its name.
    IemsiState.IemsiPrompt = MainConfig.IEMSI_ENABLE != 0 && !IemsiSessionRan();
    HookTable.HookInputLine(name, 36, 36, 0);
    IemsiState.IemsiPrompt = false;
    if (AppTerminated())
      return TLogonStep::Ended;
    name = Cut(NormalizeSpaces(TrimSpaces(name)), 36);
    SetInputCharSet(0, AllInputChars());
    if (name.empty())
      return TLogonStep::AskAgain;
  } else {
    HookTable.HookWriteLine(PadRightCh(name, ' ', 36), ofRaw);
    PresetUserName.clear();
  }
  // A name from a terminal's packet or the command line keeps the rule of
  // the prompt's characters too; a user the base holds under such a name
  // still finds the record.
  if (!IsValidUserName(name) && !UserExists(name, MainConfig.ALIASES != 0)) {
    LogWrite(lvError, "Logon name refused: it holds characters a name may not have");
    PutLine("|This name holds characters a name may not have.", kColor);
    IemsiState.IemsiLogon = false;
    WipeIemsiPassword();
    return TLogonStep::AskAgain;
  }
  CurrentUser.Name = name;
  LogWrite(lvCaller, name + M(83));
  return TLogonStep::Next;
}

// The access lists (bad, good and noted callers) and the one-word rule.
// known: the user base holds the name.
TLogonStep ScreenLogonName(const std::string& name, bool known) {
  if (Listed(name, MainConfig.BADUSERS_LIST)) {
    ShowScreenFile("~baduser");
    RunSessionScript("baduser");
    LogWrite(lvError, M(334));
    if (Remote())
      PauseMs(2000);
    RunSessionScript("onexit");
    HookTable.HookNormExit();
    return TLogonStep::Ended;
  }
  // The sysop's name is reserved: a remote caller cannot register as the
  // sysop, whom several services trust by name.  Told before the lists greet
  // the name as a trusted caller's.
  if (!known && Remote() && IsSysopName(name)) {
    LogWrite(lvError, "Registration under the sysop's name refused: " + name);
    PutLine("|This name is reserved.", kColor);
    IemsiState.IemsiLogon = false;
    WipeIemsiPassword();
    return TLogonStep::AskAgain;
  }
  if (Listed(name, MainConfig.GOODUSERS_LIST)) {
    LogWrite(lvError, M(335));
    ShowScreenFile("~gooduser");
    RunSessionScript("gooduser");
  }
  NotifyUser = Listed(name, MainConfig.SUXXUSERS_LIST);
  if (NotifyUser)
    LogWrite(lvError, M(348));
  if (MainConfig.ONE_WORD_NAMES == 0 && WordCount(name, csBlank) <= 1 &&
      !(MainConfig.ALIASES != 0 && UserExists(name, true))) {
    Put(MainConfig.NO_ONE_WORD_NAMES.str(), kFull);
    PutLine("", 0);
    return TLogonStep::AskAgain;
  }
  return TLogonStep::Next;
}

TLogonStep LoadKnownCaller(const std::string& name, const TUserLookUp* found = nullptr);

// An unknown name: an IEMSI caller is registered from the terminal's packet
// and then logs on as a known caller; a registration the caller left half
// done goes on, or the caller is offered to register.  look_alike: a record
// looks like the name (found by the walk that looked for the name).
TLogonStep OfferRegistration(const std::string& name, bool look_alike) {
  // A name that only looks like a user's would pass for that user in
  // every list of names.
  if (look_alike) {
    LogWrite(lvError, "Registration refused: the name looks like a user's: " + name);
    PutLine("|This name is taken: please choose another.", kColor);
    IemsiState.IemsiLogon = false;
    WipeIemsiPassword();
    return TLogonStep::AskAgain;
  }
  if (IemsiState.IemsiLogon) {
    RegisterNewUser();
    if (AppTerminated())
      return TLogonStep::Ended;
    // Under the name registered: another line may have taken the first one.
    return LoadKnownCaller(CurrentUser.Name.str());
  }
  if (HasSavedRegistration()) {
    RegisterNewUser();
    return AppTerminated() ? TLogonStep::Ended : TLogonStep::LoggedOn;
  }
  SelectLanguage();
  if (AppTerminated())
    return TLogonStep::Ended;
  Put("|" + L("YOURNAMENOTFOUND"), kFull);
  Put(L("NAME_ENTERED"), kFull);
  HookTable.HookWriteStr(name, ofRaw);
  PutLine("", 0);
  if (CurrentUser.Frames != 0 && !HookTable.HookGotoXYCode(1, 1).empty())
    PutLine("", 0);
  if (HookTable.HookAskYesNo(L("WANTTOREG"), false, 0)) {
    if (AppTerminated())
      return TLogonStep::Ended;
    RegisterNewUser();
    if (AppTerminated())
      return TLogonStep::Ended;
    HookTable.HookJoinLineList(NodeNumber);
    return TLogonStep::LoggedOn;
  }
  if (AppTerminated())
    return TLogonStep::Ended;
  HookTable.HookLineBreak();
  return TLogonStep::AskAgain;
}

// A known name: the caller's record (the one found already, when given),
// the line list, and a record without a password.
TLogonStep LoadKnownCaller(const std::string& name, const TUserLookUp* found) {
  LanguageBeforeLogon = CurrentUser.Language.str();
  if (found)
    TakeFoundUser(*found, CurrentUser, MainConfig.ALIASES != 0);
  else
    FindUser(name, CurrentUser, MainConfig.ALIASES != 0);
  if (CurrentUser.Emulation == emTty) {
    CurrentColorAttr = 3;
    ApplyConsoleAttr();
  }
  if (!NotifyUser && Listed(CurrentUser.Name.str(), MainConfig.SUXXUSERS_LIST)) {
    LogWrite(lvError, M(348));
    NotifyUser = true;
  }
  SetShowFileFilter();
  if (CurrentUser.UserNumber == 0)
    AssignUserNumber(CurrentUser);
  if (UserHasPassword(CurrentUser))
    return TLogonStep::Next;
  if (CurrentUser.Guest == 0) {
    if (Remote()) {
      // Whoever types the name of a record without a password would
      // choose its password: only the sysop's keyboard may do that.
      LogWrite(lvError,
               "Logon refused: the record of " + CurrentUser.Name.str() + " has no password");
      PutLine("|\\12This account has no password: ask the sysop to set one.", kColor);
      if (Remote())
        PauseMs(1000);
      RunSessionScript("onexit");
      HookTable.HookNormExit();
      return TLogonStep::Ended;
    }
    AskUserField(ufPassword);
  }
  return TLogonStep::LoggedOn;
}

// The password, asked until it matches or every try is used.
TLogonStep CheckLogonPassword() {
  PasswordTries = 0;
  VipAnnounced = false;
  for (;;) {
    if (LocalMode && MainConfig.FAST_LOGON != 0)
      return TLogonStep::LoggedOn;
    AskingLogonPassword = true;
    std::string typed;
    // The terminal's password answers the first try; it serves that once.
    const bool from_packet =
        IemsiState.IemsiLogon && PasswordTries == 0 && !IemsiState.Password.empty();
    if (from_packet) {
      typed = TakeIemsiPassword();
      AnnounceVip();
    } else {
      WipeIemsiPassword();
      if (!ReadMaskedInput(L("PASSWORD"), false, typed))
        return TLogonStep::Ended; // hung up, or every try used (the call has ended)
    }
    if (AppTerminated())
      return TLogonStep::Ended;
    AskingLogonPassword = false;
    typed = Cut(typed, 15);
    const bool match = VerifyUserPassword(CurrentUser, typed);
    g_forbidden_password = match && Listed(typed, MainConfig.BADPASSWORDS_LIST);
    std::fill(typed.begin(), typed.end(), '\0');
    if (match)
      return TLogonStep::LoggedOn;
    HookTable.HookLineBreak();
    Put(L("PASSWORD_INCORRECT"), kFull);
    PutLine("", 0);
    // Neither password reaches the log.
    LogWrite(lvError, ReplaceAll(ReplaceAll(M(191), "%pass1%", ""), "%pass2%", ""));
    if (PasswordTries == 0)
      PasswordTries = 1;
  }
}

// The line list holds the names of callers who gave their password: only
// then is the name taken for this line, and a name another line holds
// ends the call.  Whoever merely types a name keeps nobody off the board.
TLogonStep TakeLine() {
  if (NodeNumber == 0 || HookTable.HookJoinLineList(NodeNumber))
    return TLogonStep::LoggedOn;
  LogWrite(lvError, M(342));
  Put("\r\n" + L("ON_ANOTHER_LINE"), kFull);
  if (Remote())
    PauseMs(2000);
  RunSessionScript("onexit");
  HookTable.HookNormExit();
  return TLogonStep::Ended;
}

// Names one call may try at the prompt before it is ended.
constexpr int kLogonNameTries = 10;

// Asks the name until the caller is logged on or registered; false when the
// call ended.
bool IdentifyCaller() {
  for (int tries = 0;; ++tries) {
    if (AppTerminated())
      return false;
    if (tries == kLogonNameTries) {
      LogWrite(lvError, "Too many names tried at the logon: the call is ended");
      RunSessionScript("onexit");
      HookTable.HookNormExit();
      return false;
    }
    std::string name;
    TLogonStep step = AskLogonName(name);
    // One walk of the user base finds the record and, for a new name,
    // whether it looks like a user's.
    TUserLookUp found;
    if (step == TLogonStep::Next) {
      found = LookUpUser(name, MainConfig.ALIASES != 0);
      step = ScreenLogonName(name, found.Index >= 0);
    }
    if (step == TLogonStep::Next)
      step = found.Index >= 0 ? LoadKnownCaller(name, &found)
                              : OfferRegistration(name, found.LookAlike);
    if (step == TLogonStep::Next)
      step = CheckLogonPassword();
    if (step == TLogonStep::LoggedOn)
      step = TakeLine();
    if (step == TLogonStep::Ended)
      return false;
    if (step == TLogonStep::LoggedOn)
      return true;
  }
}

// The caller's language and terminal, and the level with its limits; false
// when the call ended.
bool SetUpCaller() {
  if (UpCaseStr(CurrentUser.Language.str()) != UpCaseStr(LanguageBeforeLogon) ||
      XlatTables.Count > 0)
    LoadUserLanguage();
  const bool allowed[3] = {MainConfig.EMU_ALLOW_ANSI != 0, MainConfig.EMU_ALLOW_TTY != 0,
                           MainConfig.EMU_ALLOW_AVATAR != 0};
  if (CurrentUser.Emulation > 2 || !allowed[CurrentUser.Emulation])
    AskUserField(ufTerminalType);
  if (AppTerminated())
    return false;
  if (CurrentUser.Security == 0) {
    EndWithScreen("~lockout", 339, lvError, 2000);
    return false;
  }
  if (!GetLimits(TodayLimits, CurrentUser.Security)) {
    // The file's path in its own case: the sysop looks for the file by it.
    LogWrite(lvError,
             ReplaceAll(ReplaceAll(M(224), "%level%", NumToStr(CurrentUser.Security)), "%limfile%",
                        TrimSpaces(FitPath(MainConfig.LIMITS_FILE.str(), 30))));
    // The call cannot go on without the level's limits; the node itself is
    // sound, so it ends as after a call and is started again for the next.
    HaltSession(0);
  }
  return true;
}

// The call's clock starts; a new day or a first call (or a guest) starts
// the day's time and limits afresh.
void StartCallTime() {
  CallDate = TodayDays();
  CallTime = NowHHMM();
  if (CurrentUser.RecalcLimits != 0) {
    HookTable.HookRecalcLimits();
    CurrentUser.RecalcLimits = 0;
  }
  TimeRunning = true;
  SessionClockBase = SessionNow();
  const int32_t last_secs =
      ((CurrentUser.LastCallTime >> 8) * 60 + (CurrentUser.LastCallTime & 0xFF)) * 60;
  if (!IsSameDay(CurrentUser.LastCallDay, last_secs)) {
    CurrentUser.SecondsLeft = TodayLimits.TimeLimit * 60;
    CurrentUser.DLLimitKB = TodayLimits.KbLimit;
    CurrentUser.SecondsToday = 0;
    CurrentUser.TodayKB = 0;
    LogWrite(lvDebug, "User's limit updated");
  }
  if (CurrentUser.FirstCallDay == 1 || CurrentUser.Guest != 0) {
    CurrentUser.SecondsLeft = TodayLimits.TimeLimit * 60;
    if (CurrentUser.Guest == 0) {
      CurrentUser.FirstCallDay = TodayDays();
    } else {
      CurrentUser.DLLimitKB = TodayLimits.KbLimit;
      CurrentUser.SecondsToday = 0;
      CurrentUser.TodayKB = 0;
    }
  }
}

// The rules that end the call at once: no time left today, a connection
// too slow for the level, a time outside the level's logon hours.
bool CallAllowed() {
  if (CurrentUser.SecondsLeft <= 0 && CurrentUser.Guest == 0) {
    // The clock runs with no time left: the watchdog would end the call
    // again inside this ending's pause.
    EndingBegun = true;
    Put(L("TIME_EXEEDED"), kFull);
    LogWrite(lvCall, M(102));
    CurrentUser.SecondsLeft = 0;
    if (Remote())
      PauseMs(1000);
    RunSessionScript("onexit");
    HookTable.HookNormExit();
    return false;
  }
  if (Remote() && HookTable.HookGetConnectSpeed() < TodayLimits.MinSpeed) {
    EndWithScreen("~tooslow", 333, lvError, 0);
    return false;
  }
  if (!InAnyTimeWindow(TodayLimits.LoginTime)) {
    ShowScreenFile("~nlogtime");
    Put("\r\n\n" + L("LOGIN_NALLOW"), kFull);
    EndWithScreen("", 327, lvCall, 0);
    return false;
  }
  return true;
}

// The record is saved and the session's areas, protocol and counters set.
void EnterSession() {
  UpdateCallerStatus();
  RestoreUserGroups();
  RestoreUserAreas();
  ProtocolDef = TProtocolDef{};
  if (CurrentUser.Protocol != 0)
    HookTable.HookSelectProtocol(static_cast<char>(CurrentUser.Protocol));
  else
    ProtocolDef.Name = "None";
  if (CurrentUser.Calls == 0 && CurrentUser.Guest == 0) {
    RunSessionScript("regend");
    ShowScreenFile("~regend");
  }
  ++CurrentUser.Calls;
  HookTable.HookMessagesOn();
  ++SysStats.Calls;
  RefreshUserMacros();
  LoadQwkSelection();
  EnableUserControls();
}

} // namespace

void Logon() {
  ShowLogo();
  const bool identified = IdentifyCaller();
  WipeIemsiPassword(); // whatever way the identification ended
  if (!identified)
    return;
  if (AppTerminated())
    return;
  // A password put on the forbidden list since it was chosen is replaced
  // before the logon goes on.
  if (g_forbidden_password) {
    g_forbidden_password = false;
    Put("|" + L("FORBIDDEN_PASSWORD"), kFull);
    AskUserField(ufPassword);
    if (AppTerminated())
      return;
  }
  // Logged on or registered: the caller's language, terminal, level and
  // limits, then the day's time and the first-call rules.
  LogonInProgress = false;
  PasswordTries = 0;
  if (!SetUpCaller())
    return;
  StartCallTime();
  if (!CallAllowed())
    return;
  SaveUser(CurrentUser);
  if (AppTerminated())
    return;
  EnterSession();
}

} // namespace vel
