// Locate: the HatchWay shell's directory walker and file search.  A walk
// never follows a symbolic link and never leaves the file system it starts
// on, so a link cycle, /proc or a mounted disk cannot lead it astray.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

namespace vel {

// One entry met by WalkTree.  `Path` is the directory's path joined with the
// name; `Depth` is 1 for the entries of the start directory.  `Stat` is set
// only when the walk was asked for it (lstat of the entry).
struct TWalkEntry {
  const std::string& Path;
  const std::string& Name;
  int Depth;
  bool IsDir;
  const struct stat* Stat;
};

// What a visitor answers: go on, go on but do not enter this directory, or
// stop the walk.
enum class TWalkStep : uint8_t { Continue, Skip, Stop };

// Visits every entry below `dir` depth first, names in byte order, a
// directory before what it holds.  False when the start directory cannot be
// opened or the visitor stopped.
bool WalkTree(const std::string& dir, const std::function<TWalkStep(const TWalkEntry&)>& visit,
              bool want_stat);

// Calls `Callback(FullPath)` for every entry but a directory below the
// mask's directory whose name matches the mask's name part (a DOS mask); the
// callback answers false to stop.  False when stopped or when the directory
// cannot be read.
bool LocateFiles(const std::string& Mask, const std::function<bool(const std::string&)>& Callback);

} // namespace vel
