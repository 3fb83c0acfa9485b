// Unit Parse.
// Area and group definitions and their per-node caches.
#include "foundation/config/area_definitions.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/config/ctl_parser.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"

namespace fs = std::filesystem;

namespace vel {

int32_t MsgAreaRecords = 0;
int32_t FileAreaRecords = 0;
int32_t MsgGroupRecords = 0;
int32_t FileGroupRecords = 0;

namespace {

constexpr std::size_t kHeaderSize = sizeof(TAreaCacheHeader);

// One cache and the definitions file it is built from.
struct TAreaCache {
  using TReadDef = bool (*)(void* rec);
  TAreaCache(const char* name, std::size_t rec_size, ShortString<80> TMainConfig::*defs,
             int32_t* records, TReadDef read_def)
      : Name(name), RecSize(rec_size), Defs(defs), Records(records), ReadDef(read_def) {}

  const char* Name;                   // "msgarea" ...
  std::size_t RecSize;                // bytes per record
  ShortString<80> TMainConfig::*Defs; // the definitions file's key
  int32_t* Records;                   // MsgAreaRecords ...
  TReadDef ReadDef;                   // ReadMsgAreaDef ...
  bool Open = false;
  // The records as last read from the cache file, with what that file and
  // its definitions looked like then: while both stay the same, opening the
  // cache reads no more than their dates.
  std::vector<unsigned char> Records_;
  bool Loaded = false;
  uint64_t Generation = 0;
  std::string LoadedPath;
  struct stat LoadedStat {};
  fs::file_time_type LoadedDefsDate{};
  TAreaCacheHeader LoadedHeader{};
  // When the dates were last looked at, and in which walk.
  std::chrono::steady_clock::time_point CheckedAt{};
  uint64_t CheckedWalk = 0;
  bool ForceRebuild = false;
  TCtlParser Parser; // the definitions file while it is read
  bool DefsOpen = false;
  std::string Section;
};

// The rebuild reads each definition into a record of its kind and copies
// it into the bytes that are written.
template <class Rec, bool (*Read)(Rec&)> bool ReadDefInto(void* bytes) {
  Rec rec;
  bool ok = Read(rec);
  std::memcpy(bytes, &rec, sizeof rec);
  return ok;
}

TAreaCache MsgAreaCache("msgarea", sizeof(TMsgAreaRec), &TMainConfig::MSGAREAS_FILE,
                        &MsgAreaRecords, ReadDefInto<TMsgAreaRec, ReadMsgAreaDef>);
TAreaCache FileAreaCache("filearea", sizeof(TFileAreaRec), &TMainConfig::FILEAREAS_FILE,
                         &FileAreaRecords, ReadDefInto<TFileAreaRec, ReadFileAreaDef>);
TAreaCache MsgGroupCache("mgroups", sizeof(TAreaGroupRec), &TMainConfig::MSGGROUPS_FILE,
                         &MsgGroupRecords, ReadDefInto<TAreaGroupRec, ReadMsgGroupDef>);
TAreaCache FileGroupCache("fgroups", sizeof(TAreaGroupRec), &TMainConfig::FILEGROUPS_FILE,
                          &FileGroupRecords, ReadDefInto<TAreaGroupRec, ReadFileGroupDef>);

std::string DefsFile(const TAreaCache& c) { return TrimSpaces((MainConfig.*c.Defs).str()); }

uint64_t LoadCounter = 0; // gives every load of a cache its own generation
int WalkDepth = 0;
uint64_t WalkNumber = 0;

// ---- dates ----

// The #INCLUDE names of a definitions file, kept while the file stays as it
// was, so that opening a cache reads only the dates of unchanged files.
struct TIncludeScan {
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = -1;
  struct timespec Mtime {};
  std::vector<std::string> Includes; // resolved paths
};
std::map<std::string, TIncludeScan> IncludeScans;

const std::vector<std::string>& IncludesOf(const std::string& path, const struct stat& st) {
  TIncludeScan& scan = IncludeScans[path];
  if (scan.Dev == st.st_dev && scan.Ino == st.st_ino && scan.Size == st.st_size &&
      scan.Mtime.tv_sec == st.st_mtim.tv_sec && scan.Mtime.tv_nsec == st.st_mtim.tv_nsec)
    return scan.Includes;
  scan = TIncludeScan{st.st_dev, st.st_ino, st.st_size, st.st_mtim, {}};
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    scan.Size = -1;
    return scan.Includes;
  }
  std::string text;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
    text.append(buf, got);
  std::fclose(f);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos)
      end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    std::size_t first = 0;
    while (first < line.size() && static_cast<unsigned char>(line[first]) < 33)
      ++first;
    if (first >= line.size() || line[first] != '#')
      continue;
    std::string s(line.substr(first));
    std::size_t semi = s.find(';');
    if (semi != std::string::npos)
      s.resize(semi);
    if (UpCaseStr(ExtractWord(1, s, csBlank)) != "#INCLUDE")
      continue;
    std::string name = ExtractWord(2, s, csBlank);
    if (!name.empty())
      scan.Includes.push_back(ResolvePath(name));
  }
  return scan.Includes;
}

bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The definitions count as changed when the file or any file it includes
// changed, so the newest date among them all is what the cache carries.
void NewestIncludeDate(const std::string& path, std::set<std::pair<dev_t, ino_t>>& seen,
                       struct timespec& newest, std::string& newest_path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return;
  if (!seen.insert({st.st_dev, st.st_ino}).second)
    return;
  if (newest_path.empty() || Later(st.st_mtim, newest)) {
    newest = st.st_mtim;
    newest_path = path;
  }
  // A copy: the scan of an included file may add to the map.
  std::vector<std::string> includes = IncludesOf(path, st);
  for (const auto& inc : includes)
    NewestIncludeDate(inc, seen, newest, newest_path);
}

fs::file_time_type DefinitionsDate(const std::string& defs_path) {
  std::set<std::pair<dev_t, ino_t>> seen;
  struct timespec newest {};
  std::string newest_path;
  NewestIncludeDate(defs_path, seen, newest, newest_path);
  std::error_code ec;
  fs::file_time_type t = fs::last_write_time(newest_path, ec);
  return ec ? fs::file_time_type::min() : t;
}

// ---- the cache file ----

void CloseCache(TAreaCache& c) { c.Open = false; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads the whole cache file into memory in one go; false when it cannot be
// read whole.
bool LoadCache(TAreaCache& c, const std::string& cache_path, fs::file_time_type defs_date) {
  c.Loaded = false;
  const int fd = ::open(cache_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kHeaderSize);
  std::vector<unsigned char> bytes;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n <= 0)
        break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == bytes.size();
  }
  ::close(fd);
  if (!ok)
    return false;
  const std::size_t count = (bytes.size() - kHeaderSize) / c.RecSize;
  c.Records_.assign(bytes.begin() + kHeaderSize,
                    bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + count * c.RecSize));
  std::memcpy(&c.LoadedHeader, bytes.data(), kHeaderSize);
  c.LoadedPath = cache_path;
  c.LoadedStat = st;
  c.LoadedDefsDate = defs_date;
  c.Generation = ++LoadCounter;
  c.Loaded = true;
  return true;
}

// The records in memory still are the cache file as it is on disk, built
// from the definitions as they are now, by this program.
bool LoadedStillCurrent(const TAreaCache& c, const std::string& cache_path,
                        fs::file_time_type defs_date) {
  if (!c.Loaded || c.ForceRebuild || c.LoadedPath != cache_path || c.LoadedDefsDate != defs_date)
    return false;
  struct stat st {};
  if (::stat(cache_path.c_str(), &st) != 0 || !SameFile(st, c.LoadedStat))
    return false;
  std::error_code ec;
  const fs::file_time_type cache_date = fs::last_write_time(cache_path, ec);
  return !ec && cache_date == defs_date && IsCacheHeaderCurrent(c.LoadedHeader);
}

void MarkOpen(TAreaCache& c) {
  *c.Records = static_cast<int32_t>(c.Records_.size() / c.RecSize);
  c.Open = true;
}

// Writes the whole cache anew through a temporary copy, so that a failed
// rebuild never leaves a half-written cache behind.
bool RebuildCache(TAreaCache& c, const std::string& cache_path, fs::file_time_type date) {
  std::string tmp = cache_path + ".$$$";
  std::FILE* out = std::fopen(tmp.c_str(), "wb");
  bool ok = out != nullptr;
  TAreaCacheHeader header = CurrentCacheHeader();
  if (ok)
    ok = std::fwrite(&header, sizeof header, 1, out) == 1;
  // The definitions are read from their start, whatever a reader left.  A
  // file that cannot be read now must not leave a cache of no areas that
  // would look current.
  CtlClose(c.Parser);
  c.Section.clear();
  c.DefsOpen = CtlOpen(c.Parser, DefsFile(c), coLogErrors);
  if (!c.DefsOpen) {
    if (out)
      std::fclose(out);
    std::remove(tmp.c_str());
    LogWrite(lvError, "Can't read file " + DefsFile(c));
    return false;
  }
  std::vector<unsigned char> rec(c.RecSize);
  while (ok) {
    std::fill(rec.begin(), rec.end(), 0);
    if (!c.ReadDef(rec.data()))
      break;
    ok = std::fwrite(rec.data(), rec.size(), 1, out) == 1;
  }
  CtlClose(c.Parser);
  c.DefsOpen = false;
  c.Section.clear();
  if (out && std::fclose(out) != 0)
    ok = false;
  if (ok)
    ok = std::rename(tmp.c_str(), cache_path.c_str()) == 0;
  if (!ok) {
    std::remove(tmp.c_str());
    LogWrite(lvError, "Can't write file " + cache_path);
    return false;
  }
  std::error_code ec;
  fs::last_write_time(cache_path, date, ec);
  return true;
}

bool OpenCache(TAreaCache& c) {
  if (c.Open)
    return true;
  // Within a walk over the areas the dates are looked at once, and again
  // only when a second has passed, so that a walk of thousands of steps
  // costs no more than one look; outside a walk, at every opening.
  const auto now = std::chrono::steady_clock::now();
  if (c.Loaded && !c.ForceRebuild && WalkDepth > 0 && c.CheckedWalk == WalkNumber &&
      now - c.CheckedAt < std::chrono::seconds(1) && IsCacheHeaderCurrent(c.LoadedHeader)) {
    MarkOpen(c);
    return true;
  }
  c.CheckedAt = now;
  c.CheckedWalk = WalkDepth > 0 ? WalkNumber : 0;
  std::string defs = DefsFile(c);
  if (defs.empty())
    return false;
  std::string defs_path = ResolvePath(defs);
  struct stat defs_st {};
  if (stat(defs_path.c_str(), &defs_st) != 0 || S_ISDIR(defs_st.st_mode))
    return false;
  std::string cache_path = AreaCachePath(defs_path, c.Name);
  fs::file_time_type defs_date = DefinitionsDate(defs_path);
  if (LoadedStillCurrent(c, cache_path, defs_date)) {
    MarkOpen(c);
    return true;
  }

  bool stale = c.ForceRebuild;
  std::error_code ec;
  fs::file_time_type cache_date = fs::last_write_time(cache_path, ec);
  if (ec || cache_date != defs_date)
    stale = true;
  std::FILE* f = std::fopen(cache_path.c_str(), "rb");
  if (!f) {
    stale = true;
  } else {
    TAreaCacheHeader header{};
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize) ||
        (st.st_size - kHeaderSize) % c.RecSize != 0 ||
        std::fread(&header, sizeof header, 1, f) != 1 || !IsCacheHeaderCurrent(header))
      stale = true;
    std::fclose(f);
  }
  c.Loaded = false;
  if (stale && !RebuildCache(c, cache_path, defs_date))
    return false;
  c.ForceRebuild = false;
  if (!LoadCache(c, cache_path, defs_date))
    return false;
  MarkOpen(c);
  return true;
}

bool ReadCacheRec(TAreaCache& c, void* rec, int32_t n) {
  std::memset(rec, 0, c.RecSize);
  if (!c.Open || n < 1 || n > *c.Records)
    return false;
  std::memcpy(rec, c.Records_.data() + static_cast<std::size_t>(n - 1) * c.RecSize, c.RecSize);
  return true;
}

// ---- definitions ----

// A path value checked against its field: a longer path is refused, never
// cut into the name of another file.
bool PathValue(TCtlParser& p, std::string& out, std::size_t max_len, bool add_slash) {
  if (!CtlGetValue(p, cvPath, "", out))
    return false;
  if (add_slash)
    out = AddBackSlash(out);
  if (out.size() > max_len) {
    CtlError(p, "Value of the parameter is a path longer than " + std::to_string(max_len) +
                    " characters");
    return false;
  }
  return true;
}

// Numbers of the packed records are stored byte-wise (they need not be
// aligned).
void NumValue(TCtlParser& p, TCtlValueKind kind, std::string_view list, void* field,
              std::size_t size) {
  CtlGetValueRaw(p, kind, list, field, size);
}

// A requirement's level and flags, which lie apart in the records.
void ReqValue(TCtlParser& p, void* level_field, ShortString<26>& flags) {
  std::string text;
  if (!CtlGetValue(p, cvString, "", text))
    return;
  TSecurityReq req = ParseSecurityReq(text);
  std::memcpy(level_field, &req.Level, sizeof req.Level);
  flags = req.Flags;
}

// Reads one definition: the statements up to the next section header (the
// header itself starts the definition).  `apply` handles one key.
template <class Rec, class Apply> bool ReadDefinition(TAreaCache& c, Rec& rec, Apply apply) {
  TCtlParser& p = c.Parser;
  if (!c.DefsOpen) {
    if (!CtlOpen(p, DefsFile(c), coLogErrors))
      return false;
    c.DefsOpen = true;
  }
  // The end of an included file gives an empty key; it starts no definition.
  std::string key;
  do {
    if (CtlAtEnd(p))
      return false;
    key = CtlReadDirective(p, c.Section);
  } while (key.empty());
  c.Section.clear();
  for (;;) {
    apply(p, key, rec);
    key = CtlReadDirective(p, c.Section);
    if (!c.Section.empty()) {
      CtlPushBack(p);
      return true;
    }
    if (CtlAtEnd(p))
      return true;
  }
}

void ApplyMsgAreaKey(TCtlParser& p, const std::string& key, TMsgAreaRec& r) {
  std::string s;
  if (key == "NAME") {
    CtlGetValue(p, cvQuoted, "", r.Name);
  } else if (key == "ORIGIN") {
    CtlGetValue(p, cvQuoted, "", r.Origin);
  } else if (key == "GATEWAY") {
    CtlGetValue(p, cvString, "", r.Gateway);
  } else if (key == "USEADDRESS") {
    if (CtlGetValue(p, cvString, "", s))
      r.UseAddress = StrToFidoAddr(s);
  } else if (key == "BASEPATH") {
    if (PathValue(p, s, r.BasePath.capacity(), true))
      r.BasePath = s;
  } else if (key == "BASETYPE") {
    NumValue(p, cvVariant, "JAM SQUISH HUDSON FIDO", &r.BaseType, sizeof r.BaseType);
  } else if (key == "BOARDNUM") {
    NumValue(p, cvWord, "", &r.BoardNum, sizeof r.BoardNum);
  } else if (key == "READ_SECURITY") {
    ReqValue(p, &r.ReadLevel, r.ReadFlags);
  } else if (key == "WRITE_SECURITY") {
    ReqValue(p, &r.WriteLevel, r.WriteFlags);
  } else if (key == "SYSOP_SECURITY") {
    ReqValue(p, &r.SysopLevel, r.SysopFlags);
  } else if (key == "SHOW_SECURITY") {
    ReqValue(p, &r.ShowLevel, r.ShowFlags);
  } else if (key == "SCAN_PRIVMAIL") {
    NumValue(p, cvYesNo, "", &r.ScanPrivMail, sizeof r.ScanPrivMail);
  } else if (key == "GROUP") {
    CtlGetValue(p, cvUpperString, "", r.Group);
  } else if (key == "TYPE") {
    uint8_t kind = 0;
    if (CtlGetValue(p, cvVariant, "ECHOMAIL NETMAIL", kind))
      r.MailKind = static_cast<uint8_t>(kind + 1);
  } else if (key == "PRIVATE") {
    NumValue(p, cvYesNoAsk, "", &r.Private, sizeof r.Private);
  }
}

void ApplyFileAreaKey(TCtlParser& p, const std::string& key, TFileAreaRec& r) {
  std::string s;
  if (key == "NAME") {
    CtlGetValue(p, cvQuoted, "", r.Name);
  } else if (key == "ULPATH") {
    if (PathValue(p, s, r.UlPath.capacity(), true))
      r.UlPath = s;
  } else if (key == "FILELIST") {
    if (PathValue(p, s, r.FileList.capacity(), false))
      r.FileList = s;
  } else if (key == "DLPATH") {
    if (!PathValue(p, s, kMaxPathLen, false))
      return;
    std::string dirs = r.DlPath.str();
    if (!dirs.empty())
      dirs += kDirListSeparator;
    dirs += s;
    // A directory cut short would be another directory: refuse the line.
    if (dirs.size() > r.DlPath.capacity())
      CtlError(p, "Too many download directories; this one is left out");
    else
      r.DlPath = dirs;
  } else if (key == "DL_SECURITY") {
    ReqValue(p, &r.DlLevel, r.DlFlags);
  } else if (key == "UL_SECURITY") {
    ReqValue(p, &r.UlLevel, r.UlFlags);
  } else if (key == "LIST_SECURITY") {
    ReqValue(p, &r.ListLevel, r.ListFlags);
  } else if (key == "SHOW_SECURITY") {
    ReqValue(p, &r.ShowLevel, r.ShowFlags);
  } else if (key == "MIN_SPEED") {
    NumValue(p, cvWord, "", &r.MinSpeed, sizeof r.MinSpeed);
  } else if (key == "SCAN_NEWFILES") {
    NumValue(p, cvYesNo, "", &r.ScanNewFiles, sizeof r.ScanNewFiles);
  } else if (key == "COPY_LOCAL") {
    NumValue(p, cvYesNo, "", &r.CopyLocal, sizeof r.CopyLocal);
  } else if (key == "GROUP") {
    CtlGetValue(p, cvUpperString, "", r.Group);
  } else if (key == "FLIST_FORMAT") {
    NumValue(p, cvVariant, "FILESBBS CD-LIST", &r.FlistFormat, sizeof r.FlistFormat);
  }
}

void ApplyGroupKey(TCtlParser& p, const std::string& key, TAreaGroupRec& r) {
  std::string s;
  if (key == "NAME") {
    CtlGetValue(p, cvQuoted, "", r.Name);
  } else if (key == "GROUP_TAG") {
    if (CtlGetValue(p, cvString, "", s))
      r.GroupTag = NormalizeSpaces(UpCaseStr(s));
  } else if (key == "SHOW_SECURITY") {
    ReqValue(p, &r.ShowLevel, r.ShowFlags);
  }
}

} // namespace

std::string AreaCachePath(std::string_view defs_file, std::string_view cache_name) {
  std::string path(defs_file);
  std::size_t slash = path.find_last_of("/\\");
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return dir + std::string(cache_name) + std::string(NodeExtension());
}

TAreaCacheHeader CurrentCacheHeader() {
  TAreaCacheHeader h{};
  h.ProgramVersion = std::string(ProgramVersion);
  h.ProgramPath = std::string(ProgramPath);
  return h;
}

bool IsCacheHeaderCurrent(const TAreaCacheHeader& header) {
  TAreaCacheHeader cur = CurrentCacheHeader();
  return header.ProgramVersion == cur.ProgramVersion.str() &&
         header.ProgramPath == cur.ProgramPath.str();
}

bool OpenMsgAreaCache() { return OpenCache(MsgAreaCache); }
bool OpenFileAreaCache() { return OpenCache(FileAreaCache); }
bool OpenMsgGroupCache() { return OpenCache(MsgGroupCache); }
bool OpenFileGroupCache() { return OpenCache(FileGroupCache); }

TAreaWalk::TAreaWalk() {
  if (WalkDepth++ == 0)
    ++WalkNumber;
}
TAreaWalk::~TAreaWalk() { --WalkDepth; }

uint64_t MsgAreaCacheGeneration() { return MsgAreaCache.Generation; }
uint64_t FileAreaCacheGeneration() { return FileAreaCache.Generation; }

bool ReadMsgAreaRec(TMsgAreaRec& rec, int32_t n) { return ReadCacheRec(MsgAreaCache, &rec, n); }
bool ReadFileAreaRec(TFileAreaRec& rec, int32_t n) { return ReadCacheRec(FileAreaCache, &rec, n); }
bool ReadMsgGroupRec(TAreaGroupRec& rec, int32_t n) { return ReadCacheRec(MsgGroupCache, &rec, n); }
bool ReadFileGroupRec(TAreaGroupRec& rec, int32_t n) {
  return ReadCacheRec(FileGroupCache, &rec, n);
}

void CloseMsgAreaCache() { CloseCache(MsgAreaCache); }
void CloseFileAreaCache() { CloseCache(FileAreaCache); }
void CloseMsgGroupCache() { CloseCache(MsgGroupCache); }
void CloseFileGroupCache() { CloseCache(FileGroupCache); }

bool ReadMsgAreaDef(TMsgAreaRec& rec) {
  rec = TMsgAreaRec{};
  return ReadDefinition(MsgAreaCache, rec, ApplyMsgAreaKey);
}

bool ReadFileAreaDef(TFileAreaRec& rec) {
  rec = TFileAreaRec{};
  rec.FileList = "files.bbs";
  if (!ReadDefinition(FileAreaCache, rec, ApplyFileAreaKey))
    return false;
  // A CD list serves one directory only.
  if (rec.FlistFormat == flCdList) {
    std::string dirs = rec.DlPath.str();
    std::size_t sep = dirs.find(kDirListSeparator);
    if (sep != std::string::npos)
      rec.DlPath = dirs.substr(0, sep);
  }
  return true;
}

bool ReadMsgGroupDef(TAreaGroupRec& rec) {
  rec = TAreaGroupRec{};
  return ReadDefinition(MsgGroupCache, rec, ApplyGroupKey);
}

bool ReadFileGroupDef(TAreaGroupRec& rec) {
  rec = TAreaGroupRec{};
  return ReadDefinition(FileGroupCache, rec, ApplyGroupKey);
}

} // namespace vel
