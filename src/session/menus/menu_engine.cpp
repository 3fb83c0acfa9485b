// vMenus: the menu engine and the command dispatcher.
#include "session/menus/menu_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "files/lists/file_search.h"
#include "files/lists/files_bbs.h"
#include "foundation/config/area_definitions.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/language_files.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/multiline/last_callers.h"
#include "line/multiline/multi_line.h"
#include "platform/application.h"
#include "session/messages/area_choice.h"
#include "session/messages/mail_scan.h"
#include "session/messages/read_messages.h"
#include "session/page_sysop.h"
#include "session/prompts.h"
#include "session/qwk/qwk.h"
#include "session/session_main.h"
#include "session/shell/shell.h"
#include "session/transfers/archive_view.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

// Loads a menu by name, draws it, waits for a hot key and runs the command behind it. ProcessMenu
// makes one run of a menu and returns; ExecuteMenuCommand changes menus only by writing MenuName,
// with MenuStack holding the ones to return to, so the change takes effect on the next ProcessMenu
// call. Menus with an arrow setup go to LightbarMenu, which starts at LightbarIndex; commands that
// change menus set it back to 0. MenuItemDenied decides for both kinds of menu what a caller may
// run. InstallMenuHooks must run before commands that use the HookTable entries it fills.
int32_t LightbarIndex = 0;
bool ScreenChanged = false;

namespace {

constexpr char kMarker = static_cast<char>(255); // DisplayFile: nothing drawn this pass
constexpr int kMsgNotAvailable = 409;

void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }
void PutLine(const std::string& s, uint8_t flags) { HookTable.HookWriteLine(s, flags); }
std::string L(const char* key) { return LangText(key); }
std::string M(int n) { return GetMessageText(n); }
bool HotKeysOn() { return CurrentUser.HotKeys != 0; }
bool HasCursorCode() { return !HookTable.HookGotoXYCode(1, 1).empty(); }
bool Terminated() { return plat::Application().Terminated(); }
bool CallerMeets(uint16_t level, const std::string& flags) {
  return CurrentUser.Security >= level && FlagsMatch(CurrentUser.Flags.str(), flags);
}
// Menu names are kept to 8 characters: LONGMENUNAME becomes LONGMENU.
std::string Name8(const std::string& s) { return s.substr(0, 8); }

// The stack must not be empty; the callers test Count first. The name is copied out before its
// entry is freed.
std::string PopMenuStack() {
  const int32_t last = MenuStack.Count - 1;
  std::string name = Name8(CollectionItemOrEmpty(MenuStack, last));
  CollectionFreeAt(MenuStack, last);
  return name;
}
void EmptyMenuStack() {
  while (MenuStack.Count > 0)
    CollectionFreeAt(MenuStack, MenuStack.Count - 1);
}

// ProcessMenu asks this to tell whether there is still a menu to fall back on. The name main
// counts even when MAINMENU names another menu, and case does not matter.
bool IsMainMenuName(const std::string& name) {
  const std::string main = TrimSpaces(MainConfig.MAINMENU.str());
  return LoCaseStr(name) == "main" || (!main.empty() && LoCaseStr(name) == LoCaseStr(main));
}

// A file of the current area named by the caller (ArcView, Type_File),
// looked for in the area's download directories when its list names it.
bool FileByName(const std::string& parameter, const char* prompt, std::string& name) {
  name = TrimSpaces(parameter);
  if (name.empty())
    name = TrimSpaces(HookTable.HookPromptInput(L(prompt), 12, 2, ""));
  // Only the file name part counts: a directory in the parameter or the answer is dropped, and the
  // file is looked for in the current area.
  name = PathFileName(name);
  if (name.empty() || Terminated())
    return false;
  if (!IsDeviceName(name) && IsInFilesBbs(name)) {
    std::string path;
    MFileSearch(CurrentFileArea.DlPath.str(), name, path);
    // On success name leaves as the path found; otherwise it keeps the bare name for the message
    // below.
    if (!path.empty()) {
      name = path;
      return true;
    }
  }
  Put("|\\12" + L("FILE_NAME"), 7);
  HookTable.HookWriteStr(name, ofRaw);
  Put(L("NOT_FOUND"), 7);
  HookTable.HookPressEnter("");
  return false;
}
} // namespace

void ChangeAreaByList(int32_t command) {
  if (command == mcChange_FArea)
    ChangeFileArea();
  else if (command == mcChange_Msg_Area)
    ChangeMsgArea();
  else if (command == mcChange_FGroup)
    ChangeFileGroup();
  else
    ChangeMsgGroup();
}

// The number is a record number in the matching cache. The record is read into a local and taken
// over only when the read succeeds and its name is not empty, so a number with no area behind it
// leaves the current one in place.
void ChangeAreaByNumber(int32_t command, const std::string& parameter) {
  const int32_t n = StrToIntDef0(TrimSpaces(parameter));
  switch (command) {
  case mcChange_FArea:
    if (OpenFileAreaCache()) {
      TFileAreaRec rec{};
      if (ReadFileAreaRec(rec, n) && !rec.Name.empty()) {
        CurrentFileArea = rec;
        CurrentFileAreaRecNo = n;
      }
      CloseFileAreaCache();
    }
    break;
  case mcChange_Msg_Area:
    if (OpenMsgAreaCache()) {
      TMsgAreaRec rec{};
      if (ReadMsgAreaRec(rec, n) && !rec.Name.empty()) {
        CurrentMsgArea = rec;
        CurrentMsgAreaRecNo = n;
      }
      CloseMsgAreaCache();
    }
    break;
  case mcChange_FGroup:
    if (OpenFileGroupCache()) {
      TAreaGroupRec rec{};
      if (ReadFileGroupRec(rec, n) && !rec.Name.empty())
        CurrentFileGroup = rec;
      CloseFileGroupCache();
    }
    break;
  case mcChange_MGroup:
    if (OpenMsgGroupCache()) {
      TAreaGroupRec rec{};
      if (ReadMsgGroupRec(rec, n) && !rec.Name.empty())
        CurrentMsgGroup = rec;
      CloseMsgGroupCache();
    }
    break;
  }
  RefreshUserMacros();
}

namespace {

// A no to the first question keeps the caller in the menu. After that the order matters: the
// screen file and the logoff scripts come before the wait for output, so their text is still sent,
// and HookNormExit comes last.
void LogOffCommand() {
  if (!HotKeysOn())
    PutLine("", 0);
  if (MainConfig.LOGOFF_ASK != 0 && !HookTable.HookAskYesNo(L("LOGOFF"), true, 4))
    return;
  if (Terminated())
    return;
  if (MainConfig.LOGOFF_MAIL != 0 && HookTable.HookAskYesNo(L("LOGOFF_MESSAGE"), false, 4))
    CommentToSysop("Feedback");
  if (Terminated())
    return;
  LogWrite(lvCall, M(61));
  HookTable.HookShowFile("~logoff");
  HookTable.HookRunScript("logoff");
  HookTable.HookRunScript2("logoff");
  LogWrite(lvExit, "Waiting while OutBuffUsed");
  if (!LocalMode) {
    // At most 200 waits of 50 ms, ten seconds in all, for the last output to leave the port; a
    // closed port ends the wait sooner.
    for (int i = 0; i < 200 && PortIsOpen() && PortOutBuffUsed() > 0; ++i) {
      SleepMs(50);
      plat::Application().ProcessMessages();
    }
  }
  LogWrite(lvExit, "NormExit NOW!");
  HookTable.HookRunScript("onexit");
  if (!LocalMode)
    for (int i = 0; i < 40 && !Terminated(); ++i) {
      SleepMs(50);
      plat::Application().ProcessMessages();
    }
  HookTable.HookNormExit();
}

// The first caller's call is settled as the normal exit settles it (tag
// list, last caller, the board's counters, QWK selection) before the next
// caller logs on, so that nothing of the first call passes to the second.
void ReLogin(std::string& menu_name) {
  const int32_t now = SessionNow();
  // Books the time used so far: with a base of 1000 and now at 1300, SecondsLeft loses 300 and
  // SecondsToday gains them. Moving the base to now keeps them from being booked twice.
  if (TimeRunning) {
    CurrentUser.SecondsLeft -= now - SessionClockBase;
    CurrentUser.SecondsToday += now - SessionClockBase;
    SessionClockBase = now;
  }
  CurrentUser.LastCallDay = CallDate;
  CurrentUser.LastCallTime = CallTime;
  // Without a name there is no record to save. This and the saves below must come before
  // CurrentUser and the tag list are cleared.
  if (!CurrentUser.Name.str().empty())
    SaveUser(CurrentUser);
  SaveQwkSelection();
  SaveTagList();
  AddLastCallerFromSession();
  BookSysStats(MainConfig.PATH.str() + "system.vel");
  SysStatsAtStart = SysStats;
  TagList.Done();
  TaggedBytes = 0;
  CallDownloadKB = 0;
  CallUploadKB = 0;

  CurrentUser = TUserRec{};
  CurrentUser.Emulation = emTty;
  const std::string lang = MainConfig.DEFAULT_LANGFILE.str();
  std::string lang_path = lang;
  // A plain name is looked for in LNG_PATH: english with a LNG_PATH of /bbs/lng becomes
  // /bbs/lng/english.lng. A name that holds a slash keeps its own path.
  if (lang_path.find('/') == std::string::npos) {
    std::string dir = MainConfig.LNG_PATH.str();
    if (!dir.empty() && dir.back() != '/')
      dir += '/';
    lang_path = dir + lang;
  }
  if (PathExtension(lang_path).empty())
    lang_path += ".lng";
  LoadLanguage(LangPrompts, ResolvePath(lang_path));
  CurrentUser.Language = UpCaseStr(PathBaseName(PathFileName(lang))).substr(0, 8);
  LogonInProgress = true;
  TimeRunning = false;
  DeleteSessionTempFiles();
  HookTable.HookLeaveLineList();
  SessionClockBase = SessionStartTime = SessionNow();
  // The next caller starts at the main menu with nothing to return to.
  EmptyMenuStack();
  LightbarIndex = 0;
  menu_name = Name8(LoCaseStr(MainConfig.MAINMENU.str()));
  Logon();
  if (!Terminated())
    RefreshUserMacros();
}

// Adds the files matching the mask to TagList, each checked against the limits and the tags
// already there, then starts the download.
void DownloadWithFile(const std::string& parameter) {
  TSearchRec sr;
  const std::string mask = ResolvePath(parameter);
  if (FindFirst(mask, faReadOnly | faHidden | faSysFile | faArchive, sr) != 0) {
    FindClose(sr);
    HookTable.HookPressEnter(L("FILE_NAME") + parameter + L("NOT_FOUND"));
    return;
  }
  // sr.Name is a bare file name, so the directory of the mask is put before it.
  const std::string dir = SplitPath(mask);
  do {
    const std::string path = dir + sr.Name;
    const int32_t size = static_cast<int32_t>(sr.Size);
    // Counted in KB, each part rounded down: 600 fetched today, 200 tagged and a file of 200 make
    // 1000, which a limit of 1000 already refuses.
    if (size / 1024 + CurrentUser.TodayKB + TaggedBytes / 1024 >= CurrentUser.DLLimitKB &&
        MainConfig.DONTUSEDLLIMITWHENTAGGING == 0) {
      HookTable.HookPressEnter(L("DL_LIMIT_EXCEED"));
      // In a do loop, continue goes on to the FindNext test, so one refused file does not end the
      // search.
      continue;
    }
    const int32_t secs_left = CurrentUser.SecondsLeft - (SessionNow() - SessionClockBase);
    // Ten bits on the line are taken for one byte: 600 seconds at 28800 give 600 * 2880 / 1024 =
    // 1687.5, rounded to 1688 KB.
    const int32_t kb_fit = static_cast<int32_t>(
        std::lround(secs_left * (HookTable.HookGetConnectSpeed() / 10.0) / 1024.0));
    if (size / 1024 + TaggedBytes / 1024 + CurrentUser.TodayKB >= kb_fit && !LocalMode &&
        MainConfig.DONTUSETIMELIMITWHENTAGGING == 0) {
      HookTable.HookPressEnter(L("DL_TIME_LIMIT"));
      continue;
    }
    bool tagged = false;
    for (int32_t i = 0; i < TagList.Count && !tagged; ++i)
      tagged = UpCaseStr(static_cast<TTagEntry*>(TagList.At(i))->FileName) == UpCaseStr(path);
    if (!tagged) {
      TTagEntry e{};
      e.FileName = path;
      e.FileSize = size;
      // The list gets a copy, as e ends with this block. TaggedBytes must grow together with the
      // list, since both limit checks above read it.
      TagList.Insert(CopyTagRecord(e));
      TaggedBytes += size;
    }
  } while (FindNext(sr) == 0);
  FindClose(sr);
  DownloadCommand();
}

} // namespace

// A command whose service is not built yet says so to the caller, and to
// the log once a call, and reports nothing done.
void MenuServiceNotPresent(const char* service) {
  static std::set<std::string> told;
  if (told.insert(service).second)
    LogWrite(lvDebug, std::string(service) + " is not present yet");
  if (!Terminated())
    HookTable.HookPressEnter("|" + M(kMsgNotAvailable));
}

// Prompts for a name when the menu gives none and the caller meets the USERINFO_MINSEC settings;
// otherwise the parameter goes on as it is. An empty name, in either case, makes ShowUserInfo show
// the list.
void UserInfoCommand(const std::string& parameter) {
  if (parameter.empty() &&
      CallerMeets(MainConfig.USERINFO_MINSEC_LEVEL, MainConfig.USERINFO_MINSEC_FLAGS.str())) {
    // The prompt takes only the characters of user names. The set is put back right after it, or
    // later input would be held to the same characters.
    SetInputCharSet(MainConfig.CAPITALIZENAMES != 0 ? 2 : 0, UserNameCharSet());
    const std::string name = HookTable.HookPromptInput(L("USER_NAME"), 36, 2, "");
    SetInputCharSet(0, AllInputChars());
    if (!Terminated())
      HookTable.HookUserInfo(name);
  } else {
    HookTable.HookUserInfo(parameter);
  }
  SetInputCharSet(0, AllInputChars());
}

// Asked when a menu is drawn and again when a key is pressed, so a change of the caller's level or
// flags in between counts.
bool MenuItemDenied(const MenuItem& item) { return !CallerMeets(item.Level, item.Flags.str()); }

namespace {

// FileList (of the current area, or of the one numbered) and Show_Raw_Dir.
void ListFileAreaCommand(int32_t Command, const std::string& Parameter) {
  const TFileAreaRec saved_area = CurrentFileArea;
  const int32_t saved_rec_no = CurrentFileAreaRecNo;
  const bool by_number = Command == mcFileList && !TrimSpaces(Parameter).empty();
  if (by_number && OpenFileAreaCache()) {
    TFileAreaRec rec{};
    if (ReadFileAreaRec(rec, StrToIntDef0(TrimSpaces(Parameter))) && !rec.Name.empty())
      CurrentFileArea = rec;
    CloseFileAreaCache();
  }
  // Checked after the switch, so it is the level and flags of the listed area that count.
  if (!CallerMeets(CurrentFileArea.ListLevel, CurrentFileArea.ListFlags.str())) {
    if (HotKeysOn())
      PutLine("", 0);
    HookTable.HookPressEnter(L("SECURITYLOW"));
  } else {
    SetAppTitle(Command == mcFileList ? "browsing file area contents"
                                      : "browsing file area as a raw dir");
    LogWrite(lvCall, M(62) + StripColorCodes(CurrentFileArea.Name.str(), true));
    ResetLineCount(0);
    bool any_listed = false;
    ListFiles("*.*", "", false, any_listed, Command == mcShow_Raw_Dir);
  }
  if (by_number && !Terminated()) {
    CurrentFileArea = saved_area;
    CurrentFileAreaRecNo = saved_rec_no;
  }
}

// Exec: a door or another program.
void ExecCommand(const std::string& Parameter) {
  const std::string command = HookTable.HookBuildDoorCmdLine(Parameter);
  SetAppTitle("executing external program");
  LogWrite(lvSystem, M(67) + command);
  // A negative code means the program did not start; any other is logged as its result.
  const int32_t code = HookTable.HookRunExternal(command, true, true);
  if (code < 0)
    LogWrite(lvError, "The external program could not be started: " + command);
  else
    LogWrite(lvSystem, M(35) + NumToStr(code));
}

// Send_Msg: a line to the caller of another line.
void SendMessageCommand() {
  const uint8_t line = HookTable.HookAskLineNumber();
  if (line == 0)
    return;
  if (!HookTable.HookLineFlagExists(line)) {
    HookTable.HookPressEnter("|" + L("MULTI_LINE_DISABLE"));
    return;
  }
  // The field of 55 scrolls over the whole text a message carries: nothing
  // typed within it is lost on the way.
  const std::string text =
      PromptInputField(L("MULTI_SEND_MSG"), kLineMessageLen, 55, efEmptyOk | efScroll, "");
  HookTable.HookSendLineMessage(line, text, 0);
  LogWrite(lvCall, M(72) + NumToStr(line));
}

// Exec_Script: a script of the language's script directory.
void ExecScriptCommand(const std::string& Parameter) {
  if (!HookTable.HookRunScript.Installed()) {
    MenuServiceNotPresent("The script language");
    return;
  }
  static constexpr TCharSet blank{" "};
  const std::string script = ExtractWord(1, Parameter, blank);
  const std::string path = ResolvePath(BuildFileName(script, "vrs", GetPrompt(229)));
  if (!script.empty() && ::access(path.c_str(), R_OK) == 0) {
    SetAppTitle("executing script " + PathFileName(path));
    // The path in its own case: the sysop looks for the script by it.
    LogWrite(lvScript, M(347) + TrimSpaces(FitPath(path, 50)));
    HookTable.HookRunScript(Parameter);
  } else {
    LogWrite(lvError, M(6) + TrimSpaces(FitPath(path, 50)) + M(7));
  }
}

} // namespace

// MenuName goes in and out: Gosub_Menu, Goto_Menu, Return and Re_Login write it, and ProcessMenu
// tells from it that the menu has changed. The result is true for done, ignored and unknown
// commands alike.
bool ExecuteMenuCommand(int32_t Command, const std::string& Parameter, std::string& MenuName) {
  SetShownFileName("");
  SetAppTitle("");
  ScreenChanged = true;
  // The table is indexed by the command code, so codes outside 1 to kMenuCommandCount must not
  // reach it.
  if (Command >= 1 && Command <= kMenuCommandCount) {
    std::string text = MenuCommandTable[Command];
    if (!Parameter.empty())
      text += " (" + Parameter + ")";
    LogWrite(lvDebug, text.substr(0, 80));
  }
  // With a NodeNumber of 0, the commands that deal with other lines do nothing.
  if (NodeNumber == 0 &&
      (Command == mcSend_Msg || Command == mcSet_Msg_Off || Command == mcSet_Msg_On ||
       Command == mcLine_List || Command == mcConference))
    return true;
  if (CurrentUser.Frames == 0)
    PutLine("", 0);
  switch (Command) {
  case mcGosub_Menu:
    // The old name must be pushed before MenuName takes the new one, or Return would come back to
    // the same menu.
    CollectionInsertString(MenuStack, UpCaseStr(MenuName));
    MenuName = Name8(Parameter);
    LightbarIndex = 0;
    break;
  case mcDownLoad:
    if (Parameter.empty())
      DownloadCommand();
    else
      DownloadWithFile(Parameter);
    break;
  case mcUpLoad: {
    // Drops the recipient left by an earlier private upload, so that it does not carry over to
    // this one.
    PersonalRecipient.clear();
    // A directory given in the menu takes the place of the area's upload path for this one
    // transfer.
    const auto saved = CurrentFileArea.UlPath;
    if (!Parameter.empty())
      CurrentFileArea.UlPath = AddBackSlash(Parameter);
    TransferFiles(Parameter, 1, 1);
    CurrentFileArea.UlPath = saved;
    break;
  }
  case mcUpLoad_Priv:
    PersonalRecipient = Parameter.substr(0, 36);
    TransferFiles(Parameter, 1, 2);
    break;
  case mcReturn:
    // With nothing to return to, Return ends the call as LogOffCommand does: the onexit script,
    // then the normal exit.
    if (MenuStack.Count == 0) {
      HookTable.HookRunScript("onexit");
      HookTable.HookNormExit();
    } else {
      MenuName = PopMenuStack();
      LightbarIndex = 0;
    }
    break;
  case mcLogOff:
    LogOffCommand();
    break;
  case mcChange_FArea:
  case mcChange_Msg_Area:
  case mcChange_FGroup:
  case mcChange_MGroup:
    if (TrimSpaces(Parameter).empty())
      ChangeAreaByList(Command);
    else
      ChangeAreaByNumber(Command, Parameter);
    break;
  case mcUser_Info:
    UserInfoCommand(Parameter);
    break;
  case mcMsg_Post:
    PostInArea(Parameter);
    break;
  case mcFileList:
  case mcShow_Raw_Dir:
    ListFileAreaCommand(Command, Parameter);
    break;
  case mcArcView: {
    std::string name;
    if (FileByName(Parameter, "QUERY_ARCNAME", name)) {
      HookTable.HookClearScreen();
      ViewArchive(name);
    }
    break;
  }
  case mcType_File: {
    std::string name;
    if (FileByName(Parameter, "ASK_FILE_NAME", name)) {
      PutLine("", 0);
      TypeTextFile(name);
      // The menu's screen would cover the last page at once.
      if (!Terminated())
        HookTable.HookPressEnter("");
    }
    break;
  }
  case mcDisplay_File:
    // The path as it is on disk: the sysop looks for that file.
    LogWrite(lvCall,
             M(63) + ResolvePath(BuildFileName(Parameter, EmulationExtension(CurrentUser.Emulation),
                                               GetPrompt(1))));
    HookTable.HookShowFile(Parameter);
    break;
  case mcPage_SysOp:
    PageSysop(Parameter);
    break;
  case mcShell:
    LogWrite(lvCall, M(64));
    HatchWayShell();
    if (!Terminated())
      LogWrite(lvCall, M(222));
    break;
  case mcMsg_Read:
    SetAppTitle("reading messages");
    LogWrite(lvCall, M(65) + CurrentMsgArea.Name.str());
    ReadMessages(0);
    break;
  case mcMsg_List:
    SetAppTitle("browsing messages list");
    LogWrite(lvCall, M(66) + CurrentMsgArea.Name.str());
    ListMessages();
    break;
  case mcRe_Login:
    ReLogin(MenuName);
    break;
  case mcSystem_Info:
    ShowSystemInfo();
    break;
  case mcGoto_Menu:
    // Unlike Gosub_Menu, Goto_Menu forgets the way back: a later Return ends the call unless a
    // Gosub_Menu came in between.
    EmptyMenuStack();
    MenuName = Name8(Parameter);
    LightbarIndex = 0;
    break;
  case mcExec:
    ExecCommand(Parameter);
    break;
  case mcScan_NewFiles:
    ScanFileAreas("*.*", true, 0, "");
    break;
  case mcScan_PrivMail:
    ScanPersonalMail();
    break;
  case mcSend_Msg:
    SendMessageCommand();
    break;
  case mcSet_Msg_Off:
    LogWrite(lvCall, M(71));
    HookTable.HookMessagesOff();
    HookTable.HookPressEnter("|" + L("MULTI_MSGS_DISABLE"));
    break;
  case mcSet_Msg_On:
    LogWrite(lvCall, M(70));
    HookTable.HookMessagesOn();
    HookTable.HookPressEnter("|" + L("MULTI_MSGS_ENABLE"));
    break;
  case mcLine_List:
    LogWrite(lvCall, M(73));
    HookTable.HookShowWhoIsOn(0);
    HookTable.HookPressEnter("");
    break;
  case mcChange_Param:
    // A letter from A to P gives field 1 to 16, so C gives 3. Anything else, an empty parameter
    // included, does nothing.
    if (!Parameter.empty() && Parameter[0] >= 'A' && Parameter[0] <= 'P')
      AskUserField(static_cast<uint8_t>(Parameter[0] - 'A' + 1));
    break;
  case mcTodays_Callers:
    ShowTodaysCallers();
    break;
  case mcNews:
    HookTable.HookShowNews(false);
    break;
  case mcGlobal_Search: {
    std::string mask = Parameter;
    if (mask.empty())
      mask = HookTable.HookPromptInput(L("SEARCH_MASK"), 12, 2, "");
    mask = TrimSpaces(mask);
    if (!mask.empty() && !Terminated())
      ScanFileAreas(mask, false, 2, "");
    break;
  }
  case mcConference:
    HookTable.HookTeleconference();
    break;
  case mcExec_Script:
    ExecScriptCommand(Parameter);
    break;
  case mcNext_MsgArea:
  case mcPrev_MsgArea:
    StepMsgArea(Command == mcNext_MsgArea ? 1 : -1);
    break;
  case mcNext_FileArea:
  case mcPrev_FileArea:
    StepFileArea(Command == mcNext_FileArea ? 1 : -1);
    break;
  case mcNext_FileGroup:
  case mcPrev_FileGroup:
    StepFileGroup(Command == mcNext_FileGroup ? 1 : -1);
    break;
  case mcNext_MsgGroup:
  case mcPrev_MsgGroup:
    StepMsgGroup(Command == mcNext_MsgGroup ? 1 : -1);
    break;
  case mcDownLoad_QWK:
    DownloadQwkPacket();
    break;
  case mcUpLoad_QWK:
    UploadQwkReplies();
    break;
  case mcSelect_QWK:
    ChooseQwkAreas();
    break;
  case mcTelnet:
    TelnetGateway(Parameter);
    break;
  case mcFinger:
    FingerPrompt(Parameter);
    break;
  default: // Display_Text, HTML, Exec_Rexx and unknown codes do nothing
    break;
  }
  return true;
}

namespace {

// The keys of every item of the menu but its text lines, at most 100.
std::string AllHotKeys() {
  std::string keys;
  for (int32_t i = 0; i < MenuItems.Count && keys.size() < 100; ++i) {
    const MenuItem& item = MenuItemAt(i);
    // A space and 0 both stand for no hot key.
    if (item.Command != mcDisplay_Text && item.Key != ' ' && item.Key != 0)
      keys += static_cast<char>(item.Key);
  }
  return keys;
}

} // namespace

void ProcessMenu(std::string& MenuName) {
  plat::Application().ProcessMessages();
  if (Terminated())
    return;
  // A menu that cannot be loaded is replaced by the one on top of the stack or, with an empty
  // stack, by the main menu, which the next call then tries. Only when the main menu itself fails
  // does the session halt, or the fallback would go round without end.
  if (!LoadMenu(MenuName)) {
    if (MenuStack.Count > 0) {
      MenuName = PopMenuStack();
    } else if (!IsMainMenuName(MenuName)) {
      // Nothing to return to: the main menu is the way back.
      MenuName = Name8(LoCaseStr(TrimSpaces(MainConfig.MAINMENU.str())));
      if (MenuName.empty())
        MenuName = "main";
    } else {
      LogWrite(lvError, M(60) + MenuFilePath(MenuName));
      HaltSession(204);
    }
    return;
  }
  const std::string saved_display = MenuHeaderData.DisplayFile.str();
  const bool lightbar = MenuHeaderData.ArrowsSetup[0] != 0 && MenuHeaderData.ArrowsSetup[1] != 0;
  for (;;) { // redraw point
    RefreshUserMacros();
    HookTable.HookShowIncomingMessage();
    int32_t last_redraw = SecsThisYear();
    std::string display = TrimSpaces(saved_display);
    if (display == std::string(1, kMarker))
      display.clear();
    if (!display.empty())
      ShowTextFile(ResolvePath(
          BuildFileName(display, EmulationExtension(CurrentUser.Emulation), GetPrompt(1))));
    else if (!lightbar)
      HookTable.HookClearScreen();
    std::string hot_keys;
    bool all_keys = false; // every item's key is in hot_keys already
    bool skip = false;
    SetShownFileName(TrimSpaces(GetPrompt(2)) + "/" + MenuName + ".mnu");
    SetAppTitle(("browsing menu " + MenuName).substr(0, 22) + ".mnu");
    // Input is waiting already, so the item texts and the prompt are not drawn: with kMarker in it
    // display is no longer empty, which is what the drawing below tests.
    if (!StackedCommand.empty() || !StuffedKeys.empty()) {
      skip = true;
      display = std::string(1, kMarker);
    }
    if (lightbar) {
      LightbarMenu(MenuName);
      return;
    }
    const std::string start_name = MenuName;
    for (int32_t i = 0; i < MenuItems.Count; ++i) {
      MenuItem& item = MenuItemAt(i);
      if (HotKeysOn() && !skip && KeyAvailable()) {
        ReturnOnSysopKey = true;
        const char key = UpCaseCyr(GetKey());
        if (Terminated())
          return;
        ReturnOnSysopKey = false;
        if (!SysopKeyHit) {
          // The key typed ahead is looked for among every item, secured
          // ones too, so that it is answered rather than ignored.
          hot_keys = AllHotKeys();
          all_keys = true;
          StuffKeys(std::string(1, key));
          FlushInput();
          display = std::string(1, kMarker);
          skip = true;
        }
      }
      // The space keeps a text line out of hot_keys, so the key loop does not act on it.
      if (item.Command == mcDisplay_Text)
        item.Key = ' ';
      const bool usable = !MenuItemDenied(item);
      if (item.AutoRun != 0 && usable) {
        ExecuteMenuCommand(item.Command, item.Parameter.str(), MenuName);
        // Return is tested by itself, as the menu popped from the stack may bear the same name as
        // this one.
        if (Terminated() || MenuName != start_name || item.Command == mcReturn)
          return;
      }
      // With SHOW_SECURED 1 the key of a denied item is left out here and so goes unanswered. With
      // other values it is taken, and the key loop then refuses it.
      if (!all_keys && item.Key != ' ' && item.Key != 0 && hot_keys.size() < 100 &&
          (usable || MainConfig.SHOW_SECURED != 1))
        hot_keys += static_cast<char>(item.Key);
      if (display.empty()) {
        // A value of 0 shows a denied item like the others, 1 shows it in the MENUS_HIDDEN colour,
        // and other values write only the '|' signs of its text: Files|Area| gives ||.
        if (usable || MainConfig.SHOW_SECURED == 0)
          Put(item.Text.str(), 7);
        else if (MainConfig.SHOW_SECURED == 1)
          Put(HookTable.HookColorCode(MainConfig.MENUS_HIDDEN) +
                  StripColorCodes(item.Text.str(), false),
              7);
        else
          Put(std::string(static_cast<std::size_t>(CharCount(item.Text.str(), '|')), '|'), 6);
      }
    }
    if (!skip) {
      if (MenuHeaderData.WriteHotKeys != 0) {
        PutLine("", 0);
        PutLine("[" + hot_keys + "]", 0);
      }
      const bool framed = DrawInputFrame();
      if (!framed)
        PutLine("", 0);
      Put(framed ? FramedPrompt(MenuHeaderData.Prompt.str()) : MenuHeaderData.Prompt.str(), 7);
    }
    bool redraw = false;
    while (!redraw) {
      ReadStackedCommand();
      const char key = UpCaseCyr(GetKey());
      if (Terminated())
        return;
      // A key that is not in hot_keys redraws the menu if CRINMENU is on and two seconds have
      // passed since the drawing or the last such key; a quicker one only starts the count anew.
      // At the turn of the year now falls below last_redraw, which counts as due.
      if (key == 0 || hot_keys.find(key) == std::string::npos) {
        if (MainConfig.CRINMENU == 0)
          continue;
        const int32_t now = SecsThisYear();
        if (now - last_redraw >= 2 || now < last_redraw)
          redraw = true;
        else
          last_redraw = now;
        continue;
      }
      if (HotKeysOn()) {
        // The cast keeps letters above 127 in the echo; where char is signed they would be
        // negative and fail the test.
        if (static_cast<uint8_t>(key) > 31)
          Put(std::string(1, key), 0);
      } else if (StackedCommand.empty()) {
        PutLine("", 0);
      }
      if (StuffedKeys.empty() && StackedCommand.empty())
        PutLine("", 0);
      else if (HotKeysOn() && !HasCursorCode())
        PutLine("", 0);
      HookTable.HookShowIncomingMessage();
      // The first item with the key decides, denied or not; a later item with the same key is not
      // reached.
      for (int32_t i = 0; i < MenuItems.Count; ++i) {
        const MenuItem item = MenuItemAt(i);
        if (static_cast<char>(item.Key) != key)
          continue;
        if (MenuItemDenied(item)) {
          if (HotKeysOn())
            PutLine("", 0);
          // With SHOW_SECURED 2 the item's words were not shown, so no refusal is given and the
          // menu is just drawn again.
          if (MainConfig.SHOW_SECURED != 2)
            HookTable.HookPressEnter(L("SECURITYLOW"));
          redraw = true;
          break;
        }
        HookTable.HookLineBreak();
        ExecuteMenuCommand(item.Command, item.Parameter.str(), MenuName);
        return;
      }
      if (!redraw)
        return; // a hot key of no item: the menu runs again
    }
  }
}

// The entries set here hold even if InstallTransferHooks writes the same ones, as they come after
// it. UserInfoCommand reaches ShowUserInfo only through HookUserInfo.
void InstallMenuHooks() {
  InstallTransferHooks();
  HookTable.HookUserInfo = ShowUserInfo;
  HookTable.HookShowNews = ShowNews;
  HookTable.HookTelnetGateway = TelnetGateway;
}

} // namespace vel
