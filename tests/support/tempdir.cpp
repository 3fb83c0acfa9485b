/*
 * Creates a uniquely named directory under TMPDIR or /tmp and deletes the whole tree in the
 * destructor, with separate helpers for umask and file modes.
 */
#include "support/tempdir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace veltest {

namespace {
std::filesystem::path MakeUnder(std::string base) {
  std::string templ = base + "/veltrin-test-XXXXXX";
  // mkdtemp replaces the six X's in place, so templ then holds the real name.
  if (!mkdtemp(templ.data()))
    throw std::runtime_error("mkdtemp failed in " + base);
  return templ;
}
std::string TmpDirBase() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset, or the directory would be made in the filesystem root.
  return base && *base ? base : "/tmp";
}
} // namespace

TempDir::TempDir() : path_(MakeUnder(TmpDirBase())) {}

// Room is left for a board's own names below it (sample/msgbase/...).
TempDir::TempDir(ShortPath)
    : path_(MakeUnder(TmpDirBase().size() <= 24 ? TmpDirBase() : std::string("/tmp"))) {}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error_code overload a failed removal does not throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
  auto p = path_ / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

std::string TempDir::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

UsualUmask::UsualUmask() : old_(::umask(022)) {}
UsualUmask::~UsualUmask() { ::umask(static_cast<mode_t>(old_)); }

int ModeOf(const std::string& path) {
  struct stat st {};
  // lstat reports a symbolic link's own mode, not its target's.
  if (::lstat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

} // namespace veltest
