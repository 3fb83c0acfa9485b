// Unit Upgrader.
// The upgrade manager and its record of upgrades for one day.
#include "foundation/level_upgrades.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/config/security_limits.h"
#include "foundation/config/upgrade_rules.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

TProcVar<bool(const std::string&, int32_t, const std::string&, uint8_t, const TFidoAddress&,
              const TFidoAddress&, const std::string&, const std::string&)>
    SaveMessageFileProc([](const std::string&, int32_t, const std::string&, uint8_t,
                           const TFidoAddress&, const TFidoAddress&, const std::string&,
                           const std::string&) {
      static bool told = false;
      if (!told)
        LogWrite(lvDebug, "Storing messages is not present yet");
      told = true;
      return false;
    });

namespace {

constexpr std::size_t kRecSize = sizeof(TUpgradeRec);
constexpr const char* kUpgraderSubject = "Message from the Veltrin upgrade manager";

std::string BaseDir() { return NativePath(AddBackSlash(MainConfig.PATH.str())); }
std::string FilePath() { return BaseDir() + kUpgradeFileName; }
// Beside the file, so that one rename() replaces it.
std::string TempPath() { return BaseDir() + kUpgradeTempName; }

std::string NameKey(std::string_view name) { return UpCaseStr(TrimSpaces(name)); }

enum class TLoad { Loaded, Missing, Failed };

// The whole records of the file; a damaged tail that is no whole record is
// left out.
TLoad LoadRecords(std::vector<TUpgradeRec>& out, bool create) {
  out.clear();
  const int fd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0)
    return errno == ENOENT ? TLoad::Missing : TLoad::Failed;
  struct stat st {};
  TLoad result = TLoad::Failed;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.resize(static_cast<std::size_t>(st.st_size) / kRecSize);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    std::size_t left = out.size() * kRecSize;
    result = TLoad::Loaded;
    while (left > 0) {
      const ssize_t n = read(fd, p, left);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        result = TLoad::Failed;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  close(fd);
  if (result == TLoad::Failed)
    out.clear();
  return result;
}

// Writes the records to the copy and puts it in place of the file; the file
// stays as it was when anything fails.
bool StoreRecords(const std::vector<TUpgradeRec>& recs) {
  const std::string path = FilePath();
  const std::string temp = TempPath();
  unlink(temp.c_str()); // a copy a dead line left; never followed as a link
  struct stat st {};
  const bool keep_mode = stat(path.c_str(), &st) == 0;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  if (keep_mode)
    fchmod(fd, st.st_mode & 07777);
  bool ok = recs.empty() || WriteAll(fd, recs.data(), recs.size() * kRecSize);
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

void CannotWrite() { LogWrite(lvError, "Can't write file " + FilePath()); }

bool HasBirthDate() { return CurrentUser.BirthDay > 0 && CurrentUser.BirthDay != kNoDate; }

// The event for this call, the rules file open.  On the caller's birthday
// (month and day; the year of birth is long past) BIRTHDAY and DATE events
// come first, then those of the call count.
bool FindEvent(TUpgradeEvent& ev) {
  const std::string birth = DaysToMDYStr(CurrentUser.BirthDay);
  const std::string today = DaysToMDYStr(TodayDays());
  const bool birthday = HasBirthDate() && birth.compare(0, 5, today, 0, 5) == 0;
  // A later call of the birthday is an ordinary call: its call count may
  // still be due.
  if (!birthday || !IsFirstCallToday())
    return NextApplicableEvent(CurrentUser.Calls, ev);
  if (!NextApplicableEvent(-1, ev)) {
    if (!OpenEventDefs(MainConfig.UPGRADER_CTL.str()) ||
        !NextApplicableEvent(CurrentUser.Calls, ev))
      return false;
  }
  LogWrite(lvCall, GetMessageText(77));
  return true;
}

void ChangeLevel(const TUpgradeEvent& ev) {
  const std::string v = TrimSpaces(ev.Security.str());
  uint16_t level = CurrentUser.Security;
  if (!ApplySecurityChange(v, level))
    return;
  CurrentUser.Security = level;
  if (v[0] == '+')
    LogWrite(lvCall, GetMessageText(323) + TrimSpaces(v.substr(1)));
  else if (v[0] == '-')
    LogWrite(lvCall, GetMessageText(326) + TrimSpaces(v.substr(1)));
  else
    LogWrite(lvCall, GetMessageText(324) + v);
}

// The area record number between the parentheses of INFORM_VIA; 0 (no
// area) when there is none.
int32_t InformArea(const std::string& via) {
  const std::size_t open = via.find('(');
  if (open == std::string::npos)
    return 0;
  const std::size_t close = via.find(')', open);
  return StrToIntDef0(TrimSpaces(
      via.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1)));
}

void InformCaller(const TUpgradeEvent& ev) {
  const std::string via = ev.InformVia.str();
  const std::string file = ev.FileName.str();
  if (ExtractWord(1, via, TCharSet{" ("}) == "DISPLAY") {
    HookTable.HookShowFile(file);
    return;
  }
  if (!IsFilePresent(file)) {
    LogWrite(lvError, GetMessageText(6) + file + GetMessageText(7));
    return;
  }
  const TFidoAddress addr = CurrentMsgArea.UseAddress;
  if (!SaveMessageFileProc(file, InformArea(via), MainConfig.SYSOP.str(),
                           smoGivenArea | smoUpgraderPid | smoAreaAddress, addr, addr,
                           kUpgraderSubject, CurrentUser.Name.str()))
    LogWrite(lvError, "The upgrade manager's message to " + CurrentUser.Name.str() +
                          " was not stored: " + file);
}

void ApplyEvent(const TUpgradeEvent& ev) {
  if (!TrimSpaces(ev.Security.str()).empty()) {
    if (ev.Mode == kModeToday && !RecordUpgrade()) {
      CannotWrite();
      return;
    }
    ChangeLevel(ev);
  }
  InformCaller(ev);
}

} // namespace

void RestoreExpiredUpgrades() {
  TLockFileGuard lock(kUpgradeLock);
  std::vector<TUpgradeRec> recs;
  if (LoadRecords(recs, false) != TLoad::Loaded)
    return;
  const std::string key = NameKey(CurrentUser.Name.str());
  const int32_t today = TodayDays();
  const TUpgradeRec* due = nullptr;
  for (const auto& r : recs)
    if (NameKey(r.Name.str()) == key && r.Day != today) {
      due = &r;
      break;
    }
  if (due == nullptr)
    return;
  CurrentUser.Security = due->Security;
  GetLimits(TodayLimits, CurrentUser.Security);
  CurrentUser.SecondsLeft = TodayLimits.TimeLimit * 60;
  std::vector<TUpgradeRec> rest;
  for (const auto& r : recs)
    if (NameKey(r.Name.str()) != key)
      rest.push_back(r);
  if (!StoreRecords(rest))
    CannotWrite();
}

bool RecordUpgrade() {
  TLockFileGuard lock(kUpgradeLock);
  std::vector<TUpgradeRec> recs;
  if (LoadRecords(recs, true) != TLoad::Loaded)
    return false;
  TUpgradeRec mine{};
  mine.Name = CurrentUser.Name.str();
  mine.Day = TodayDays();
  mine.Security = CurrentUser.Security;
  recs.push_back(mine);
  return StoreRecords(recs);
}

void RunUpgradeManager() {
  const uint16_t before = CurrentUser.Security;
  RestoreExpiredUpgrades();
  if (OpenEventDefs(MainConfig.UPGRADER_CTL.str())) {
    TUpgradeEvent ev;
    if (FindEvent(ev) && EventCheckMet(ev.Check.str(), CurrentUser.Security))
      ApplyEvent(ev);
    CloseEventDefs();
  }
  // Also after a restore when the rules file is gone: the limits follow the
  // level.
  if (CurrentUser.Security != before)
    HookTable.HookRecalcLimits();
}

} // namespace vel
