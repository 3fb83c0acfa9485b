// XDel: deleting a directory with everything below it.  Links are removed,
// never followed, and a directory of another file system (a mount point) is
// left alone with the directories that hold it.
#pragma once
#include <string>

namespace vel {

// Deletes every entry in the directory and all its subdirectories and
// removes the directories, deepest first, the directory itself last.
// Entries that cannot be deleted leave their directories in place.  True
// when the directory is gone.
bool DeleteTree(const std::string& Path);
// The same, the directory itself kept (a drive's root).  True when it is
// empty afterwards.
bool EmptyTree(const std::string& Path);

} // namespace vel
