// The HatchWay shell's entry, prompt loop, command table and help.
#include "session/shell/shell.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "foundation/config/hatchway_config.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "platform/application.h"
#include "session/prompts.h"
#include "session/shell/shell_output.h"

namespace vel {

using namespace hwout;

// Runs the HatchWay command prompt for one caller. HatchWayShell loads the configuration, checks
// the caller's right of entry, moves the process into the start directory and hands over to
// HatchWayCommandLoop. The loop has ParseHatchWayLine split each typed line, deals itself with
// drive changes, EXIT and HELP, and passes the rest to RunCommand, which checks rights and
// parameter count before calling the handler from the table. The current directory is that of the
// process itself, so it is saved before the shell starts and restored afterwards.
THatchWayConfig HatchWayConfig;
std::string HatchWayMessage;

// The position of an entry is also its number for HatchWayCommandAllowed, so the order must stay
// that of the THatchWayCommand enum. EXIT has no handler because the loop ends on it; its entry
// serves the help.
const THatchWayCommandEntry HatchWayCommands[kHatchWayCommands] = {
    {"CLS", "Clears the screen.", "", HwCls, 0},
    {"CD", "Changes current directory.", "CD [drive][path]", HwCd, 1},
    {"DIR", "Displays directory contents.", "DIR [drive][path][wildcard]", HwDir, 0},
    {"TREE", "Displays the directory tree of current disk.", "", HwTree, 0},
    {"MKDIR", "Makes directory with the name specified.", "MKDIR [drive][dirname]", HwMkdir, 1},
    {"RMDIR", "Removes directory specified.", "RMDIR [drive][path]", HwRmdir, 1},
    {"DIRSIZE", "Calculates size of the directory contents.", "DIRSIZE [drive][path]", HwDirSize,
     1},
    {"DEL", "Deletes file(s) specified.", "DEL [wildcard1] [wildcard2] ...", HwDel, 1},
    {"REN", "Renames or moves fromfile to tofile.", "REN [fromfile] [tofile]", HwRen, 2},
    {"COPY", "Copies file(s).", "COPY [fromfilewildcard] [topath]", HwCopy, 2},
    {"ARCVIEW", "Displays contents of the arcived file specified.",
     "ARCVIEW [drive][path][archived file name]", HwArcView, 1},
    {"TYPE", "Displays text file.", "TYPE [drive][path][filename]", HwType, 1},
    {"LOCATE", "Searches for files matching wildcard specified.", "LOCATE [wildcard]", HwLocate, 1},
    {"SHELL", "Runs the program specified.", "SHELL [command line]", HwShell, 1},
    {"BOOT", "Reboots the system.", "", HwBoot, 0},
    {"DATE", "Changes system date.", "DATE [new date]", HwDate, 0},
    {"TIME", "Changes system time.", "TIME [new time]", HwTime, 0},
    {"XDEL", "Deletes directory with all the subdirs.", "XDEL [drive][path]", HwXDel, 1},
    {"UL", "Uploads file(s) into current directory.", "", HwUl, 0},
    {"DL", "Downloads file(s) specified.", "DL [file1] [file2] ...", HwDl, 1},
    {"EDIT", "Invokes internal editor to edit the text file specified.", "EDIT [filename]", HwEdit,
     1},
    {"EXIT", "Exits internal Veltrin HatchWay.", "", nullptr, 0},
    {"TASKLIST", "Displays list of the programs currently running.", "", HwTaskList, 0},
    {"KILL", "Kills the task specified.", "KILL [pid]", HwKill, 1},
};

namespace {

const char kRule = static_cast<char>(0xC4);

void Banner() {
  HookTable.HookClearScreen();
  const std::string rule(79, kRule);
  PutLine(Color(7) + rule);
  PutLine(std::string(13, ' ') + Color(11) + "Command processor for " + Color(14) + "VELTRIN " +
          Color(11) + "communications soft");
  PutLine(std::string(13, ' ') + Color(14) + "Veltrin for Linux: the board's disks at your prompt");
  PutLine(Color(7) + rule);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char dmy[16], hms[16];
  std::strftime(dmy, sizeof dmy, "%d-%m-%Y", &tm);
  std::strftime(hms, sizeof hms, "%H:%M:%S", &tm);
  // ConvertDateMask reads the date by the mask "DD-MM-YYYY", so the strftime format above must
  // keep that same order and width.
  Put(Color(15) + ConvertDateMask(dmy, "DD-MM-YYYY", MainConfig.DATE_MASK.str()) + " " + hms);
  PutLine(Color(7));
  PutLine("If you need help, type \"HELP\" or \"<command> /?\"");
}

// Changes to the start directory, judged like every other path.
// Changes to the start directory; when it cannot be entered, why (empty
// when the directory itself is missing, the case of the plain message).
bool EnterStartDir(const std::string& start, std::string& why) {
  // Cleared first because HatchWayShell tells the failures apart by it: false with an empty reason
  // means that the path was acceptable but the change of directory failed.
  why.clear();
  // A "\" of the control file is this system's "/", not the caller's drive.
  const std::string dir = start.empty() || start[0] != '\\' ? start : NativePath(start);
  const std::string native = HatchWayNativePath(dir);
  if (native.empty()) {
    const std::string t = TrimSpaces(dir);
    // With "D:\BBS" and no directory mapped to D, the native path is empty and the second
    // character is the colon, so the reason names drive D.
    if (t.size() >= 2 && t[1] == ':') {
      const std::string letter(1, UpCaseCyr(t[0]));
      why = "drive " + letter + ": has no directory (VELTRIN_DRIVE_" + letter +
            " is not set where the node starts)";
    } else {
      why = "no START_DIR is given in the HatchWay configuration";
    }
    return false;
  }
  if (!PathOnOpenDrive(dir, HatchWayConfig, CurrentUser.Security)) {
    // The drive is looked up again only to word the reason. Links are followed first, so the
    // letter named is that of the drive where the directory really lies.
    const char drive = DriveOfResolvedPath(ResolveForJudging(native, true));
    if (drive == 0)
      why = "it lies on no drive of the shell";
    else
      why = std::string("drive ") + drive + ": is not open to level " +
            NumToStr(CurrentUser.Security) + " (DRIVE_" + drive + " of the HatchWay configuration)";
    return false;
  }
  return ChDirNoSlash(native);
}

void ChangeDrive(char letter) {
  // The right to the drive is tested before its root is looked up, so a caller without it gets the
  // same answer whether or not the letter is mapped.
  if (!HatchWayDriveAllowed(HatchWayConfig, letter, CurrentUser.Security)) {
    Put("|" + LangText("SECURITYLOW") + "|", 7);
    return;
  }
  // A change of drive goes to the root of that drive; no current directory is remembered per
  // drive.
  const std::string root = HatchWayDriveRoot(letter);
  if (root.empty() || !ChDirNoSlash(root)) {
    Put(Color(12));
    PutLine("");
    PutLine("Invalid drive specified or the drive isn't ready.");
    return;
  }
  Put(Color(3));
  PutLine("");
  PutLine("Drive changed to " + std::string(1, letter) + ":");
  HatchWayLog("drive changed to " + std::string(1, letter) + ":");
}

void RunCommand(const THatchWayLine& line) {
  const int n = FindHatchWayCommand(line.Command);
  // An empty std::function throws when called, so an entry without a handler is answered like an
  // unknown word.
  if (n < 0 || !HatchWayCommands[n].Handler) {
    Put(Color(12));
    PutLine("");
    PutLine("Unknown command entered.");
    return;
  }
  const THatchWayCommandEntry& cmd = HatchWayCommands[n];
  // "<command> /?" asks for the command's help.
  if (line.Params == "/?") {
    // Answered before the rights check, so the help of a command can be read even by a caller who
    // may not run it.
    ShowHatchWayHelp(line.Command);
    return;
  }
  if (!HatchWayCommandAllowed(HatchWayConfig, n, CurrentUser.Security, CurrentUser.Flags.str())) {
    PutLine("|" + LangText("SECURITYLOW"), 7);
    return;
  }
  // Only a minimum is enforced: "REN A" has one word where two are needed and stops here, while
  // surplus words reach the handler.
  if (HatchWayParamCount(line.Params) < cmd.MinParams) {
    // The command word is the caller's: written as it is.
    Put("\\12|Wrong number of parameters for command \\15", 6);
    Put(Printable(line.Command), ofRaw);
    Put("\\12.|Type \\15HELP ", 6);
    Put(Printable(line.Command), ofRaw);
    PutLine(" \\12to see more info about its usage.", 6);
    return;
  }
  // The handler receives the parameters as one text and has to split them itself.
  cmd.Handler(line.Params);
}

} // namespace

void HatchWayLog(const std::string& text) {
  // Only the kept message is cut to 100 characters; the log line gets the whole text.
  HatchWayMessage = text.substr(0, 100);
  LogWrite(lvCall, "HatchWay: " + text);
}

int HatchWayParamCount(const std::string& params) { return WordCount(params, csBlank); }

// The comparison is exact, so the word must already be in upper case, as ParseHatchWayLine and
// ShowHatchWayHelp make it.
int FindHatchWayCommand(const std::string& word) {
  for (int i = 0; i < kHatchWayCommands; ++i)
    if (word == HatchWayCommands[i].Name)
      return i;
  return -1;
}

THatchWayLine ParseHatchWayLine(const std::string& text) {
  THatchWayLine out;
  const std::string line = TrimSpaces(text);
  if (line.empty())
    return out;
  const size_t blank = line.find(' ');
  // Only the command word is raised to upper case: "ren a.txt B" gives "REN" and "a.txt B", so
  // names keep the case they were typed in.
  out.Command = UpCaseStr(line.substr(0, blank));
  out.Params = blank == std::string::npos ? "" : TrimSpaces(line.substr(blank + 1));
  // "X:" (or "X:\") alone changes the drive; with more words after it the
  // line is a drive change used wrongly.
  if (line.size() >= 2 && line[1] == ':' &&
      (blank == std::string::npos ? line.size() : blank) <= 3) {
    // "D:" and "D:\" set Drive to D, while "D: X", "D:X" and "1:" set BadDriveUse. "D:\X" has a
    // first word of four characters and never gets here, so it stays an ordinary command word.
    // Command is filled in all these cases, so the caller must look at BadDriveUse and Drive
    // before it.
    const char up = UpCaseCyr(line[0]);
    if (WordCount(line, csBlank) > 1)
      out.BadDriveUse = true;
    else if (up >= 'A' && up <= 'Z' && (line.size() == 2 || IsPathDelim(line[2])))
      out.Drive = up;
    else
      out.BadDriveUse = true;
  }
  return out;
}

void ShowHatchWayHelp(const std::string& CommandName) {
  const std::string name = UpCaseStr(TrimSpaces(CommandName));
  if (!name.empty()) {
    const int n = FindHatchWayCommand(name);
    // An unknown name returns without any output.
    if (n < 0)
      return;
    PutLine(std::string("\\03|") + HatchWayCommands[n].Description, 6);
    if (*HatchWayCommands[n].Usage != '\0')
      PutLine(std::string("|") + HatchWayCommands[n].Usage, 6);
    return;
  }
  PutLine("");
  PutLine("\\15Veltrin HatchWay supported commands", 6);
  PutLine("\\08" + std::string(34, kRule), 6);
  Put(Color(7));
  std::string row;
  for (int i = 0; i < kHatchWayCommands; ++i) {
    // A row is written only once it holds six names of ten columns. The 24 entries fill four rows
    // exactly; with a count that is not a multiple of six, the last names would need a write after
    // the loop.
    row += PadRightCh(HatchWayCommands[i].Name, ' ', 10);
    if (i % 6 == 5) {
      PutLine(row);
      row.clear();
    }
  }
  PutLine("||\\12Type HELP <Command> for help on a specified command.", 6);
}

void HatchWayCommandLoop() {
  SetAppTitle("hatchway");
  while (!Terminated()) {
    PutLine("");
    // A directory of 55 characters leaves an input field of 79 - 55 - 1 = 23 columns; a short one
    // such as "C:/" would leave 75 and is held to 60.
    const std::string dir = UpCaseStr(TrimSpaces(DisplayPath(ShellCurrentDir(), 55)));
    HookTable.HookShowIncomingMessage();
    Put(Color(15));
    // Written raw, so that characters of a directory name are not taken for colour or macro codes.
    HookTable.HookWriteStr(dir, ofRaw);
    Put(">" + Color(7));
    // The field scrolls within the prompt's row: after a long directory it
    // is narrower than 60, so that nothing reaches past column 79.
    const int field = std::min(60, 79 - static_cast<int>(dir.size()) - 1);
    std::string text;
    HookTable.HookInputLine(text, 255, field, 10 | efScroll);
    SessionTick();
    // The input can come back because the call ended; the check keeps a half-typed line from being
    // run.
    if (Terminated())
      return;
    const THatchWayLine line = ParseHatchWayLine(text);
    if (line.Command.empty())
      continue;
    if (line.BadDriveUse) {
      Put(Color(12));
      PutLine("");
      PutLine("Incorrect usage.");
      continue;
    }
    if (line.Drive != 0) {
      ChangeDrive(line.Drive);
      continue;
    }
    // Tested before the table is consulted, so "EXIT /?" leaves the shell too instead of showing
    // help.
    if (line.Command == "EXIT")
      return;
    // HELP has no table entry; without this branch RunCommand would call it unknown.
    if (line.Command == "HELP") {
      ShowHatchWayHelp(line.Params);
      continue;
    }
    RunCommand(line);
  }
}

void HatchWayShell() {
  HatchWayActive = true;
  // The defaults are set before loading, so nothing from an earlier entry into the shell carries
  // over, and again after a failed load, which may have filled part of the record.
  SetHatchWayDefaults(HatchWayConfig);
  // An unreadable configuration leaves every command but CLS closed.
  if (!LoadHatchWayConfig(MainConfig.HATCHWAY_CTL.str(), HatchWayConfig))
    SetHatchWayDefaults(HatchWayConfig);
  char cwd[PATH_MAX];
  // When the current directory cannot be read there is nothing to return to, and the change back
  // at the end is skipped.
  const bool have_cwd = ::getcwd(cwd, sizeof cwd) != nullptr;
  if (!HatchWayEnterAllowed(HatchWayConfig, CurrentUser.Security, CurrentUser.Flags.str())) {
    // A refused caller sees only this text, yet still passes through the clean-up at the end of
    // the function.
    HookTable.HookPressEnter(LangText("SECURITYLOW"));
  } else {
    Banner();
    ClearGlobalList();
    const std::string start = HatchWayConfig.StartDir.str();
    std::string why;
    if (EnterStartDir(start, why)) {
      HatchWayCommandLoop();
    } else if (why.empty()) {
      HookTable.HookPressEnter(Color(14) + start + " directory is invalid.");
    } else {
      // A drive that is not set up is no fault of the directory: the sysop
      // learns which, the caller that the shell cannot start there.
      LogWrite(lvError, "HatchWay: the start directory " + start + " cannot be entered: " + why);
      HookTable.HookPressEnter(Color(14) + start + " cannot be entered: " + why + ".");
    }
  }
  // The rest of the call runs where it ran before the shell.
  if (have_cwd && ::chdir(cwd) != 0)
    LogWrite(lvError, std::string("Could not change back to ") + cwd);
  // When the call has ended inside the shell, the flag stays set.
  if (!Terminated())
    HatchWayActive = false;
}

} // namespace vel
