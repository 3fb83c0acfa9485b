// Shell: the HatchWay remote shell, a command prompt on the board's own
// disks for callers with enough security.  A drive letter names a root
// directory (VELTRIN_DRIVE_<letter>, else C: is "/"); every path a command
// touches is judged by the drive whose root holds it once resolved.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/config/config_records.h"
#include "foundation/config/hatchway_config.h"
#include "foundation/helpers/short_string.h"

namespace vel {

// One entry of the command table (the enum THatchWayCommand numbers them).
struct THatchWayCommandEntry {
  const char* Name;                                // up to 15
  const char* Description;                         // up to 70
  const char* Usage;                               // up to 70, "" for none
  std::function<void(const std::string&)> Handler; // none for EXIT
  uint8_t MinParams;
};
extern const THatchWayCommandEntry HatchWayCommands[kHatchWayCommands];

// The configuration of the running shell, read at every entry.
extern THatchWayConfig HatchWayConfig;
// The last message of a command, shown and logged (up to 100).
extern std::string HatchWayMessage;

void HatchWayShell();
void HatchWayCommandLoop();
void ShowHatchWayHelp(const std::string& CommandName);
// True when the path lies on a drive the caller may use; else writes the
// security-low line.
bool CheckDriveAccess(const std::string& Path);
// The same for a path whose last part is worked on as it is (a link that is
// deleted, renamed or replaced, not followed).
bool CheckDriveAccess(const std::string& Path, bool follow_last);

// ---- drives ----
// The root of a drive letter as the file system names it ("" when the
// letter is not mapped).
std::string HatchWayDriveRoot(char letter);
// The drive whose root holds a resolved absolute path, the longest root
// winning; 0 for none.
char DriveOfResolvedPath(const std::string& resolved);
// A typed path as a path of this system: "X:" becomes that drive's root,
// "\" a "/", names looked up ignoring case.
std::string HatchWayNativePath(const std::string& typed);
// The absolute path with every link and ".." resolved; with `follow_last`
// false the last part is kept as it is (a link to be deleted or renamed).
// Parts that do not exist yet are kept as written.
std::string ResolveForJudging(const std::string& native, bool follow_last);
// The judgement of CheckDriveAccess without the output.
bool PathOnOpenDrive(const std::string& typed, const THatchWayConfig& cfg, uint16_t level,
                     bool follow_last = true);
// True when the root of a drive the caller may not use lies below the
// resolved directory: a walk of the whole tree would reach into it.
bool TreeHoldsClosedDrive(const std::string& resolved, const THatchWayConfig& cfg, uint16_t level);
// A directory as the caller sees it: "D:/SUB/DIR" (the drive letter and the
// path below its root); a link last in the path names itself unless
// follow_last, or when it points outside the drives.  Of a path no drive
// holds only the last name is given.
std::string ShellPathText(const std::string& native, bool follow_last = true);
// The current directory in the caller's form.
std::string ShellCurrentDir();
// Logs "HatchWay: " + text at '+' and keeps it as the last message.
void HatchWayLog(const std::string& text);

// ---- the commands (parameter text as typed) ----
void HwCls(const std::string&);
void HwCd(const std::string& Path);
void HwDir(const std::string& Params);
void HwTree(const std::string&);
void HwMkdir(const std::string& Path);
void HwRmdir(const std::string& Path);
void HwDirSize(const std::string& Path);
void HwDel(const std::string& Params);
void HwRen(const std::string& Params);
void HwCopy(const std::string& Params);
void HwArcView(const std::string& Path);
void HwType(const std::string& Path);
void HwLocate(const std::string& Mask);
void HwShell(const std::string& CommandLine);
void HwBoot(const std::string&);
void HwDate(const std::string&);
void HwTime(const std::string&);
void HwXDel(const std::string& Path);
void HwUl(const std::string&);
void HwDl(const std::string& Params);
void HwEdit(const std::string& Path);
void HwTaskList(const std::string&);
void HwKill(const std::string&);

// `GroupDigits("1234567")` is "1\15,\10234\15,\10567".
std::string GroupDigits(const std::string& Text);
// LOCATE's callback: one found file shown, after the page pause.
bool ShowLocatedFile(const std::string& FullPath);

// TIME's answer: hours and minutes in digits, seconds in digits or absent.
bool HatchWayTimeValid(const std::string& text);

// The line editor's command prompt for EDIT on a TTY terminal.
int EditorCommandPrompt(std::string& work_line);

// How a command line splits: the command word (upper case) and the
// parameters; a drive change ("X:") gives its letter, 0 otherwise, and
// `bad_drive_use` when more words follow it.
struct THatchWayLine {
  std::string Command;
  std::string Params;
  char Drive = 0;
  bool BadDriveUse = false;
};
THatchWayLine ParseHatchWayLine(const std::string& line);
// The command-table index of an upper-case word, -1 for none.
int FindHatchWayCommand(const std::string& word);
// The words of a parameter text (blank-separated).
int HatchWayParamCount(const std::string& params);

} // namespace vel
