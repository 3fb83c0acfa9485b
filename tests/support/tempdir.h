// A fresh temporary directory for one test, removed with everything in it
// when the test ends.
#pragma once
#include <filesystem>
#include <string>

namespace veltest {

class TempDir {
public:
  TempDir();
  // For a board: its control values and records hold paths of 80
  // characters, so under a long TMPDIR the directory is made in /tmp.
  struct ShortPath {};
  explicit TempDir(ShortPath);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a name inside the directory, as a string with no trailing "/".
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes bytes to a file inside the directory (directories made as needed).
  std::string write(const std::string& name, const std::string& bytes) const;
  // Reads a whole file (empty when missing).
  static std::string read(const std::string& path);

private:
  std::filesystem::path path_;
};

// The usual umask (022) while it lives, so a test sees the modes files are
// created with, whatever umask the test run has.
class UsualUmask {
public:
  UsualUmask();
  ~UsualUmask();
  UsualUmask(const UsualUmask&) = delete;
  UsualUmask& operator=(const UsualUmask&) = delete;

private:
  unsigned old_;
};

// The permission bits of a file, -1 when it is missing.
int ModeOf(const std::string& path);

} // namespace veltest
