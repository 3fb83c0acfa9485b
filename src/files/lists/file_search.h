// MFind: searches over the download directories of a file area, a list of
// directories joined by the character 255, and the index that looks up the
// names a files.bbs list gives in those directories ignoring case.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/helpers/paths_and_files.h"

namespace vel {

// A name from a list or typed by a caller names a file only as a bare name:
// no "/", "\", "..", "." alone or control bytes, and never empty.  Anything
// else is skipped, never joined to a directory.
bool IsBareFileName(std::string_view name);

// The n-th directory (from 1) of a directory list; empty beyond the list.
std::string DirListItem(std::string_view dir_list, int n);
int DirListCount(std::string_view dir_list);

struct mSearchRec {
  uint8_t DirIndex = 0; // 1-based
  uint8_t DirCount = 0;
  uint16_t Attr = 0;
  std::string DirList;  // up to 255
  std::string Mask;     // up to 80
  std::string FullPath; // of the current hit
  TSearchRec Find;      // the current directory's search
};

// Tries each directory of the list in order until a find succeeds; the
// result is left in LastFileError (0 found, 2 for an empty list or a mask
// that is not a bare name, otherwise the last find's code).
void MFindFirst(std::string_view dir_list, std::string_view mask, uint16_t attr,
                mSearchRec& search);
// The next match in the current directory, then in the directories after it.
void MFindNext(mSearchRec& search);
void MFindClose(mSearchRec& search);
// The full path of the first file of that name in the list's directories,
// empty when there is none.
void MFileSearch(std::string_view dir_list, std::string_view name, std::string& full_path);

// The files of a directory list, read once and looked up by name ignoring
// case: the first directory that holds a name wins, and within one directory
// the entry written exactly as asked, else the lowest in byte order.  A
// listing builds one per area, so a list of thousands of names costs one
// read of each directory, not a read per name.
class TDirIndex {
public:
  struct TEntry {
    std::string FullPath;
    int64_t Size = 0;
    uint32_t Time = 0; // DOS packed date-time
  };
  explicit TDirIndex(std::string_view dir_list);
  // False when no regular file of that name is there.
  bool Find(std::string_view name, TEntry& entry) const;

private:
  struct TName {
    int Dir;
    std::string Name;
  };
  std::vector<std::string> dirs_; // with their trailing "/"
  std::unordered_map<std::string, std::vector<TName>> names_;
};

} // namespace vel
