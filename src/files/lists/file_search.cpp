// MFind: searches over the download directories of a file area.
#include "files/lists/file_search.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/config/config_records.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

bool IsBareFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..")
    return false;
  if (name.find("..") != std::string_view::npos)
    return false;
  for (char c : name)
    if (static_cast<uint8_t>(c) < 32 || c == '/' || c == '\\')
      return false;
  return true;
}

int DirListCount(std::string_view dir_list) {
  if (dir_list.empty())
    return 0;
  return static_cast<int>(std::count(dir_list.begin(), dir_list.end(), kDirListSeparator)) + 1;
}

std::string DirListItem(std::string_view dir_list, int n) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    std::size_t p = dir_list.find(kDirListSeparator, start);
    if (p == std::string_view::npos)
      return {};
    start = p + 1;
  }
  if (n < 1 || start > dir_list.size())
    return {};
  std::size_t end = dir_list.find(kDirListSeparator, start);
  return TrimSpaces(dir_list.substr(start, end == std::string_view::npos ? end : end - start));
}

namespace {

// The current hit's path, or false when the system cannot name it.
bool TakeHit(mSearchRec& s) {
  std::string path = s.Find.Dir + s.Find.Name;
  if (path.size() > kMaxBuiltPathLen)
    return false;
  s.FullPath = path;
  return true;
}

// From directory DirIndex on: the first hit of a FindFirst; the code of the
// last find when none hits.
void FindFromDir(mSearchRec& s) {
  uint16_t code = feFileNotFound;
  for (; s.DirIndex <= s.DirCount; ++s.DirIndex) {
    const std::string dir = DirListItem(s.DirList, s.DirIndex);
    if (dir.empty())
      continue;
    code = FindFirst(AddBackSlash(dir) + s.Mask, static_cast<uint8_t>(s.Attr), s.Find);
    while (code == feOk) {
      if (TakeHit(s)) {
        LastFileError = feOk;
        return;
      }
      code = FindNext(s.Find);
    }
    FindClose(s.Find);
  }
  s.FullPath.clear();
  LastFileError = code;
}

} // namespace

void MFindFirst(std::string_view dir_list, std::string_view mask, uint16_t attr,
                mSearchRec& search) {
  search = mSearchRec{};
  search.DirList = std::string(dir_list.substr(0, 255));
  search.Mask = std::string(mask.substr(0, 80));
  search.Attr = attr;
  search.DirCount = static_cast<uint8_t>(std::min(DirListCount(search.DirList), 255));
  search.DirIndex = 1;
  if (search.DirCount == 0 || !IsBareFileName(search.Mask)) {
    LastFileError = feFileNotFound;
    return;
  }
  FindFromDir(search);
}

void MFindNext(mSearchRec& search) {
  if (search.DirIndex > search.DirCount) {
    LastFileError = feNoMoreFiles;
    return;
  }
  while (FindNext(search.Find) == feOk)
    if (TakeHit(search)) {
      LastFileError = feOk;
      return;
    }
  FindClose(search.Find);
  ++search.DirIndex;
  FindFromDir(search);
  if (LastFileError != feOk)
    LastFileError = feNoMoreFiles;
}

void MFindClose(mSearchRec&) {}

void MFileSearch(std::string_view dir_list, std::string_view name, std::string& full_path) {
  mSearchRec s;
  MFindFirst(dir_list, name, faReadOnly | faHidden | faSysFile | faArchive, s);
  full_path = LastFileError == feOk ? s.FullPath : std::string();
  MFindClose(s);
}

// ---- the directory index ----

TDirIndex::TDirIndex(std::string_view dir_list) {
  const int n = DirListCount(dir_list);
  for (int i = 1; i <= n; ++i) {
    std::string dir = DirListItem(dir_list, i);
    if (dir.empty())
      continue;
    // Opened by its name as written; only a name that is not there is
    // looked for without regard to case.
    dir = NativePath(AddBackSlash(dir));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr && errno == ENOENT) {
      dir = ResolvePath(dir);
      d = ::opendir(dir.c_str());
    }
    if (!dir.empty() && dir.back() != '/')
      dir += '/';
    if (d == nullptr)
      continue;
    const int index = static_cast<int>(dirs_.size());
    dirs_.push_back(dir);
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || e->d_type == DT_DIR)
        continue;
      names_[UpCaseStr(name)].push_back(TName{index, std::string(name)});
    }
    ::closedir(d);
  }
}

bool TDirIndex::Find(std::string_view name, TEntry& entry) const {
  if (!IsBareFileName(name))
    return false;
  // The key as UpCaseStr makes it, in a buffer kept from call to call: a
  // scan looks up every entry of every list, and most are not there.
  thread_local std::string key;
  name = name.substr(0, kShortStringMax);
  key.resize(name.size());
  for (std::size_t i = 0; i < name.size(); ++i)
    key[i] = UpCaseCyr(name[i]);
  auto it = names_.find(key);
  if (it == names_.end())
    return false;
  // Candidates in the order: directory, then exact spelling, then byte order.
  std::vector<const TName*> cands;
  for (const TName& c : it->second)
    cands.push_back(&c);
  std::sort(cands.begin(), cands.end(), [&](const TName* a, const TName* b) {
    if (a->Dir != b->Dir)
      return a->Dir < b->Dir;
    const bool ea = a->Name == name, eb = b->Name == name;
    if (ea != eb)
      return ea;
    return a->Name < b->Name;
  });
  for (const TName* c : cands) {
    const std::string path = dirs_[static_cast<std::size_t>(c->Dir)] + c->Name;
    struct stat st;
    if (path.size() > kMaxBuiltPathLen || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    entry.FullPath = path;
    entry.Size = st.st_size;
    entry.Time = PackedFileTime(st.st_mtime);
    return true;
  }
  return false;
}

} // namespace vel
