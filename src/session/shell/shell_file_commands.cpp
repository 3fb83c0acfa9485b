// Unit Shell.
// The HatchWay commands on directories and files: CD, DIR, TREE, MKDIR,
// RMDIR, DIRSIZE, DEL, REN, COPY, XDEL and LOCATE.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <vector>

#include "files/disk/dir_size.h"
#include "files/disk/dir_walk.h"
#include "files/disk/tree_delete.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "platform/application.h"
#include "session/prompts.h"
#include "session/shell/shell.h"
#include "session/shell/shell_output.h"

namespace vel {

using namespace hwout;

namespace {

constexpr uint8_t kMatchFiles = faReadOnly | faHidden | faSysFile | faArchive; // 39
const char kTreeMark = static_cast<char>(0xF9);

void PutRaw(const std::string& s) { HookTable.HookWriteStr(Printable(s), ofRaw); }

// A line in a colour, after a line feed when asked.
void Say(uint8_t attr, const std::string& text, bool line_feed = true) {
  Put(Color(attr));
  if (line_feed)
    NewLine();
  PutRawLine(text);
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

bool IsDirectory(const std::string& native) {
  struct stat st {};
  return !native.empty() && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A typed path split into its directory (with "/", or empty for the
// current one) and its name part.
void SplitTyped(const std::string& native, std::string& dir, std::string& name) {
  const size_t slash = native.rfind('/');
  dir = slash == std::string::npos ? "" : native.substr(0, slash + 1);
  name = slash == std::string::npos ? native : native.substr(slash + 1);
}

// The files a typed wildcard names, as full paths of the directory written.
std::vector<std::string> MatchingFiles(const std::string& native) {
  std::vector<std::string> out;
  std::string dir, mask;
  SplitTyped(native, dir, mask);
  if (mask.empty())
    return out;
  TSearchRec sr;
  for (uint16_t rc = FindFirst(native, kMatchFiles, sr); rc == 0; rc = FindNext(sr))
    out.push_back(dir + sr.Name);
  FindClose(sr);
  return out;
}

std::string DateText(time_t t, const char* format) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The path a message shows: the caller's drive form, in the name's own case.
std::string Shown(const std::string& native, int width, bool follow_last = true) {
  return TrimSpaces(FitPath(ShellPathText(native, follow_last), width));
}

// A link whose target lies on no drive the caller may use: what it points
// at is none of the caller's business.
bool LinkLeavesDrives(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return false;
  const char drive = DriveOfResolvedPath(ResolveForJudging(path, true));
  return drive == 0 || !HatchWayDriveAllowed(HatchWayConfig, drive, CurrentUser.Security);
}

struct TDirLine {
  uint8_t kind; // 1 volume label, 2 directory, 3 file
  std::string name;
  std::string text;
};

TDirLine MakeDirLine(const std::string& name, bool is_dir, int64_t size, time_t mtime) {
  std::string text =
      Color(9) + DateText(mtime, "%d-%m-%y") + " " + Color(12) + DateText(mtime, "%H:%M") + " ";
  if (is_dir)
    text += Color(11) + "    <DIR> ";
  else
    text += Color(10) + PadLeftCh(NumToStr(size), ' ', 9) + " ";
  text += " " + Color(is_dir ? 15 : 3) + Printable(name);
  return {static_cast<uint8_t>(is_dir ? 2 : 3), name, text};
}

// The resolved directory a command that works on a whole tree (DIRSIZE,
// XDEL) may take, or empty after saying why not.  A drive of its own below
// the tree that the caller may not use closes the whole tree.
std::string WholeTreeOpen(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return "";
  const std::string native = HatchWayNativePath(path);
  if (!IsDirectory(native)) {
    Put(Color(14));
    PutRawLine(path + " directory is invalid.");
    return "";
  }
  const std::string real = ResolveForJudging(native, true);
  if (TreeHoldsClosedDrive(real, HatchWayConfig, CurrentUser.Security)) {
    Put("|" + LangText("SECURITYLOW") + "|", 7);
    return "";
  }
  return real;
}

// The lines of DIR, sorted, then the totals; a stop at the pause ends the
// listing without them.
void ShowDirLines(std::vector<TDirLine>& lines, const std::string& dir, int files, int dirs,
                  int64_t bytes) {
  if (lines.empty()) {
    PutLine(Color(12) + "No files found");
    return;
  }
  std::stable_sort(lines.begin(), lines.end(), [](const TDirLine& a, const TDirLine& b) {
    if ((a.kind == 3) != (b.kind == 3))
      return a.kind < b.kind;
    return a.name < b.name;
  });
  for (const TDirLine& line : lines) {
    PutLine(line.text, ofRaw);
    if (!MorePrompt() || Terminated())
      return;
  }
  struct statvfs vfs {};
  const int64_t free_bytes =
      ::statvfs(dir.c_str(), &vfs) == 0 ? static_cast<int64_t>(vfs.f_bavail) * vfs.f_frsize : 0;
  Put("|\\10" + PadLeftCh(NumToStr(files), ' ', 12) + " \\15file(s)\\10", 6);
  WriteField(GroupDigits(NumToStr(bytes)), 16, 0);
  PutLine(" \\15bytes", 6);
  Put("\\10" + PadLeftCh(NumToStr(dirs), ' ', 13) + " \\15dir(s)\\10", 6);
  WriteField(GroupDigits(NumToStr(free_bytes)), 16, 0);
  PutLine(" \\15bytes free", 6);
}

} // namespace

std::string GroupDigits(const std::string& Text) {
  std::string out;
  const int n = static_cast<int>(Text.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0)
      out += "\\15,\\10";
    out += Text[static_cast<size_t>(i)];
  }
  return out;
}

void HwCd(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return;
  if (!ChDirNoSlash(HatchWayNativePath(path))) {
    Say(12, path + " directory is invalid.");
    return;
  }
  const std::string msg = "Directory changed to " + UpCaseStr(ShellCurrentDir());
  Say(3, msg);
  HatchWayLog(msg);
}

void HwDir(const std::string& Params) {
  const std::string typed = TrimSpaces(Params).empty() ? "*.*" : TrimSpaces(Params);
  if (!CheckDriveAccess(typed))
    return;
  std::string native = HatchWayNativePath(typed);
  std::string dir, mask;
  if (IsDirectory(native)) {
    dir = AddBackSlash(native);
    mask = "*.*";
  } else {
    SplitTyped(native, dir, mask);
  }
  dir = FullDirName(dir.empty() ? "." : dir);
  if (!CheckDriveAccess(dir))
    return;
  const std::string shown = UpCaseStr(AddBackSlash(ShellPathText(dir)) + mask);
  Put(Color(10));
  NewLine();
  Put("Directory of ");
  PutRaw(shown);
  Put("\r\n");
  ResetLineCount(2);

  std::vector<TDirLine> lines;
  int files = 0, dirs = 0;
  int64_t bytes = 0;
  if (mask == "*.*" || mask == "*") {
    for (const char* dot : {".", ".."}) {
      // Above a drive's root lies no drive: its ".." shows the root's date.
      const std::string at = dir + dot;
      const char drive = DriveOfResolvedPath(ResolveForJudging(at, true));
      const bool outside =
          drive == 0 || !HatchWayDriveAllowed(HatchWayConfig, drive, CurrentUser.Security);
      struct stat st {};
      if (::stat((outside ? dir + "." : at).c_str(), &st) == 0) {
        lines.push_back(MakeDirLine(dot, true, 0, st.st_mtime));
        ++dirs;
      }
    }
  }
  TSearchRec sr;
  for (uint16_t rc = FindFirst(dir + mask, faAnyFile, sr); rc == 0; rc = FindNext(sr)) {
    bool is_dir = (sr.Attr & faDirectory) != 0;
    int64_t size = sr.Size;
    time_t mtime = sr.MTime;
    // A link out of the drives is listed as itself: its own date, no size.
    struct stat own {};
    if (LinkLeavesDrives(dir + sr.Name) && ::lstat((dir + sr.Name).c_str(), &own) == 0) {
      is_dir = false;
      size = 0;
      mtime = own.st_mtime;
    }
    lines.push_back(MakeDirLine(sr.Name, is_dir, size, mtime));
    if (is_dir) {
      ++dirs;
    } else {
      ++files;
      bytes += size;
    }
  }
  FindClose(sr);
  ShowDirLines(lines, dir, files, dirs, bytes);
  HatchWayLog("Showing directory of " + TrimSpaces(FitPath(shown, 30)));
}

void HwTree(const std::string&) {
  const std::string cwd = CurrentDirectory();
  const std::string shown = ShellPathText(cwd);
  const std::string root =
      shown.size() >= 2 && shown[1] == ':' ? HatchWayDriveRoot(shown[0]) : std::string();
  if (root.empty())
    return;
  Put(Color(7));
  PutRawLine(std::string(1, shown[0]) + ":/");
  ResetLineCount(1);
  WalkTree(
      root,
      [&](const TWalkEntry& e) {
        if (!e.IsDir)
          return TWalkStep::Continue;
        const char drive = DriveOfResolvedPath(e.Path);
        if (drive == 0 || !HatchWayDriveAllowed(HatchWayConfig, drive, CurrentUser.Security))
          return TWalkStep::Skip;
        Put(Color(14) + std::string(static_cast<size_t>(e.Depth - 1) * 3, ' ') + " " + kTreeMark +
            " " + Color(7));
        PutRawLine(e.Name);
        return MorePrompt() && !Terminated() ? TWalkStep::Continue : TWalkStep::Stop;
      },
      false);
  HatchWayLog("Showing directory tree");
}

void HwMkdir(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path))
    return;
  const std::string native = HatchWayNativePath(path);
  if (native.empty() || ::mkdir(native.c_str(), 0700) != 0) {
    Say(12, "Can't create directory " + path);
    return;
  }
  const std::string msg = "Directory " + path + " has been created.";
  Say(3, msg);
  HatchWayLog(msg);
}

void HwRmdir(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  if (!CheckDriveAccess(path, false))
    return;
  const std::string native = HatchWayNativePath(path);
  if (native.empty() || ::rmdir(native.c_str()) != 0) {
    Say(12, "Can't delete directory " + path);
    return;
  }
  const std::string msg = "Directory " + path + " deleted.";
  Say(3, msg);
  HatchWayLog(msg);
}

void HwDirSize(const std::string& Path) {
  const std::string real = WholeTreeOpen(Path);
  if (real.empty())
    return;
  Say(3, "Calculating. Please, wait ...");
  const int64_t size = TreeSize(real);
  Put(Color(10) + "\r");
  PutRawLine("Total size of " + UpCaseStr(ShellPathText(real)) + " contents is " + NumToStr(size) +
             " bytes.");
}

void HwDel(const std::string& Params) {
  NewLine();
  bool any = false;
  const int words = HatchWayParamCount(Params);
  for (int w = 1; w <= words; ++w) {
    const std::string word = ExtractWord(w, Params, csBlank);
    if (!CheckDriveAccess(word, false))
      continue;
    for (const std::string& full : MatchingFiles(HatchWayNativePath(word))) {
      any = true;
      // A link among the matches is judged where it points only when it is
      // followed; deleting it removes the link alone.
      if (!CheckDriveAccess(full, false))
        continue;
      // A link is named as itself, and its target's mode is left alone: the
      // target may lie outside every drive.
      struct stat st {};
      const bool link = ::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      const std::string shown = Shown(full, 50, !link);
      if (!link)
        ::chmod(full.c_str(), 0644);
      if (!EraseFile(full)) {
        Say(12, "Can't delete " + shown, false);
        continue;
      }
      const std::string msg = shown + " deleted.";
      Say(3, msg, false);
      HatchWayLog(msg);
    }
  }
  if (!any)
    Say(12, "No file(s) found.", false);
}

void HwRen(const std::string& Params) {
  const std::string from = ExtractWord(1, Params, csBlank);
  const std::string to = ExtractWord(2, Params, csBlank);
  if (!CheckDriveAccess(from, false) || !CheckDriveAccess(to, false))
    return;
  const std::string src = HatchWayNativePath(from), dst = HatchWayNativePath(to);
  struct stat st {};
  if (src.empty() || ::lstat(src.c_str(), &st) != 0) {
    Say(12, GetMessageText(6) + from + GetMessageText(7));
    return;
  }
  // A name is renamed, never what a link under it points at: both are shown
  // as the names they are.
  const std::string shown_from = Shown(src, 30, false);
  NewLine();
  Put(Color(11));
  PutRaw(shown_from);
  Put(Color(12) + " -> " + Color(11));
  PutRawLine(Shown(dst, 30, false));
  std::string msg;
  if (!dst.empty() && RenameFileTo(src, dst))
    msg = "File " + shown_from + " renamed to " + Shown(dst, 30, false);
  else
    msg = "Can't rename " + shown_from + " to " + TrimSpaces(FitPath(to, 30));
  Say(11, msg, false);
  HatchWayLog(msg);
}

namespace {

// COPY's answer to an existing target: 1 yes, 2 no, 3 cancel, 4 all; 0
// when the call ended.
int AskOverwrite(const std::string& target) {
  Put(Color(11));
  const int key = HookTable.HookWaitForKeys(
      "File " + Printable(target) + " already exists. Overwrite it? (Yes/No/All/Cancel): ", "YNCA");
  Put(Color(11));
  NewLine();
  return Terminated() ? 0 : key;
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void HwCopy(const std::string& Params) {
  const std::string from = ExtractWord(1, Params, csBlank);
  const std::string to = ExtractWord(2, Params, csBlank);
  if (!CheckDriveAccess(from) || !CheckDriveAccess(to, false))
    return;
  NewLine();
  const std::vector<std::string> sources = MatchingFiles(HatchWayNativePath(from));
  if (sources.empty()) {
    Say(12, "No file(s) found.", false);
    return;
  }
  std::string target_dir;
  const std::string to_native = HatchWayNativePath(to);
  if (!to.empty() && IsPathDelim(to.back())) {
    target_dir = AddBackSlash(to_native);
    if (!IsDirectory(target_dir))
      ::mkdir(target_dir.c_str(), 0700);
  } else if (IsDirectory(to_native)) {
    // The file system says what the target is: nothing is made to find out.
    target_dir = AddBackSlash(to_native);
  }
  bool all = false;
  int copied = 0;
  for (const std::string& src : sources) {
    const std::string target = target_dir.empty() ? to_native : target_dir + PathFileName(src);
    if (!CheckDriveAccess(src) || !CheckDriveAccess(target, false))
      continue;
    if (!IsRegularFile(src)) {
      Say(12, "Can't open source file " + Shown(src, 60), false);
      continue;
    }
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && !all) {
      const int answer = AskOverwrite(ShellPathText(target));
      if (answer == 0 || answer == 3)
        return;
      if (answer == 2)
        continue;
      all = answer == 4;
    }
    if (SameFile(src, target)) {
      // Copying a file onto itself would leave nothing of it.
      Say(12, "Can't copy " + Shown(src, 60) + " onto itself", false);
      continue;
    }
    Put(LangText("COPY_FILE"), 7);
    PutRaw(Shown(src, 45));
    Put(LangText("COPY_TO"), 7);
    PutRawLine(Shown(target, 45) + "...");
    if (CopyFileTo(src, target, false))
      ++copied;
    else
      Say(12, "Can't open target file " + Shown(target, 60), false);
    if (HookTable.HookCheckAbort()) {
      if (copied > 0)
        HatchWayLog("file(s) " + from + " copied to " + to);
      return;
    }
  }
  // Nothing copied is not reported as done, nor logged as a change.
  if (copied == 0)
    return;
  PutLine(LangText("COPY_DONE"), 7);
  HatchWayLog("file(s) " + from + " copied to " + to);
}

void HwXDel(const std::string& Path) {
  const std::string path = TrimSpaces(Path);
  const std::string real = WholeTreeOpen(path);
  if (real.empty())
    return;
  if (!HookTable.HookAskYesNo("\\12Are you sure you want to do recursive deleting?", false, 6) ||
      Terminated())
    return;
  Say(14, "Deleting. Wait ...", false);
  const std::string cwd = CurrentDirectory();
  // A drive's root is emptied, never removed: the drive stays.
  if (DriveOfResolvedPath(real) != 0 && HatchWayDriveRoot(DriveOfResolvedPath(real)) == real)
    EmptyTree(real);
  else
    DeleteTree(real);
  // The shell stays where it was, or as near to it as still exists.
  std::string back = cwd;
  while (!back.empty() && ::chdir(back.c_str()) != 0)
    back = back.size() > 1 ? back.substr(0, std::max<size_t>(1, back.rfind('/'))) : "";
  HatchWayLog("directory " + path + " deleted with subdirs");
}

bool ShowLocatedFile(const std::string& FullPath) {
  // The walk may pass into a drive of its own that the caller may not use.
  const char drive = DriveOfResolvedPath(FullPath);
  if (drive == 0 || !HatchWayDriveAllowed(HatchWayConfig, drive, CurrentUser.Security))
    return true;
  if (!MorePrompt() || HookTable.HookCheckAbort() || Terminated())
    return false;
  // Found as the name the walk met: a link is not followed out of the drive.
  PutRawLine(Shown(FullPath, 78, false));
  return true;
}

void HwLocate(const std::string& Mask) {
  const std::string mask = TrimSpaces(Mask);
  if (!CheckDriveAccess(mask))
    return;
  std::string native = HatchWayNativePath(mask);
  std::string dir, name;
  SplitTyped(native, dir, name);
  // The walk starts from the resolved directory, so every path it meets is
  // canonical and judged by where it lies.
  dir = ResolveForJudging(dir.empty() ? "." : dir, true);
  ResetLineCount(1);
  Put(Color(10));
  LocateFiles(AddBackSlash(dir) + name, ShowLocatedFile);
}

} // namespace vel
