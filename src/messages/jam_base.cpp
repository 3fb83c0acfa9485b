// Unit MbMsgJam.
#include "messages/jam_base.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <span>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "messages/dos_time.h"
#include "messages/fido_addresses.h"
#include "messages/text_lines.h"
#include "platform/record_lock.h"

namespace vel {

uint32_t JamCrc32(std::string_view s) { return StrCrc32(LoCaseStr(s)); }

namespace {
constexpr int32_t kHdrSize = int32_t(sizeof(TJamMsgHeader));
constexpr int64_t kBlockSize = 65536;
enum : unsigned { dSender = 1, dRecipient = 2, dSubject = 4, dOrig = 8, dDest = 16, dDate = 32 };

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

bool Exists(const std::string& name) {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

uint16_t ErrnoWord() { return DosErrorFromErrno(errno); }

std::string TwoDigits(int v) {
  v %= 100;
  if (v < 0)
    v += 100;
  return {char('0' + v / 10), char('0' + v % 10)};
}
} // namespace

TJamBase::TJamBase() : cache_(), collect_() {}

namespace {
// Index pieces given back by closed bases, kept for the next one: a scan
// opens thousands of bases one after the other, each wanting two.
struct TSparePieces {
  static constexpr int kMost = 4;
  TJamIndexRec* Kept[kMost] = {};
  int Count = 0;
  bool Gone = false; // a base freed after the thread's end frees its own
  ~TSparePieces() {
    while (Count > 0)
      std::free(Kept[--Count]);
    Gone = true;
  }
};
thread_local TSparePieces spare_pieces;

// The directory in which the last base opened had its names in lower case.
thread_local std::string lower_case_dir;
} // namespace

void TJamBase::TFreeIndex::operator()(TJamIndexRec* p) const {
  if (!spare_pieces.Gone && spare_pieces.Count < TSparePieces::kMost) {
    spare_pieces.Kept[spare_pieces.Count++] = p;
    return;
  }
  std::free(p);
}

TJamBase::TIndexBuf TJamBase::NewIndexBuf() {
  if (spare_pieces.Count > 0)
    return TIndexBuf(spare_pieces.Kept[--spare_pieces.Count]);
  // Storage of plain records: they come into being as they are read.
  void* p = std::malloc(size_t(kIndexWindow) * sizeof(TJamIndexRec));
  if (p == nullptr)
    throw std::bad_alloc();
  return TIndexBuf(static_cast<TJamIndexRec*>(p));
}

TJamBase::~TJamBase() {
  DropSpill();
  CloseBase();
}

// ---- files and the lock ----

bool TJamBase::PRead(TBaseFile& f, void* buf, size_t n, int64_t at, size_t* got) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(f.Fd, static_cast<char*>(buf) + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    done += size_t(r);
    // A base file is a regular file: a short read is its end, and asking
    // again only costs another call.
    if (done < n)
      break;
  }
  if (got)
    *got = done;
  if (&f == &jhr_)
    jhr_seen_ = std::max(jhr_seen_, at + int64_t(done));
  return done == n;
}

bool TJamBase::PWrite(TBaseFile& f, const void* buf, size_t n, int64_t at, uint16_t& err) {
  size_t done = 0;
  while (done < n) {
    // What was read ahead or measured of the file no longer holds.
    if (&f == &jdt_)
      jdt_size_ = -1;
    else if (&f == &jhr_)
      block_start_ = -1, block_len_ = 0, first_len_ = 0;
    ssize_t r = ::pwrite(f.Fd, static_cast<const char*>(buf) + done, n - done, off_t(at + done));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0)
      return err = ErrnoWord(), false;
    if (r == 0)
      return err = meWriteFault, false;
    done += size_t(r);
  }
  return true;
}

bool TJamBase::LockFile() {
  // A tosser holds the lock only while it stores; a base locked for ten
  // seconds is taken as busy.
  host_lock_.Take(path_);
  if (plat::LockRecord(jhr_.Fd, kLockStart, kLockLength, 1000, 10)) {
    for (TBaseFile* f : {&jhr_, &jdx_, &jdt_})
      host_lock_.Revalidate(f->Fd);
    return true;
  }
  host_lock_.Release();
  return false;
}

void TJamBase::UnlockFile() {
  for (TBaseFile* f : {&jdt_, &jhr_, &jdx_})
    host_lock_.Flush(f->Fd);
  plat::UnlockRecord(jhr_.Fd, kLockStart, kLockLength);
  host_lock_.Release();
}

int64_t TJamBase::Bytes(const TBaseFile& f) const {
  return std::max<int64_t>(FileBytes(f.Fd, host_lock_.Guarded()), 0);
}

bool TJamBase::ReadBaseHeader(bool keep_first) {
  TJamBaseHeader h{};
  first_len_ = 0;
  if (keep_first) {
    char both[sizeof h + kHeaderRead];
    size_t got = 0;
    PRead(jhr_, both, sizeof both, 0, &got);
    if (got < sizeof h)
      return false;
    std::memcpy(&h, both, sizeof h);
    first_len_ = got - sizeof h;
    std::memcpy(first_, both + sizeof h, first_len_);
  } else if (!PRead(jhr_, &h, sizeof h, 0)) {
    return false;
  }
  if (std::memcmp(h.Signature, "JAM\0", 4) != 0)
    return false;
  // The index is measured now only when its first number leaves too little
  // room for the numbers of an index of ordinary size (a damaged header is
  // refused at once); otherwise when a number is first needed.
  constexpr int64_t kRoomWithoutLooking = int64_t(1) << 26;
  int64_t records = -1;
  if (int64_t(INT32_MAX) - int64_t(h.BaseMsgNum) <= kRoomWithoutLooking) {
    struct stat st {};
    records = ::fstat(jdx_.Fd, &st) == 0 ? int64_t(st.st_size) / 8 : 0;
    if (!JamNumbersFit(h.BaseMsgNum, records))
      return false;
  }
  bh_ = h;
  jdx_records_ = records;
  return true;
}

void TJamBase::RefreshSizes() {
  jhr_size_ = Bytes(jhr_);
  jdx_records_ = Bytes(jdx_) / 8;
  // Another program may have cut the file since it was read.
  jhr_seen_ = std::min(jhr_seen_, jhr_size_);
}

bool TJamBase::JhrReaches(int64_t end) {
  if (end <= jhr_seen_ || (jhr_size_ >= 0 && end <= jhr_size_))
    return true;
  RefreshSizes();
  return end <= jhr_size_;
}

int64_t TJamBase::JdxRecords() const {
  if (jdx_records_ < 0) {
    struct stat st {};
    jdx_records_ = ::fstat(jdx_.Fd, &st) == 0 ? int64_t(st.st_size) / 8 : 0;
  }
  return jdx_records_;
}

int32_t TJamBase::KnownLast() const {
  return int32_t(std::min<int64_t>(JdxRecords() + int64_t(bh_.BaseMsgNum) - 1, INT32_MAX - 1));
}

bool TJamBase::IndexGrew(int32_t& last) {
  if (!open_)
    return false;
  struct stat st {};
  if (::fstat(jdx_.Fd, &st) == 0)
    jdx_records_ = int64_t(st.st_size) / 8;
  const int32_t now = KnownLast();
  const bool grew = now > last;
  last = now;
  return grew;
}

bool TJamBase::MakeWritable() {
  if (writable_)
    return true;
  // The same descriptor numbers stay, now open for writing; the lock is
  // taken on the writable one.
  for (TBaseFile* f : {&jhr_, &jdx_}) {
    const int fd = ::open(NativePath(f->Name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
      return false;
    // Only the file that was read is written: one put in its place by
    // another program since the base was opened is not taken for it.
    struct stat was {};
    struct stat now {};
    if (::fstat(f->Fd, &was) != 0 || ::fstat(fd, &now) != 0 || was.st_ino != now.st_ino ||
        was.st_dev != now.st_dev) {
      ::close(fd);
      return false;
    }
    const int r = ::dup3(fd, f->Fd, O_CLOEXEC);
    ::close(fd);
    if (r < 0)
      return false;
  }
  writable_ = true;
  return true;
}

void TJamBase::ForgetHit() {
  hit_num_ = 0;
  hit_parsed_ = false;
  raw_off_ = -1;
}

bool TJamBase::LockBase() {
  if (!open_)
    return false;
  if (lock_depth_ > 0)
    return ++lock_depth_, true;
  if (!MakeWritable() || !LockFile())
    return false;
  lock_depth_ = 1;
  // Another program may have stored or deleted messages since we looked.
  if (!ReadBaseHeader()) {
    UnlockBase();
    return false;
  }
  RefreshSizes();
  win_count_ = 0;
  win_first_ = INT32_MIN / 2;
  attr_off_ = -1;
  ForgetHit();
  return true;
}

uint16_t TJamBase::WriteCounters() {
  uint16_t err = 0;
  if (counters_dirty_)
    PWrite(jhr_, &bh_.ModCounter, 8, 8, err);
  counters_dirty_ = false;
  return err;
}

bool TJamBase::UnlockBase() {
  if (lock_depth_ == 0)
    return true;
  if (--lock_depth_ > 0)
    return true;
  WriteCounters();
  UnlockFile();
  return true;
}

// ---- opening and creating ----

void TJamBase::SetBasePath(std::string_view path) {
  path_ = NativePath(Cut(path, 124));
  ordinal_stale_ = true;
  counting_ = false;
}

// The base files keep the extension in the case they were made with: upper
// case as the system names them, lower case as the tossers and news servers of
// this platform make and look for them.  New bases get lower case so that
// those programs find them.
std::string TJamBase::BaseFile(const char* ext) const {
  std::string upper = path_ + ext;
  if (Exists(upper))
    return upper;
  return path_ + LoCaseStr(ext);
}

bool TJamBase::BaseExists() { return Exists(BaseFile(".JHR")); }

uint16_t TJamBase::OpenBase() {
  CloseBase();
  // The extensions are upper case as written; a base made on Linux by other
  // programs has them in lower case.  The open itself is the probe: a name
  // that is not there costs one failed open, not a look-up and an open.
  // The header's name is looked for upper case first, unless the base
  // opened last in the same directory had its names in lower case: then
  // lower case first, so a walk over a directory of such bases makes no
  // failed open for each.  The other files are looked for first in the case
  // the header was found in, as one program made them all.
  const char* ext[3] = {".JHR", ".JDX", ".JDT"};
  TBaseFile* files[2] = {&jhr_, &jdx_};
  const int32_t rec[2] = {1, 8};
  const std::string_view dir = std::string_view(path_).substr(0, path_.rfind('/') + 1);
  bool lower_first = !dir.empty() && dir == lower_case_dir;
  for (int i = 0; i < 3; ++i) {
    std::string upper = path_ + ext[i];
    std::string lower = path_ + LoCaseStr(ext[i]);
    if (lower_first)
      std::swap(upper, lower);
    if (i == 2) {
      // The text file need only be there and usable until a text is read
      // or stored.
      jdt_name_ = upper;
      int r = ::access(upper.c_str(), R_OK | W_OK);
      if (r != 0 && errno == ENOENT) {
        jdt_name_ = lower;
        r = ::access(lower.c_str(), R_OK | W_OK);
      }
      if (r != 0) {
        uint16_t e = errno == ENOENT ? 2 : ErrnoWord();
        CloseBase();
        return e ? e : 2;
      }
      break;
    }
    TBaseFile& f = *files[i];
    f.RecSize = rec[i];
    for (const std::string* name : {&upper, &lower}) {
      f.Name = *name;
      f.Fd = ::open(NativePath(f.Name).c_str(), O_RDONLY | O_CLOEXEC);
      if (f.Fd >= 0 || errno != ENOENT)
        break;
    }
    if (f.Fd < 0) {
      uint16_t e = errno == ENOENT ? 2 : ErrnoWord();
      CloseBase();
      return e ? e : 2;
    }
    if (i == 0) {
      lower_first = f.Name == (lower_first ? upper : lower).substr(0, 80);
      if (lower_first)
        lower_case_dir.assign(dir);
      else if (dir == lower_case_dir)
        lower_case_dir.clear();
    }
  }
  if (!ReadBaseHeader(true)) {
    CloseBase();
    return jeBadHeader;
  }
  open_ = true;
  jhr_size_ = -1;
  jhr_seen_ = int64_t(sizeof(TJamBaseHeader) + first_len_); // what the header's read saw
  ForgetHit();
  win_count_ = 0;
  win_first_ = INT32_MIN / 2;
  cache_start_ = -1;
  cache_len_ = 0;
  attr_off_ = -1;
  jdt_size_ = -1;
  block_start_ = -1;
  block_len_ = 0;
  return 0;
}

bool TJamBase::IndexNamesCrc(std::string_view path, uint32_t crc1, uint32_t crc2) {
  const std::string base = NativePath(Cut(path, 124));
  const std::string_view dir = std::string_view(base).substr(0, base.rfind('/') + 1);
  const bool lower_first = !dir.empty() && dir == lower_case_dir;
  std::string name = base + (lower_first ? ".jdx" : ".JDX");
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    name = base + (lower_first ? ".JDX" : ".jdx");
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    // The next base of the directory is looked for in the case this one has.
    if (fd >= 0 && !dir.empty()) {
      if (lower_first)
        lower_case_dir.clear();
      else
        lower_case_dir.assign(dir);
    }
  }
  if (fd < 0)
    return errno != ENOENT;
  // One buffer for every index looked at: most take one read.
  static thread_local std::vector<TJamIndexRec> piece(kIndexWindow);
  bool named = false;
  for (off_t at = 0;;) {
    const ssize_t r = ::pread(fd, piece.data(), piece.size() * 8, at);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      named = true; // the search of the opened base will say
      break;
    }
    for (ssize_t k = 0; k < r / 8 && !named; ++k)
      named = piece[size_t(k)].ToCRC == crc1 || piece[size_t(k)].ToCRC == crc2;
    // A short read is the end of a regular file.
    if (named || r < ssize_t(piece.size() * 8))
      break;
    at += r;
  }
  ::close(fd);
  return named;
}

uint16_t TJamBase::CloseBase() {
  if (lock_depth_ > 0) {
    lock_depth_ = 1;
    UnlockBase();
  }
  CloseChecked(jhr_);
  if (jdt_.IsOpen())
    CloseChecked(jdt_);
  CloseChecked(jdx_);
  jdt_name_.clear();
  first_len_ = 0;
  open_ = false;
  writable_ = false;
  ForgetHit();
  return 0;
}

uint16_t TJamBase::CreateBase(uint16_t, uint16_t) {
  MakeDirPath(PathDirectory(path_));
  // Another line may be making this base at this moment, or may have made it
  // and stored into it since we looked: the data files are made but never
  // emptied here, and the header goes in place whole and last, so an opener
  // finds either no base or a whole one.  Data files left by a base whose
  // header had gone are emptied by the line that put the header in place,
  // under the base's lock, before any writer can store.
  const std::string data[3] = {BaseFile(".JLR"), BaseFile(".JDT"), BaseFile(".JDX")};
  uint16_t e = MakeFilesIfMissing({data[0], data[1], data[2]});
  if (e != 0)
    return e;
  TJamBaseHeader h{};
  h.DateCreated = NowUnix();
  bool made = false;
  return PlaceWholeFile(path_ + ".jhr", &h, sizeof h, made, kLockStart, kLockLength, [&] {
    for (const std::string& name : data)
      EmptyFile(name);
  });
}

uint16_t TJamBase::OpenJdt() {
  if (jdt_.IsOpen())
    return 0;
  if (!open_)
    return feFileNotOpen;
  AssignNamed(jdt_, jdt_name_);
  MbFileMode = fmReadWriteDenyNone;
  if (ResetOrCreate(jdt_, 1)) {
    host_lock_.Revalidate(jdt_.Fd);
    return 0;
  }
  uint16_t e = TakeFileError();
  return e ? e : 2;
}

// ---- the index ----

int32_t TJamBase::GetHighestJamNumber() {
  // The index may have grown past the numbers since the header was read.
  int32_t last = KnownLast();
  IndexGrew(last);
  return open_ ? last : int32_t(std::min<int64_t>(int64_t(bh_.BaseMsgNum) - 1, INT32_MAX - 1));
}

void TJamBase::ReloadWindow() {
  if (win_first_ < 0)
    win_first_ = 0;
  size_t got = 0;
  if (!win_)
    win_ = NewIndexBuf();
  PRead(jdx_, win_.get(), size_t(kIndexWindow) * 8, int64_t(win_first_) * 8, &got);
  win_count_ = int32_t(got / 8);
  if (jdx_records_ >= 0 || got < size_t(kIndexWindow) * 8)
    jdx_records_ = std::max<int64_t>(jdx_records_, int64_t(win_first_) + win_count_);
}

const TJamIndexRec* TJamBase::LocateIndex(int32_t n) {
  if (!open_)
    return nullptr;
  int64_t i = int64_t(n) - int64_t(bh_.BaseMsgNum);
  if (i < 0)
    return nullptr;
  if (i > int64_t(KnownLast()) - int64_t(bh_.BaseMsgNum)) {
    int32_t last = KnownLast();
    IndexGrew(last);
    if (i > int64_t(last) - int64_t(bh_.BaseMsgNum))
      return nullptr;
  }
  int64_t f = win_first_;
  if (i < f) {
    win_first_ = int32_t(f - i > kIndexWindow ? i - 1024 : i - (kIndexWindow - 1));
    ReloadWindow();
  } else if (i >= f + win_count_) {
    win_first_ = int32_t(i - (f + win_count_) > kIndexWindow ? i - 1024 : i);
    ReloadWindow();
  }
  if (i < win_first_ || i >= int64_t(win_first_) + win_count_)
    return nullptr;
  return &win_[size_t(i - win_first_)];
}

bool TJamBase::IndexEmpty(const TJamIndexRec* r, bool forward) {
  // A removed record has FFFFFFFF hex in both fields; ToCRC alone is also the
  // CRC of an empty recipient name, so it does not make a record empty.
  if (r == nullptr || (forward ? r->HdrOffset <= 0 : r->HdrOffset < 0))
    return true;
  // A record pointing past the header file (a crashed writer, another
  // program's damage) names no message.
  return !JhrReaches(int64_t(r->HdrOffset) + kHdrSize);
}

const char* TJamBase::Block(int64_t at, size_t n, size_t& have) {
  if (at < block_start_ || at + int64_t(n) > block_start_ + int64_t(block_len_)) {
    // The count walks back through the file, a walk ahead goes forward:
    // each block holds what the next steps read.
    block_.resize(kBlockSize);
    block_start_ = ahead_ && !bulk_ ? at : at / kBlockSize * kBlockSize;
    block_len_ = 0;
    PRead(jhr_, block_.data(), block_.size(), block_start_, &block_len_);
  }
  if (at < block_start_ || at > block_start_ + int64_t(block_len_))
    return have = 0, nullptr;
  have = size_t(block_start_ + int64_t(block_len_) - at);
  return block_.data() + (at - block_start_);
}

void TJamBase::ReadAhead(bool on) {
  // What was read before is read again: the walk begins with the files as
  // they are now.
  ahead_ = on;
  block_start_ = -1;
  block_len_ = 0;
  cache_start_ = -1;
  cache_len_ = 0;
}

bool TJamBase::ReadAttrOnly(int32_t off, uint32_t& attr) {
  if (off == attr_off_)
    return attr = attr_val_, true;
  const int64_t at = int64_t(off) + kAttrOffset;
  if (bulk_ || ahead_) {
    // Walking ahead, the block begins with the header: its read follows.
    const int64_t from = bulk_ ? at : int64_t(off);
    const size_t n = size_t(at + 4 - from);
    size_t have = 0;
    if (const char* p = Block(from, n, have); p != nullptr && have >= n) {
      std::memcpy(&attr, p + (at - from), 4);
      attr_off_ = off;
      attr_val_ = attr;
      return true;
    }
  }
  if (!PRead(jhr_, &attr, 4, at))
    return false;
  attr_off_ = off;
  attr_val_ = attr;
  return true;
}

bool TJamBase::IsDeletedAt(int32_t n, bool& deleted) {
  const TJamIndexRec* r = LocateIndex(n);
  uint32_t attr = 0;
  if (r == nullptr || !ReadAttrOnly(r->HdrOffset, attr))
    return false;
  deleted = (attr & jamDeleted) != 0;
  return true;
}

// ---- counting and moving ----

void TJamBase::RefreshMsgList() {
  ForgetHit();
  count_pending_ = true;
}

void TJamBase::Counted() {
  if (count_pending_)
    RecountNow();
}

// The lowest message the count would find, without counting the rest.
int32_t TJamBase::FindLowestActive() {
  if (!open_)
    return 0;
  const int32_t last = KnownLast();
  for (int32_t n = int32_t(bh_.BaseMsgNum); n <= last; ++n) {
    const TJamIndexRec* r = LocateIndex(n);
    if (r == nullptr || r->HdrOffset < 0)
      continue;
    // The attribute comes with the header, which is read next; a header
    // that the file does not hold whole names no message.
    raw_.resize(kHeaderRead);
    raw_off_ = -1;
    if (first_len_ > 0 && r->HdrOffset == int32_t(sizeof(TJamBaseHeader))) {
      std::memcpy(raw_.data(), first_, first_len_);
      raw_len_ = first_len_;
    } else {
      PRead(jhr_, raw_.data(), raw_.size(), r->HdrOffset, &raw_len_);
    }
    first_len_ = 0;
    uint32_t attr = 0;
    if (raw_len_ < size_t(kHdrSize))
      continue;
    std::memcpy(&attr, raw_.data() + kAttrOffset, 4);
    raw_off_ = r->HdrOffset;
    if (!(attr & jamDeleted))
      return n;
  }
  raw_off_ = -1;
  return 0;
}

void TJamBase::RecountNow() {
  count_pending_ = false;
  int32_t saved = cur_;
  counting_ = false;
  lowest_ = 0;
  highest_ = INT32_MAX;
  active_ = 0;
  bool any = false;
  ForgetHit();
  if (open_) {
    RefreshSizes();
    bulk_ = true;
    block_start_ = -1;
    block_len_ = 0;
    cur_ = KnownLast() + 1;
    seek_failed_ = false;
    SeekPrevMsg();
    int32_t low = 0, high = 0;
    while (SeekSucceeded()) {
      bool deleted = true;
      if (IsDeletedAt(cur_, deleted) && !deleted) {
        ++active_;
        if (!any)
          high = cur_;
        any = true;
        low = cur_;
      }
      SeekPrevMsg();
    }
    lowest_ = low;
    highest_ = high;
    bulk_ = false;
    if (!ahead_)
      block_start_ = -1, block_len_ = 0;
  }
  if (!any)
    lowest_ = highest_ = 0;
  ordinal_stale_ = true;
  counting_ = true;
  cur_ = (saved >= lowest_ && saved <= highest_ && saved != 0) ? saved : lowest_;
  seek_failed_ = active_ == 0;
  count_stale_ = false;
}

void TJamBase::SeekMsgFrom(int32_t n) {
  Counted();
  if (n <= 0)
    return;
  if (n == cur_ && !written_ && !seek_failed_)
    return;
  ForgetHit();
  const int64_t from = std::max<int64_t>(int64_t(n) + 1, int64_t(bh_.BaseMsgNum) - 1);
  cur_ = int32_t(std::min<int64_t>(from, INT32_MAX));
  written_ = seek_failed_ = false;
  ordinal_stale_ = true;
  SeekPrevMsg();
  if (active_ > 0)
    seek_failed_ = false;
}

void TJamBase::SeekNextMsg() {
  Counted();
  if (counting_ && !ordinal_stale_ && ordinal_ >= active_) {
    seek_failed_ = true;
    return;
  }
  const int32_t start = cur_;
  int32_t last = KnownLast();
  bool measured = false;
  ForgetHit();
  for (;;) {
    // At the known end the index is measured once more: another program
    // may have stored messages since.
    if (cur_ >= last) {
      if (measured || !IndexGrew(last))
        break;
      measured = true;
      continue;
    }
    ++cur_;
    while (cur_ <= last && IndexEmpty(LocateIndex(cur_), true))
      ++cur_;
    if (cur_ > last) {
      cur_ = last;
      continue;
    }
    if (!counting_)
      return void(seek_failed_ = false);
    bool deleted = true;
    if (!IsDeletedAt(cur_, deleted) || deleted)
      continue;
    if (!ordinal_stale_)
      ++ordinal_;
    seek_failed_ = false;
    return;
  }
  cur_ = start;
  seek_failed_ = true;
}

void TJamBase::SeekPrevMsg() {
  Counted();
  const int32_t base = int32_t(bh_.BaseMsgNum);
  ForgetHit();
  for (bool first = true;; first = false) {
    if (cur_ >= base)
      --cur_;
    // Only the first step: a lowest message deleted since it was counted
    // would send every later step back to it, without end.
    if (first && cur_ < lowest_) {
      SeekMsgFrom(lowest_);
      ordinal_stale_ = true;
      seek_failed_ = true;
      return;
    }
    while (cur_ >= base && IndexEmpty(LocateIndex(cur_), false))
      --cur_;
    if (cur_ < base) {
      seek_failed_ = true;
      return;
    }
    if (counting_) {
      bool deleted = true;
      if (!IsDeletedAt(cur_, deleted) || deleted)
        continue;
      if (!ordinal_stale_)
        --ordinal_;
    }
    seek_failed_ = false;
    return;
  }
}

bool TJamBase::SeekSucceeded() {
  Counted();
  return open_ && cur_ >= int32_t(bh_.BaseMsgNum) && cur_ <= highest_ && !seek_failed_;
}

int32_t TJamBase::GetMsgOrdinal() {
  Counted();
  if (count_stale_)
    RecountNow();
  if (!ordinal_stale_)
    return ordinal_;
  const int32_t target = cur_;
  TJamMsgHeader saved_hdr = hdr_;
  counting_ = false;
  int32_t count = 0;
  bulk_ = true;
  block_start_ = -1;
  block_len_ = 0;
  for (int32_t n = lowest_; n != 0 && n <= target; ++n) {
    const TJamIndexRec* r = LocateIndex(n);
    bool deleted = true;
    if (IndexEmpty(r, true) || !IsDeletedAt(n, deleted) || deleted)
      continue;
    ++count;
  }
  bulk_ = false;
  block_start_ = -1;
  block_len_ = 0;
  cur_ = target;
  hdr_ = saved_hdr;
  counting_ = true;
  ordinal_ = count;
  ordinal_stale_ = false;
  return ordinal_;
}

int32_t TJamBase::GetHighestNumber() {
  Counted();
  return highest_ == INT32_MAX ? 0 : highest_;
}
int32_t TJamBase::GetLowestNumber() {
  Counted();
  return lowest_;
}
int32_t TJamBase::GetMsgCount() {
  Counted();
  return active_;
}
int32_t TJamBase::GetHighestExisting() { return TMsgBase::GetHighestExisting(); }
int32_t TJamBase::ListIndexOf(int32_t n) { return TMsgBase::ListIndexOf(n); }
int32_t TJamBase::ListNumberAt(int32_t p) { return TMsgBase::ListNumberAt(p); }
int32_t TJamBase::GetMsgNumber() {
  Counted();
  return cur_;
}
int32_t TJamBase::GetMsgBookmark() {
  Counted();
  return cur_;
}
void TJamBase::GoToMsgBookmark(int32_t n) {
  Counted();
  ForgetHit();
  cur_ = n;
}

// ---- reading a header ----

void TJamBase::ClearHeaderFields() {
  hdr_ = TJamMsgHeader{};
  subs_.clear();
  ctl_.clear();
  sender_.clear();
  recipient_.clear();
  subject_.clear();
  date_.clear();
  time_.clear();
  orig_ = dest_ = TFidoAddress{};
  dirty_ = 0;
}

void TJamBase::ReadMsgHeader() {
  // The to-user search holds the record and the bytes of the message it
  // found; any other header is read afresh.  A message the search found is
  // active, so a count made now would reach it: it needs none.
  const bool hit = hit_num_ != 0 && hit_num_ == cur_;
  // Nothing has changed the fields the search filled in since.
  if (hit && hit_parsed_ && (count_pending_ || SeekSucceeded()))
    return;
  ClearHeaderFields();
  if (!(hit && count_pending_) && !SeekSucceeded())
    return;
  if (!hit)
    raw_off_ = -1;
  const TJamIndexRec* r = hit ? &hit_ix_ : LocateIndex(cur_);
  if (IndexEmpty(r, true))
    return;
  ReadHeaderAt(r->HdrOffset);
}

void TJamBase::ReadHeaderAt(int64_t off) {
  // The header and the subfields shown come in one read; only a header
  // whose subfields run longer takes a second.
  if (raw_off_ != off) {
    raw_.resize(kHeaderRead);
    raw_off_ = -1;
    size_t have = 0;
    const char* ahead = ahead_ ? Block(off, size_t(kHdrSize), have) : nullptr;
    if (ahead != nullptr && have >= size_t(kHdrSize)) {
      // The header and its subfields, as far as the first read takes them.
      uint32_t subs = 0;
      std::memcpy(&subs, ahead + 8, 4);
      const size_t need = size_t(std::min<int64_t>(kHeaderRead, int64_t(kHdrSize) + subs));
      if (have < need)
        ahead = Block(off, need, have);
    }
    if (ahead != nullptr) {
      raw_len_ = std::min(have, size_t(kHeaderRead));
      std::memcpy(raw_.data(), ahead, raw_len_);
    } else if (!PRead(jhr_, raw_.data(), raw_.size(), off, &raw_len_) &&
               raw_len_ < size_t(kHdrSize)) {
      return;
    }
    if (raw_len_ < size_t(kHdrSize))
      return;
    raw_off_ = off;
  }
  TJamMsgHeader h{};
  if (raw_len_ < size_t(kHdrSize))
    return;
  std::memcpy(&h, raw_.data(), sizeof h);
  if (std::memcmp(h.Signature, "JAM\0", 4) != 0)
    return;
  // Subfields are kept whole (however long) so that a rewritten header loses
  // nothing; only those within the first 4096 bytes are shown.
  int64_t want = int64_t(h.SubfieldLen);
  if (!JhrReaches(off + kHdrSize + want))
    want = std::min<int64_t>(want, std::max<int64_t>(0, jhr_size_ - off - kHdrSize));
  std::string longer; // only for subfields past the first read
  std::string_view raw;
  if (int64_t(raw_len_) - kHdrSize >= want) {
    raw = std::string_view(raw_.data() + kHdrSize, size_t(want));
  } else {
    longer.assign(raw_.data() + kHdrSize, raw_len_ - size_t(kHdrSize));
    longer.resize(size_t(want));
    size_t got = 0, have = raw_len_ - size_t(kHdrSize);
    PRead(jhr_, longer.data() + have, longer.size() - have, off + int64_t(raw_len_), &got);
    longer.resize(have + got);
    raw = longer;
  }
  size_t p = 0, shown_len = 0, shown = 0;
  while (p + 8 <= raw.size()) {
    uint16_t id;
    int32_t len;
    std::memcpy(&id, raw.data() + p, 2);
    std::memcpy(&len, raw.data() + p + 4, 4);
    if (len < 0)
      len = 0;
    if (p + 8 + size_t(len) > raw.size())
      break;
    subs_.push_back({id, std::string(raw.substr(p + 8, size_t(len)))});
    p += 8 + size_t(len);
    if (p <= size_t(kSubfieldArea)) {
      shown = subs_.size();
      shown_len = p;
    }
  }
  hdr_ = h;
  hdr_.SubfieldLen = uint32_t(shown_len);
  TDateTimeRec dt = UnixToDateTimeRec(h.DateWritten);
  date_ = TwoDigits(dt.Month) + "-" + TwoDigits(dt.Day) + "-" + TwoDigits(dt.Year);
  time_ = TwoDigits(dt.Hour) + ":" + TwoDigits(dt.Min);
  ParseSubfields(subs_, shown);
  dirty_ = 0;
}

void TJamBase::ParseSubfields(const std::vector<Subfield>& all, size_t count) {
  const std::span<const Subfield> subs(all.data(), count);
  bool orig_from_msgid = false, dest_from_reply = false;
  auto add_ctl = [&](std::string_view prefix, std::string_view text) {
    // Kept whole, as the subfield holds it: a cut control line loses its end.
    std::string line = "\x01" + std::string(prefix) + std::string(text);
    size_t room = size_t(kControlBuf) - ctl_.size();
    ctl_ += line.substr(0, room);
    if (ctl_.size() < size_t(kControlBuf))
      ctl_ += '\r';
  };
  auto first_word = [](std::string_view t) { return ExtractWord(1, t, TCharSet(" ")); };
  for (const Subfield& s : subs) {
    switch (s.id) {
    case jsOAddress:
      if (!orig_from_msgid)
        ParseAddressText(Cut(s.data, 128), orig_, orig_);
      break;
    case jsDAddress:
      if (!dest_from_reply)
        ParseAddressText(Cut(s.data, 128), dest_, dest_);
      break;
    case jsSenderName:
      sender_ = Cut(s.data, 65);
      break;
    case jsReceiverName:
      recipient_ = Cut(s.data, 65);
      break;
    case jsSubject:
      subject_ = Cut(s.data, 100);
      break;
    case jsEnclosedFile:
      if (hdr_.Attribute & jamFileAttach)
        subject_ = Cut(s.data, 100);
      break;
    case jsFileReq:
      if (hdr_.Attribute & jamFileRequest)
        subject_ = Cut(s.data, 100);
      break;
    case jsMsgId: {
      add_ctl("MSGID: ", s.data);
      TFidoAddress a{};
      if (ParseAddressText(first_word(s.data), orig_, a))
        orig_ = a, orig_from_msgid = true;
      break;
    }
    case jsReplyId: {
      add_ctl("REPLY: ", s.data);
      TFidoAddress a{};
      if (ParseAddressText(first_word(s.data), dest_, a))
        dest_ = a, dest_from_reply = true;
      break;
    }
    case jsPid:
      add_ctl("PID: ", s.data);
      break;
    case jsTrace:
      add_ctl("Via ", s.data);
      break;
    case jsFtsKludge:
      add_ctl("", s.data);
      break;
    case jsSeenBy2D:
      add_ctl("SEEN-BY: ", s.data);
      break;
    case jsPath2D:
      add_ctl("PATH: ", s.data);
      break;
    case jsFlags:
      add_ctl("FLAGS: ", s.data);
      break;
    default:
      break;
    }
  }
}

// ---- reading the text ----

void TJamBase::ReadMsgText() {
  LastLineWrapped = false;
  text_offset_ = hdr_.Offset;
  int64_t end = int64_t(hdr_.Offset) + int64_t(hdr_.TxtLen) - 1;
  // A length past the end of ".JDT" reads only what is there; the file is
  // measured only when a text ends past what it last measured.
  struct stat st {};
  if (open_ && OpenJdt() == 0 && end >= jdt_size_ && ::fstat(jdt_.Fd, &st) == 0)
    jdt_size_ = int64_t(st.st_size);
  if (open_ && jdt_.IsOpen() && jdt_size_ >= 0)
    end = std::min<int64_t>(end, jdt_size_ - 1);
  text_end_ = end;
  pos_ = ctl_.empty() ? text_offset_ : -int64_t(ctl_.size());
}

char TJamBase::ReadTextChar() {
  if (pos_ < 0) {
    char c = ctl_[ctl_.size() + size_t(pos_)];
    if (++pos_ == 0)
      pos_ = text_offset_;
    return c;
  }
  if (pos_ < cache_start_ || pos_ >= cache_start_ + cache_len_) {
    size_t got = 0;
    // The text cache is had when a text is first read: a scan reads none.
    // Walking the whole base, one read serves the texts of many messages.
    cache_.resize(ahead_ ? size_t(kBlockSize) : size_t(kTextBuf));
    if (open_ && OpenJdt() == 0)
      PRead(jdt_, cache_.data(), cache_.size(), pos_, &got);
    cache_start_ = pos_;
    cache_len_ = int32_t(got);
    if (got == 0) {
      // Cut by another program since it was measured: the text ends here.
      jdt_size_ = -1;
      text_end_ = std::min(text_end_, pos_ - 1);
      ++pos_;
      return 0;
    }
  }
  return cache_[size_t(pos_++ - cache_start_)];
}

bool TJamBase::TextEnded() { return pos_ >= 0 && (pos_ > text_end_ || pos_ < text_offset_); }

std::string TJamBase::ReadTextLine(uint16_t width) {
  const bool continues = LastLineWrapped;
  // A line that ends within the width and lies in the text cache, with
  // nothing in it to drop, is taken whole: what the loop below would give.
  if (pos_ >= 0 && pos_ >= text_offset_ && pos_ <= text_end_ && pos_ >= cache_start_ &&
      pos_ < cache_start_ + cache_len_) {
    const char* p = cache_.data() + (pos_ - cache_start_);
    const int64_t room =
        std::min<int64_t>({int64_t(width), cache_start_ + cache_len_ - pos_, text_end_ + 1 - pos_});
    const void* cr = room > 0 ? std::memchr(p, '\r', size_t(room)) : nullptr;
    if (cr != nullptr) {
      const size_t len = size_t(static_cast<const char*>(cr) - p);
      if (!(continues && len > 0 && p[0] == ' ') && std::memchr(p, 0, len) == nullptr &&
          std::memchr(p, '\n', len) == nullptr) {
        pos_ += int64_t(len) + 1;
        LastLineWrapped = false;
        return std::string(p, len);
      }
    }
  }
  LastLineWrapped = true;
  std::string line;
  size_t cut = 0;
  int64_t cut_pos = 0;
  bool dropped = false;
  // A control line is never broken at the width: its rest would read as
  // visible text.
  bool control = false;
  line.reserve(width);
  // Whole texts are read line by line (packets, quotes): a character already
  // in the text cache is taken without a call.
  while (line.size() < (control ? kMaxControlLine : width) && !TJamBase::TextEnded()) {
    const bool cached = pos_ >= 0 && pos_ >= cache_start_ && pos_ < cache_start_ + cache_len_;
    char c = cached ? cache_[size_t(pos_++ - cache_start_)] : ReadTextChar();
    if (line.empty() && c == '\x01' && !continues)
      control = true;
    // Line feeds and zeros are padding; 8D hex is a letter of code page 866
    // ("Н"), never a soft line break.
    if (c == 0 || c == '\n')
      continue;
    if (c == '\r') {
      LastLineWrapped = false;
      break;
    }
    if (c == ' ') {
      if (line.empty() && continues && !dropped) {
        dropped = true;
        continue;
      }
      line += c;
      cut = line.size();
      cut_pos = pos_;
      continue;
    }
    line += c;
  }
  if (LastLineWrapped && !TextEnded() && cut > 0 && !control) {
    line.resize(cut);
    pos_ = cut_pos;
  }
  return line;
}

bool TJamBase::LineWasWrapped() { return LastLineWrapped; }
int32_t TJamBase::GetTextPos() { return int32_t(pos_); }
void TJamBase::SetTextPos(int32_t p) { pos_ = p; }

// ---- getters ----

std::string TJamBase::GetSender() { return sender_; }
std::string TJamBase::GetRecipient() { return recipient_; }
std::string TJamBase::GetSubject() { return subject_; }
uint16_t TJamBase::GetMsgCost() { return uint16_t(hdr_.Cost); }
std::string TJamBase::GetDateText() { return date_; }
std::string TJamBase::GetTimeText() { return time_; }
int32_t TJamBase::GetReplyTo() { return hdr_.ReplyTo; }
int32_t TJamBase::GetFirstReply() { return hdr_.Reply1st; }
int32_t TJamBase::GetNextReply() { return hdr_.ReplyNext; }
void TJamBase::GetOrigAddr(TFidoAddress& a) { a = orig_; }
void TJamBase::GetDestAddr(TFidoAddress& a) { a = dest_; }
bool TJamBase::GetLocalFlag() { return hdr_.Attribute & jamLocal; }
bool TJamBase::GetCrashFlag() { return hdr_.Attribute & jamCrash; }
bool TJamBase::GetKillSentFlag() { return hdr_.Attribute & jamKillSent; }
bool TJamBase::GetSentFlag() { return hdr_.Attribute & jamSent; }
bool TJamBase::GetFileAttachFlag() { return hdr_.Attribute & jamFileAttach; }
bool TJamBase::GetReceiptReqFlag() { return hdr_.Attribute & jamReceiptReq; }
bool TJamBase::GetAuditReqFlag() { return hdr_.Attribute & jamConfirmReq; }
bool TJamBase::GetIsReceiptFlag() { return false; }
bool TJamBase::GetFileReqFlag() { return hdr_.Attribute & jamFileRequest; }
bool TJamBase::GetReceivedFlag() { return hdr_.Attribute & jamRead; }
bool TJamBase::GetPrivateFlag() { return hdr_.Attribute & jamPrivate; }
bool TJamBase::GetDeletedFlag() { return hdr_.Attribute & jamDeleted; }
bool TJamBase::GetEchoFlag() { return true; }
bool TJamBase::GetDirectFlag() { return hdr_.Attribute & jamDirect; }
bool TJamBase::GetHoldFlag() { return hdr_.Attribute & jamHold; }
int32_t TJamBase::GetBoardNumber() { return 0; }

// ---- setters ----

void TJamBase::SetDestAddr(const TFidoAddress& a) {
  ForgetHit();
  dest_ = a, dirty_ |= dDest;
}
void TJamBase::SetOrigAddr(const TFidoAddress& a) {
  ForgetHit();
  orig_ = a, dirty_ |= dOrig;
}
void TJamBase::SetSender(std::string_view s) {
  ForgetHit();
  sender_ = Cut(s, 65), dirty_ |= dSender;
}
void TJamBase::SetRecipient(std::string_view s) {
  ForgetHit();
  recipient_ = Cut(s, 65), dirty_ |= dRecipient;
}
void TJamBase::SetSubject(std::string_view s) {
  ForgetHit();
  subject_ = Cut(s, 100), dirty_ |= dSubject;
}
void TJamBase::SetMsgCost(uint16_t c) {
  ForgetHit();
  hdr_.Cost = c;
}
void TJamBase::SetReplyTo(int32_t n) {
  ForgetHit();
  hdr_.ReplyTo = n;
}
void TJamBase::SetFirstReply(int32_t n) {
  ForgetHit();
  hdr_.Reply1st = n;
}
void TJamBase::SetNextReply(int32_t n) {
  ForgetHit();
  hdr_.ReplyNext = n;
}
void TJamBase::SetDateText(std::string_view s) {
  ForgetHit();
  date_ = Cut(s, 8), dirty_ |= dDate;
}
void TJamBase::SetTimeText(std::string_view s) {
  ForgetHit();
  time_ = Cut(s, 5), dirty_ |= dDate;
}
void TJamBase::SetAttr(uint32_t bit, bool v) {
  ForgetHit();
  hdr_.Attribute = v ? (hdr_.Attribute | bit) : (hdr_.Attribute & ~bit);
}
void TJamBase::SetLocalFlag(bool v) { SetAttr(jamLocal, v); }
void TJamBase::SetReceivedFlag(bool v) { SetAttr(jamRead, v); }
void TJamBase::SetPrivateFlag(bool v) { SetAttr(jamPrivate, v); }
void TJamBase::SetCrashFlag(bool v) { SetAttr(jamCrash, v); }
void TJamBase::SetKillSentFlag(bool v) { SetAttr(jamKillSent, v); }
void TJamBase::SetSentFlag(bool v) { SetAttr(jamSent, v); }
void TJamBase::SetFileAttachFlag(bool v) { SetAttr(jamFileAttach, v); }
void TJamBase::SetReceiptReqFlag(bool v) { SetAttr(jamReceiptReq, v); }
void TJamBase::SetAuditReqFlag(bool v) { SetAttr(jamConfirmReq, v); }
void TJamBase::SetIsReceiptFlag(bool) {}
void TJamBase::SetFileReqFlag(bool v) { SetAttr(jamFileRequest, v); }
void TJamBase::SetHoldFlag(bool v) { SetAttr(jamHold, v); }
void TJamBase::SetDirectFlag(bool v) { SetAttr(jamDirect, v); }
void TJamBase::SetMailKind(TMailKind k) { kind_ = k; }

// ---- building a new message ----

void TJamBase::DropSpill() {
  if (spill_fd_ >= 0)
    ::close(spill_fd_);
  spill_fd_ = -1;
  if (!spill_name_.empty())
    ::unlink(spill_name_.c_str());
  if (!spill_dir_.empty())
    ::rmdir(spill_dir_.c_str());
  spill_name_.clear();
  spill_dir_.clear();
}

void TJamBase::BeginNewMsg() {
  ForgetHit();
  DropSpill();
  collected_ = spilled_ = 0;
  collect_.clear();
  collect_.reserve(kTextBuf);
  ClearHeaderFields();
  LastLineWrapped = false;
  TDateTimeRec now = GetDateTimeNow();
  date_ = TwoDigits(now.Month) + "-" + TwoDigits(now.Day) + "-" + TwoDigits(now.Year);
  time_ = TwoDigits(now.Hour) + ":" + TwoDigits(now.Min);
  dirty_ = ~0u;
}

void TJamBase::AppendChar(char c) {
  if (c != '\n')
    LastLineWrapped = c != '\r';
  if (collect_.size() >= size_t(kTextBuf)) {
    if (spill_fd_ < 0 && spilled_ == 0) {
      // The spill file lives in a directory of its own, never where the
      // process happens to stand.
      const char* tmp = std::getenv("TMPDIR");
      std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/veltrin-jam-XXXXXX";
      if (::mkdtemp(dir.data()) != nullptr) {
        spill_dir_ = dir;
        std::string name = dir + "/textXXXXXX";
        spill_fd_ = ::mkstemp(name.data());
        if (spill_fd_ >= 0)
          spill_name_ = name;
      }
    }
    // With no spill file the text stays in memory.
    if (spill_fd_ >= 0) {
      uint16_t err = 0;
      TBaseFile f;
      f.Fd = spill_fd_;
      bool ok = PWrite(f, collect_.data(), collect_.size(), spilled_, err);
      f.Fd = -1;
      if (ok) {
        spilled_ += int64_t(collect_.size());
        collect_.clear();
      }
    }
  }
  collect_.push_back(c);
  ++collected_;
}

void TJamBase::AppendText(std::string_view s) {
  if (s.empty())
    return;
  if (s[0] == '\x01')
    return AppendKludge(s);
  for (char c : s)
    AppendChar(c);
}

void TJamBase::AppendLine(std::string_view s) {
  AppendText(s);
  if (s.empty() || s[0] != '\x01')
    AppendChar('\r');
}

void TJamBase::AddSubfield(uint16_t id, std::string_view text) {
  size_t total = 0;
  for (const Subfield& s : subs_)
    total += 8 + s.data.size();
  if (total + text.size() + 8 > size_t(kSubfieldArea))
    return;
  subs_.push_back({id, std::string(text)});
}

void TJamBase::ReplaceSubfield(uint16_t id, std::string_view text) {
  std::erase_if(subs_, [id](const Subfield& s) { return s.id == id; });
  AddSubfield(id, text);
}

void TJamBase::AppendKludge(std::string_view s) {
  ForgetHit();
  if (!s.empty() && s[0] == '\x01')
    s.remove_prefix(1);
  // Trimmed but never cut to a short string: a subfield holds a long
  // kludge whole.
  auto trim = [](std::string_view t) {
    const size_t b = t.find_first_not_of(' ');
    return b == std::string_view::npos ? std::string()
                                       : std::string(t.substr(b, t.find_last_not_of(' ') - b + 1));
  };
  auto rest = [&](size_t from) { return trim(s.size() > from ? s.substr(from) : ""); };
  if (StartsWith(s, "MSGID: ")) {
    std::string t = Cut(rest(7), 100);
    ReplaceSubfield(jsMsgId, t);
    hdr_.MSGIDcrc = JamCrc32(t);
  } else if (StartsWith(s, "REPLY: ")) {
    std::string t = Cut(rest(7), 100);
    ReplaceSubfield(jsReplyId, t);
    hdr_.REPLYcrc = JamCrc32(t);
  } else if (StartsWith(s, "PID: ")) {
    ReplaceSubfield(jsPid, Cut(rest(5), 40));
  } else if (StartsWith(s, "FLAGS: ")) {
    ReplaceSubfield(jsFlags, rest(7));
  } else if (StartsWith(s, "PATH: ")) {
    AddSubfield(jsPath2D, rest(6));
  } else if (StartsWith(s, "Via ")) {
    AddSubfield(jsTrace, rest(4));
  } else if (StartsWith(s, "SEEN-BY: ")) {
    AddSubfield(jsSeenBy2D, rest(9));
  } else if (StartsWith(s, "INTL") || StartsWith(s, "TOPT") || StartsWith(s, "FMPT")) {
    // the JAM header holds these addresses itself
  } else {
    AddSubfield(jsFtsKludge, trim(s));
  }
}

void TJamBase::FillHeaderForWrite(bool rewriting) {
  std::memcpy(hdr_.Signature, "JAM\0", 4);
  hdr_.Attribute &= ~(jamTypeLocal | jamTypeEcho | jamTypeNet);
  hdr_.Attribute |= kind_ == mkEchomail  ? jamTypeEcho
                    : kind_ == mkNetmail ? jamTypeNet
                                         : jamTypeLocal;
  hdr_.Revision = 1;
  hdr_.DateProcessed = PackedToUnix(DosDateTimeNow());
  if (!rewriting || (dirty_ & dDate)) {
    TDateTimeRec dt{};
    int yy = StrToIntDef0(date_.size() >= 8 ? date_.substr(6, 2) : "");
    dt.Year = uint16_t(yy >= 80 ? 1900 + yy : 2000 + yy);
    dt.Month = uint16_t(StrToIntDef0(date_.substr(0, 2)));
    dt.Day = uint16_t(StrToIntDef0(date_.size() >= 5 ? date_.substr(3, 2) : ""));
    dt.Hour = uint16_t(StrToIntDef0(time_.substr(0, 2)));
    dt.Min = uint16_t(StrToIntDef0(time_.size() >= 5 ? time_.substr(3, 2) : ""));
    hdr_.DateWritten = DateTimeRecToUnix(dt);
  }
  auto wanted = [&](unsigned bit) { return !rewriting || (dirty_ & bit); };
  if (wanted(dOrig) && !AddressIsEmpty(orig_))
    ReplaceSubfield(jsOAddress, AddressText(orig_));
  if (wanted(dDest) && !AddressIsEmpty(dest_))
    ReplaceSubfield(jsDAddress, AddressText(dest_));
  if (wanted(dSender) && !sender_.empty())
    ReplaceSubfield(jsSenderName, sender_);
  if (wanted(dRecipient) && !recipient_.empty())
    ReplaceSubfield(jsReceiverName, recipient_);
  if (wanted(dSubject) && !subject_.empty())
    ReplaceSubfield(hdr_.Attribute & jamFileRequest ? jsFileReq : jsSubject, subject_);
}

std::string TJamBase::EncodeSubfields() const {
  std::string out;
  for (const Subfield& s : subs_) {
    uint16_t ids[2] = {s.id, 0};
    uint32_t len = uint32_t(s.data.size());
    out.append(reinterpret_cast<const char*>(ids), 4);
    out.append(reinterpret_cast<const char*>(&len), 4);
    out += s.data;
  }
  return out;
}

void TJamBase::EndLineIfNeeded() {
  if (LastLineWrapped) {
    AppendChar('\r');
    AppendChar('\n');
  }
}

uint16_t TJamBase::StoreText(int64_t at) {
  uint16_t err = 0;
  if (spill_fd_ < 0)
    return PWrite(jdt_, collect_.data(), collect_.size(), at, err) ? 0 : err;
  TBaseFile spill;
  spill.Fd = spill_fd_;
  bool ok = PWrite(spill, collect_.data(), collect_.size(), spilled_, err);
  std::vector<char> piece(static_cast<size_t>(kTextBuf));
  int64_t total = spilled_ + int64_t(collect_.size());
  for (int64_t done = 0; ok && done < total;) {
    size_t n = size_t(std::min<int64_t>(kTextBuf, total - done));
    if (!PRead(spill, piece.data(), n, done)) {
      err = meWriteFault;
      ok = false;
      break;
    }
    ok = PWrite(jdt_, piece.data(), n, at + done, err);
    done += int64_t(n);
  }
  spill.Fd = -1;
  return ok ? 0 : err;
}

uint16_t TJamBase::WriteNewMsg() {
  Counted();
  if (!open_)
    return jeNotLocked;
  if (uint16_t e = OpenJdt(); e != 0)
    return e;
  if (!LockBase())
    return jeNotLocked;
  EndLineIfNeeded();
  FillHeaderForWrite(false);
  const int64_t jdx0 = Bytes(jdx_);
  const int64_t jdt0 = Bytes(jdt_);
  const int64_t jhr0 = Bytes(jhr_);
  // A header or index that grew past what 32 bits can address is refused.
  uint16_t err = (jdt0 + collected_ > INT32_MAX || jhr0 > INT32_MAX) ? feDiskFull : 0;
  // So is a message whose number would leave no room to count past it.
  if (err == 0 && !JamNumbersFit(bh_.BaseMsgNum, jdx0 / 8 + 1))
    err = feDiskFull;
  const int32_t number = int32_t(std::min<int64_t>(jdx0 / 8 + int64_t(bh_.BaseMsgNum), INT32_MAX));
  hdr_.MessageNumber = number;
  hdr_.Offset = uint32_t(jdt0);
  hdr_.TxtLen = uint32_t(collected_);
  std::string subs = EncodeSubfields();
  hdr_.SubfieldLen = uint32_t(subs.size());
  // Text, then header, then the index record that makes the message visible:
  // a failure on the way leaves nothing that points at a half-stored message.
  if (err == 0)
    err = StoreText(jdt0);
  if (err == 0) {
    std::string rec(reinterpret_cast<const char*>(&hdr_), sizeof hdr_);
    rec += subs;
    PWrite(jhr_, rec.data(), rec.size(), jhr0, err);
  }
  if (err == 0) {
    TJamIndexRec ix{JamCrc32(recipient_), int32_t(jhr0)};
    PWrite(jdx_, &ix, sizeof ix, jdx0, err);
  }
  if (err != 0) {
    if (::ftruncate(jdt_.Fd, jdt0) != 0 || ::ftruncate(jhr_.Fd, jhr0) != 0 ||
        ::ftruncate(jdx_.Fd, jdx0) != 0) {
      // what could not be cut back is unreferenced and harmless
    }
  } else {
    ++bh_.ActiveMsgs;
    ++bh_.ModCounter;
    counters_dirty_ = true;
  }
  UnlockBase();
  DropSpill();
  collect_.clear();
  RefreshSizes();
  ReloadWindow();
  written_ = true;
  if (err == 0) {
    const bool was_empty = active_ == 0;
    highest_ = GetHighestJamNumber();
    ++active_;
    if (was_empty) {
      lowest_ = number;
      RecountNow();
    }
  }
  return err;
}

uint16_t TJamBase::RewriteCurrentMsg() {
  Counted();
  if (!open_)
    return jeNotLocked;
  if (uint16_t e = OpenJdt(); e != 0)
    return e;
  if (!LockBase())
    return jeNotLocked;
  EndLineIfNeeded();
  hdr_.Attribute |= kind_ == mkEchomail  ? jamTypeEcho
                    : kind_ == mkNetmail ? jamTypeNet
                                         : jamTypeLocal;
  uint16_t err = 0;
  const TJamIndexRec* r = LocateIndex(cur_);
  if (IndexEmpty(r, true))
    err = 2;
  const int32_t off = r ? r->HdrOffset : 0;
  const int64_t jdt0 = Bytes(jdt_);
  if (err == 0)
    err = StoreText(jdt0);
  if (err == 0) {
    uint32_t place[2] = {uint32_t(jdt0), uint32_t(collected_)};
    if (PWrite(jhr_, place, 8, int64_t(off) + 60, err)) {
      hdr_.Offset = place[0];
      hdr_.TxtLen = place[1];
      ++bh_.ModCounter;
      counters_dirty_ = true;
    }
  } else if (::ftruncate(jdt_.Fd, jdt0) != 0) {
  }
  UnlockBase();
  DropSpill();
  collect_.clear();
  ReloadWindow();
  return err;
}

uint16_t TJamBase::RewriteHeader() {
  Counted();
  if (!open_ || !LockBase())
    return jeNotLocked;
  uint16_t err = 0;
  const TJamIndexRec* r = LocateIndex(cur_);
  TJamMsgHeader stored{};
  int64_t idx = int64_t(cur_) - int64_t(bh_.BaseMsgNum);
  TJamIndexRec ix{};
  if (IndexEmpty(r, true) || !PRead(jhr_, &stored, sizeof stored, r->HdrOffset)) {
    err = 2;
  } else {
    ix = *r;
    FillHeaderForWrite(true);
    hdr_.Offset = stored.Offset;
    hdr_.TxtLen = stored.TxtLen;
    std::string subs = EncodeSubfields();
    hdr_.SubfieldLen = uint32_t(subs.size());
    std::string rec(reinterpret_cast<const char*>(&hdr_), sizeof hdr_);
    rec += subs;
    if (subs.size() == stored.SubfieldLen) {
      // Same length: the header is rewritten where it is, so reading mail
      // does not grow the header file.
      PWrite(jhr_, rec.data(), rec.size(), ix.HdrOffset, err);
    } else {
      RefreshSizes();
      int64_t at = jhr_size_;
      if (PWrite(jhr_, rec.data(), rec.size(), at, err)) {
        // Only this message's index record changes.
        ix.HdrOffset = int32_t(at);
        if (dirty_ & dRecipient)
          ix.ToCRC = JamCrc32(recipient_);
        PWrite(jdx_, &ix, sizeof ix, idx * 8, err);
      }
    }
    if (err == 0) {
      ++bh_.ModCounter;
      counters_dirty_ = true;
      dirty_ = 0;
      hdr_.SubfieldLen = std::min<uint32_t>(hdr_.SubfieldLen, kSubfieldArea);
    }
  }
  UnlockBase();
  RefreshSizes();
  win_count_ = 0;
  win_first_ = INT32_MIN / 2;
  attr_off_ = -1;
  return err;
}

void TJamBase::DeleteCurrentMsg(bool reposition) {
  Counted();
  if (!open_ || !LockBase())
    return;
  bool done = false;
  const TJamIndexRec* r = LocateIndex(cur_);
  uint32_t attr = 0;
  if (!IndexEmpty(r, true) && PRead(jhr_, &attr, 4, int64_t(r->HdrOffset) + kAttrOffset) &&
      !(attr & jamDeleted)) {
    attr |= jamDeleted;
    uint16_t err = 0;
    if (PWrite(jhr_, &attr, 4, int64_t(r->HdrOffset) + kAttrOffset, err)) {
      done = true;
      hdr_.Attribute |= jamDeleted;
      --active_;
      if (bh_.ActiveMsgs > 0)
        --bh_.ActiveMsgs;
      ++bh_.ModCounter;
      counters_dirty_ = true;
    }
  }
  attr_off_ = -1;
  UnlockBase();
  if (!done)
    return;
  count_stale_ = ordinal_stale_ = written_ = true;
  if (reposition) {
    const int32_t was = cur_, low = lowest_, high = highest_;
    RecountNow();
    written_ = true;
    SeekMsgFrom(was == low ? lowest_ : was == high ? highest_ : was);
  }
}

} // namespace vel
