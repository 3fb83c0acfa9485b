// Unit Users.
#include "foundation/user_base.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"

namespace vel {

std::string UserBaseName;

void SetUserBaseName(const std::string& path) {
  if (path.size() > kMaxBuiltPathLen) {
    LogWrite(lvError, "User base path too long: " + path);
    UserBaseName.clear();
    return;
  }
  UserBaseName = path;
}

namespace {

constexpr std::size_t kRecSize = sizeof(TUserRec);
// Records read or written at a time: a scan costs about one read of the
// file.  The piece stays below the size the allocator maps fresh from the
// system (128 KB): reads into freshly mapped memory were measured six to
// eight times slower than into the heap's, and a node walks its base once,
// into a buffer just made.
constexpr std::size_t kChunkRecords = 96 * 1024 / kRecSize;
constexpr int kMsgReadError = 175;

std::string BasePath() { return NativePath(UserBaseName); }

std::string TempPath() {
  std::string base = BasePath();
  auto slash = base.rfind('/');
  return (slash == std::string::npos ? std::string() : base.substr(0, slash + 1)) + "users.v$$";
}

// ---- the password block ----
// Password (16 bytes) and Reserved (22 bytes) read as one 38-byte block:
// version, 16 bytes of salt, 16 bytes of hash, the hash's operations limit,
// its memory limit as a power of two, two zero bytes and, in memory only, the
// mark of an alias that FindUser withheld from the copy.
constexpr std::size_t kBlockSize = sizeof(TUserRec::Password) + sizeof(TUserRec::Reserved);
constexpr std::size_t kSaltAt = 1;
constexpr std::size_t kHashAt = kSaltAt + crypto_pwhash_SALTBYTES;
constexpr std::size_t kHashLen = 16;
constexpr std::size_t kOpsAt = kHashAt + kHashLen;
constexpr std::size_t kMemAt = kOpsAt + 1;
constexpr std::size_t kAliasMarkAt = kBlockSize - 1;
static_assert(crypto_pwhash_SALTBYTES == 16 && kMemAt < kAliasMarkAt - 2);
static_assert(kHashLen >= crypto_pwhash_BYTES_MIN);

// Version 0: no password.  A version of 1 to 15 is the length byte of a clear
// password in a base written before passwords were hashed: it still lets its
// user in, and the record is hashed at its next save.  The high bit keeps the
// hash's version apart from every such length.
constexpr uint8_t kNoPassword = 0;
constexpr uint8_t kArgon2idV1 = 0x81;
constexpr std::size_t kPasswordChars = 15;
constexpr int kMinMemLog = 13; // crypto_pwhash_MEMLIMIT_MIN is 8 KiB
constexpr int kMaxMemLog = 30;

using TBlock = uint8_t[kBlockSize];

void GetBlock(const TUserRec& rec, TBlock& b) {
  std::memcpy(b, rec.Password, sizeof rec.Password);
  std::memcpy(b + sizeof rec.Password, rec.Reserved, sizeof rec.Reserved);
}

void PutBlock(TUserRec& rec, const TBlock& b) {
  std::memcpy(rec.Password, b, sizeof rec.Password);
  std::memcpy(rec.Reserved, b + sizeof rec.Password, sizeof rec.Reserved);
}

bool IsLegacy(uint8_t version) { return version >= 1 && version <= kPasswordChars; }

std::string LegacyText(const TBlock& b) {
  return std::string(reinterpret_cast<const char*>(b + 1), b[0]);
}

bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int MemLog(std::size_t mem) {
  int log = 0;
  while ((std::size_t{1} << log) < mem)
    ++log;
  return log;
}

TPasswordHashLimits g_limits = InteractiveHashLimits();

// The text the hash is made of: case does not count at logon.
std::string PasswordKey(const std::string& password) {
  return UpCaseStr(std::string_view(password).substr(0, kPasswordChars));
}

bool HashKey(const std::string& key, const uint8_t* salt, uint64_t ops, int mem_log, uint8_t* out) {
  if (!SodiumReady())
    return false;
  return crypto_pwhash(out, kHashLen, key.data(), key.size(), salt, ops, std::size_t{1} << mem_log,
                       crypto_pwhash_ALG_ARGON2ID13) == 0;
}

template <std::size_t N> void TidyField(ShortString<N>& s) {
  std::size_t n = s.size();
  std::memset(s.Data + n, 0, N - n);
  s.Len = static_cast<uint8_t>(n);
}

// ---- matching ----

std::string NameKey(const std::string& name) { return UpCaseStr(TrimSpaces(name)); }

// UpCaseCyr as a table: a scan compares the names of the whole base.
const std::array<char, 256>& UpperTable() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c)
      t[c] = UpCaseCyr(static_cast<char>(c));
    return t;
  }();
  return table;
}

// Cyrillic capitals (code page 866) that a reader takes for Latin ones;
// small letters are read through their capitals, as names are compared
// without regard to case.
char LookAlikeLatin(char upper) {
  switch (static_cast<uint8_t>(upper)) {
  case 0x80: // A
    return 'A';
  case 0x82: // VE
  case 0x9C: // soft sign, as small b
    return 'B';
  case 0x83: // GHE, as small r
    return 'R';
  case 0x85: // IE
  case 0xF0: // IO
    return 'E';
  case 0x88: // I, as small u
    return 'U';
  case 0x8A:
    return 'K';
  case 0x8C:
    return 'M';
  case 0x8D: // EN
    return 'H';
  case 0x8E:
    return 'O';
  case 0x8F: // PE, as small n
    return 'N';
  case 0x90: // ER
    return 'P';
  case 0x91: // ES
    return 'C';
  case 0x92:
    return 'T';
  case 0x93: // U
  case 0xF6: // short U
    return 'Y';
  case 0x95: // HA
    return 'X';
  default:
    return upper;
  }
}

template <std::size_t N> bool FieldMatches(const ShortString<N>& field, const std::string& key) {
  std::size_t n = field.size();
  if (n != key.size())
    return false;
  if (n == 0)
    return true;
  const auto& up = UpperTable();
  // Names of one length often share their beginning ("User Number 1...")
  // far more than their end: the last letter parts most of them at once.
  if (up[static_cast<uint8_t>(field.Data[n - 1])] != key[n - 1])
    return false;
  for (std::size_t i = 0; i + 1 < n; ++i)
    if (up[static_cast<uint8_t>(field.Data[i])] != key[i])
      return false;
  return true;
}

bool RecordMatches(const TUserRec& rec, const std::string& key, bool search_aliases) {
  return FieldMatches(rec.Name, key) || (search_aliases && FieldMatches(rec.Alias, key));
}

// ---- the lock ----

// Holds "userbase.vbf" unless this process holds it already (the routines
// that choose a number and save keep it across both steps).
class TBaseLock : public TLockFileGuard {
public:
  TBaseLock() : TLockFileGuard(kUserBaseLock, true) {}
};

// A record that cannot be read ends the call.  The lock is given back first:
// nothing is open any more, and the other lines need not wait for the stale
// rule.
void ReadFailed(TBaseLock& lock) {
  LogWrite(lvError, GetMessageText(kMsgReadError) + UserBaseName);
  lock.Release();
  HookTable.HookNormExit();
}

// ---- reading ----

// Reads exactly size bytes at the file's position; false on an error or an
// early end.
bool ReadFull(int fd, void* buf, std::size_t size) {
  auto* p = static_cast<uint8_t*>(buf);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

enum class TScan { Done, NoBase, ReadError };

int32_t RecordsIn(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0)
    return -1;
  return static_cast<int32_t>(st.st_size / static_cast<off_t>(kRecSize));
}

// Calls visit(record, 0-based index) for every record in chunks until it
// returns false.  The buffer may be changed by visit (SaveUser writes it).
template <class Chunk> TScan ForEachChunk(int fd, Chunk&& chunk) {
  int32_t total = RecordsIn(fd);
  if (total < 0)
    return TScan::ReadError;
  // The buffer is kept from one scan to the next, so that a look-up costs
  // the reads of the base and not a fresh buffer to clear each time; a scan
  // inside another (none does so today) gets one of its own.
  thread_local std::vector<TUserRec> kept;
  thread_local bool kept_in_use = false;
  std::vector<TUserRec> own;
  const bool use_kept = !kept_in_use;
  std::vector<TUserRec>& buf = use_kept ? kept : own;
  struct Release {
    bool on;
    ~Release() {
      if (on)
        kept_in_use = false;
    }
  } release{use_kept};
  kept_in_use = true;
  const std::size_t want = std::min<std::size_t>(kChunkRecords, std::max<int32_t>(total, 1));
  if (buf.size() < want)
    buf.resize(want);
  int32_t done = 0;
  while (done < total) {
    std::size_t n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(total - done));
    if (!ReadFull(fd, buf.data(), n * kRecSize))
      return TScan::ReadError;
    if (!chunk(buf.data(), n, done))
      return TScan::Done;
    done += static_cast<int32_t>(n);
  }
  return TScan::Done;
}

template <class Visit> TScan ForEachRecord(Visit&& visit) {
  TFd fd(open(BasePath().c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return TScan::NoBase;
  return ForEachChunk(fd.get(), [&](TUserRec* recs, std::size_t n, int32_t first) {
    for (std::size_t i = 0; i < n; ++i)
      if (!visit(recs[i], first + static_cast<int32_t>(i)))
        return false;
    return true;
  });
}

// The first match under the held lock: its index, -1 for none (and after a
// read error, which is reported).
int32_t FindLocked(TBaseLock& lock, const std::string& key, bool search_aliases, TUserRec* out) {
  int32_t found = -1;
  TScan r = ForEachRecord([&](const TUserRec& rec, int32_t index) {
    if (!RecordMatches(rec, key, search_aliases))
      return true;
    found = index;
    if (out)
      *out = rec;
    return false;
  });
  if (r == TScan::ReadError) {
    ReadFailed(lock);
    return -1;
  }
  return found;
}

// The smallest number from 1 that no record holds.  Numbers below 1 belong
// to no user and are left out, so a damaged record never hands out a number
// below 1.
int32_t FreeNumberOf(std::vector<int32_t>& numbers) {
  numbers.push_back(0);
  std::sort(numbers.begin(), numbers.end());
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (static_cast<int64_t>(numbers[i + 1]) - numbers[i] > 1)
      return numbers[i] + 1;
  return numbers.back() + 1;
}

// 0 after a read error (reported).
int32_t NextFreeLocked(TBaseLock& lock) {
  std::vector<int32_t> numbers;
  TScan r = ForEachRecord([&](const TUserRec& rec, int32_t) {
    int32_t number = rec.UserNumber; // a copy: the field is not aligned
    if (number >= 1)
      numbers.push_back(number);
    return true;
  });
  if (r == TScan::NoBase)
    return 1;
  if (r == TScan::ReadError) {
    ReadFailed(lock);
    return 0;
  }
  return FreeNumberOf(numbers);
}

// ---- saving ----

void SyncDirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  TFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0)
    fsync(fd.get());
}

// The record as it is written: a withheld alias is taken back from the stored
// record it replaces.
void PrepareForWrite(TUserRec& out, const TUserRec& rec, const TUserRec* stored) {
  out = rec;
  TBlock b;
  GetBlock(out, b);
  if (b[kAliasMarkAt] != 0 && out.Alias.empty() && stored)
    out.Alias = stored->Alias.str();
  TidyUserRecord(out);
}

bool SaveLocked(TBaseLock& lock, const TUserRec& rec) {
  const std::string base = BasePath();
  const std::string temp = TempPath();
  const std::string key = NameKey(rec.Name.str());

  TFd in(open(base.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0 && errno != ENOENT) {
    LogWrite(lvError, "Users base file open error: " + std::to_string(DosErrorFromErrno(errno)));
    return false;
  }
  // A copy left by a line that died in the middle of a save is stale: the
  // lock is held now.  Creating the copy anew also never follows a link.
  unlink(temp.c_str());
  // The copy gets the base's permissions; a first base is the board user's alone
  // (it holds password hashes, phones and birth dates).
  struct stat st {};
  bool keep_mode = in.get() >= 0 && fstat(in.get(), &st) == 0;
  TFd out(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (out.get() < 0) {
    LogWrite(lvError, "Cannot create " + temp + ": " + std::strerror(errno));
    return false;
  }
  if (keep_mode)
    fchmod(out.get(), st.st_mode & 07777);

  bool ok = true;
  bool replaced = false;
  std::vector<int32_t> numbers;
  TScan scan = TScan::Done;
  if (in.get() >= 0) {
    scan = ForEachChunk(in.get(), [&](TUserRec* recs, std::size_t n, int32_t) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!replaced && FieldMatches(recs[i].Name, key)) {
          TUserRec stored = recs[i];
          PrepareForWrite(recs[i], rec, &stored);
          // A copy that was never given its number keeps the stored one.
          if (int32_t{recs[i].UserNumber} < 1)
            recs[i].UserNumber = stored.UserNumber;
          replaced = true;
        }
        int32_t number = recs[i].UserNumber; // a copy: the field is not aligned
        if (number >= 1)
          numbers.push_back(number);
      }
      ok = WriteAll(out.get(), recs, n * kRecSize);
      return ok;
    });
  }
  if (ok && scan == TScan::Done && !replaced) {
    TUserRec added;
    PrepareForWrite(added, rec, nullptr);
    // Every record in the base has a number: one appended without its own
    // gets the next free one here, under the same hold of the lock.
    if (int32_t{added.UserNumber} < 1)
      added.UserNumber = FreeNumberOf(numbers);
    ok = WriteAll(out.get(), &added, kRecSize);
  }
  if (ok && scan == TScan::Done)
    ok = fsync(out.get()) == 0;
  int fd = out.release();
  if (close(fd) != 0)
    ok = false;
  if (scan == TScan::ReadError) {
    unlink(temp.c_str());
    ReadFailed(lock);
    return false;
  }
  if (!ok) {
    LogWrite(lvError, "User base not saved: cannot write " + temp);
    unlink(temp.c_str());
    return false;
  }
  // One rename replaces the base: at every moment the old or the new one is
  // on disk.
  if (rename(temp.c_str(), base.c_str()) != 0) {
    LogWrite(lvError, "User base not saved: cannot rename " + temp + ": " + std::strerror(errno));
    unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(base);
  return true;
}

// A clear password of an old base is hashed before the record is written,
// outside the lock (the hash takes its time).
TUserRec WithHashedPassword(const TUserRec& rec) {
  TUserRec copy = rec;
  TBlock b;
  GetBlock(copy, b);
  if (IsLegacy(b[0])) {
    std::string clear = LegacyText(b);
    SetUserPassword(copy, clear);
    sodium_memzero(clear.data(), clear.size());
  }
  return copy;
}

} // namespace

// ---- public routines ----

bool IsUserNameChar(char c) {
  const auto b = static_cast<uint8_t>(c);
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'))
    return true;
  if ((b >= 128 && b <= 175) || (b >= 224 && b <= 241) || b == 247)
    return true;
  return c == ' ' || c == '\'' || c == '*' || c == ',' || c == '-' || c == '.' || c == '_';
}

TCharSet UserNameCharSet() {
  TCharSet set;
  for (int c = 32; c <= 255; ++c)
    if (IsUserNameChar(static_cast<char>(c)))
      set.add(static_cast<char>(c));
  return set;
}

TCharSet AllInputChars() {
  TCharSet set;
  for (int c = 32; c <= 255; ++c)
    set.add(static_cast<char>(c));
  return set;
}

bool IsValidUserName(const std::string& name) {
  return !TrimSpaces(name).empty() && std::all_of(name.begin(), name.end(), IsUserNameChar);
}

namespace {
// LookAlikeKey into a buffer kept by the caller: a walk of the base builds
// the key of every record, and a fresh string for each would cost more than
// the read.
void LookAlikeKeyTo(std::string_view name, std::string& key) {
  key.clear();
  // Punctuation and blanks at the ends pass unseen in a list of names.
  constexpr std::string_view edge = " '*,-._";
  const std::size_t from = name.find_first_not_of(edge);
  name = from == std::string_view::npos ? std::string_view() : name.substr(from, kShortStringMax);
  name = name.substr(0, name.find_last_not_of(edge) + 1);
  const auto& up = UpperTable();
  bool blank = false;
  for (char c : name) {
    if (c == ' ') {
      blank = !key.empty();
      continue;
    }
    if (blank)
      key += ' ';
    blank = false;
    key += LookAlikeLatin(up[static_cast<uint8_t>(c)]);
  }
}

// Whether a name's look-alike key is `key`, worked out a character at a
// time and given up at the first that differs: a walk of the base tests
// every record, and most names differ from the key in their first letter.
bool LooksLikeKey(std::string_view name, std::string_view key) {
  constexpr std::string_view edge = " '*,-._";
  const std::size_t from = name.find_first_not_of(edge);
  if (from == std::string_view::npos)
    return key.empty();
  name = name.substr(from, kShortStringMax);
  name = name.substr(0, name.find_last_not_of(edge) + 1);
  const auto& up = UpperTable();
  std::size_t k = 0;
  bool blank = false;
  for (char c : name) {
    if (c == ' ') {
      blank = k > 0;
      continue;
    }
    if (blank && (k >= key.size() || key[k++] != ' '))
      return false;
    blank = false;
    if (k >= key.size() || key[k++] != LookAlikeLatin(up[static_cast<uint8_t>(c)]))
      return false;
  }
  return k == key.size();
}

template <std::size_t N> bool LooksLike(const ShortString<N>& field, const std::string& key) {
  return LooksLikeKey(std::string_view(field.Data, field.size()), key);
}
} // namespace

std::string LookAlikeKey(const std::string& name) {
  std::string key;
  LookAlikeKeyTo(name, key);
  return key;
}

bool LookAlikeUserExists(const std::string& name, bool search_aliases) {
  const std::string key = LookAlikeKey(name);
  if (key.empty())
    return false;
  TBaseLock lock;
  bool found = false;
  TScan r = ForEachRecord([&](const TUserRec& stored, int32_t) {
    found = LooksLike(stored.Name, key) || (search_aliases && LooksLike(stored.Alias, key));
    return !found;
  });
  if (r == TScan::ReadError)
    ReadFailed(lock);
  return found;
}

TUserLookUp LookUpUser(const std::string& name, bool search_aliases) {
  TUserLookUp found;
  const std::string key = NameKey(name);
  const std::string look = LookAlikeKey(name);
  if (key.empty())
    return found;
  TBaseLock lock;
  TScan r = ForEachRecord([&](const TUserRec& stored, int32_t index) {
    if (RecordMatches(stored, key, search_aliases)) {
      found.Index = index;
      found.Rec = stored;
      found.LookAlike = true; // the same name looks like itself
      return false;
    }
    // Once a look-alike is seen only the name itself is looked for.
    if (!found.LookAlike)
      found.LookAlike =
          LooksLike(stored.Name, look) || (search_aliases && LooksLike(stored.Alias, look));
    return true;
  });
  if (r == TScan::ReadError) {
    ReadFailed(lock);
    found.Index = -1;
  }
  return found;
}

int32_t UserCount() {
  TFd fd(open(BasePath().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return 0;
  return std::max<int32_t>(RecordsIn(fd.get()), 0);
}

bool UserExists(const std::string& name, bool search_aliases) {
  std::string key = NameKey(name);
  if (key.empty())
    return false;
  TBaseLock lock;
  return FindLocked(lock, key, search_aliases, nullptr) >= 0;
}

void FindUser(const std::string& name, TUserRec& rec, bool search_aliases) {
  TUserLookUp found;
  {
    TBaseLock lock;
    found.Index = FindLocked(lock, NameKey(name), search_aliases, &found.Rec);
  }
  TakeFoundUser(found, rec, search_aliases);
}

void TakeFoundUser(const TUserLookUp& found, TUserRec& rec, bool search_aliases) {
  const int32_t index = found.Index;
  if (index >= 0)
    rec = found.Rec;
  if (!search_aliases) {
    TBlock b;
    GetBlock(rec, b);
    if (index >= 0 && !rec.Alias.empty())
      b[kAliasMarkAt] = 1;
    PutBlock(rec, b);
    rec.Alias = "";
  }
}

int32_t FindUserIndex(const std::string& name, bool search_aliases) {
  TBaseLock lock;
  return FindLocked(lock, NameKey(name), search_aliases, nullptr);
}

void ReadUserRecord(int32_t n, TUserRec& rec) {
  rec = TUserRec{};
  if (n < 1)
    return;
  TBaseLock lock;
  bool failed = false;
  {
    TFd fd(open(BasePath().c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || n > RecordsIn(fd.get()))
      return;
    off_t at = static_cast<off_t>(n - 1) * static_cast<off_t>(kRecSize);
    failed = pread(fd.get(), &rec, kRecSize, at) != static_cast<ssize_t>(kRecSize);
  }
  if (failed) {
    rec = TUserRec{};
    ReadFailed(lock);
  }
}

std::string ReadUserName(int32_t n) {
  TUserRec rec;
  ReadUserRecord(n, rec);
  return rec.Name.str();
}

bool SaveUser(const TUserRec& rec) {
  TUserRec copy = WithHashedPassword(rec);
  TBaseLock lock;
  return SaveLocked(lock, copy);
}

int32_t NextFreeUserNumber() {
  TBaseLock lock;
  return NextFreeLocked(lock);
}

TAddUserResult AddNewUser(TUserRec& rec, bool search_aliases) {
  TUserRec copy = WithHashedPassword(rec);
  // Names that only look alike are one name to a reader: a new user never
  // takes the look of another.
  const std::string name_key = LookAlikeKey(copy.Name.str());
  const std::string alias_key = LookAlikeKey(copy.Alias.str());
  TBaseLock lock;
  TAddUserResult taken = TAddUserResult::Added;
  std::vector<int32_t> numbers;
  std::string stored_name, stored_alias;
  TScan r = ForEachRecord([&](const TUserRec& stored, int32_t) {
    LookAlikeKeyTo(std::string_view(stored.Name.Data, stored.Name.size()), stored_name);
    LookAlikeKeyTo(std::string_view(stored.Alias.Data, stored.Alias.size()), stored_alias);
    if (stored_name == name_key || (search_aliases && stored_alias == name_key)) {
      taken = TAddUserResult::NameTaken;
      return false;
    }
    if (!alias_key.empty() && taken == TAddUserResult::Added &&
        (stored_name == alias_key || stored_alias == alias_key))
      taken = TAddUserResult::AliasTaken; // a taken name still counts first
    int32_t number = stored.UserNumber;
    if (number >= 1)
      numbers.push_back(number);
    return true;
  });
  if (r == TScan::ReadError) {
    ReadFailed(lock);
    return TAddUserResult::Failed;
  }
  if (taken != TAddUserResult::Added)
    return taken;
  copy.UserNumber = r == TScan::NoBase ? 1 : FreeNumberOf(numbers);
  if (!SaveLocked(lock, copy))
    return TAddUserResult::Failed;
  rec.UserNumber = copy.UserNumber;
  return TAddUserResult::Added;
}

bool AssignUserNumber(TUserRec& rec) {
  TUserRec copy = WithHashedPassword(rec);
  TBaseLock lock;
  if (copy.UserNumber == 0) {
    copy.UserNumber = NextFreeLocked(lock);
    if (copy.UserNumber == 0)
      return false;
  }
  if (!SaveLocked(lock, copy))
    return false;
  rec.UserNumber = copy.UserNumber;
  return true;
}

// ---- passwords ----

TPasswordHashLimits InteractiveHashLimits() {
  return {crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE, crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE};
}

void SetPasswordHashLimits(const TPasswordHashLimits& limits) {
  uint64_t ops = std::clamp<uint64_t>(limits.OpsLimit, crypto_pwhash_argon2id_OPSLIMIT_MIN, 255);
  int log = std::clamp(MemLog(limits.MemLimit), kMinMemLog, kMaxMemLog);
  g_limits = {ops, std::size_t{1} << log};
}

TPasswordHashLimits PasswordHashLimits() { return g_limits; }

bool UserHasPassword(const TUserRec& rec) { return rec.Password[0] != kNoPassword; }

bool SetUserPassword(TUserRec& rec, const std::string& password) {
  if (password.empty()) {
    ClearUserPassword(rec);
    return true;
  }
  TBlock b;
  GetBlock(rec, b);
  TBlock nb{};
  nb[kAliasMarkAt] = b[kAliasMarkAt];
  nb[0] = kArgon2idV1;
  if (!SodiumReady())
    return false;
  randombytes_buf(nb + kSaltAt, crypto_pwhash_SALTBYTES);
  int mem_log = MemLog(g_limits.MemLimit);
  nb[kOpsAt] = static_cast<uint8_t>(g_limits.OpsLimit);
  nb[kMemAt] = static_cast<uint8_t>(mem_log);
  std::string key = PasswordKey(password);
  bool ok = HashKey(key, nb + kSaltAt, g_limits.OpsLimit, mem_log, nb + kHashAt);
  sodium_memzero(key.data(), key.size());
  if (ok)
    PutBlock(rec, nb);
  return ok;
}

bool VerifyUserPassword(const TUserRec& rec, const std::string& typed) {
  TBlock b;
  GetBlock(rec, b);
  std::string key = PasswordKey(typed);
  bool ok = false;
  if (IsLegacy(b[0])) {
    std::string stored = UpCaseStr(LegacyText(b));
    ok = stored.size() == key.size() && sodium_memcmp(stored.data(), key.data(), key.size()) == 0;
    sodium_memzero(stored.data(), stored.size());
  } else if (b[0] == kArgon2idV1 && b[kOpsAt] >= crypto_pwhash_argon2id_OPSLIMIT_MIN &&
             b[kMemAt] >= kMinMemLog && b[kMemAt] <= kMaxMemLog) {
    uint8_t hash[kHashLen];
    ok = HashKey(key, b + kSaltAt, b[kOpsAt], b[kMemAt], hash) &&
         sodium_memcmp(hash, b + kHashAt, kHashLen) == 0;
    sodium_memzero(hash, sizeof hash);
  }
  sodium_memzero(key.data(), key.size());
  return ok;
}

void ClearUserPassword(TUserRec& rec) {
  TBlock b;
  GetBlock(rec, b);
  uint8_t mark = b[kAliasMarkAt];
  TBlock nb{};
  nb[kAliasMarkAt] = mark;
  PutBlock(rec, nb);
}

void TidyUserRecord(TUserRec& rec) {
  TidyField(rec.Name);
  TidyField(rec.Location);
  TidyField(rec.Organization);
  TidyField(rec.Address1);
  TidyField(rec.Address2);
  TidyField(rec.Address3);
  TidyField(rec.Comment);
  TidyField(rec.HomePhone);
  TidyField(rec.BusinessPhone);
  TidyField(rec.Language);
  TidyField(rec.Flags);
  TidyField(rec.Alias);
  TidyField(rec.CodePage);
  rec.Reserved1 = 0;
  rec.Reserved2 = 0;
  TBlock b;
  GetBlock(rec, b);
  TBlock nb{};
  if (b[0] == kArgon2idV1)
    std::memcpy(nb, b, kMemAt + 1);
  else if (IsLegacy(b[0]))
    std::memcpy(nb, b, 1 + b[0]);
  else if (b[0] != kNoPassword)
    std::memcpy(nb, b, kAliasMarkAt); // a kind this version does not know: kept
  PutBlock(rec, nb);
}

} // namespace vel
