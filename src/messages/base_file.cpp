// Unit MbFile.
#include "messages/base_file.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "platform/record_lock.h"

namespace vel {

// Record-based file access over POSIX descriptors, with the last error kept for each thread.
// OpenWith gives a TBaseFile its descriptor and record size; the checked calls then work in whole
// records from the current position and leave their outcome in last_error, which TakeFileError
// reads and clears. The helpers that take a name open the file, do their work, close it and return
// the error code directly. PlaceWholeFile and TBaseHostLock serve files shared by several hosts:
// one makes a file appear under its name complete where hard links work, the other guards a base
// with a lock file where the directory does not share record locks.
thread_local uint8_t MbFileMode = fmReadWriteDenyNone;

namespace {
// A later successful call overwrites this with 0, so an error must be taken before the next
// checked call on the same thread.
thread_local uint16_t last_error = 0;

void SetError(uint16_t e) { last_error = e; }
void SetErrno() { last_error = DosErrorFromErrno(errno); }

bool Writable(uint8_t mode) { return (mode & 3) != 0; }

bool OpenWith(TBaseFile& f, int32_t rec_size, int flags) {
  if (f.IsOpen())
    ::close(f.Fd);
  // The record size is a divisor in the size, position and read code, so it must never be 0.
  f.RecSize = rec_size > 0 ? rec_size : 1;
  f.Fd = ::open(NativePath(f.Name).c_str(), flags | O_CLOEXEC, 0600);
  if (f.Fd < 0) {
    SetErrno();
    return false;
  }
  SetError(0);
  return true;
}
} // namespace

TBaseFile::~TBaseFile() {
  if (Fd >= 0)
    ::close(Fd);
}

void AssignNamed(TBaseFile& f, std::string_view name) {
  f.Name = std::string(name);
  SetError(0);
}

// Any failure of the first open leads to a second one that may create the file, read-write even
// when MbFileMode asks for reading only. Existing content is kept, and the error left is that of
// the second attempt.
bool ResetOrCreate(TBaseFile& f, int32_t rec_size) {
  int access = Writable(MbFileMode) ? O_RDWR : O_RDONLY;
  if (OpenWith(f, rec_size, access))
    return true;
  return OpenWith(f, rec_size, O_RDWR | O_CREAT);
}

bool RewriteChecked(TBaseFile& f, int32_t rec_size) {
  return OpenWith(f, rec_size, O_RDWR | O_CREAT | O_TRUNC);
}

// The position counts records: 3 with a RecSize of 128 seeks to byte 384.
bool SeekChecked(TBaseFile& f, int64_t pos) {
  if (!f.IsOpen())
    return SetError(feFileNotOpen), false;
  if (pos < 0 || ::lseek(f.Fd, pos * f.RecSize, SEEK_SET) < 0) {
    pos < 0 ? SetError(131) : SetErrno();
    return false;
  }
  SetError(0);
  return true;
}

// Reaching the end of the file is a success with fewer records, so the caller must compare read
// with count. After a failure read is 0, though the file position may have moved.
bool ReadBlockChecked(TBaseFile& f, void* buf, int32_t count, int32_t& read) {
  read = 0;
  if (!f.IsOpen())
    return SetError(feFileNotOpen), false;
  size_t want = size_t(count < 0 ? 0 : count) * size_t(f.RecSize);
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(f.Fd, static_cast<char*>(buf) + got, want - got);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      SetErrno();
      return false;
    }
    if (n == 0)
      break;
    got += size_t(n);
  }
  // A partial record at the end is given back to the file.
  if (got % size_t(f.RecSize) != 0)
    ::lseek(f.Fd, -off_t(got % size_t(f.RecSize)), SEEK_CUR);
  // With a RecSize of 100 and 250 bytes got, the position went back 50 bytes and read becomes 2.
  read = int32_t(got / size_t(f.RecSize));
  SetError(0);
  return true;
}

// Repeats until every byte is written, since one write may take only part. On failure the part
// already written stays in the file.
bool WriteBlockChecked(TBaseFile& f, const void* buf, int32_t count) {
  if (!f.IsOpen())
    return SetError(feFileNotOpen), false;
  size_t want = size_t(count < 0 ? 0 : count) * size_t(f.RecSize);
  size_t put = 0;
  while (put < want) {
    ssize_t n = ::write(f.Fd, static_cast<const char*>(buf) + put, want - put);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      SetErrno();
      return false;
    }
    if (n == 0)
      return SetError(meWriteFault), false;
    put += size_t(n);
  }
  SetError(0);
  return true;
}

// A partial record at the end is not counted. As 0 is returned both for an empty file and for a
// failure, only the error code tells them apart.
int64_t FileSizeChecked(TBaseFile& f) {
  struct stat st {};
  if (!f.IsOpen())
    return SetError(feFileNotOpen), 0;
  if (::fstat(f.Fd, &st) != 0)
    return SetErrno(), 0;
  SetError(0);
  return int64_t(st.st_size) / f.RecSize;
}

int64_t FilePosChecked(TBaseFile& f) {
  if (!f.IsOpen())
    return SetError(feFileNotOpen), 0;
  off_t p = ::lseek(f.Fd, 0, SEEK_CUR);
  if (p < 0)
    return SetErrno(), 0;
  SetError(0);
  return int64_t(p) / f.RecSize;
}

bool AtEndOfFile(TBaseFile& f) {
  int64_t pos = FilePosChecked(f);
  // A file that is not open gives 0 >= 0, so loops that run until the end stop at once.
  return pos >= FileSizeChecked(f);
}

void TruncateChecked(TBaseFile& f) {
  if (!f.IsOpen())
    return SetError(feFileNotOpen);
  off_t p = ::lseek(f.Fd, 0, SEEK_CUR);
  if (p < 0 || ::ftruncate(f.Fd, p) != 0)
    return SetErrno();
  SetError(0);
}

bool CloseChecked(TBaseFile& f) {
  if (f.IsOpen())
    ::close(f.Fd);
  // Keeps the destructor from closing a descriptor number that the system may have given to
  // another file since.
  f.Fd = -1;
  SetError(0);
  return true;
}

uint16_t TakeFileError() {
  uint16_t e = last_error;
  last_error = 0;
  return e;
}

int LockRegionStub(TBaseFile&, int64_t, int64_t) { return 0; }
int UnlockRegionStub(TBaseFile&, int64_t, int64_t) { return 0; }

uint16_t ReadBlockAtPos(std::string_view name, void* buf, int32_t size, int64_t pos) {
  std::string path = NativePath(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return meNoSuchFile;
  TBaseFile f;
  AssignNamed(f, name);
  if (!OpenWith(f, 1, O_RDONLY))
    return TakeFileError();
  int32_t got = 0;
  if (SeekChecked(f, pos))
    ReadBlockChecked(f, buf, size, got);
  // Taken before CloseChecked, which resets the error to 0.
  uint16_t e = TakeFileError();
  CloseChecked(f);
  return e;
}

uint16_t WriteBlockAtPos(std::string_view name, const void* buf, int32_t size, int64_t pos) {
  TBaseFile f;
  AssignNamed(f, name);
  if (!OpenWith(f, 1, O_RDWR | O_CREAT))
    return TakeFileError();
  // A size of 0 still creates the file but writes nothing.
  if (SeekChecked(f, pos) && size != 0)
    WriteBlockChecked(f, buf, size);
  uint16_t e = TakeFileError();
  CloseChecked(f);
  return e;
}

uint16_t WriteBlockAtStart(std::string_view name, const void* buf, int32_t size) {
  return WriteBlockAtPos(name, buf, size, 0);
}

// Only grows a file, never shortens it. From 1000 to 20000 bytes it writes two blocks of 8000,
// reaching 17000, and then the remaining 3000.
uint16_t ExtendFileTo(std::string_view name, int64_t size) {
  constexpr int32_t kBlock = 8000;
  std::unique_ptr<char[]> zero(new (std::nothrow) char[kBlock]());
  if (!zero)
    return meNoMemory;
  TBaseFile f;
  AssignNamed(f, name);
  if (!OpenWith(f, 1, O_RDWR | O_CREAT))
    return TakeFileError();
  int64_t have = FileSizeChecked(f);
  // A failed size query also returns 0, so the error is checked before that is believed to be an
  // empty file.
  bool ok = last_error == 0 && SeekChecked(f, have);
  while (ok && have < size - kBlock) {
    ok = WriteBlockChecked(f, zero.get(), kBlock);
    have += kBlock;
  }
  if (ok && have < size)
    WriteBlockChecked(f, zero.get(), int32_t(size - have));
  uint16_t e = TakeFileError();
  CloseChecked(f);
  return e;
}

uint16_t MakeFilesIfMissing(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    int fd = ::open(NativePath(std::string(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return DosErrorFromErrno(errno);
    ::close(fd);
  }
  return 0;
}

// A target that already exists is no error: the result is 0 and made stays false. The function
// first runs only when this call made the file and got the lock.
uint16_t PlaceWholeFile(std::string_view name, const void* buf, int32_t size, bool& made,
                        long long lock_start, long long lock_len,
                        const std::function<void()>& first) {
  made = false;
  const std::string target = NativePath(std::string(name));
  auto fail = [] { return DosErrorFromErrno(errno ? errno : EIO); };
  // The private name holds the host's process number and a random part: lines
  // on several hosts share the directory.
  static thread_local std::mt19937 gen(std::random_device{}() ^ uint32_t(::getpid()));
  const std::string temp =
      target + ".~" + LongToHex(uint32_t(::getpid())) + LongToHex(uint32_t(gen()));
  if (TFd t(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600)); t.get() >= 0) {
    if (!WriteAll(t.get(), buf, size_t(size))) {
      // The code is fetched before unlink, which may change errno.
      const uint16_t e = fail();
      ::unlink(temp.c_str());
      return e;
    }
    // Locked before the link, so no other line can lock it first.
    const bool locked = first && plat::LockRecord(t.get(), lock_start, lock_len, 1, 0);
    // Unlike a rename, a link never replaces an existing target, so just one of several competing
    // lines succeeds.
    int linked = ::link(temp.c_str(), target.c_str());
    const int link_errno = errno;
    // Over NFS a LINK sent again after a lost reply answers EEXIST although
    // the first one made the link: then the file has gained its name.
    struct stat st {};
    // A count of 2 means the private name and the target are the same file; if another line owns
    // the target, the count is still 1.
    if (linked != 0 && link_errno == EEXIST && ::fstat(t.get(), &st) == 0 && st.st_nlink >= 2)
      linked = 0;
    ::unlink(temp.c_str());
    if (linked == 0) {
      made = true;
      // Runs while the lock is still held, after the file has gained its name.
      if (locked)
        first();
    }
    if (locked)
      plat::UnlockRecord(t.get(), lock_start, lock_len);
    if (linked == 0 || link_errno == EEXIST)
      return 0;
    // These three codes lead on to the creation without links below; any other ends the call.
    if (link_errno != EPERM && link_errno != EOPNOTSUPP && link_errno != ENOSYS)
      return DosErrorFromErrno(link_errno);
  }
  // A file system without hard links (some shares): the file is made under its
  // own name, exclusively, so it is never emptied under another line.
  TFd f(::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (f.get() < 0)
    return errno == EEXIST ? 0 : fail();
  made = true;
  // Here the name is visible before the content, so the lock is taken before the write and kept
  // until first has run.
  const bool locked = first && plat::LockRecord(f.get(), lock_start, lock_len, 1, 0);
  uint16_t e = WriteAll(f.get(), buf, size_t(size)) ? 0 : fail();
  if (locked && e == 0)
    first();
  if (locked)
    plat::UnlockRecord(f.get(), lock_start, lock_len);
  return e;
}

uint16_t EmptyFile(std::string_view name) {
  const std::string path = NativePath(std::string(name));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return DosErrorFromErrno(errno);
  if (st.st_size == 0)
    return 0;
  return ::truncate(path.c_str(), 0) == 0 ? 0 : DosErrorFromErrno(errno);
}

// The name is only found free, not reserved: no file is made. lstat also counts a dangling
// symbolic link as taken.
std::string MakeUniqueName(std::string_view dir) {
  static thread_local std::mt19937 gen(std::random_device{}() ^ uint32_t(std::time(nullptr)) ^
                                       uint32_t(::getpid()));
  std::uniform_int_distribution<uint32_t> pick(0, 65533);
  std::string base = AddBackSlash(dir);
  for (;;) {
    std::string name = base + LongToHex(pick(gen));
    struct stat st {};
    if (::lstat(NativePath(name).c_str(), &st) != 0)
      return name;
  }
}

bool MakeDirPath(std::string_view path) {
  std::string p = NativePath(AddBackSlash(path));
  if (DirExists(p))
    return true;
  // For "/a/b/" this makes "/a" and then "/a/b". Results of mkdir are ignored because existing
  // parents fail too; the final DirExists decides.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/' && p[i - 1] != ':' && p[i - 1] != '/')
      ::mkdir(p.substr(0, i).c_str(), 0700);
  }
  return DirExists(p);
}

int64_t FileBytes(int fd, bool fresh) {
  if (fresh) {
    // Forces FUSE and NFS clients to ask their server, and so to refresh the
    // size the kernel reads and seeks by as well.
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) == 0)
      return int64_t(sx.stx_size);
    // Only a kernel or file system without this call falls back to fstat; other errors give -1,
    // since the size would not be fresh.
    if (errno != ENOSYS && errno != EINVAL)
      return -1;
  }
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : -1;
}

void TBaseHostLock::Revalidate(int fd) const {
  if (!guarded_ || fd < 0)
    return;
  // Pages read before the guard may hold what another host has rewritten
  // since; they are read again from the share.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  FileBytes(fd, true);
}

// Must come before Release, so that the data is out before another host can take the guard.
void TBaseHostLock::Flush(int fd) const {
  if (guarded_ && fd >= 0)
    ::fdatasync(fd);
}

void TBaseHostLock::Take(std::string_view base) {
  Release();
  if (NodeNumber == 0)
    return; // lock files are the nodes' (a tool of the board takes none)
  std::string path = NativePath(base);
  const bool is_dir = !path.empty() && path.back() == '/';
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const size_t slash = path.rfind('/');
  // A directory is its own place for the check, a file uses its parent: "x" gives "." and "/x"
  // gives "/".
  const std::string dir = is_dir                       ? path
                          : slash == std::string::npos ? "."
                                                       : path.substr(0, slash == 0 ? 1 : slash);
  if (DirSharesLocks(dir))
    return;
  std::string name = "!mb";
  for (char c : LoCaseStr(slash == std::string::npos ? path : path.substr(slash + 1)))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      name += c;
  // A last part of "General.1" becomes "!mbgeneral1.vbf". Bases whose names reduce to the same
  // text share one lock file.
  name = name.substr(0, 40) + ".vbf";
  // The lock file is already held further out. name_ stays empty, so Release here leaves it to its
  // holder.
  if (HoldsLockFile(name)) {
    guarded_ = true;
    return;
  }
  WaitLockFile(name);
  // The wait may end without the lock, so guarded_ is set only once holding it is confirmed.
  if (HoldsLockFile(name))
    name_ = name, guarded_ = true;
}

void TBaseHostLock::Release() {
  if (!name_.empty())
    DeleteLockFile(name_);
  name_.clear();
  guarded_ = false;
}

} // namespace vel
