// DirSize: the total size of the files in a directory tree, taken from the
// directory entries (lstat), never by opening a file.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

// The sum of the sizes of all regular files in the directory and its
// subdirectories (links and devices count nothing; the walk stays on one
// file system).
int64_t TreeSize(const std::string& Path);

} // namespace vel
