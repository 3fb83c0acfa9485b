// The directory walker behind LOCATE, TREE, DIRSIZE and XDEL.
#include "files/disk/dir_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "foundation/helpers/paths_and_files.h"

namespace vel {

namespace {

// Walks a directory tree through open descriptors and hands each entry to a visitor, whose answer
// steers the walk. WalkTree opens the start directory and notes its device; TWalker::Walk lists a
// directory with ReadNames, visits each name and calls itself for subdirectories on the same
// device. A Stop is passed up as false through all levels, closing each descriptor on the way.
// LocateFiles is a visitor on top of this that filters by mask.
struct TDirItem {
  std::string name;
  unsigned char type;
};

// The names of an open directory, "." and ".." left out, in byte order.
std::vector<TDirItem> ReadNames(int dfd) {
  std::vector<TDirItem> items;
  // closedir also closes the descriptor given to fdopendir, so a copy is used; Walk still needs
  // dfd for fstatat and openat.
  const int copy = ::dup(dfd);
  if (copy < 0)
    return items;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return items;
  }
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')))
      continue;
    items.push_back({n, e->d_type});
  }
  ::closedir(d);
  std::sort(items.begin(), items.end(),
            [](const TDirItem& a, const TDirItem& b) { return a.name < b.name; });
  return items;
}

// Holds what stays the same at each level of the recursion. visit is a reference, so the visitor
// must outlive the walker.
struct TWalker {
  const std::function<TWalkStep(const TWalkEntry&)>& visit;
  bool want_stat;
  dev_t device;

  // False when the visitor stopped the walk.
  bool Walk(int dfd, const std::string& dir, int depth) {
    const std::string prefix = dir.empty() || dir.back() == '/' ? dir : dir + "/";
    // The names are read in full before the first visit, so a visitor that changes the directory
    // does not disturb the listing.
    for (const TDirItem& item : ReadNames(dfd)) {
      struct stat st {};
      bool have_stat = false;
      bool is_dir = item.type == DT_DIR;
      // Without want_stat, plain files are not stat'ed. A directory needs its device number, and
      // DT_UNKNOWN, which some file systems report, needs its type.
      if (want_stat || item.type == DT_UNKNOWN || is_dir) {
        if (::fstatat(dfd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
          continue; // gone since the directory was read
        have_stat = true;
        is_dir = S_ISDIR(st.st_mode);
      }
      const std::string path = prefix + item.name;
      // The entry refers to locals of this loop, so a visitor must copy whatever it wants to keep.
      const TWalkStep step =
          visit(TWalkEntry{path, item.name, depth, is_dir, want_stat ? &st : nullptr});
      if (step == TWalkStep::Stop)
        return false;
      // A mount point is still shown to the visitor but not entered.
      if (!is_dir || step == TWalkStep::Skip || (have_stat && st.st_dev != device))
        continue;
      const int child =
          ::openat(dfd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0)
        continue;
      struct stat cst {};
      // Checked again on the open directory: it may have been swapped for a
      // link or a mount since it was listed.
      const bool same_fs = ::fstat(child, &cst) == 0 && cst.st_dev == device;
      // A directory that is not entered counts as going on; only a stopped visitor ends the walk.
      const bool go_on = !same_fs || Walk(child, path, depth + 1);
      ::close(child);
      if (!go_on)
        return false;
    }
    return true;
  }
};

} // namespace

bool WalkTree(const std::string& dir, const std::function<TWalkStep(const TWalkEntry&)>& visit,
              bool want_stat) {
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0)
    return false;
  struct stat st {};
  if (::fstat(dfd, &st) != 0) {
    ::close(dfd);
    return false;
  }
  TWalker walker{visit, want_stat, st.st_dev};
  const bool done = walker.Walk(dfd, dir, 1);
  ::close(dfd);
  return done;
}

bool LocateFiles(const std::string& Mask, const std::function<bool(const std::string&)>& Callback) {
  const std::string native = NativePath(Mask);
  const size_t slash = native.rfind('/');
  // The slash stays with the directory: "/a/b*.txt" gives "/a/" and "b*.txt", and "/x" gives "/"
  // rather than an empty name.
  const std::string dir = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  std::string mask = slash == std::string::npos ? native : native.substr(slash + 1);
  if (mask.empty())
    mask = "*.*";
  return WalkTree(
      dir,
      [&](const TWalkEntry& e) {
        if (e.IsDir || !MatchFileMask(e.Name, mask))
          return TWalkStep::Continue;
        return Callback(e.Path) ? TWalkStep::Continue : TWalkStep::Stop;
      },
      false);
}

} // namespace vel
