// Unit XDel.
// Deleting a directory tree without following links.
#include "files/disk/tree_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vel {

namespace {

std::vector<std::string> NamesOf(int dfd) {
  std::vector<std::string> names;
  const int copy = ::dup(dfd);
  if (copy < 0)
    return names;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..")
      names.push_back(n);
  }
  ::closedir(d);
  return names;
}

// Empties the open directory; every name is taken relative to its
// descriptor, so a directory swapped for a link during the walk is never
// entered.
void EmptyDir(int dfd, dev_t device) {
  for (const std::string& name : NamesOf(dfd)) {
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(dfd, name.c_str(), 0);
      continue;
    }
    if (st.st_dev != device)
      continue;
    const int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0)
      continue;
    struct stat cst {};
    if (::fstat(child, &cst) == 0 && cst.st_dev == device)
      EmptyDir(child, device);
    ::close(child);
    ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR);
  }
}

} // namespace

bool EmptyTree(const std::string& Path) {
  const int dfd = ::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0)
    return false;
  struct stat st {};
  if (::fstat(dfd, &st) == 0)
    EmptyDir(dfd, st.st_dev);
  const bool empty = NamesOf(dfd).empty();
  ::close(dfd);
  return empty;
}

bool DeleteTree(const std::string& Path) {
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return false;
  EmptyTree(Path);
  return ::rmdir(Path.c_str()) == 0;
}

} // namespace vel
