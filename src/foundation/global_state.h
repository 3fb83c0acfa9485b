// vGlob: the state the whole process shares (version, configuration, the
// caller's session, the string collections), the hook table through which the
// lower layers reach the session and the terminal, and the small services
// around them: lock files and node flags in FlagsDir, list files, the node
// extension, the board-day test and the stale-run check.
#pragma once
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/config/config_records.h"
#include "foundation/config/main_control.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/procedure_variable.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/hooks.h" // the procedure variables outside the table
#include "foundation/user_base.h"

namespace vel {

// ---- program identity ----
inline constexpr const char* VersionBanner = "Veltrin+/W32 1.70alpha/26-Nov-00[08:35]";
extern std::string ProgramVersion; // the banner's second word
extern std::string ProgramPath;    // the program file's full path, upper-cased (cache headers)

// ---- shared globals ----
extern TMainConfig MainConfig;
extern uint8_t NodeNumber; // 0: a single-line system

// Lock files and node flags live here; MainConfig.FlagsDir ends with "/".
inline std::string FlagsDir() { return MainConfig.FlagsDir.str(); }

extern TMsgAreaRec CurrentMsgArea;
extern TFileAreaRec CurrentFileArea;
extern TAreaGroupRec CurrentMsgGroup;
extern TAreaGroupRec CurrentFileGroup;
extern TLimitsRec TodayLimits; // the limits of the caller's level (HookRecalcLimits)
extern TUserRec CurrentUser;   // the caller's record: read at logon, saved at exit

// The collections live for the process and start empty; owning kinds release
// their items with std::free (see collections.h).
extern TStrCollection LangPrompts;      // the caller's language texts, slot n is item n
extern TRecordCollection XlatTables;    // TXlatEntry copies (CopyRecord) of the language
extern TStrCollection MsgFileTexts;     // "Messages" of the messages file
extern TStrCollection MsgFileParams;    // "Params" of the messages file
extern TStrCollection InputHistory;     // the line editor's previous inputs, oldest first
extern TTagCollection TagList;          // the caller's tagged files
extern TStringCollection TempCopies;    // temporary copies of a transfer
extern TStringCollection UploadedFiles; // paths received in the running transfer
extern TStringCollection MenuStack;     // names of the menus to return to
extern TItemCollection ScreenStack;     // saved screens; their owner releases them

extern bool LocalMode;
// set while the caller is in the HatchWay shell
extern bool HatchWayActive;
// Paging and chat: the caller paged in this call (until a chat ends), a chat
// runs, the sysop started it from the main window, and the caller's screen
// holds a lightbar menu (a sysop's chat then clears it).
extern bool PageRequested;
extern bool ChatActive;
extern bool SysopStartedChat;
extern bool LightbarShown;
extern std::string StuffedKeys;    // up to 80 keys served before any real key
extern std::string StackedCommand; // the rest of a line typed ahead, up to 255
extern uint8_t LinesShown;         // lines since the last page pause
extern int32_t TaggedBytes;        // the total size of the files in TagList
extern int32_t SessionClockBase;   // seconds of the year when the time left was last booked
extern bool LogonInProgress;
extern bool TimeRunning;

extern std::string PresetUserName;   // up to 36
extern std::string AfterExitCommand; // up to 255
extern std::string ModemStartString; // up to 255
extern bool CallerOnline;
extern int32_t ConnectBaud;
extern std::string StartupScriptName; // up to 80
extern bool RunFlagOwned;             // initially true
// The signal (SIGTERM, SIGINT) that is ending the call, 0 for none: once the
// abnormal exit is done the process ends by it.
extern int TerminationSignal;

extern uint8_t RegistrationStep; // 255 when every question was answered

// What the interactive EMSI logon found out about the caller (line/iemsi.h).
struct TIemsiState {
  bool IemsiLogon = false;  // the caller logged on by IEMSI
  bool WantsMail = false;   // the terminal asked for the personal-mail scan
  bool WantsFiles = false;  // and for the new-files scan
  bool IemsiPrompt = false; // the line editor recognises the terminal's packet
  std::string Software;     // the terminal's software, up to 50
  // The password of the terminal's packet, up to 15: it answers the logon's
  // first password question and is wiped then.
  std::string Password;
};
extern TIemsiState IemsiState;
// The caller's chosen transfer protocol, as the protocol choice fills it
// from the protocol control file (cleared before each choice).
struct TProtocolDef {
  std::string Name;      // up to 40
  std::string DlKeyword; // up to 40
  std::string UlKeyword; // up to 40
  bool Batch = false;
  bool Available = false;
  std::string LogPath;   // up to 80
  std::string ListPath;  // up to 80
  std::string DlCommand; // up to 255
  std::string UlCommand; // up to 255
  char Key = 0;          // 255 for an empty SELECTION
  uint8_t WordOffset = 0;
};
extern TProtocolDef ProtocolDef;

extern bool TimeFrozen;
extern int32_t FrozenSecondsLeft;
extern int32_t FrozenSecondsTotal;

// What a reader of the messages between lines gets.
struct TLineMessage {
  std::string SenderName; // up to 36
  std::string Text;       // up to 80
  int32_t SenderLine = 0;
};

// ---- the hook table ----
// Filled before the first call is answered; every hook starts as a safe
// default that does nothing visible (and logs once that its service is not
// present), so callers call a hook without testing it.
struct THookTable {
  THookTable();

  TProcVar<void(std::string& text, int buffer_size, int max_chars, uint8_t flags)> HookEditLine;
  TProcVar<void(std::string& text, int buffer_size, int max_chars, uint8_t flags)> HookInputLine;
  // The chosen number as text, "0" for none.
  TProcVar<std::string(const std::string& title, const std::string& prompt, TItemCollection& list)>
      HookSelectFromList;
  TProcVar<void(char key)> HookSelectProtocol;
  TProcVar<std::string(const std::string& prompt, int max_len, uint8_t flags,
                       const std::string& default_text)>
      HookPromptInput;
  TProcVar<bool(const std::string& question, bool default_yes, uint8_t flags)> HookAskYesNo;
  TProcVar<char(const std::string& question)> HookAskYesNoQuit; // 'y', 'n', 'q'; 0 ended
  TProcVar<int(const std::string& prompt, const std::string& keys)> HookWaitForKeys; // 0 ended
  TProcVar<void()> HookLineBreak;
  TProcVar<void()> HookSaveScreen;
  TProcVar<void(bool wait_key)> HookRestoreScreen;
  TProcVar<void(const std::string& text, uint8_t flags)> HookWriteStr;
  TProcVar<void(const std::string& text, uint8_t flags)> HookWriteLine;
  TProcVar<void(const std::string& text)> HookPressEnter;
  TProcVar<void()> HookClearScreen;
  TProcVar<std::string(uint8_t attr)> HookColorCode;
  TProcVar<std::string(int column, int row)> HookGotoXYCode;
  TProcVar<std::string(int count)> HookCursorLeftCode;
  TProcVar<std::string(int count)> HookCursorRightCode;
  TProcVar<std::string(int count)> HookCursorUpCode;
  TProcVar<std::string(int count)> HookCursorDownCode;
  TProcVar<std::string()> HookClearScreenCode;
  TProcVar<std::string()> HookClearEolCode;
  TProcVar<bool(const std::string& file_name)> HookShowFile;
  TProcVar<bool(uint8_t line)> HookJoinLineList;
  TProcVar<bool()> HookNoLineMessageFlag;
  TProcVar<bool(TLineMessage& message, int mode)> HookReadLineMessage;
  TProcVar<std::string()> HookGetLineUser;
  TProcVar<bool(uint8_t line)> HookLineFlagExists;
  TProcVar<void(uint8_t line, const std::string& text, int kind)> HookSendLineMessage;
  TProcVar<void(int kind)> HookShowWhoIsOn;
  TProcVar<uint8_t()> HookAskLineNumber;
  TProcVar<void()> HookTeleconference;
  TProcVar<void()> HookMessagesOff;
  TProcVar<void()> HookMessagesOn;
  TProcVar<bool()> HookShowIncomingMessage; // true when a message was shown
  TProcVar<void()> HookLeaveLineList;
  TProcVar<void()> HookNormExit;
  TProcVar<void()> HookRecalcLimits;
  TProcVar<void()> HookLineNoise;
  TProcVar<void()> HookFreezeTime;
  TProcVar<void()> HookUnfreezeTime;
  TProcVar<void(const std::string& host)> HookTelnetGateway;
  TProcVar<int32_t()> HookGetConnectSpeed;
  TProcVar<int(const std::string& command, bool use_comspec, bool log_exit_code)> HookRunExternal;
  TProcVar<std::string(const std::string& command)> HookBuildDoorCmdLine; // the expanded line
  TProcVar<void(const std::string& user_name)> HookUserInfo;
  TProcVar<int(const std::string& run_text)> HookRunScript;
  TProcVar<int(const std::string& script_name)> HookRunScript2;
  TProcVar<void(bool only_new)> HookShowNews;
  TProcVar<bool()> HookCheckAbort;
  TProcVar<void()> HookWaitForEnter;

private:
  void NotPresent(const char* hook);
  std::set<std::string> told_;
};
inline constexpr int kHookCount = 52;
extern THookTable HookTable;

// HookSysopKey, the watchdog's services for the file areas and those of the
// main window and the local console: foundation/hooks.h.

// ---- the main window's file display ----
extern std::string ShownFileName; // the sysop's status display, 28 columns
extern int ShowFileFilter;        // filter index of the sysop's show-file dialog

// An empty text shows the caller's name.
void SetAppTitle(const std::string& text);
void SetShownFileName(const std::string& path);
// By the caller's terminal type (CurrentUser.Emulation: 0 ANSI, 1 TTY, 2 AVATAR).
void SetShowFileFilter();
void SetShowFileFilter(uint8_t terminal_type);
inline bool AlwaysFalse() { return false; }

// ---- collection helpers ----
// Heap strings of any length (a length byte, or for 255 characters and more
// the byte 255 and a 32-bit length), from std::malloc.
void CollectionInsertString(TItemCollection& collection, const std::string& text);
std::string CollectionItemOrEmpty(const TItemCollection& collection, int32_t n);
std::string ItemToShortString(const void* item);
void* NewShortStringItem(const std::string& text);
void CollectionFreeAt(TItemCollection& collection, int32_t n);
bool CollectionHasString(const TItemCollection& collection, const std::string& text);
void ClearGlobalList(); // empties InputHistory
int32_t* NewIntCell(int32_t n);
void FreeIntCell(int32_t* cell);
void* CopyRecord(const void* record, std::size_t size); // a heap copy from std::malloc
void* CopyListedFileRecord(const void* record);         // 89 bytes
void* CopyMenuItemRecord(const void* record);           // 317 bytes
TTagEntry* CopyTagRecord(const TTagEntry& record);
void FreeRecord(void* record);
void FreeTagRecord(TTagEntry* record);

// ---- lock files and node flags ----
// Lock files guard files all lines share; only with a node number.  Taking a
// lock is one atomic step: CreateLockFile and WaitLockFile both return holding
// it (the second of the two is then a no-op), and DeleteLockFile releases it.
// The holder keeps an flock on the file while it holds it; the file's text
// names the holder (host and process) for the log and for other hosts.  A
// file nobody locks is taken over; where the flags directory keeps locks on
// each host (FlagsDirSharesLocks false) one that names another host only
// when it is older than ten minutes.  A wait past a second calls
// HookLockWaitTick once a second.
void CreateLockFile(const std::string& name);
bool LockFileExists(const std::string& name);
void DeleteLockFile(const std::string& name);
void WaitLockFile(const std::string& name);
bool HoldsLockFile(const std::string& name); // this process holds it

// Whether a kernel lock on a file of the flags directory is seen by every host
// that shares the directory: true on local disks and on NFS with its lock
// manager; false on NFS mounted "nolock" or "local_lock=flock|all", SMB
// mounted "nobrl", FUSE file systems (sshfs) and 9p.  Read from the mount
// table once per directory.
bool FlagsDirSharesLocks();
// The same for any directory (a message base's): true when it cannot be told.
bool DirSharesLocks(const std::string& dir);
bool MountSharesLocks(const std::string& fs_type, const std::string& options);
// Test hooks: -1 asks the mount table (the default), 0 or 1 decides; the link
// that names a new lock file; no unnamed files, as on NFS.
extern int LockSharingOverride;
extern int (*LockFileLink)(const char* from, const char* to);
extern bool LockFileNoUnnamedFiles;

// The run flag "vel_run" of a node is held, like a lock file, by an flock of
// the running node for as long as it runs.  TakeRunFlag makes this node's
// and keeps it; false when a live process has it.  RunFlagHeld tells whether
// a live process holds node NodeNumber's flag (never this process): a flag
// nobody holds is removed, except that where locks stay on each host one
// naming another host goes by its age (IsNodeRunning).
bool TakeRunFlag();
bool RunFlagHeld();

// Holds lock file `name` for a scope, so that it is released on every way out.
// With `keep_outer`, a lock this process holds already is left to its holder.
class TLockFileGuard {
public:
  explicit TLockFileGuard(std::string name, bool keep_outer = false)
      : name_(std::move(name)), taken_(!keep_outer || !HoldsLockFile(name_)) {
    if (taken_)
      WaitLockFile(name_);
  }
  ~TLockFileGuard() { Release(); }
  TLockFileGuard(const TLockFileGuard&) = delete;
  TLockFileGuard& operator=(const TLockFileGuard&) = delete;
  void Release() {
    if (taken_)
      DeleteLockFile(name_);
    taken_ = false;
  }

private:
  std::string name_;
  bool taken_;
};

// Node flags: FlagsDir + name + "." + the node number in three digits.
void CreateNodeFlag(const std::string& name);
bool NodeFlagExists(const std::string& name);
bool DeleteNodeFlag(const std::string& name);
std::string NodeFlagPath(const std::string& name);

std::string NodeExtension(); // ".bi1", ".b12", ".123"
bool IsSameDay(int32_t day, int32_t seconds);
bool IsNodeRunning();
bool IsListedInFile(const std::string& name, const std::string& list_file);
bool LoadListFile(const std::string& list_file, TItemCollection& list);
bool IsInFilesBbs(const std::string& file_name); // the current file area's list
bool IsValidPhone(const std::string& text);
std::string GetPrompt(int32_t n);

} // namespace vel
