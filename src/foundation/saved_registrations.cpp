// Unit DoReg.
#include "foundation/saved_registrations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"

namespace vel {

namespace {

// Keeps registrations that callers broke off in resreg.vel, so that a later call can go on from
// the saved step. Saving and restoring both read the whole file into memory, work out a new list
// and replace the file with it, holding the lock from before the load until after the store.
// Records are matched by upper-cased user name. What goes to disk and what comes back pass through
// the same two filters, SavedRegistrationPart and SavedRegistrationStep.
constexpr std::size_t kRecSize = sizeof(TResRegRec);

std::string BaseDir() { return NativePath(AddBackSlash(MainConfig.PATH.str())); }
std::string FilePath() { return BaseDir() + "resreg.vel"; }
// Beside the file, so that one rename() replaces it.
std::string TempPath() { return BaseDir() + "resreg.v$$"; }

// The key must already be upper-cased, because only the stored name is converted here.
bool IsCallers(const TResRegRec& r, const std::string& key) {
  return UpCaseStr(r.User.Name.str()) == key;
}

// Has to be declared before LoadRecords and live until StoreRecords is done; otherwise a record
// that another line stores in between would be lost by the rewrite.
class TRegLock : public TLockFileGuard {
public:
  TRegLock() : TLockFileGuard(kResRegLock) {}
};

enum class TLoad { Loaded, Missing, Failed };

TLoad LoadRecords(std::vector<TResRegRec>& out, bool create) {
  out.clear();
  int flags = O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = open(FilePath().c_str(), flags, 0600);
  if (fd < 0)
    return errno == ENOENT ? TLoad::Missing : TLoad::Failed;
  struct stat st {};
  TLoad result = TLoad::Failed;
  if (fstat(fd, &st) == 0) {
    // The division rounds down, so a file of two and a half records loads two, and the next
    // rewrite drops the rest.
    out.resize(static_cast<std::size_t>(st.st_size) / kRecSize);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    std::size_t left = out.size() * kRecSize;
    result = TLoad::Loaded;
    while (left > 0) {
      ssize_t n = read(fd, p, left);
      if (n < 0 && errno == EINTR)
        continue;
      // Zero means the file ended before the size fstat gave; a partly filled list must not pass
      // as loaded.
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
    LogWrite(lvError, "Cannot read " + FilePath() + ": " + std::strerror(errno));
  return result;
}

// Writes the records to the copy and puts it in place of the file; the file
// stays as it was when anything fails.
bool StoreRecords(const std::vector<TResRegRec>& recs) {
  const std::string path = FilePath();
  const std::string temp = TempPath();
  unlink(temp.c_str()); // a copy a dead line left; never followed as a link
  struct stat st {};
  bool keep_mode = stat(path.c_str(), &st) == 0;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogWrite(lvError, "Cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  // The copy starts with mode 0600, and rename() would put that in place of the permissions the
  // file had.
  if (keep_mode)
    fchmod(fd, st.st_mode & 07777);
  auto* p = reinterpret_cast<const uint8_t*>(recs.data());
  std::size_t left = recs.size() * kRecSize;
  bool ok = true;
  // A write may take only part of the data, so the loop goes on from where it stopped. An empty
  // list skips it, and an empty file takes the place of the old one.
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR)
      continue;
    ok = n > 0;
    if (ok) {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // The data must be on disk before the rename, or a crash could leave the name on an incomplete
  // file.
  ok = ok && fsync(fd) == 0;
  // close() comes first in the expression so that it runs even after an earlier failure.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    LogWrite(lvError, "Saved registrations not written: " + temp + ": " + std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  return true;
}

TResRegRec Tidied(const TResRegRec& r) {
  TResRegRec out;
  out.Step = SavedRegistrationStep(r.Step);
  out.Day = r.Day;
  out.User = SavedRegistrationPart(r.User);
  return out;
}

} // namespace

// Fields not copied here keep their defaults, so other answers of the caller do not reach the
// file.
TUserRec SavedRegistrationPart(const TUserRec& rec) {
  TUserRec out{};
  out.Name = rec.Name.str();
  out.Language = rec.Language.str();
  out.CodePage = rec.CodePage.str();
  out.Emulation = rec.Emulation;
  out.FSEditor = rec.FSEditor;
  out.HotKeys = rec.HotKeys;
  out.ScreenLines = rec.ScreenLines;
  out.Alias = rec.Alias.str();
  out.Frames = rec.Frames;
  out.More = rec.More;
  return out;
}

// A step past the first personal question falls back to it, while earlier steps stay as they are.
uint8_t SavedRegistrationStep(uint8_t step) {
  return step > kFirstPersonalQuestion ? kFirstPersonalQuestion : step;
}

bool HasSavedRegistration() {
  if (!MainConfig.REG_RESUME)
    return false;
  std::vector<TResRegRec> recs;
  if (LoadRecords(recs, true) != TLoad::Loaded)
    return false;
  const std::string key = UpCaseStr(CurrentUser.Name.str());
  for (const auto& r : recs)
    if (IsCallers(r, key))
      return true;
  return false;
}

// Takes the caller's record out of the file as it hands it over, so a registration broken off
// again has to be saved anew.
bool RestoreSavedRegistration(TUserRec& rec) {
  if (!MainConfig.REG_RESUME)
    return false;
  TRegLock lock;
  std::vector<TResRegRec> recs;
  if (LoadRecords(recs, false) != TLoad::Loaded)
    return false;
  const std::string key = UpCaseStr(CurrentUser.Name.str());
  std::vector<TResRegRec> rest;
  const TResRegRec* found = nullptr;
  for (const auto& r : recs) {
    // With several records of one name the last one wins, and none of them goes into the rest.
    if (IsCallers(r, key))
      found = &r;
    else
      rest.push_back(r);
  }
  if (!found)
    return false;
  // A file of an older version may hold more than is kept now.
  TResRegRec kept = Tidied(*found);
  rec = kept.User;
  RegistrationStep = kept.Step;
  StoreRecords(rest);
  return true;
}

void SaveIncompleteRegistration() {
  const std::string name = CurrentUser.Name.str();
  // UserExists comes last, so the lookup is made only when the other conditions hold. When nothing
  // is due, the function still goes on to drop expired records.
  bool due = !name.empty() && MainConfig.REG_RESUME && RegistrationStep != 0 &&
             !UserExists(name, MainConfig.ALIASES != 0);
  const int32_t today = TodayDays();
  TRegLock lock;
  std::vector<TResRegRec> recs;
  TLoad load = LoadRecords(recs, false);
  // Without a file there is nothing to drop; a registration to keep makes
  // one, so that it is not lost.
  if (load == TLoad::Failed || (load == TLoad::Missing && !due))
    return;
  TResRegRec mine;
  if (due) {
    mine.Step = SavedRegistrationStep(RegistrationStep);
    mine.Day = today;
    mine.User = SavedRegistrationPart(CurrentUser);
  }
  const std::string key = UpCaseStr(name);
  std::vector<TResRegRec> out;
  bool replaced = false;
  bool changed = due;
  for (const auto& r : recs) {
    // A damaged day number must not wrap the age around.
    if (int64_t{today} - r.Day >= int64_t{MainConfig.RESREG_EXPIRE}) {
      changed = true;
      continue;
    }
    if (due && IsCallers(r, key)) {
      if (!replaced)
        out.push_back(mine); // further copies of the name give way to it too
      replaced = true;
      continue;
    }
    out.push_back(r);
  }
  // No older record gave its place to the new one, so it goes to the end.
  if (due && !replaced)
    out.push_back(mine);
  // The file is left alone when no record expired and none is due.
  if (changed)
    StoreRecords(out);
}

} // namespace vel
