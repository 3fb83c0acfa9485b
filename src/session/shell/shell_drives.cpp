// HatchWay drives: letters mapped to root directories, and the judgement of
// every path a shell command touches.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/caller_io.h"
#include "session/prompts.h"
#include "session/shell/shell.h"

// Turns the text a caller types into a native path, resolves its links, and finds the drive letter
// whose root holds the result; access is decided on that letter. The order matters:
// HatchWayNativePath, then ResolveForJudging, then DriveOfResolvedPath, which compares plain text
// and so needs a canonical path. Drive roots are read from the environment on every call, with no
// cached copy. ShellPathText goes the other way, from a native path to the letter form shown on
// screen.
extern char** environ;

namespace vel {

namespace {

constexpr const char* kDrivePrefix = "VELTRIN_DRIVE_";

std::string RealPathOf(const std::string& p) {
  char buf[PATH_MAX];
  // realpath fails when a part of the path does not exist, so an empty result also means "not
  // there yet".
  if (::realpath(p.c_str(), buf) == nullptr)
    return "";
  return buf;
}

bool AnyDriveMapped() {
  // Only the name prefix is compared, so a drive variable with an empty value still counts as
  // mapped.
  const size_t n = std::strlen(kDrivePrefix);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, kDrivePrefix, n) == 0)
      return true;
  return false;
}

std::string CurrentDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

std::string ParentOf(const std::string& p) {
  const size_t s = p.rfind('/');
  if (s == std::string::npos || s == 0)
    return "/";
  return p.substr(0, s);
}

// Works on text alone: ".." cuts the last name off, which is right only when dir has its links
// resolved already.
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (name.empty() || name == ".")
    return dir;
  if (name == "..")
    return ParentOf(dir);
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// True when `path` is `root` or lies below it.
bool Holds(const std::string& root, const std::string& path) {
  if (root == "/")
    return !path.empty() && path[0] == '/';
  // The slash test keeps /srv/cd out of the root /srv/c, though the text begins the same.
  return path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

} // namespace

std::string HatchWayDriveRoot(char letter) {
  const char up = UpCaseCyr(letter);
  if (up < 'A' || up > 'Z')
    return "";
  const char* value = std::getenv((std::string(kDrivePrefix) + up).c_str());
  if (value == nullptr || *value == '\0') {
    // With no drive variable set, C is the whole file system. Once one letter is mapped, C needs
    // its own variable.
    if (up == 'C' && !AnyDriveMapped())
      return "/";
    return "";
  }
  return RealPathOf(value);
}

char DriveOfResolvedPath(const std::string& resolved) {
  char best = 0;
  size_t best_len = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = HatchWayDriveRoot(letter);
    if (root.empty() || !Holds(root, resolved))
      continue;
    // The longest root wins: with C at /srv and D at /srv/d, /srv/d/x belongs to D. For equal
    // roots the earlier letter stays.
    if (best == 0 || root.size() > best_len) {
      best = letter;
      best_len = root.size();
    }
  }
  return best;
}

std::string HatchWayNativePath(const std::string& typed) {
  std::string t = TrimSpaces(typed);
  std::string root;
  std::string rest;
  if (t.size() >= 2 && t[1] == ':' && UpCaseCyr(t[0]) >= 'A' && UpCaseCyr(t[0]) <= 'Z') {
    root = HatchWayDriveRoot(t[0]);
    rest = t.substr(2);
  } else if (!t.empty() && t[0] == '\\') {
    // "\" is the root of the drive the caller is on, as on the caller's own
    // disks; "/" stays a path of this system.
    root = HatchWayDriveRoot(DriveOfResolvedPath(ResolveForJudging(CurrentDirectory(), true)));
    rest = t;
  } else {
    return t.empty() ? t : ResolvePath(t);
  }
  // An unmapped letter names no place at all: a path nothing holds.
  if (root.empty())
    return "";
  rest = NativePath(rest);
  // Leading slashes go, so the rest is taken from the drive's root: with C at /srv/c, "C:docs" and
  // "C:/docs" both give /srv/c/docs.
  while (!rest.empty() && rest[0] == '/')
    rest.erase(0, 1);
  t = root == "/" ? "/" + rest : (rest.empty() ? root : root + "/" + rest);
  return ResolvePath(t);
}

std::string ResolveForJudging(const std::string& native, bool follow_last) {
  if (native.empty())
    return "";
  std::string abs = native[0] == '/' ? native : JoinPath(CurrentDirectory(), native);
  while (abs.size() > 1 && abs.back() == '/')
    abs.pop_back();
  if (follow_last) {
    const std::string real = RealPathOf(abs);
    if (!real.empty())
      return real;
  }
  if (abs == "/")
    return abs;
  // If only /srv/c exists, /srv/c/new/a.txt climbs to /srv/c, resolves that, then adds new and
  // a.txt back. Parents are resolved with links followed even when the last name is not.
  const size_t s = abs.rfind('/');
  const std::string name = abs.substr(s + 1);
  const std::string parent = s == 0 ? "/" : abs.substr(0, s);
  if (name == "." || name == "..")
    return JoinPath(ResolveForJudging(parent, true), name);
  // A part not there yet is judged where it would be made.
  return JoinPath(ResolveForJudging(parent, true), name);
}

bool PathOnOpenDrive(const std::string& typed, const THatchWayConfig& cfg, uint16_t level,
                     bool follow_last) {
  const std::string native = HatchWayNativePath(typed);
  // Blank input is judged as the current directory, while an unmapped letter also gives an empty
  // path but is refused.
  if (native.empty())
    return TrimSpaces(typed).empty() && PathOnOpenDrive(".", cfg, level, follow_last);
  const std::string resolved = ResolveForJudging(native, follow_last);
  const char drive = DriveOfResolvedPath(resolved);
  return drive != 0 && HatchWayDriveAllowed(cfg, drive, level);
}

bool CheckDriveAccess(const std::string& Path) { return CheckDriveAccess(Path, true); }

bool CheckDriveAccess(const std::string& Path, bool follow_last) {
  if (PathOnOpenDrive(Path, HatchWayConfig, CurrentUser.Security, follow_last))
    return true;
  HookTable.HookWriteStr("|" + LangText("SECURITYLOW") + "|", 7);
  return false;
}

bool TreeHoldsClosedDrive(const std::string& resolved, const THatchWayConfig& cfg, uint16_t level) {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string root = HatchWayDriveRoot(letter);
    // The tree's own root is skipped here; WholeTreeOpen has checked it through CheckDriveAccess
    // before calling.
    if (!root.empty() && root != resolved && Holds(resolved, root) &&
        !HatchWayDriveAllowed(cfg, letter, level))
      return true;
  }
  return false;
}

std::string ShellPathText(const std::string& native, bool follow_last) {
  std::string resolved = ResolveForJudging(native, follow_last);
  char drive = DriveOfResolvedPath(resolved);
  // A link to a place outside the drives is named as itself, and nothing
  // outside the drives is ever shown: at most the name.
  if (drive == 0 && follow_last) {
    resolved = ResolveForJudging(native, false);
    drive = DriveOfResolvedPath(resolved);
  }
  if (drive == 0)
    return resolved.substr(resolved.rfind('/') + 1);
  const std::string root = HatchWayDriveRoot(drive);
  // With C at /srv/c, /srv/c/docs becomes "C:/docs" and the root itself "C:/".
  std::string rest = root == "/" ? resolved.substr(1) : resolved.substr(root.size());
  while (!rest.empty() && rest[0] == '/')
    rest.erase(0, 1);
  return std::string(1, drive) + ":/" + rest;
}

std::string ShellCurrentDir() { return ShellPathText(CurrentDirectory()); }

} // namespace vel
