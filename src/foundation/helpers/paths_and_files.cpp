// Unit vMisc.
#include "foundation/helpers/paths_and_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/text_conversion.h"

namespace vel {

// Takes path texts written with either slash and in any letter case, finds the Linux files they
// mean, and searches, copies, erases and renames them. ResolvePath stands in the middle: the file
// operations send names or directories through it, call the system, and record the outcome through
// Keep in this per-thread code. A search goes from FindFirst through FindNext to FindClose over a
// list of names held in the caller's TSearchRec. Other parts work on text alone (masks, FidoNet
// addresses, colour names), and a tune reader keeps one file open for the process between its
// steps.
thread_local uint16_t LastFileError = 0;

// Several errno values share a code, so the mapping cannot be turned back. ENOENT becomes "file
// not found" here; callers that know a directory was missing put fePathNotFound in its place.
uint16_t DosErrorFromErrno(int err) {
  switch (err) {
  case 0:
    return feOk;
  case ENOENT:
    return feFileNotFound;
  case ENOTDIR:
  case ELOOP:
    return fePathNotFound;
  case EMFILE:
  case ENFILE:
    return feTooManyOpenFiles;
  case EACCES:
  case EPERM:
  case EROFS:
  case EISDIR:
    return feAccessDenied;
  case EBADF:
    return feInvalidHandle;
  case ENOMEM:
    return feNotEnoughMemory;
  case EXDEV:
    return feNotSameDevice;
  case EBUSY:
  case ETXTBSY:
    return feSharingViolation;
  case EEXIST:
    return feFileExists;
  case EINVAL:
    return feInvalidParameter;
  case ENOSPC:
  case EDQUOT:
    return feDiskFull;
  case ENOTEMPTY:
    return feDirNotEmpty;
  case ENAMETOOLONG:
    return feNameTooLong;
  default:
    return feGeneralFailure;
  }
}

namespace {

// Keeps the result in LastFileError and hands it on.
uint16_t Keep(uint16_t code) {
  LastFileError = code;
  return code;
}

// One byte of PATH_MAX belongs to the closing zero, so the longest path let through is the longest
// a system call takes.
static_assert(kMaxBuiltPathLen == PATH_MAX - 1);
bool TooLong(std::string_view path) { return path.size() > kMaxBuiltPathLen; }

// Blanks off both ends, the path kept whole (a short string's trim would cut
// it at 255 characters).
std::string TrimPath(std::string_view s) {
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos)
    return {};
  // Once b is found the second search cannot fail: "  a b " has b = 2 and its last non-blank at 4,
  // so 3 characters are kept.
  return std::string(s.substr(b, s.find_last_not_of(' ') - b + 1));
}

std::size_t LastDelim(std::string_view s) {
  // i stays one past the character looked at, so the unsigned index never wraps below 0.
  for (std::size_t i = s.size(); i > 0; --i)
    if (IsPathDelim(s[i - 1]))
      return i - 1;
  return std::string_view::npos;
}

bool Exists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a dangling link still counts as a name in use.
  return ::lstat(p.c_str(), &st) == 0;
}

// The entry of `dir` that equals `name` ignoring case; the lowest in byte
// order when there are several; empty when none.
std::string MatchInDir(const std::string& dir, const std::string& name) {
  // An empty `dir` is the current directory. A directory that cannot be read gives the same empty
  // answer as one without a match.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d)
    return {};
  const std::string want = UpCaseStr(name);
  std::string best;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..")
      continue;
    // readdir has no fixed order; keeping the lowest makes the choice repeatable: of "README" and
    // "readme" the first wins.
    if (n.size() == want.size() && UpCaseStr(n) == want && (best.empty() || n < best))
      best = n;
  }
  ::closedir(d);
  return best;
}

// The attribute byte of an entry found in a search; false when it cannot be
// looked at (a dangling link).
bool EntryAttr(const std::string& path, std::string_view name, struct stat& st, uint8_t& attr) {
  // stat follows links, so a link to a directory is listed as a directory.
  if (::stat(path.c_str(), &st) != 0)
    return false;
  attr = 0;
  if (S_ISDIR(st.st_mode))
    attr |= faDirectory;
  else if (S_ISREG(st.st_mode))
    attr |= faArchive;
  else
    attr |= faSysFile;
  // This is the owner's write bit, not whether this process may write.
  if (!(st.st_mode & S_IWUSR))
    attr |= faReadOnly;
  if (!name.empty() && name[0] == '.')
    attr |= faHidden;
  return true;
}

} // namespace

uint32_t PackedFileTime(time_t t) {
  struct tm lt;
  // A time that cannot be broken down gives 0. The fields are in the local zone.
  if (!::localtime_r(&t, &lt))
    return 0;
  TDateTimeRec dt;
  dt.Year = static_cast<uint16_t>(lt.tm_year + 1900);
  dt.Month = static_cast<uint16_t>(lt.tm_mon + 1);
  dt.Day = static_cast<uint16_t>(lt.tm_mday);
  dt.Hour = static_cast<uint16_t>(lt.tm_hour);
  dt.Min = static_cast<uint16_t>(lt.tm_min);
  dt.Sec = static_cast<uint16_t>(std::min(lt.tm_sec, 59));
  return PackDateTime(dt);
}

namespace {

// Steps the search to the next entry its attributes let through.
bool Advance(TSearchRec& sr) {
  const uint8_t special = faHidden | faSysFile | faVolumeID | faDirectory;
  while (sr.Next < sr.Pending.size()) {
    // Next moves on before the entry is examined, so a skipped one is not tried again, and
    // FindFirst can cut the list right after the entry found. Names whose files have vanished
    // since the list was made are skipped too.
    const std::string& name = sr.Pending[sr.Next++];
    struct stat st;
    uint8_t attr = 0;
    if (!EntryAttr(sr.Dir + name, name, st, attr))
      continue;
    // Any special bit the caller did not ask for hides the entry: a hidden directory needs both
    // faHidden and faDirectory. The read-only and archive bits never exclude one.
    if (attr & special & ~sr.Wanted)
      continue;
    sr.Name = name;
    sr.Attr = attr;
    sr.Size = S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
    sr.MTime = st.st_mtime;
    sr.Time = PackedFileTime(st.st_mtime);
    return true;
  }
  return false;
}

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The path with a trailing delimiter dropped (the root stays).
std::string DropTrailingDelim(std::string_view path) {
  std::string p(path);
  // Just one delimiter goes: "a//" becomes "a/".
  if (p.size() > 1 && IsPathDelim(p.back()))
    p.pop_back();
  return p;
}

std::string DirOf(const std::string& path) {
  std::size_t d = path.rfind('/');
  if (d == std::string::npos)
    return ".";
  if (d == 0)
    return "/";
  return path.substr(0, d);
}

// Copies `src` to a new file beside `dest` and puts it in place; false with
// LastFileError when anything fails (nothing is left behind then).
bool CopyResolved(const std::string& src, const std::string& dest, bool fail_if_exists) {
  // Opened without waiting: a pipe or a device with no writer must not hang
  // the node before it is seen not to be a regular file.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // The comma runs Keep first and then yields the bool; the same form returns an error code and a
  // result together throughout the functions below.
  if (in < 0)
    return Keep(DosErrorFromErrno(errno)), false;
  struct stat st;
  // The open descriptor is examined rather than the path, so the file checked is the file read.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return Keep(feAccessDenied), false; // a directory or a device is not copied
  }
  struct stat dst_st;
  // An early answer that saves copying data which could not be put in place; with fail_if_exists
  // the link() below decides for good.
  if (::stat(dest.c_str(), &dst_st) == 0) {
    if (fail_if_exists || S_ISDIR(dst_st.st_mode)) {
      ::close(in);
      return Keep(fail_if_exists ? feFileExists : feAccessDenied), false;
    }
  }
  // The temporary file must lie in the target's directory, since link and rename do not cross file
  // systems. Readers of `dest` thus see the old file or the whole new one, never a part.
  std::string tmp = DirOf(dest) + "/.vel-copy-XXXXXX";
  // mkostemp writes the chosen name over the X's, hence the writable buffer, and creates the file
  // for its owner alone until the mode is set below.
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Keep(e == ENOENT ? fePathNotFound : DosErrorFromErrno(e)), false;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      err = errno;
      break;
    }
    if (r == 0)
      break;
    if (!WriteAll(out, buf, static_cast<std::size_t>(r))) {
      // WriteAll leaves errno at 0 when a write took no bytes without an error; that is reported
      // as a full disk.
      err = errno ? errno : ENOSPC;
      break;
    }
  }
  ::close(in);
  // Mode and times come after the last write, which would otherwise move the modification time.
  // Their results are not looked at, so a file system that refuses them still gets its copy.
  if (!err) {
    ::fchmod(out, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  // Some file systems report a failed write only at close. An earlier error is kept, being the
  // first cause.
  if (::close(out) != 0 && !err)
    err = errno;
  if (!err) {
    if (fail_if_exists) {
      // link() refuses an existing name, so a file that appeared meanwhile is
      // never overwritten.
      if (::link(tmp.c_str(), dest.c_str()) != 0) {
        // These errors mean a hard link cannot be made here, so the name is looked at first and
        // the file renamed instead.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
          if (Exists(dest))
            err = EEXIST;
          else if (::rename(tmp.c_str(), dest.c_str()) != 0)
            err = errno;
        } else {
          err = errno;
        }
      }
    } else if (::rename(tmp.c_str(), dest.c_str()) != 0) {
      err = errno;
    }
  }
  ::unlink(tmp.c_str()); // gone already after a rename
  if (err)
    return Keep(DosErrorFromErrno(err)), false;
  Keep(feOk);
  return true;
}

} // namespace

// ---- the Linux side of paths ----

std::string NativePath(std::string_view path) {
  std::string p(path);
  // Every backslash counts as a separator, so a file whose name really holds one cannot be reached
  // this way.
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// Corrects the letter case part by part and never fails. With /data/files on disk,
// "\Data\FILES\new.txt" becomes "/data/files/new.txt" even when new.txt is absent, so the result
// can also name a file about to be created.
std::string ResolvePath(std::string_view path) {
  std::string p = NativePath(path);
  // An exact name wins over variants in case and saves reading directories.
  if (p.empty() || Exists(p))
    return p;
  std::string out;
  std::size_t i = 0;
  if (p[0] == '/') {
    out = "/";
    i = 1;
  }
  bool lost = false; // a part was not found: nothing below it exists
  // The last part ends at p.size(), which sets i one beyond it and ends the loop.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos)
      j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty()) {
      std::string cand = out + part;
      // "." and ".." are taken as written. After the first lost part the rest is copied unchanged,
      // without further lookups.
      if (!lost && part != "." && part != ".." && !Exists(cand)) {
        std::string found = MatchInDir(out, part);
        if (found.empty())
          lost = true;
        else
          cand = out + found;
      }
      out = cand;
    }
    // Doubled slashes shrink to one, while a trailing slash stays.
    if (j < p.size() && (out.empty() || out.back() != '/'))
      out += '/';
    i = j + 1;
  }
  return out;
}

// ---- paths ----

std::string PathFileName(std::string_view path) {
  std::size_t d = LastDelim(path);
  return std::string(d == std::string_view::npos ? path : path.substr(d + 1));
}

// The result has no closing delimiter, unlike SplitPath's: "dir/a" gives "dir". The root is kept,
// so "/a" gives "/", and a bare name gives an empty text.
std::string PathDirectory(std::string_view path) {
  if (path == ".")
    return ".";
  std::size_t d = LastDelim(path);
  if (d == std::string_view::npos)
    return {};
  if (d == 0)
    return std::string(path.substr(0, 1));
  return std::string(path.substr(0, d));
}

std::string PathBaseName(std::string_view path) {
  std::string name = PathFileName(path);
  // The first dot ends the base, whereas HasExtension looks for the last: "a.tar.gz" has base "a"
  // and extension "gz". A name that starts with a dot has an empty base.
  std::size_t dot = name.find('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool HasExtension(std::string_view name, int& dot_pos) {
  std::size_t dot = name.rfind('.');
  dot_pos = 0;
  if (dot == std::string_view::npos)
    return false;
  // A delimiter after the dot puts the dot in a directory name, as in "v1.2/readme".
  if (name.find_first_of("/\\", dot) != std::string_view::npos)
    return false;
  // Counted from 1, with 0 for none; the same number is the zero-based start of the extension. For
  // "a.txt" it is 2, where "txt" begins.
  dot_pos = static_cast<int>(dot) + 1;
  return true;
}

bool HasExtension(std::string_view name) {
  int pos;
  return HasExtension(name, pos);
}

std::string PathExtension(std::string_view name) {
  int pos;
  if (!HasExtension(name, pos))
    return {};
  // At most three characters: "page.html" gives "htm", and "page." an empty text.
  return std::string(name.substr(static_cast<std::size_t>(pos), 3));
}

std::string AddBackSlash(std::string_view dir) {
  std::string d = TrimPath(dir);
  // An empty directory stays empty; a slash added to it would turn a relative name into one under
  // the root.
  if (d.empty() || IsPathDelim(d.back()))
    return d;
  return d + '/';
}

std::string SplitPath(std::string_view path) {
  // A path that is too long gives the same empty text as one without a directory.
  if (TooLong(path))
    return {};
  std::size_t d = LastDelim(path);
  return d == std::string_view::npos ? std::string() : std::string(path.substr(0, d + 1));
}

// Success shows in LastFileError, not in the result: on failure the name comes back as given, with
// a closing slash. BuildFileName relies on this to build names in directories that do not exist
// yet.
std::string FullDirName(std::string_view dir) {
  if (dir.empty()) {
    Keep(fePathNotFound);
    return {};
  }
  if (dir.size() == 1 && IsPathDelim(dir[0])) {
    Keep(feOk);
    return "/";
  }
  std::string input = DropTrailingDelim(dir);
  std::string failed = input + '/';
  if (TooLong(dir)) {
    Keep(feNameTooLong);
    return failed;
  }
  std::string p = ResolvePath(input);
  char real[PATH_MAX];
  // realpath needs an existing path; it also resolves links, "." and "..".
  if (!::realpath(p.c_str(), real)) {
    Keep(DosErrorFromErrno(errno));
    return failed;
  }
  struct stat st;
  if (::stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Keep(fePathNotFound);
    return failed;
  }
  // On a directory the execute right is the right to enter it.
  if (::access(real, X_OK) != 0) {
    Keep(feAccessDenied);
    return failed;
  }
  std::string result = AddBackSlash(real);
  // The resolved path may be longer than the one given, and the slash adds one more, so the length
  // is tested again.
  if (TooLong(result)) {
    Keep(feNameTooLong);
    return failed;
  }
  Keep(feOk);
  return result;
}

std::string BuildFileName(std::string_view name, std::string_view default_ext,
                          std::string_view default_dir) {
  std::string n = TrimPath(name);
  if (n.empty())
    return {};
  n = NativePath(n);
  std::size_t d = n.rfind('/');
  if (d != std::string::npos) {
    std::string dir = d == 0 ? std::string("/") : n.substr(0, d);
    // The directory becomes absolute, which shifts the last slash; its position is therefore
    // looked up again. This call sets LastFileError even when a name is still returned.
    n = FullDirName(dir) + n.substr(d + 1);
    d = n.rfind('/');
  }
  // Only the file name is looked at: a "." in a directory name is no extension.
  std::string file = d == std::string::npos ? n : n.substr(d + 1);
  // The search starts at the second character, so ".login" has no extension and receives the
  // default, while "name." counts as having one.
  if (file.size() <= 1 || file.find('.', 1) == std::string::npos) {
    if (!default_ext.empty()) {
      n += '.';
      n += default_ext;
    }
  }
  // The default directory serves only names that came without any directory.
  if (d == std::string::npos)
    n = NativePath(AddBackSlash(default_dir)) + n;
  if (TooLong(n)) {
    Keep(feNameTooLong);
    return {};
  }
  return n;
}

std::string DisplayPath(std::string_view path, int width) {
  if (width <= 0)
    return {};
  std::size_t d = LastDelim(path);
  std::string text;
  if (d == std::string_view::npos)
    text = LoCaseStr(path);
  else
    text = UpCaseStr(path.substr(0, d + 1)) + LoCaseStr(path.substr(d + 1));
  return FitPath(text, width);
}

std::string FitPath(std::string_view path, int width) {
  if (width <= 0)
    return {};
  std::string text(path);
  const auto w = static_cast<std::size_t>(width);
  if (text.size() > w) {
    // Three characters from the front, two dots and the end of the path: "/HOME/USER/readme.txt"
    // at width 12 keeps a tail of 7 and gives "/HO..dme.txt". Below width 5 the resize cuts the
    // head and dots themselves.
    std::size_t tail = w > 5 ? w - 5 : 0;
    text = text.substr(0, 3) + ".." + text.substr(text.size() - tail);
    if (text.size() > w)
      text.resize(w);
    return text;
  }
  text.append(w - text.size(), ' ');
  return text;
}

bool ChDirNoSlash(std::string_view dir) {
  if (TooLong(dir))
    return Keep(feNameTooLong), false;
  // Texts of up to three characters keep their delimiter, so a form like "C:\" is not shortened.
  std::string p = dir.size() > 3 ? DropTrailingDelim(dir) : std::string(dir);
  p = ResolvePath(p);
  if (p.empty())
    return Keep(fePathNotFound), false;
  // The working directory belongs to the process, so this moves the relative paths of every
  // thread.
  if (::chdir(p.c_str()) != 0) {
    int e = errno;
    return Keep(e == ENOENT ? fePathNotFound : DosErrorFromErrno(e)), false;
  }
  return Keep(feOk), true;
}

// An empty or overlong name is refused without touching LastFileError; the other outcomes set it.
bool DirExists(std::string_view dir) {
  if (dir.empty() || TooLong(dir))
    return false;
  std::string p = ResolvePath(DropTrailingDelim(dir));
  struct stat st;
  if (::stat(p.c_str(), &st) != 0)
    return Keep(fePathNotFound), false;
  if (!S_ISDIR(st.st_mode))
    return Keep(fePathNotFound), false;
  if (::access(p.c_str(), X_OK) != 0)
    return Keep(feAccessDenied), false;
  return Keep(feOk), true;
}

// ---- directory searches ----

uint16_t FindFirst(std::string_view path, uint8_t attr, TSearchRec& sr) {
  // Drops the list of an earlier search, so one record can serve again.
  FindClose(sr);
  sr.Wanted = attr;
  std::string p = NativePath(path);
  std::size_t d = p.rfind('/');
  std::string mask = d == std::string::npos ? p : p.substr(d + 1);
  std::string dir = d == std::string::npos ? std::string() : p.substr(0, d + 1);
  // Only the directory is resolved; the mask goes on as written, since its wildcards name no
  // entry.
  if (!dir.empty())
    dir = ResolvePath(dir);
  if (!dir.empty() && dir.back() != '/')
    dir += '/';
  sr.Dir = dir;
  const bool wild = HasWildcards(mask);
  if (!wild && !mask.empty() && mask != "." && mask != ".." && Exists(dir + mask)) {
    // A name that exists as written is that file, whatever else differs in
    // case; no need to read the whole directory for it.
    sr.Pending.assign(1, mask);
  } else {
    DIR* dh = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!dh) {
      int e = errno;
      return Keep(e == ENOENT || e == ENOTDIR ? fePathNotFound : DosErrorFromErrno(e));
    }
    // Tested after opening the directory, so that a missing directory gives "path not found" and a
    // path without a file name "file not found".
    if (mask.empty()) {
      ::closedir(dh);
      return Keep(feFileNotFound);
    }
    const std::string want = UpCaseStr(mask);
    while (dirent* e = ::readdir(dh)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..")
        continue;
      // A plain name must be equal apart from case. MatchFileMask would be too wide for it, since
      // a mask without a dot also takes longer names.
      if (wild ? MatchFileMask(n, mask) : (n.size() == want.size() && UpCaseStr(n) == want))
        sr.Pending.emplace_back(n);
    }
    ::closedir(dh);
    // Byte order makes repeated searches agree, and for a plain name puts the same variant first
    // as MatchInDir picks.
    std::sort(sr.Pending.begin(), sr.Pending.end());
  }
  if (!Advance(sr)) {
    FindClose(sr);
    return Keep(feFileNotFound);
  }
  if (!wild)
    sr.Pending.resize(sr.Next); // one name is one file
  return Keep(feOk);
}

uint16_t FindNext(TSearchRec& sr) {
  // The names were gathered by FindFirst, so files created since then do not appear. At the end
  // `sr` still describes the last entry found.
  if (!Advance(sr))
    return Keep(feNoMoreFiles);
  return Keep(feOk);
}

// No directory handle stays open between calls; just the list is dropped, and the fields of the
// entry found remain. FindOne depends on that when it closes before its callers read Size or Attr.
void FindClose(TSearchRec& sr) {
  sr.Pending.clear();
  sr.Next = 0;
}

// ---- files ----

namespace {

uint16_t FindOne(std::string_view name, uint8_t attr, TSearchRec& sr) {
  if (TooLong(name))
    return Keep(feNameTooLong);
  uint16_t r = FindFirst(name, attr, sr);
  FindClose(sr);
  return r;
}

} // namespace

// Hidden files and directories are not asked for and so count as absent. A name with wildcards is
// present when any entry matches.
bool IsFilePresent(std::string_view name) {
  TSearchRec sr;
  return FindOne(name, faReadOnly | faSysFile | faArchive, sr) == feOk;
}

int64_t FileSizeOf(std::string_view name) {
  TSearchRec sr;
  // 0 stands for a missing file as well as an empty one; hidden files are included here.
  if (FindOne(name, faReadOnly | faHidden | faSysFile | faArchive, sr) != feOk)
    return 0;
  return sr.Size;
}

uint8_t FileAttrByte(std::string_view name) {
  TSearchRec sr;
  if (FindOne(name, faAnyFile, sr) != feOk)
    return 0;
  return sr.Attr;
}

bool CopyFileTo(std::string_view source, std::string_view dest, bool fail_if_exists) {
  if (source.empty() || dest.empty())
    return Keep(feFileNotFound), false;
  if (TooLong(source) || TooLong(dest))
    return Keep(feNameTooLong), false;
  // The target is resolved too, so an existing file whose name differs only in case is the one
  // replaced or refused.
  return CopyResolved(ResolvePath(source), ResolvePath(dest), fail_if_exists);
}

bool EraseFile(std::string_view name) {
  if (name.empty())
    return Keep(feFileNotFound), false;
  if (TooLong(name))
    return Keep(feNameTooLong), false;
  std::string p = ResolvePath(name);
  struct stat st;
  // lstat sees a link to a directory as a link, so the link itself can be erased while its target
  // stays.
  if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return Keep(feAccessDenied), false;
  if (::unlink(p.c_str()) != 0)
    return Keep(DosErrorFromErrno(errno)), false;
  return Keep(feOk), true;
}

bool RenameFileTo(std::string_view old_name, std::string_view new_name) {
  if (old_name.empty() || new_name.empty())
    return Keep(feFileNotFound), false;
  if (TooLong(old_name) || TooLong(new_name))
    return Keep(feNameTooLong), false;
  std::string from = ResolvePath(old_name);
  // Kept for two later uses: telling whether a clashing name is this very file, and whether it may
  // be copied to another file system.
  struct stat from_st;
  if (::lstat(from.c_str(), &from_st) != 0)
    return Keep(DosErrorFromErrno(errno)), false;

  // The target's directory is looked up ignoring case; its own name is kept
  // as written, so a file can be renamed to another case of its name.
  std::string to = NativePath(new_name);
  std::size_t d = to.rfind('/');
  std::string to_dir = d == std::string::npos ? std::string() : ResolvePath(to.substr(0, d + 1));
  if (!to_dir.empty() && to_dir.back() != '/')
    to_dir += '/';
  std::string to_name = d == std::string::npos ? to : to.substr(d + 1);
  to = to_dir + to_name;
  std::string clash = MatchInDir(to_dir, to_name);
  if (!clash.empty()) {
    struct stat st;
    // The same inode on the same device is the source itself, so "Readme.txt" may become
    // "README.TXT"; any other file under that name stops the rename.
    if (::lstat((to_dir + clash).c_str(), &st) != 0 || st.st_ino != from_st.st_ino ||
        st.st_dev != from_st.st_dev)
      return Keep(feFileExists), false;
  }

  // The kernel tests and renames in one step, so a file that appeared after the lookup above is
  // not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Keep(feOk), true;
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // A file system without the no-replace rename.
    if (Exists(to) && clash.empty())
      return Keep(feFileExists), false;
    if (::rename(from.c_str(), to.c_str()) == 0)
      return Keep(feOk), true;
    e = errno;
  }
  // Only regular files move this way; a directory keeps the "not same device" error. CopyResolved
  // is told to refuse an existing target and sets LastFileError itself when it fails.
  if (e == EXDEV && S_ISREG(from_st.st_mode)) {
    // Another file system: copy, then remove the original; when that fails
    // the copy goes again, so the file is never in two places.
    if (!CopyResolved(from, to, true))
      return false;
    if (::unlink(from.c_str()) != 0) {
      // Saved first, because removing the copy may change errno.
      int ue = errno;
      ::unlink(to.c_str());
      return Keep(DosErrorFromErrno(ue)), false;
    }
    return Keep(feOk), true;
  }
  // The source is there, so a missing name is the target's directory.
  return Keep(e == ENOENT ? fePathNotFound : DosErrorFromErrno(e)), false;
}

bool IsDeviceName(std::string_view name) {
  static const char* const kDevices[] = {"COM1", "COM2", "COM3",   "COM4", "COM5", "COM6",
                                         "COM7", "COM8", "CON",    "PRN",  "LPT1", "LPT2",
                                         "LPT3", "LPT4", "CLOCK$", "NUL",  "AUX",  "MSCD001"};
  // Asked of every entry of every list: compared in place, without case,
  // and only for a name as long as one of them.
  if (name.size() < 3 || name.size() > 7)
    return false;
  for (const char* dev : kDevices) {
    std::size_t i = 0;
    while (i < name.size() && dev[i] != '\0' && UpCaseCyr(name[i]) == dev[i])
      ++i;
    // Both texts must end together: "COM" is not "COM1", and "NULL" is not "NUL".
    if (i == name.size() && dev[i] == '\0')
      return true;
  }
  return false;
}

bool FindFileInPaths(std::string_view dir_list, std::string_view name) {
  int n = WordCount(dir_list, csBlankComma);
  // Words are counted from 1, and the first directory that holds the file ends the search.
  // IsFilePresent does the test, so hidden files are not found.
  for (int i = 1; i <= n; ++i)
    if (IsFilePresent(AddBackSlash(ExtractWord(i, dir_list, csBlankComma)) + std::string(name)))
      return true;
  return false;
}

std::string GetEnv(std::string_view name) {
  // getenv needs a closing zero, which a string_view does not promise. An unset variable and an
  // empty one both give an empty text.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v)
    return {};
  std::string s(v);
  if (s.size() > kShortStringMax)
    s.resize(kShortStringMax);
  return s;
}

std::string OemToAnsiStr(std::string_view s) { return plat::OemToUtf8(s); }

std::function<void(std::string_view)> ConsoleTitleHandler;

void SetConsoleTitleStr(std::string_view title) {
  // Calling an empty std::function throws, so titles are dropped until a handler is set.
  if (ConsoleTitleHandler)
    ConsoleTitleHandler(title);
}

// ---- masks ----

namespace {

// One part (base or extension) of a name against the same part of a mask:
// "?" takes any character or the blank past the end, "*" the rest.  With
// then_star the mask goes on with a "*".
bool MatchMaskPart(std::string_view name, std::string_view mask, bool then_star = false) {
  // The shorter side is filled up with blanks: mask "AB?" takes "AB", while "AB" refuses "ABC"
  // unless then_star is set.
  std::size_t len = std::max(name.size(), mask.size());
  for (std::size_t i = 0; i < len; ++i) {
    if (i >= mask.size() && then_star)
      return true;
    char m = i < mask.size() ? mask[i] : ' ';
    // Whatever follows the star within the part is ignored, so "a*z" takes "abc".
    if (m == '*')
      return true;
    if (m == '?')
      continue;
    char n = i < name.size() ? name[i] : ' ';
    if (UpCaseCyr(m) != UpCaseCyr(n))
      return false;
  }
  return true;
}

bool SameNoCase(std::string_view a, std::string_view b) {
  // Only the first kShortStringMax bytes count; differences beyond them are not seen.
  a = a.substr(0, kShortStringMax);
  b = b.substr(0, kShortStringMax);
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (UpCaseCyr(a[i]) != UpCaseCyr(b[i]))
      return false;
  return true;
}

} // namespace

// A search matches every entry of every area against the mask: the parts
// are compared in place, without copies.
bool MatchFileMask(std::string_view name, std::string_view mask) {
  if (mask == "*.*")
    return true;
  if (SameNoCase(name, mask))
    return true;
  // A name without a dot has an empty extension; a mask without one takes
  // any extension and any rest of the base ("NAME" as "NAME*.*").
  std::string_view name_base = name, name_ext;
  // Name and mask are both split at the last dot. "a.tar.gz" therefore has the base "a.tar", which
  // the mask "a.*" does not take, though the mask "a" does.
  if (const std::size_t nd = name.rfind('.'); nd != std::string_view::npos) {
    name_base = name.substr(0, nd);
    name_ext = name.substr(nd + 1);
  }
  const std::size_t md = mask.rfind('.');
  if (md == std::string_view::npos)
    return MatchMaskPart(name_base, mask, true);
  // A mask that ends in a dot has an empty extension and takes only names whose extension is
  // empty: "readme." takes "readme" but not "readme.txt".
  return MatchMaskPart(name_base, mask.substr(0, md)) &&
         MatchMaskPart(name_ext, mask.substr(md + 1));
}

bool MatchFileMaskList(std::string_view name, std::string_view masks) {
  int n = WordCount(masks, csBlankCommaBar);
  for (int i = 1; i <= n; ++i)
    if (MatchFileMask(name, TrimSpaces(ExtractWord(i, masks, csBlankCommaBar))))
      return true;
  return false;
}

// The text may go on after the pattern, and "?" also passes beyond its end: "12?" accepts "12",
// "123" and "1234". Letter case counts here.
bool MatchQuestionMarks(std::string_view text, std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '?')
      continue;
    if (i >= text.size() || pattern[i] != text[i])
      return false;
  }
  return true;
}

// ---- FidoNet addresses ----

std::string StripFidoDomain(std::string_view addr) {
  // Without an "@" the whole text is kept. "2:50/1@net" becomes "2:50/1.0", while "2:50/1.5@net"
  // loses just its domain.
  std::string s(addr.substr(0, addr.find('@')));
  if (s.find('.') == std::string::npos)
    s += ".0";
  return s;
}

namespace {

// A part of an address: 0 when it is missing or not a 16-bit number.
uint16_t AddrPart(std::string_view s) {
  std::string t = TrimSpaces(s);
  // Five digits at most keep strtol far from overflow; 65536 to 99999 still come through and are
  // turned into 0 below.
  if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  long v = std::strtol(t.c_str(), nullptr, 10);
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

} // namespace

// Peels the parts off from the left: "2:50/10.3" gives zone 2, net 50, node 10 and point 3. What
// remains before the dot is the node, so a bare "10" is node 10. Characters after the fortieth are
// ignored.
TFidoAddress StrToFidoAddr(std::string_view text) {
  TFidoAddress a;
  std::string_view s = text.substr(0, 40);
  s = s.substr(0, s.find('@'));
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    a.Zone = AddrPart(s.substr(0, colon));
    s = s.substr(colon + 1);
  }
  std::size_t slash = s.find('/');
  if (slash != std::string_view::npos) {
    a.Net = AddrPart(s.substr(0, slash));
    s = s.substr(slash + 1);
  }
  std::size_t dot = s.find('.');
  a.Node = AddrPart(s.substr(0, dot));
  if (dot != std::string_view::npos)
    a.Point = AddrPart(s.substr(dot + 1));
  return a;
}

std::string FidoAddrToStr(const TFidoAddress& a) {
  if (a.Zone == 0 && a.Net == 0 && a.Node == 0 && a.Point == 0)
    return {};
  std::string s = NumToStr(a.Zone) + ":" + NumToStr(a.Net) + "/" + NumToStr(a.Node);
  if (a.Point != 0)
    s += "." + NumToStr(a.Point);
  return s;
}

// Fills in what the text leaves out. With 2:50/10.3 as default, "7" takes zone 2 and net 50, ".4"
// gives 2:50/10.4, and an empty text or a lone "/" gives the default itself.
std::string ExpandFidoAddr(std::string_view partial, const TFidoAddress& def) {
  std::string_view t = partial;
  if (!t.empty() && t[0] == '/')
    t.remove_prefix(1);
  TFidoAddress a = StrToFidoAddr(t);
  if (t.find(':') == std::string_view::npos)
    a.Zone = def.Zone;
  if (t.find('/') == std::string_view::npos)
    a.Net = def.Net;
  if (t.empty() || t[0] == '.')
    a.Node = def.Node;
  // The point is inherited only by an empty text; a node given without a point must not receive
  // the default's.
  if (t.empty())
    a.Point = def.Point;
  return FidoAddrToStr(a);
}

// ---- colours ----

uint8_t ColorNamesToAttr(std::string_view names) {
  static const char* const kColors[16] = {"black",    "blue",         "green",      "cyan",
                                          "red",      "magenta",      "brown",      "lightgray",
                                          "darkgray", "lightblue",    "lightgreen", "lightcyan",
                                          "lightred", "lightmagenta", "yellow",     "white"};
  auto lookup = [](std::string_view n, int unknown) {
    std::string l = LoCaseStr(TrimSpaces(n));
    // The place in kColors is the colour number, so the order of the names must not change.
    for (int i = 0; i < 16; ++i)
      if (l == kColors[i])
        return i;
    return unknown;
  };
  std::size_t slash = names.find('/');
  int fg = lookup(names.substr(0, slash), 7);
  int bg = slash == std::string_view::npos ? 0 : lookup(names.substr(slash + 1), 0);
  // Background in the high four bits, text colour in the low: "yellow/blue" is 1 * 16 + 14 = 30.
  // Unknown names fall back to light gray on black.
  return static_cast<uint8_t>(bg * 16 + fg);
}

// ---- page tunes ----

std::function<void(int32_t ms)> TuneSleep = [](int32_t ms) { SleepMs(ms); };

namespace {

struct TuneState {
  std::ifstream file;
  std::string name;
  bool open = false;
};

TuneState& Tune() {
  // One tune for the whole process, made at the first call; the functions below all work on it.
  static TuneState t;
  return t;
}

} // namespace

bool OpenTuneFile(std::string_view name) {
  TuneState& t = Tune();
  // Comes before the name is checked, so a refused name also ends the tune that was open.
  CloseTuneFile();
  if (name.empty() || TooLong(name))
    return false;
  t.name = ResolvePath(name);
  t.file.clear();
  t.file.open(t.name, std::ios::binary);
  t.open = t.file.is_open();
  return t.open;
}

// Handles one line per call, so the caller sets the pace and can stop between lines. Blank lines,
// those starting with ";" and unknown words cost a step without a wait.
void TuneFileStep() {
  TuneState& t = Tune();
  if (!t.open)
    return;
  std::string line;
  if (!std::getline(t.file, line)) {
    // The tune repeats: it starts again on the next step.
    t.file.close();
    t.file.clear();
    t.file.open(t.name, std::ios::binary);
    // When the file can no longer be opened this turns false, and later steps do nothing.
    t.open = t.file.is_open();
    return;
  }
  // getline removes just the line feed, so lines ending in CR LF still carry the CR.
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  line = UpCaseStr(TrimSpaces(line));
  if (line.empty() || line[0] == ';')
    return;
  std::string word = ExtractWord(1, line, csBlank);
  int32_t ms = 0;
  // Counts are in hundredths of a second: "WAIT 50" sleeps 500 ms, and "TONE 0 20" rests 200 ms.
  if (word == "WAIT")
    ms = StrToIntDef0(ExtractWord(2, line, csBlank)) * 10;
  else if (word == "TONE" && StrToIntDef0(ExtractWord(2, line, csBlank)) == 0)
    ms = StrToIntDef0(ExtractWord(3, line, csBlank)) * 10; // a rest; no tone is made
  if (ms > 0 && TuneSleep)
    TuneSleep(ms);
}

void CloseTuneFile() {
  TuneState& t = Tune();
  if (t.open)
    t.file.close();
  t.file.clear();
  t.open = false;
}

namespace {
// At the file position when `at` is negative, else at `at`.
bool WriteAllFrom(int fd, const char* p, std::size_t n, long long at) {
  // One write may take fewer bytes than asked, so the loop goes on with the rest. After a failure
  // the earlier pieces are already in the file.
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      // A write of 0 bytes sets no errno; clearing it keeps a stale value from passing for the
      // cause.
      if (w == 0)
        errno = 0;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    // pwrite leaves the file position alone, so the offset is moved by hand; write moves its own.
    if (at >= 0)
      at += w;
  }
  return true;
}
} // namespace

TFd::~TFd() {
  // A negative descriptor means none is held.
  if (fd_ >= 0)
    ::close(fd_);
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  return WriteAllFrom(fd, static_cast<const char*>(data), n, -1);
}

bool WriteAllAt(int fd, const void* data, std::size_t n, long long at) {
  return WriteAllFrom(fd, static_cast<const char*>(data), n, at);
}

} // namespace vel
