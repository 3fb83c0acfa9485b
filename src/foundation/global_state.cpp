// Unit vGlob.
#include "foundation/global_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"

namespace vel {

namespace {
std::string ReadProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0)
    return {};
  std::string p(buf, static_cast<std::size_t>(n));
  if (p.size() > 80)
    p.resize(80);
  return UpCaseStr(p);
}
} // namespace

std::string ProgramVersion = ExtractWord(2, VersionBanner, csBlank).substr(0, 30);
std::string ProgramPath = ReadProgramPath();

TMainConfig MainConfig = [] {
  TMainConfig cfg{};
  SetMainConfigDefaults(cfg);
  return cfg;
}();
uint8_t NodeNumber = 0;

TMsgAreaRec CurrentMsgArea{};
TFileAreaRec CurrentFileArea{};
TAreaGroupRec CurrentMsgGroup{};
TAreaGroupRec CurrentFileGroup{};
TLimitsRec TodayLimits{};
TUserRec CurrentUser{};

TStrCollection LangPrompts;
TRecordCollection XlatTables;
TStrCollection MsgFileTexts;
TStrCollection MsgFileParams;
TStrCollection InputHistory;
TTagCollection TagList;
TStringCollection TempCopies;
TStringCollection UploadedFiles;
TStringCollection MenuStack;
TItemCollection ScreenStack;

bool LocalMode = false;
bool HatchWayActive = false;
bool PageRequested = false;
bool ChatActive = false;
bool SysopStartedChat = false;
bool LightbarShown = false;
std::string StuffedKeys;
std::string StackedCommand;
uint8_t LinesShown = 0;
int32_t TaggedBytes = 0;
int32_t SessionClockBase = 0;
bool LogonInProgress = false;
bool TimeRunning = false;

std::string PresetUserName;
std::string AfterExitCommand;
std::string ModemStartString;
bool CallerOnline = false;
int32_t ConnectBaud = 0;
std::string StartupScriptName;
bool RunFlagOwned = true;
int TerminationSignal = 0;

uint8_t RegistrationStep = 0;
TIemsiState IemsiState;
TProtocolDef ProtocolDef;
bool TimeFrozen = false;
int32_t FrozenSecondsLeft = 0;
int32_t FrozenSecondsTotal = 0;

// ---- hook table ----

// A hook that nobody installed says so once in the log, so that a missing
// installer shows up without flooding the log from a wait loop.
void THookTable::NotPresent(const char* hook) {
  if (told_.insert(hook).second)
    LogWrite('!', std::string("Service not present yet: ") + hook);
}

#define NP(name) NotPresent(#name)

THookTable::THookTable()
    : HookEditLine([this](std::string&, int, int, uint8_t) { NP(HookEditLine); }),
      HookInputLine([this](std::string&, int, int, uint8_t) { NP(HookInputLine); }),
      HookSelectFromList([this](const std::string&, const std::string&, TItemCollection&) {
        NP(HookSelectFromList);
        return std::string("0");
      }),
      HookSelectProtocol([this](char) { NP(HookSelectProtocol); }),
      HookPromptInput([this](const std::string&, int, uint8_t, const std::string& def) {
        NP(HookPromptInput);
        return def;
      }),
      HookAskYesNo([this](const std::string&, bool def, uint8_t) {
        NP(HookAskYesNo);
        return def;
      }),
      HookAskYesNoQuit([this](const std::string&) {
        NP(HookAskYesNoQuit);
        return '\0';
      }),
      HookWaitForKeys([this](const std::string&, const std::string&) {
        NP(HookWaitForKeys);
        return 0;
      }),
      HookLineBreak([this] { NP(HookLineBreak); }), HookSaveScreen([this] { NP(HookSaveScreen); }),
      HookRestoreScreen([this](bool) { NP(HookRestoreScreen); }),
      HookWriteStr([this](const std::string&, uint8_t) { NP(HookWriteStr); }),
      HookWriteLine([this](const std::string&, uint8_t) { NP(HookWriteLine); }),
      HookPressEnter([this](const std::string&) { NP(HookPressEnter); }),
      HookClearScreen([this] { NP(HookClearScreen); }), HookColorCode([this](uint8_t) {
        NP(HookColorCode);
        return std::string();
      }),
      HookGotoXYCode([this](int, int) {
        NP(HookGotoXYCode);
        return std::string();
      }),
      HookCursorLeftCode([this](int) {
        NP(HookCursorLeftCode);
        return std::string();
      }),
      HookCursorRightCode([this](int) {
        NP(HookCursorRightCode);
        return std::string();
      }),
      HookCursorUpCode([this](int) {
        NP(HookCursorUpCode);
        return std::string();
      }),
      HookCursorDownCode([this](int) {
        NP(HookCursorDownCode);
        return std::string();
      }),
      HookClearScreenCode([this] {
        NP(HookClearScreenCode);
        return std::string();
      }),
      HookClearEolCode([this] {
        NP(HookClearEolCode);
        return std::string();
      }),
      HookShowFile([this](const std::string&) {
        NP(HookShowFile);
        return false;
      }),
      // A single line joins at once, as the multi-line unit does with node 0.
      HookJoinLineList([this](uint8_t) {
        NP(HookJoinLineList);
        return true;
      }),
      HookNoLineMessageFlag([this] {
        NP(HookNoLineMessageFlag);
        return true;
      }),
      HookReadLineMessage([this](TLineMessage&, int) {
        NP(HookReadLineMessage);
        return false;
      }),
      HookGetLineUser([this] {
        NP(HookGetLineUser);
        return std::string();
      }),
      HookLineFlagExists([this](uint8_t) {
        NP(HookLineFlagExists);
        return false;
      }),
      HookSendLineMessage([this](uint8_t, const std::string&, int) { NP(HookSendLineMessage); }),
      HookShowWhoIsOn([this](int) { NP(HookShowWhoIsOn); }), HookAskLineNumber([this] {
        NP(HookAskLineNumber);
        return uint8_t{0};
      }),
      HookTeleconference([this] { NP(HookTeleconference); }),
      HookMessagesOff([this] { NP(HookMessagesOff); }),
      HookMessagesOn([this] { NP(HookMessagesOn); }), HookShowIncomingMessage([this] {
        NP(HookShowIncomingMessage);
        return false;
      }),
      HookLeaveLineList([this] { NP(HookLeaveLineList); }),
      HookNormExit([this] { NP(HookNormExit); }),
      HookRecalcLimits([this] { NP(HookRecalcLimits); }),
      HookLineNoise([this] { NP(HookLineNoise); }), HookFreezeTime([this] { NP(HookFreezeTime); }),
      HookUnfreezeTime([this] { NP(HookUnfreezeTime); }),
      HookTelnetGateway([this](const std::string&) { NP(HookTelnetGateway); }),
      HookGetConnectSpeed([this] {
        NP(HookGetConnectSpeed);
        return int32_t{0};
      }),
      // Nothing was run: the exit code of a program that could not start.
      HookRunExternal([this](const std::string&, bool, bool) {
        NP(HookRunExternal);
        return -1;
      }),
      HookBuildDoorCmdLine([this](const std::string& command) {
        NP(HookBuildDoorCmdLine);
        return command;
      }),
      HookUserInfo([this](const std::string&) { NP(HookUserInfo); }),
      HookRunScript([this](const std::string&) {
        NP(HookRunScript);
        return 0;
      }),
      HookRunScript2([](const std::string&) { return 0; }),
      HookShowNews([this](bool) { NP(HookShowNews); }), HookCheckAbort([this] {
        NP(HookCheckAbort);
        return false;
      }),
      HookWaitForEnter([this] { NP(HookWaitForEnter); }) {}

THookTable HookTable;

TProcVar<bool(uint8_t)> HookSysopKey([](uint8_t) { return false; });

TProcVar<void()> HookSessionTick([] {});
TProcVar<void()> HookRefreshUserMacros([] {});
TProcVar<int32_t()> HookSecondsLeft([] { return CurrentUser.SecondsLeft; });
TProcVar<int32_t()> HookSecondsToEvent([] { return int32_t{-1}; });

TProcVar<void(const std::string&, const std::string&)> AppTitleHook([](const std::string&,
                                                                       const std::string&) {});
TProcVar<void()> ApplyConsoleAttr([] {});
TProcVar<void(int, int, int, int, std::vector<uint8_t>&)>
    ConsoleSaveRegion([](int left, int top, int right, int bottom, std::vector<uint8_t>& cells) {
      // No console: a blank region in the default colour.
      int w = right - left + 1, h = bottom - top + 1;
      cells.clear();
      for (int i = 0; w > 0 && h > 0 && i < w * h; ++i) {
        cells.push_back(' ');
        cells.push_back(7);
      }
    });
std::string ShownFileName;
int ShowFileFilter = 0;

#undef NP

// ---- main window services ----

void SetAppTitle(const std::string& text) {
  std::string title = OemToAnsiStr(text.empty() ? CurrentUser.Name.str() : text);
  AppTitleHook(title, "Veltrin BBS: " + title);
}

void SetShownFileName(const std::string& path) {
  std::string p = path;
  std::string dir = PathDirectory(p);
  if (!dir.empty()) {
    std::string full = FullDirName(dir);
    if (!full.empty())
      p = AddBackSlash(full) + PathFileName(p);
  }
  ShownFileName = PadLeft(TrimSpaces(DisplayPath(p, 28)), 28);
}

void SetShowFileFilter() { SetShowFileFilter(CurrentUser.Emulation); }

void SetShowFileFilter(uint8_t terminal_type) {
  switch (terminal_type) {
  case 0:
    ShowFileFilter = 2;
    break; // ANSI
  case 1:
    ShowFileFilter = 4;
    break; // TTY
  case 2:
    ShowFileFilter = 3;
    break; // AVATAR
  default:
    break;
  }
}

// ---- collection helpers ----

// A length byte and the text; a text of 255 characters or more (a path the
// system built) has the byte 255 followed by its 32-bit length, so that no
// list entry is ever cut.
void* NewShortStringItem(const std::string& text) {
  const std::size_t n = text.size();
  const std::size_t head = n < 255 ? 1 : 1 + sizeof(uint32_t);
  auto* p = static_cast<uint8_t*>(std::malloc(head + n));
  if (p == nullptr)
    throw std::bad_alloc();
  if (n < 255) {
    p[0] = static_cast<uint8_t>(n);
  } else {
    p[0] = 255;
    const auto len = static_cast<uint32_t>(n);
    std::memcpy(p + 1, &len, sizeof len);
  }
  std::memcpy(p + head, text.data(), n);
  return p;
}

std::string ItemToShortString(const void* item) {
  if (item == nullptr)
    return {};
  auto* p = static_cast<const uint8_t*>(item);
  if (p[0] < 255)
    return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
  uint32_t len = 0;
  std::memcpy(&len, p + 1, sizeof len);
  return std::string(reinterpret_cast<const char*>(p + 1 + sizeof len), len);
}

void CollectionInsertString(TItemCollection& collection, const std::string& text) {
  collection.TItemCollection::Insert(NewShortStringItem(text));
}

std::string CollectionItemOrEmpty(const TItemCollection& collection, int32_t n) {
  return ItemToShortString(collection.At(n));
}

void CollectionFreeAt(TItemCollection& collection, int32_t n) { collection.FreeAt(n); }

bool CollectionHasString(const TItemCollection& collection, const std::string& text) {
  return collection.FirstMatch([&](void* item) {
    return item != nullptr && ItemToShortString(item) == text;
  }) != nullptr;
}

void ClearGlobalList() { InputHistory.Done(); }

int32_t* NewIntCell(int32_t n) {
  auto* p = static_cast<int32_t*>(std::malloc(sizeof(int32_t)));
  if (p == nullptr)
    throw std::bad_alloc();
  *p = n;
  return p;
}

void FreeIntCell(int32_t* cell) { std::free(cell); }

void* CopyRecord(const void* record, std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr)
    throw std::bad_alloc();
  std::memcpy(p, record, size);
  return p;
}

void* CopyListedFileRecord(const void* record) { return CopyRecord(record, 89); }
void* CopyMenuItemRecord(const void* record) { return CopyRecord(record, 317); }
TTagEntry* CopyTagRecord(const TTagEntry& record) { return new TTagEntry(record); }
void FreeRecord(void* record) { std::free(record); }
void FreeTagRecord(TTagEntry* record) { delete record; }

// ---- lock files ----

int (*LockFileLink)(const char* from, const char* to) = ::link;
bool LockFileNoUnnamedFiles = false;
int LockSharingOverride = -1;
TProcVar<void(bool first)> HookLockWaitTick([](bool) {});

namespace {

bool HasOption(const std::string& options, const std::string& option) {
  return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

// A mount-table path with its blanks, tabs, new lines and backslashes written
// as octal escapes.
std::string UnescapeMountPath(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string oct = text.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool UnderMount(const std::string& path, const std::string& mount) {
  if (mount == "/")
    return true;
  return path.compare(0, mount.size(), mount) == 0 &&
         (path.size() == mount.size() || path[mount.size()] == '/');
}

} // namespace

bool MountSharesLocks(const std::string& fs_type, const std::string& options) {
  if (fs_type.rfind("nfs", 0) == 0)
    return !HasOption(options, "nolock") && !HasOption(options, "local_lock=flock") &&
           !HasOption(options, "local_lock=all");
  if (fs_type == "cifs" || fs_type == "smb3")
    return !HasOption(options, "nobrl");
  // FUSE file systems (sshfs and the like) and 9p keep flocks on the host
  // that takes them.
  if (fs_type.rfind("fuse", 0) == 0 || fs_type == "9p")
    return false;
  return true;
}

bool FlagsDirSharesLocks() {
  if (LockSharingOverride >= 0)
    return LockSharingOverride != 0;
  return DirSharesLocks(NativePath(FlagsDir()));
}

bool DirSharesLocks(const std::string& dir) {
  static std::map<std::string, bool> known;
  if (auto it = known.find(dir); it != known.end())
    return it->second;
  char real[PATH_MAX];
  bool shares = true;
  if (realpath(dir.c_str(), real) != nullptr) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line, best;
    while (std::getline(in, line)) {
      // id parent major:minor root mount-point options [optional...] - type source super-options
      std::vector<std::string> f;
      for (std::size_t at = 0; at <= line.size();) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos)
          end = line.size();
        f.push_back(line.substr(at, end - at));
        at = end + 1;
      }
      std::size_t dash = 6;
      while (dash < f.size() && f[dash] != "-")
        ++dash;
      if (f.size() < 6)
        continue;
      const std::string mount = UnescapeMountPath(f[4]);
      if (!UnderMount(real, mount) || mount.size() < best.size())
        continue;
      best = mount;
      const std::string type = dash + 1 < f.size() ? f[dash + 1] : std::string();
      const std::string super = dash + 3 < f.size() ? f[dash + 3] : std::string();
      shares = MountSharesLocks(type, f[5] + "," + super);
    }
  }
  known[dir] = shares;
  return shares;
}

namespace {

struct THeldLock {
  int fd = -1; // kept open, with its flock, for as long as the lock is held
  dev_t dev = 0;
  ino_t ino = 0;
};

std::map<std::string, THeldLock>& HeldLocks() {
  static std::map<std::string, THeldLock> held;
  return held;
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0)
    return "localhost";
  return buf;
}

// This process's start time in clock ticks after boot, 0 when unknown: with
// host and pid it names the holder in the lock file's text.  Read with plain
// read(): a stream would throw on a read error.
unsigned long long OwnStartTime() {
  int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0)
    return 0;
  buf[n] = 0;
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr)
    return 0;
  // Fields after the command: state is field 3, the start time field 22.
  const char* p = close_paren + 1;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ')
      ++p;
    while (*p && *p != ' ')
      ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

std::string LockPath(const std::string& name) { return NativePath(FlagsDir()) + name; }

struct THolder {
  bool parsed = false;
  std::string host;
  long pid = 0;
};

THolder ReadHolder(int fd) {
  char buf[512];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  THolder h;
  if (n <= 0)
    return h;
  buf[n] = 0;
  char host[256];
  long pid = 0;
  if (std::sscanf(buf, "%255s %ld", host, &pid) == 2 && pid > 0) {
    h.parsed = true;
    h.host = host;
    h.pid = pid;
  }
  return h;
}

std::string HolderText(const THolder& h) {
  return h.parsed ? h.host + " pid " + std::to_string(h.pid) : std::string("nobody named");
}

constexpr int kForeignLockSeconds = 600;

// A holder keeps an flock on its lock file for as long as it holds it, and
// the kernel drops that lock when the process dies (a zombie holds nothing);
// where the flags directory carries locks between hosts (a local disk, NFS
// with its lock manager) that holds for holders on every host, so a file
// nobody locks is stale whatever its text says.  Only where locks stay on
// each host can another host's holder be alive unseen: there its text
// counts, and only age makes it stale.
bool StaleWhileUnlocked(const THolder& h, const struct stat& st) {
  if (h.parsed && h.host != HostName() && !FlagsDirSharesLocks())
    return std::time(nullptr) - st.st_mtime > kForeignLockSeconds;
  return true;
}

// Opened for writing where it can be: NFS carries an exclusive flock as a
// write lock, which a descriptor open for reading only cannot take.
int OpenForLockTest(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && (errno == EACCES || errno == EROFS))
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  return fd;
}

// Removes the lock file when nobody holds it.  The flock taken for the test
// keeps every other taker out while the name is checked and removed, and a
// holder unlinks its file only under its own flock, so nobody removes a lock
// that is held.  True when the caller should try to create the lock at once.
bool TakeOverStale(const std::string& path, bool& told) {
  int fd = OpenForLockTest(path);
  if (fd < 0)
    return errno == ENOENT;
  bool retry = false;
  THolder h = ReadHolder(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (!told) {
      told = true;
      LogWrite('&', "Waiting for lock file " + path + " held by " + HolderText(h));
    }
  } else {
    struct stat st {};
    struct stat now {};
    h = ReadHolder(fd); // the text as it is now that nobody can change it
    if (fstat(fd, &st) != 0 || stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      retry = true; // released or replaced meanwhile
    } else if (StaleWhileUnlocked(h, st)) {
      if (unlink(path.c_str()) == 0) {
        retry = true;
        LogWrite(':', "Lock file " + path + " of " + HolderText(h) + " taken over");
      }
    } else if (!told) {
      told = true;
      LogWrite('&', "Waiting for lock file " + path + " held by " + HolderText(h));
    }
  }
  close(fd);
  return retry;
}

// The lock is made whole before it gets its name: an unnamed (or privately
// named) file is locked and given the holder's text, then linked into place
// in one step, so a waiter never finds a lock file that nobody locks while
// its creator lives.
class THolderFile {
public:
  THolderFile(const std::string& dir, const std::string& name) : dir_(dir), name_(name) {}
  ~THolderFile() {
    if (!temp_.empty())
      unlink(temp_.c_str());
    if (fd_ >= 0)
      close(fd_);
  }
  THolderFile(const THolderFile&) = delete;
  THolderFile& operator=(const THolderFile&) = delete;

  // False with errno set when no file can be made in the directory.
  bool Make() {
    fd_ = LockFileNoUnnamedFiles ? -1 : open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0 && !MakeNamed())
      return false;
    return Fill();
  }

  // 0 linked, else the errno (EEXIST while somebody holds the name).
  int LinkTo(const std::string& path) {
    if (temp_.empty()) {
      std::string self = "/proc/self/fd/" + std::to_string(fd_);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
      if (errno == EEXIST)
        return Linked(1) ? 0 : EEXIST;
      // No /proc, or a file system without unnamed files' links: a named copy.
      close(fd_);
      fd_ = -1;
      if (!MakeNamed() || !Fill())
        return errno ? errno : EIO;
    }
    if (LockFileLink(temp_.c_str(), path.c_str()) == 0)
      return 0;
    const int error = errno;
    // Over NFS a LINK sent again after a lost reply answers EEXIST although
    // the first one made the link: then the file has gained its name.
    return error == EEXIST && Linked(2) ? 0 : error;
  }

  // The descriptor, now the holder's, leaves this object; the private name
  // goes.
  int Release() {
    if (!temp_.empty())
      unlink(temp_.c_str());
    temp_.clear();
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

private:
  // The file has as many names as a made link gives it (one for an unnamed
  // file, two for one with its private name).
  bool Linked(nlink_t names) const {
    struct stat st {};
    return fstat(fd_, &st) == 0 && st.st_nlink >= names;
  }
  bool MakeNamed() {
    std::string templ = dir_ + name_ + ".XXXXXX";
    fd_ = mkostemp(templ.data(), O_CLOEXEC);
    if (fd_ < 0)
      return false;
    temp_ = templ;
    fchmod(fd_, 0600);
    return true;
  }
  bool Fill() {
    if (flock(fd_, LOCK_EX) != 0)
      return false;
    std::string text =
        HostName() + " " + std::to_string(getpid()) + " " + std::to_string(OwnStartTime()) + "\n";
    return write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  std::string dir_, name_, temp_;
  int fd_ = -1;
};

void PauseTicks(int ticks) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(55 * ticks);
  while (std::chrono::steady_clock::now() < until) {
    GiveTimeSlice();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void CannotCreate(const std::string& path, int error) {
  // No flags directory, or no right to write there: carry on unlocked, as a
  // line always did when its lock could not be made, but say so.
  LogWrite('!', "Cannot create lock file " + path + ": " + std::strerror(error));
}

// A wait of more than a second is told to the line, and the line's
// once-a-second checks go on meanwhile; a wait those checks start (the
// call's end taking its own locks) does not run them again.
class TWaitTicker {
public:
  void Pause() {
    PauseTicks(5);
    const auto now = std::chrono::steady_clock::now();
    if (ticking_ || now - last_ < std::chrono::seconds(1))
      return;
    last_ = now;
    ticking_ = true;
    HookLockWaitTick(!told_);
    ticking_ = false;
    told_ = true;
  }

private:
  static inline bool ticking_ = false;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  bool told_ = false;
};

void AcquireLock(const std::string& name) {
  if (NodeNumber == 0 || HeldLocks().count(name))
    return;
  const std::string path = LockPath(name);
  THolderFile holder(NativePath(FlagsDir()), name);
  if (!holder.Make())
    return CannotCreate(path, errno);
  int tests = 0;
  bool told = false;
  TWaitTicker ticker;
  for (;;) {
    int r = holder.LinkTo(path);
    if (r == 0) {
      int fd = holder.Release();
      struct stat st {};
      fstat(fd, &st);
      HeldLocks()[name] = THeldLock{fd, st.st_dev, st.st_ino};
      return;
    }
    if (r != EEXIST)
      return CannotCreate(path, r);
    if (++tests >= 3 && TakeOverStale(path, told))
      continue;
    ticker.Pause();
  }
}

} // namespace

void CreateLockFile(const std::string& name) { AcquireLock(name); }

void WaitLockFile(const std::string& name) { AcquireLock(name); }

bool LockFileExists(const std::string& name) {
  if (NodeNumber == 0)
    return false;
  return access(LockPath(name).c_str(), F_OK) == 0;
}

bool HoldsLockFile(const std::string& name) { return HeldLocks().count(name) != 0; }

// Only this process's own lock is removed: the name is checked and unlinked
// under the holder's flock, which no taker can get meanwhile.
void DeleteLockFile(const std::string& name) {
  if (NodeNumber == 0)
    return;
  auto it = HeldLocks().find(name);
  if (it == HeldLocks().end())
    return;
  std::string path = LockPath(name);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino)
    unlink(path.c_str());
  close(it->second.fd);
  HeldLocks().erase(it);
}

// ---- the run flag ----

namespace {

struct TOwnRunFlag {
  int fd = -1; // kept open, with its flock, for as long as the node runs
  dev_t dev = 0;
  ino_t ino = 0;
};

TOwnRunFlag& OwnRunFlag() {
  static TOwnRunFlag own;
  return own;
}

} // namespace

bool RunFlagHeld() {
  const std::string path = NodeFlagPath("vel_run");
  const int fd = OpenForLockTest(path);
  if (fd < 0)
    return false;
  struct stat st {};
  const TOwnRunFlag& own = OwnRunFlag();
  if (fstat(fd, &st) != 0 || (own.fd >= 0 && own.dev == st.st_dev && own.ino == st.st_ino)) {
    close(fd);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    // A file system that takes no locks at all leaves only the flag's age.
    return held || IsNodeRunning();
  }
  const THolder h = ReadHolder(fd);
  if (h.parsed && h.host != HostName() && !FlagsDirSharesLocks()) {
    close(fd);
    return IsNodeRunning();
  }
  // Nobody holds it: its node is gone.  Removed under the flock taken for the
  // test, and only while the name is still this file (a new flag is only ever
  // linked into place, never over an existing one).
  struct stat now {};
  if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      unlink(path.c_str()) == 0)
    LogWrite('&', "Run flag " + path + " of " + HolderText(h) + " removed: its node is gone");
  close(fd);
  return false;
}

bool TakeRunFlag() {
  TOwnRunFlag& own = OwnRunFlag();
  if (own.fd >= 0)
    close(own.fd);
  own = TOwnRunFlag{};
  const std::string path = NodeFlagPath("vel_run");
  THolderFile holder(NativePath(FlagsDir()), "vel_run");
  if (!holder.Make()) {
    // As with a lock file that cannot be made: the node runs, and says so.
    LogWrite('!', "Cannot create the run flag " + path + ": " + std::strerror(errno));
    return true;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int r = holder.LinkTo(path);
    if (r == 0) {
      own.fd = holder.Release();
      struct stat st {};
      fstat(own.fd, &st);
      own.dev = st.st_dev;
      own.ino = st.st_ino;
      return true;
    }
    if (r != EEXIST) {
      LogWrite('!', "Cannot create the run flag " + path + ": " + std::strerror(r));
      return true;
    }
    if (RunFlagHeld()) // removes a flag nobody holds
      return false;
  }
  return false;
}

// ---- node flags ----

std::string NodeFlagPath(const std::string& name) {
  char num[8];
  std::snprintf(num, sizeof num, ".%03u", static_cast<unsigned>(NodeNumber));
  return NativePath(FlagsDir()) + name + num;
}

void CreateNodeFlag(const std::string& name) {
  int fd = open(NodeFlagPath(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0)
    close(fd);
}

bool NodeFlagExists(const std::string& name) {
  int fd = open(NodeFlagPath(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  close(fd);
  return true;
}

bool DeleteNodeFlag(const std::string& name) { return unlink(NodeFlagPath(name).c_str()) == 0; }

std::string NodeExtension() {
  std::string ext = ".bin";
  std::string num = std::to_string(NodeNumber);
  ext.replace(ext.size() - num.size(), num.size(), num);
  return ext;
}

bool IsSameDay(int32_t day, int32_t seconds) {
  // Wide enough for the day of a damaged record at either end of the range.
  auto board_day = [](int64_t d, int64_t s) {
    s -= MainConfig.BBS_MIDNIGHT;
    while (s < 0) {
      s += 86400;
      --d;
    }
    while (s >= 86400) {
      s -= 86400;
      ++d;
    }
    return d;
  };
  uint16_t h, m, s, hund;
  GetTime(h, m, s, hund);
  return board_day(TodayDays(), HMSToSecs(h, m, s)) == board_day(day, seconds);
}

bool IsNodeRunning() {
  std::string path = NodeFlagPath("vel_run");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  std::time_t t = st.st_mtime;
  std::tm tm{};
  localtime_r(&t, &tm);
  TDateTimeRec when{};
  when.Year = static_cast<uint16_t>(tm.tm_year + 1900);
  when.Month = static_cast<uint16_t>(tm.tm_mon + 1);
  when.Day = static_cast<uint16_t>(tm.tm_mday);
  when.Hour = static_cast<uint16_t>(tm.tm_hour);
  when.Min = static_cast<uint16_t>(tm.tm_min);
  when.Sec = static_cast<uint16_t>(tm.tm_sec);
  if (HoursBetween(when, GetDateTimeNow()) < MainConfig.IGNORE_OLD_FLAGS)
    return true;
  DeleteNodeFlag("vel_run");
  return false;
}

// ---- list files ----

namespace {
// Reads a text file line by line whatever its line ends (CR LF, LF or CR).
template <class F> bool ForEachLine(const std::string& file, F&& f) {
  if (file.empty())
    return false;
  std::ifstream in(ResolvePath(file), std::ios::binary);
  if (!in)
    return false;
  std::string line;
  char c;
  bool any = false;
  while (in.get(c)) {
    if (c == '\r' || c == '\n') {
      if (c == '\r' && in.peek() == '\n')
        in.get(c);
      if (f(line))
        return true;
      line.clear();
      any = false;
    } else {
      line += c;
      any = true;
    }
  }
  if (any)
    f(line);
  return true;
}

std::string CutAtSemicolon(const std::string& s) {
  auto p = s.find(';');
  return p == std::string::npos ? s : s.substr(0, p);
}
} // namespace

bool IsListedInFile(const std::string& name, const std::string& list_file) {
  std::string want = UpCaseStr(TrimSpaces(name));
  if (want.empty())
    return false;
  bool found = false;
  ForEachLine(list_file, [&](const std::string& line) {
    found = UpCaseStr(TrimSpaces(CutAtSemicolon(line))) == want;
    return found;
  });
  return found;
}

bool LoadListFile(const std::string& list_file, TItemCollection& list) {
  return ForEachLine(list_file, [&](const std::string& line) {
    std::string cut = CutAtSemicolon(line);
    if (!TrimSpaces(cut).empty())
      CollectionInsertString(list, cut);
    return false;
  });
}

bool IsInFilesBbs(const std::string& file_name) {
  std::string want = UpCaseStr(TrimSpaces(file_name));
  if (want.empty())
    return false;
  bool found = false;
  std::string list = CurrentFileArea.FileList.str();
  ForEachLine(list, [&](const std::string& line) {
    std::string l = line.substr(0, 80);
    found = UpCaseStr(TrimSpaces(ExtractWord(1, l, csBlank))) == want;
    return found;
  });
  return found;
}

bool IsValidPhone(const std::string& text) {
  std::size_t n = text.size();
  if (n == 0 || n < MainConfig.PHONE_MIN_LENGTH || n > MainConfig.PHONE_MAX_LENGTH)
    return false;
  static constexpr TCharSet ok{" ()+-0123456789[]"};
  return AllCharsInSet(text, ok);
}

std::string GetPrompt(int32_t n) {
  if (n < 0 || n >= LangPrompts.Count)
    return {};
  return CollectionItemOrEmpty(LangPrompts, n);
}

} // namespace vel
