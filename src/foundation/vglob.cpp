/*
 * Defines the state that the rest of a line's process shares (configuration, current user and
 * areas, lists, session flags) and the helpers that work on it. Calls to the user interface go
 * through HookTable, whose defaults give a neutral answer until another function is installed.
 * Lock files are taken by AcquireLock, which loops over TryCreate, TakeOverStale and PauseTicks,
 * and are remembered in HeldLocks until DeleteLockFile gives them up. NodeNumber must be set
 * before that, because with 0 no lock is taken at all. The list file searches share one line
 * reader, ForEachLine, which takes a callback.
 */
#include "foundation/vglob.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "foundation/log.h"
#include "foundation/opcrt.h"
#include "foundation/vmisc.h"
#include "foundation/vmiscfile.h"

namespace vel {

namespace {
std::string ReadProgramPath() {
  char buf[4096];
  // readlink writes no terminating zero, so the string is built from the returned count and not
  // from the buffer as a C string.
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

// The defaults are filled in during static initialisation, so code that runs before a
// configuration is loaded doesn't see a zeroed record.
TMainConfig MainConfig = [] {
  TMainConfig cfg{};
  SetMainConfigDefaults(cfg);
  return cfg;
}();
// 0 switches the lock files off; any other value also becomes the three-digit extension of the
// node flags.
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
std::string StuffedKeys;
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

uint8_t RegistrationStep = 0;
bool TimeFrozen = false;
int32_t FrozenSecondsLeft = 0;
int32_t FrozenSecondsTotal = 0;

// ---- hook table ----

// A hook that nobody installed says so once in the log, so that a missing
// installer shows up without flooding the log from a wait loop.
void THookTable::NotPresent(const char* hook) {
  // insert reports true only for a name that told_ does not hold yet, so a hook called a thousand
  // times from a loop logs one line.
  if (told_.insert(hook).second)
    LogWrite('!', std::string("Service not present yet: ") + hook);
}

// Turns the member's name into the text for the log, so a renamed hook can't keep an old name
// there.
#define NP(name) NotPresent(#name)

// Each default that reports captures this, so a copied table would go on reporting through the
// told_ of the table it was copied from.
THookTable::THookTable()
    : HookEditLine([this](std::string&, int, int, uint8_t) { NP(HookEditLine); }),
      HookInputLine([this](std::string&, int, int, uint8_t) { NP(HookInputLine); }),
      HookSelectFromList([this](const std::string&, const std::string&, TItemCollection&) {
        NP(HookSelectFromList);
        return std::string("0");
      }),
      HookSelectProtocol([this](char) { NP(HookSelectProtocol); }),
      HookPromptInput([this](const std::string&, int, uint8_t, const std::string& def) {
        // The default offered by the caller comes back as the answer, so a question asked with no
        // prompt installed still ends with a usable value.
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
      HookMessagesOn([this] { NP(HookMessagesOn); }),
      HookShowIncomingMessage([this] { NP(HookShowIncomingMessage); }),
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

// This hook and the ones below stand outside the table: their defaults do nothing or answer
// quietly, without a log line.
TProcVar<bool(uint8_t)> HookSysopKey([](uint8_t) { return false; });

TProcVar<void(const std::string&, const std::string&)> AppTitleHook([](const std::string&,
                                                                       const std::string&) {});
TProcVar<void()> ApplyConsoleAttr([] {});
TProcVar<void(int, int, int, int, std::vector<uint8_t>&)>
    ConsoleSaveRegion([](int left, int top, int right, int bottom, std::vector<uint8_t>& cells) {
      // No console: a blank region in the default colour.
      int w = right - left + 1, h = bottom - top + 1;
      cells.clear();
      // Both corners are inclusive and a cell is two bytes, character then attribute: 1,1 to 80,25
      // gives 2000 cells, 4000 bytes. Width and height are tested separately because two negative
      // sizes, say -2 and -2, would multiply to a positive 4.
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
  // An empty text stands for the current user's name. The title is converted here once, so both
  // arguments of the hook carry the same converted text.
  std::string title = OemToAnsiStr(text.empty() ? CurrentUser.Name.str() : text);
  AppTitleHook(title, "Veltrin BBS: " + title);
}

void SetShownFileName(const std::string& path) {
  std::string p = path;
  std::string dir = PathDirectory(p);
  // A bare file name, or a directory for which no full name is found, is shown as it was passed.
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
  // An unknown terminal type keeps the filter chosen before.
  default:
    break;
  }
}

// ---- collection helpers ----

void* NewShortStringItem(const std::string& text) {
  // The item is a length byte followed by the text, without a terminating zero: "abc" takes 4
  // bytes, 3 and the letters. One byte can't count past 255, so a text of 300 characters is cut
  // and takes 256 bytes. The block comes from malloc and must go back through free.
  std::size_t n = text.size() < 255 ? text.size() : 255;
  auto* p = static_cast<uint8_t*>(std::malloc(n + 1));
  if (p == nullptr)
    throw std::bad_alloc();
  p[0] = static_cast<uint8_t>(n);
  std::memcpy(p + 1, text.data(), n);
  return p;
}

std::string ItemToShortString(const void* item) {
  if (item == nullptr)
    return {};
  // The length is read as an unsigned byte; as a plain char, lengths from 128 up could turn
  // negative.
  auto* p = static_cast<const uint8_t*>(item);
  return std::string(reinterpret_cast<const char*>(p + 1), p[0]);
}

void CollectionInsertString(TItemCollection& collection, const std::string& text) {
  // The qualified name calls the base class's Insert itself, even when the collection passed in is
  // of a derived class with its own Insert.
  collection.TItemCollection::Insert(NewShortStringItem(text));
}

std::string CollectionItemOrEmpty(const TItemCollection& collection, int32_t n) {
  return ItemToShortString(collection.At(n));
}

void CollectionFreeAt(TItemCollection& collection, int32_t n) { collection.FreeAt(n); }

bool CollectionHasString(const TItemCollection& collection, const std::string& text) {
  // The comparison is exact, case included. Null items are skipped, since they would read as empty
  // and match an empty text. A text over 255 characters matches nothing, because a stored item
  // can't be that long.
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

// Copies raw bytes, so it suits only records without members that own memory, and the source must
// be at least size bytes long. The caller owns the copy and releases it with FreeRecord.
void* CopyRecord(const void* record, std::size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr)
    throw std::bad_alloc();
  std::memcpy(p, record, size);
  return p;
}

void* CopyListedFileRecord(const void* record) { return CopyRecord(record, 89); }
void* CopyMenuItemRecord(const void* record) { return CopyRecord(record, 317); }
TTagEntry* CopyTagRecord(const TTagEntry& record) {
  return static_cast<TTagEntry*>(CopyRecord(&record, sizeof(TTagEntry)));
}
void FreeRecord(void* record) { std::free(record); }
void FreeTagRecord(TTagEntry* record) { std::free(record); }

// ---- lock files ----

namespace {

struct THeldLock {
  int fd = -1; // kept open while held: the takeover guard is a flock on it
  // Device and inode identify the very file this process created; the path alone may later lead to
  // another line's file.
  dev_t dev = 0;
  ino_t ino = 0;
};

std::map<std::string, THeldLock>& HeldLocks() {
  // Built on first use, so it is ready even when a lock is wanted during static initialisation.
  static std::map<std::string, THeldLock> held;
  return held;
}

std::string HostName() {
  // One byte of the zeroed buffer is held back, so the name stays terminated even if it had to be
  // cut.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0)
    return "localhost";
  return buf;
}

// The start time of a process in clock ticks after boot, 0 when unknown; it
// tells a live holder from a new process that got the same number.
unsigned long long ProcessStartTime(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command stands in parentheses and may itself hold blanks or ")", as in "812 (a) b) S 1",
  // so counting fields starts after the last one. A file that can't be read gives no ")" and so 0.
  auto close = stat.rfind(')');
  if (close == std::string::npos)
    return 0;
  // Fields after the command: state is field 3, the start time field 22.
  const char* p = stat.c_str() + close + 1;
  // Nineteen fields, 3 to 21, are stepped over. On a text that ends early p stays at the final
  // zero and strtoull gives 0, the value for unknown.
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ')
      ++p;
    while (*p && *p != ' ')
      ++p;
  }
  return std::strtoull(p, nullptr, 10);
}

// The path has no node number in it, so all lines compete for the same file.
std::string LockPath(const std::string& name) { return NativePath(FlagsDir()) + name; }

struct THolder {
  bool parsed = false;
  std::string host;
  long pid = 0;
  unsigned long long start = 0;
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
  unsigned long long start = 0;
  // The width 255 leaves room for the zero in host. A text with only host and pid is accepted too;
  // its start time stays 0.
  int got = std::sscanf(buf, "%255s %ld %llu", host, &pid, &start);
  // A pid of 0 or below is refused because kill would take it for a process group.
  if (got >= 2 && pid > 0) {
    h.parsed = true;
    h.host = host;
    h.pid = pid;
    h.start = got >= 3 ? start : 0;
  }
  return h;
}

// Ten minutes, measured from the file's last modification; a lock that only its age can judge is
// left alone until then.
constexpr int kForeignLockSeconds = 600;

bool HolderGone(const THolder& h, const struct stat& st) {
  if (h.parsed && h.host == HostName()) {
    if (h.pid == static_cast<long>(getpid()))
      return true; // an earlier process of this number; this one does not hold it
    // Signal 0 sends nothing and only tests for the process. Other errors, such as a missing
    // permission, mean that it exists, so ESRCH alone counts as gone.
    if (kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH)
      return true;
    unsigned long long now_start = ProcessStartTime(static_cast<pid_t>(h.pid));
    // A live pid with another start time is a new process: recorded 90000, now 250000, means the
    // holder has ended. If either time is unknown the holder counts as alive.
    return h.start != 0 && now_start != 0 && now_start != h.start;
  }
  // Another host (or a holder not written yet): only age tells.
  return std::time(nullptr) - st.st_mtime > kForeignLockSeconds;
}

// Removes the lock file when its holder is gone.  Takers serialise on a flock
// of the very file, and remove it only while the name still refers to that
// file, so two waiters never both take over and nobody removes a fresh lock.
bool TakeOverStale(const std::string& path, bool& told) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that has vanished since the failed create counts as removed, so the caller tries again
  // at once.
  if (fd < 0)
    return errno == ENOENT;
  struct stat st {};
  bool removed = false;
  if (fstat(fd, &st) == 0) {
    THolder h = ReadHolder(fd);
    if (HolderGone(h, st)) {
      // If another process has the flock, this one doesn't wait for it but goes back to the normal
      // pause.
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        // Checked again under the flock: between open and here another waiter may have removed the
        // stale file and a new holder created its own under the same name.
        if (stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
            unlink(path.c_str()) == 0) {
          removed = true;
          LogWrite(':', "Lock file " + path + " of " + (h.parsed ? h.host : std::string("?")) +
                            " pid " + std::to_string(h.pid) + " taken over");
        }
      }
    } else if (!told) {
      // told belongs to the caller's whole wait, so a long wait is logged once and not on every
      // try.
      told = true;
      LogWrite('&', "Waiting for lock file " + path + " held by " + h.host + " pid " +
                        std::to_string(h.pid));
    }
  }
  // Closing the descriptor also drops the flock, whichever way the attempt ended.
  close(fd);
  return removed;
}

// One try at taking the lock: 1 taken, 0 held by another, -1 cannot be made.
int TryCreate(const std::string& name, const std::string& path) {
  // O_EXCL makes the test and the creation one step, so of two lines trying together only one
  // succeeds.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno == EEXIST ? 0 : -1;
  pid_t pid = getpid();
  // Written as "host pid start", for example "bbs1 4711 90000". A reader that comes before the
  // write finds an empty file and judges it by age, so a lock just created isn't taken for a stale
  // one.
  std::string text =
      HostName() + " " + std::to_string(pid) + " " + std::to_string(ProcessStartTime(pid)) + "\n";
  ssize_t w = write(fd, text.data(), text.size());
  (void)w;
  struct stat st {};
  fstat(fd, &st);
  // The descriptor stays open on purpose; DeleteLockFile needs it for its flock and closes it.
  HeldLocks()[name] = THeldLock{fd, st.st_dev, st.st_ino};
  return 1;
}

void PauseTicks(int ticks) {
  // A tick is 55 ms, so 5 ticks wait about 275 ms. The steady clock keeps the wait right when the
  // system time is changed.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(55 * ticks);
  while (std::chrono::steady_clock::now() < until) {
    GiveTimeSlice();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void AcquireLock(const std::string& name) {
  // Holds are not counted: taking a lock already held returns at once, and the first
  // DeleteLockFile releases it for the outer user as well.
  if (NodeNumber == 0 || HeldLocks().count(name))
    return;
  std::string path = LockPath(name);
  int tests = 0;
  bool told = false;
  for (;;) {
    int r = TryCreate(name, path);
    if (r == 1)
      return;
    if (r < 0) {
      // No flags directory, or no right to write there: carry on unlocked, as
      // a line always did when its lock could not be made, but say so.
      LogWrite('!', "Cannot create lock file " + path + ": " + std::strerror(errno));
      return;
    }
    // The first two failures only wait, about half a second in all, so a short hold ends without
    // the holder being examined. After a takeover the create is tried without a pause, but another
    // line may still win it.
    if (++tests >= 3 && TakeOverStale(path, told))
      continue;
    PauseTicks(5);
  }
}

} // namespace

void CreateLockFile(const std::string& name) { AcquireLock(name); }

// Waiting also takes the lock, exactly as CreateLockFile does, so it needs a DeleteLockFile
// afterwards.
void WaitLockFile(const std::string& name) { AcquireLock(name); }

bool LockFileExists(const std::string& name) {
  if (NodeNumber == 0)
    return false;
  // True for a lock of any holder, this process included, and also for a stale one; the answer
  // holds only for the moment.
  return access(LockPath(name).c_str(), F_OK) == 0;
}

// Answers from memory, not from the disk, so it stays true even after another line has taken the
// lock over.
bool HoldsLockFile(const std::string& name) { return HeldLocks().count(name) != 0; }

// Only this process's own lock is removed: one that was taken over from it in
// the meantime belongs to its new holder.
void DeleteLockFile(const std::string& name) {
  if (NodeNumber == 0)
    return;
  auto it = HeldLocks().find(name);
  if (it == HeldLocks().end())
    return;
  std::string path = LockPath(name);
  // Waits for a taker that is between its check and its unlink in TakeOverStale, so the comparison
  // and the removal below can't interleave with it.
  flock(it->second.fd, LOCK_EX);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && st.st_dev == it->second.dev && st.st_ino == it->second.ino)
    unlink(path.c_str());
  close(it->second.fd);
  HeldLocks().erase(it);
}

// ---- node flags ----

std::string NodeFlagPath(const std::string& name) {
  char num[8];
  // Node 7 gives ".007". NodeNumber is one byte, so three digits are enough and the buffer can't
  // overflow.
  std::snprintf(num, sizeof num, ".%03u", static_cast<unsigned>(NodeNumber));
  return NativePath(FlagsDir()) + name + num;
}

void CreateNodeFlag(const std::string& name) {
  // Opening a flag that exists changes neither its content nor its modification time, from which
  // IsNodeRunning reckons its age.
  int fd = open(NodeFlagPath(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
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
  // The digits replace the end of the extension: node 7 gives ".bi7", 12 gives ".b12" and 123
  // gives ".123". With at most three digits the dot survives.
  ext.replace(ext.size() - num.size(), num.size(), num);
  return ext;
}

bool IsSameDay(int32_t day, int32_t seconds) {
  // Wide enough for the day of a damaged record at either end of the range.
  auto board_day = [](int64_t d, int64_t s) {
    // Moves the day's start to BBS_MIDNIGHT. With 14400 (04:00), day 100 at 02:00 is 7200 - 14400
    // = -7200, which becomes 79200 seconds of day 99.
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

// Judges by the age of the flag file, not by a process. The call has a side effect: a flag that
// has reached the age limit is deleted.
bool IsNodeRunning() {
  std::string path = NodeFlagPath("vel_run");
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  std::time_t t = st.st_mtime;
  std::tm tm{};
  localtime_r(&t, &tm);
  TDateTimeRec when{};
  // tm counts years from 1900 and months from 0, hence the two corrections.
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
  // The callback returns true to stop the walk. The result tells only whether the file could be
  // opened, not whether anything was found, so the searches keep a flag of their own.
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
      // CR LF is taken as one line end; otherwise each such line would be followed by an extra
      // empty one.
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
  // Delivers a last line that has no line end; a file that does end with one gives no additional
  // empty line.
  if (any)
    f(line);
  return true;
}

// "name ; note" gives "name " with its blank, so callers trim where it matters.
std::string CutAtSemicolon(const std::string& s) {
  auto p = s.find(';');
  return p == std::string::npos ? s : s.substr(0, p);
}
} // namespace

bool IsListedInFile(const std::string& name, const std::string& list_file) {
  std::string want = UpCaseStr(TrimSpaces(name));
  // An empty name must be refused here, since it would equal any blank line or a line holding only
  // a note.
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
    // Trimming serves only the test for a blank line; the item stored keeps its leading and
    // trailing blanks. Items already in the list stay.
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
    // Only the first word of the line is compared, so a description after the file name doesn't
    // disturb the match.
    found = UpCaseStr(TrimSpaces(ExtractWord(1, l, csBlank))) == want;
    return found;
  });
  return found;
}

bool IsValidPhone(const std::string& text) {
  std::size_t n = text.size();
  // Both limits are inclusive and count every character, not just digits: "(12) 345-67" has length
  // 11. The test for 0 refuses an empty phone even when the minimum is 0.
  if (n == 0 || n < MainConfig.PHONE_MIN_LENGTH || n > MainConfig.PHONE_MAX_LENGTH)
    return false;
  static constexpr TCharSet ok{" ()+-0123456789[]"};
  return AllCharsInSet(text, ok);
}

std::string GetPrompt(int32_t n) {
  // Prompts are numbered from 0; a number outside the loaded list gives an empty text instead of
  // reaching the collection.
  if (n < 0 || n >= LangPrompts.Count)
    return {};
  return CollectionItemOrEmpty(LangPrompts, n);
}

} // namespace vel
