/*
 * Gives a fuzz process one lazily made scratch directory and cuts its input into parts to store
 * there. WriteScratch, ClearScratch and InScratch all get the path through ScratchDir, so
 * whichever runs first creates it. The path stays fixed until exit; clearing empties the directory
 * but keeps it.
 */
#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fuzz {

namespace fs = std::filesystem;

namespace {
std::string* g_dir = nullptr;
void RemoveScratch() {
  std::error_code ec;
  if (g_dir)
    fs::remove_all(*g_dir, ec);
}
} // namespace

const std::string& ScratchDir() {
  if (!g_dir) {
    // Memory-backed when the system has it: the targets write files on
    // every run.
    std::error_code ec;
    // With the error_code overload a failed check counts as false and falls back to the temporary
    // directory.
    const fs::path base =
        fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "veltrin-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    g_dir = new std::string(tmpl);
    std::atexit(RemoveScratch);
  }
  return *g_dir;
}

std::string WriteScratch(const std::string& name, std::string_view bytes) {
  const fs::path path = fs::path(ScratchDir()) / name;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream closes on return, so the caller can open the file at once.
  return path.string();
}

void ClearScratch() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(ScratchDir(), ec))
    fs::remove_all(e.path(), ec);
}

// The descriptor is opened in the initializer, before chdir, while "." still means the old
// directory.
InScratch::InScratch() : old_(open(".", O_RDONLY | O_DIRECTORY)) {
  if (chdir(ScratchDir().c_str()) != 0)
    std::abort();
}

InScratch::~InScratch() {
  if (old_ >= 0) {
    if (fchdir(old_) != 0)
      std::abort();
    close(old_);
  }
}

std::vector<std::string> SplitInput(const uint8_t* data, size_t size, size_t parts) {
  std::vector<std::string> out;
  const std::string_view all(reinterpret_cast<const char*>(data), data ? size : 0);
  size_t from = 0;
  // Stops one short of parts, so later separators stay in the last part: "a@@SPLIT@@b@@SPLIT@@c"
  // with parts 2 gives "a" and "b@@SPLIT@@c".
  while (out.size() + 1 < parts) {
    const size_t at = all.find(kSplit, from);
    if (at == std::string_view::npos)
      break;
    out.emplace_back(all.substr(from, at - from));
    from = at + kSplit.size();
  }
  out.emplace_back(all.substr(std::min(from, all.size())));
  // Pads with empty strings: "a" with parts 3 becomes "a", "", "".
  out.resize(parts);
  return out;
}

void QuietStdout() {
  static bool done = false;
  if (done)
    return;
  done = true;
  // Flushed first, so text already buffered still reaches the original output.
  std::fflush(stdout);
  const int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

} // namespace fuzz
