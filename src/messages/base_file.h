// MbFile: the base file object of the message bases (a descriptor that
// remembers its name and record size) with checked block operations that keep
// the last file error, whole-file operations that open, work and close in one
// call, unique temporary names and directory creation.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vel {

// Sharing modes, set before a file is opened.  Linux shares every file; the
// mode decides only whether the file is opened for writing.
inline constexpr uint8_t fmReadDenyNone = 64;
inline constexpr uint8_t fmReadWriteDenyNone = 66;
inline constexpr uint8_t fmReadCompat = 0;
inline constexpr uint8_t fmReadWriteCompat = 2;
extern thread_local uint8_t MbFileMode;

// Result of ReadBlockAtPos for a file that does not exist.
inline constexpr uint16_t meNoSuchFile = 8888;
// Result of ExtendFileTo when its zero block cannot be had.
inline constexpr uint16_t meNoMemory = 10;
// A write that stored fewer bytes than asked without an errno of its own.
inline constexpr uint16_t meWriteFault = 101;

struct TBaseFile {
  TBaseFile() = default;
  TBaseFile(const TBaseFile&) = delete;
  TBaseFile& operator=(const TBaseFile&) = delete;
  ~TBaseFile();

  int Fd = -1;
  std::string Name;
  int32_t RecSize = 1; // given when the file was last opened
  bool IsOpen() const { return Fd >= 0; }
};

void AssignNamed(TBaseFile& f, std::string_view name);
bool ResetOrCreate(TBaseFile& f, int32_t rec_size);
bool RewriteChecked(TBaseFile& f, int32_t rec_size);
bool SeekChecked(TBaseFile& f, int64_t pos);
bool ReadBlockChecked(TBaseFile& f, void* buf, int32_t count, int32_t& read);
bool WriteBlockChecked(TBaseFile& f, const void* buf, int32_t count);
int64_t FileSizeChecked(TBaseFile& f);
int64_t FilePosChecked(TBaseFile& f);
bool AtEndOfFile(TBaseFile& f);
void TruncateChecked(TBaseFile& f);
bool CloseChecked(TBaseFile& f);
// The last file error, which is then reset to 0.
uint16_t TakeFileError();
int LockRegionStub(TBaseFile& f, int64_t pos, int64_t count);
int UnlockRegionStub(TBaseFile& f, int64_t pos, int64_t count);

uint16_t ReadBlockAtPos(std::string_view name, void* buf, int32_t size, int64_t pos);
uint16_t WriteBlockAtPos(std::string_view name, const void* buf, int32_t size, int64_t pos);
uint16_t WriteBlockAtStart(std::string_view name, const void* buf, int32_t size);
uint16_t ExtendFileTo(std::string_view name, int64_t size);
// Makes each file that is not there, empty; a file that is there is left as it
// is (another line may be storing into it).
uint16_t MakeFilesIfMissing(std::initializer_list<std::string_view> names);
// Puts a new file of `size` bytes in place under `name` whole, so that another
// line never opens it half written: the bytes go to a name of their own beside
// it, which is then linked to `name`.  0 as well when `name` was there already
// (another line made it first); `made` tells which.  When this call made it,
// `first` runs while the bytes [lock_start, lock_start + lock_len) of the new
// file are locked, locked before any other line could see the file.
uint16_t PlaceWholeFile(std::string_view name, const void* buf, int32_t size, bool& made,
                        long long lock_start = 0, long long lock_len = 0,
                        const std::function<void()>& first = {});
// Empties the file if it holds anything; 0 or the error.
uint16_t EmptyFile(std::string_view name);
// The directory with "/" added and eight upper-case hexadecimal digits that
// name no existing file.
std::string MakeUniqueName(std::string_view dir);
// Creates every missing directory on the way; true when it exists afterwards.
bool MakeDirPath(std::string_view path);

// Where a base's directory keeps kernel locks on each host (a share mounted
// without its lock manager), a base's record locks keep out only this host's
// lines: a lock file of the flags directory, which every host sees, guards
// the base as well.  It is named after the base's last path component, so
// that every host names it alike wherever it mounts the share.  A lock this
// process holds already (another base of that name) is left to its holder.
//
// Such a directory is a share whose client keeps sizes and pages of its own
// (NFS, FUSE): what it read before the guard was taken may be older than
// what another host stored since.  Once the guard is held, every file of
// the base is looked at again (`Revalidate`), and a file written under it is
// sent whole to the share before the guard goes (`Flush`).
class TBaseHostLock {
public:
  TBaseHostLock() = default;
  TBaseHostLock(const TBaseHostLock&) = delete;
  TBaseHostLock& operator=(const TBaseHostLock&) = delete;
  ~TBaseHostLock() { Release(); }
  // `base` is the path of the base's files without extension, or its
  // directory.
  void Take(std::string_view base);
  void Release();
  // True while the guard of a directory that keeps locks per host is held,
  // by this object or by another base of this process.
  bool Guarded() const { return guarded_; }
  // When guarded: drops what this host keeps of the open file `fd` and asks
  // the share for its size again.  Nothing on a directory that shares locks.
  void Revalidate(int fd) const;
  // When guarded: what was written to `fd` reaches the share.
  void Flush(int fd) const;

private:
  std::string name_;
  bool guarded_ = false;
};

// The size of a file in bytes, -1 when it cannot be had.  `fresh` asks the
// file's share rather than what this host keeps of it.
int64_t FileBytes(int fd, bool fresh);

} // namespace vel
