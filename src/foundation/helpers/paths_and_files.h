// vMisc, second half: paths, file tests and file operations, DOS file-name
// masks, directory searches, FidoNet address texts, colour names and the
// page-tune player.  Paths are POSIX paths; "\" is read as "/" everywhere, and
// a name that does not exist as written is looked up ignoring case.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"
#include "foundation/hooks.h" // ConsoleTitleHandler, TuneSleep

namespace vel {

// A path stored in a record or a control value lives in a field of this many
// characters; a longer one is refused there (never cut, which would name
// another file).
inline constexpr std::size_t kMaxPathLen = 80;
// A path the system builds at run time (work directories, joined names) is
// held whole; only one the system itself cannot name is refused.
inline constexpr std::size_t kMaxBuiltPathLen = 4095; // PATH_MAX less its NUL

// ---- result numbers ----
// The operating-system and run-time numbers that file helpers leave behind
// and that callers compare against.  0 is success.
inline constexpr uint16_t feOk = 0;
inline constexpr uint16_t feFileNotFound = 2;
inline constexpr uint16_t fePathNotFound = 3;
inline constexpr uint16_t feTooManyOpenFiles = 4;
inline constexpr uint16_t feAccessDenied = 5;
inline constexpr uint16_t feInvalidHandle = 6;
inline constexpr uint16_t feNotEnoughMemory = 8;
inline constexpr uint16_t feNotSameDevice = 17;
inline constexpr uint16_t feNoMoreFiles = 18;
inline constexpr uint16_t feGeneralFailure = 31;
inline constexpr uint16_t feSharingViolation = 32;
inline constexpr uint16_t feFileExists = 80;
inline constexpr uint16_t feInvalidParameter = 87;
inline constexpr uint16_t feReadPastEnd = 100; // reading beyond the end of a file
inline constexpr uint16_t feDiskWrite = 101;   // short write
inline constexpr uint16_t feFileNotAssigned = 102;
inline constexpr uint16_t feFileNotOpen = 103;
inline constexpr uint16_t feNotOpenForInput = 104;
inline constexpr uint16_t feNotOpenForOutput = 105;
inline constexpr uint16_t feOpenFailed = 110;
inline constexpr uint16_t feDiskFull = 112;
inline constexpr uint16_t feDirNotEmpty = 145;
inline constexpr uint16_t feNameTooLong = 206; // a path longer than the system can name

// Result of the last find or change of directory made by the file helpers
// (0 for success).  Read it right after the call; each thread has its own,
// so the transfer thread never spoils the main thread's value.
extern thread_local uint16_t LastFileError;

// The DOS number for an errno value (ENOENT 2, EACCES 5, ENOSPC 112, ...).
uint16_t DosErrorFromErrno(int err);

// ---- the Linux side of paths ----
inline bool IsPathDelim(char c) { return c == '/' || c == '\\'; }
// The path with every "\" turned into "/".
std::string NativePath(std::string_view path);
// The path as it exists on disk: "\" read as "/", and each part that does not
// exist as written replaced by the entry of its directory that equals it
// ignoring case (code page 866).  When several do, the lowest in byte order
// wins, so the choice never changes between calls.  Parts below the first one
// that is not found at all stay as written (a file about to be created).
// Every name from a list, a caller or a control file is opened through it.
std::string ResolvePath(std::string_view path);

// ---- paths ----
std::string PathFileName(std::string_view path); // after the last delimiter
std::string PathDirectory(std::string_view path);
std::string PathBaseName(std::string_view path); // file name up to its first "."
// True when a "." exists with no delimiter after it; `dot_pos` (1-based)
// gets the position of the last ".".
bool HasExtension(std::string_view name, int& dot_pos);
bool HasExtension(std::string_view name);
std::string PathExtension(std::string_view name); // up to 3 characters
// Blanks trimmed; empty stays empty; a "/" is added unless one ends it.
std::string AddBackSlash(std::string_view dir);
// The directory of a path with its trailing "/"; empty for a path over
// kMaxBuiltPathLen.
std::string SplitPath(std::string_view path);
// The canonical absolute directory with a trailing "/".  The root "/" is
// returned as it is.  When the directory cannot be entered, the input with
// "/" appended.  Never changes the current directory; sets LastFileError.
std::string FullDirName(std::string_view dir);
// A file name from a control file completed with a default extension and a
// default directory; empty when the name is empty or the result is over
// kMaxBuiltPathLen.  A caller that stores it checks its own field.
std::string BuildFileName(std::string_view name, std::string_view default_ext,
                          std::string_view default_dir);
// A path fitted to `width` columns for the status displays, its directory
// upper-cased and its name lower-cased.
std::string DisplayPath(std::string_view path, int width);
// The same fitting with the path in its own case, for a path the reader may
// type back: on Linux a name in another case names another file.
std::string FitPath(std::string_view path, int width);
// Changes the process's current directory; false (and LastFileError) when it
// cannot.
bool ChDirNoSlash(std::string_view dir);
// True when the process could change to the directory; changes nothing.
bool DirExists(std::string_view dir);

// ---- directory searches ----
// File attribute bits as the system keeps them.  On Linux a name beginning
// with "." is hidden, a file without the owner's write permission read-only,
// anything that is neither a regular file nor a directory (device, pipe,
// socket) a system file, and every regular file has the archive bit.
inline constexpr uint8_t faReadOnly = 0x01;
inline constexpr uint8_t faHidden = 0x02;
inline constexpr uint8_t faSysFile = 0x04;
inline constexpr uint8_t faVolumeID = 0x08;
inline constexpr uint8_t faDirectory = 0x10;
inline constexpr uint8_t faArchive = 0x20;
inline constexpr uint8_t faAnyFile = 0x3F;

struct TSearchRec {
  std::string Name; // the name as it is on disk
  int64_t Size = 0;
  uint8_t Attr = 0;
  uint32_t Time = 0; // DOS packed date-time of the last change, local time
  time_t MTime = 0;  // the same as Unix seconds

  // Where the search stands.
  std::string Dir;
  std::vector<std::string> Pending;
  std::size_t Next = 0;
  uint8_t Wanted = 0;
};

// Searches `path` (a directory and a name or DOS mask) for entries.  Normal,
// read-only and archive files are always found; hidden and system files and
// directories only when `attr` holds their bit.  "." and ".." are never
// found.  Entries come in byte order of their names.  A name without "*" or
// "?" is one file, looked up ignoring case.  Returns 0 with the first entry
// in `sr`, 2 when nothing matches, 3 when the directory does not exist (and
// keeps it in LastFileError).
// A file's modification time packed as directory searches give it: local
// time, seconds kept to 59.
uint32_t PackedFileTime(time_t t);
uint16_t FindFirst(std::string_view path, uint8_t attr, TSearchRec& sr);
// The next entry: 0, or 18 when there are no more.
uint16_t FindNext(TSearchRec& sr);
void FindClose(TSearchRec& sr);

// ---- files ----
// A normal, read-only, system or archive file exists (wildcards allowed);
// hidden files and directories do not count.
bool IsFilePresent(std::string_view name);
int64_t FileSizeOf(std::string_view name);   // first file found, hidden too; 0 when none
uint8_t FileAttrByte(std::string_view name); // first entry found; 0 when none
// Writes all of `n` bytes, again after a partial write or a signal; false on
// an error with errno set, or with errno 0 when a write makes no progress.
// The first write carries the whole block, so an O_APPEND writer stays whole.
bool WriteAll(int fd, const void* data, std::size_t n);
// The same at offset `at` (pwrite), leaving the file position alone.
bool WriteAllAt(int fd, const void* data, std::size_t n, long long at);

// A descriptor closed when it goes out of scope.
class TFd {
public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd();
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  int fd_;
};

// Copies a file (contents, permissions and modification time).  The copy is
// written beside the destination and put in place whole.  True only when the
// copy is complete; with `fail_if_exists` an existing destination is left
// alone and the result is false.
bool CopyFileTo(std::string_view source, std::string_view dest, bool fail_if_exists);
// Deletes a file, read-only or not; true when it is gone.
bool EraseFile(std::string_view name);
// Renames or moves a file (to another file system too); an existing target is
// never replaced.  True on success.
bool RenameFileTo(std::string_view old_name, std::string_view new_name);
// "CON", "NUL", "COM1" ... ignoring case.
bool IsDeviceName(std::string_view name);
// True when the file exists in one of the directories of the list (separated
// by blanks or commas).
bool FindFileInPaths(std::string_view dir_list, std::string_view name);
std::string GetEnv(std::string_view name); // up to 255 characters; empty when unset
// Code page 866 text for the sysop's screen and dialogs (UTF-8 here).
std::string OemToAnsiStr(std::string_view s);
// Title of the sysop's terminal window.  The console view installs the
// handler that shows it; until then the title goes nowhere.
// The handler is ConsoleTitleHandler (foundation/hooks.h).
void SetConsoleTitleStr(std::string_view title);

// ---- masks ----
// DOS mask match, ignoring case.  The name and the mask are split at their
// last "."; the base and the extension are each matched whole: "?" stands for
// one character or none at the end, "*" for the rest of its part.  A mask
// without "." matches every name that begins with it, "*.*" every name, and
// "NAME." a name without extension.
bool MatchFileMask(std::string_view name, std::string_view mask);
// Any mask of a list separated by blanks, commas or "|".
bool MatchFileMaskList(std::string_view name, std::string_view masks);
bool MatchQuestionMarks(std::string_view text, std::string_view pattern);

// ---- FidoNet addresses ----
#pragma pack(push, 1)
struct TFidoAddress {
  uint16_t Zone = 0;
  uint16_t Net = 0;
  uint16_t Node = 0;
  uint16_t Point = 0;
};
#pragma pack(pop)
static_assert(sizeof(TFidoAddress) == 8);

inline bool operator==(const TFidoAddress& a, const TFidoAddress& b) {
  return a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node && a.Point == b.Point;
}

std::string StripFidoDomain(std::string_view addr);
TFidoAddress StrToFidoAddr(std::string_view text);
std::string FidoAddrToStr(const TFidoAddress& addr);
std::string ExpandFidoAddr(std::string_view partial, const TFidoAddress& def);

// ---- colours ----
// "Yellow/Blue" -> 0x1E: background * 16 + foreground.
uint8_t ColorNamesToAttr(std::string_view names);

// ---- page tunes ----
bool OpenTuneFile(std::string_view name);
void TuneFileStep();
void CloseTuneFile();
// How a tune waits: TuneSleep (foundation/hooks.h).

} // namespace vel
