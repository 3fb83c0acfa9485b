// The HatchWay walkers over a tree of 100,000 files: LOCATE for a rare mask
// (LocateFiles) beside `find -name` on the same tree, and DIRSIZE
// (TreeSize) beside `du -sb`, each pair timed in the same run, turn about.
// The tree: 100 directories of 10 subdirectories of 100 files each (sizes
// set without writing data), and five files that match the rare mask.
//
//   bench_hatchway [FILES_PER_DIR [RUNS]]   (default 100 5)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_run.h"
#include "files/disk/dir_size.h"
#include "files/disk/dir_walk.h"

namespace fs = std::filesystem;

namespace {

using veltrin_bench::Run;
using veltrin_bench::Seconds;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void MakeFile(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (::ftruncate(fd, size) != 0)
      std::perror("ftruncate");
    ::close(fd);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int per_dir = argc > 1 ? std::atoi(argv[1]) : 100;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
  const fs::path root = mkdtemp(templ.data());
  int files = 0;
  for (int a = 0; a < 100; ++a)
    for (int b = 0; b < 10; ++b) {
      const fs::path dir = root / ("area" + std::to_string(a)) / ("sub" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < per_dir; ++f, ++files)
        MakeFile((dir / ("file" + std::to_string(f) + ".dat")).string(), (files * 37) % 4096);
    }
  for (int i = 0; i < 5; ++i)
    MakeFile((root / ("area" + std::to_string(i * 20)) / "sub3" / "needle.zip").string(), 100);
  std::printf("%d files in %s\n", files + 5, root.c_str());

  std::vector<double> locate, find, size, du;
  int found = 0;
  int64_t total = 0;
  for (int r = 0; r < runs; ++r) {
    locate.push_back(Seconds([&] {
      found = 0;
      vel::LocateFiles(root.string() + "/needle.*", [&](const std::string&) {
        ++found;
        return true;
      });
    }));
    find.push_back(Seconds([&] { Run({"find", root.string(), "-name", "needle.*"}); }));
    size.push_back(Seconds([&] { total = vel::TreeSize(root.string()); }));
    du.push_back(Seconds([&] { Run({"du", "-sb", root.string()}); }));
  }
  const double lr = Median(locate) / Median(find), sr = Median(size) / Median(du);
  std::printf("LOCATE needle.*: %.1f ms (%d found)   find -name: %.1f ms   ratio %.2f\n",
              Median(locate) * 1e3, found, Median(find) * 1e3, lr);
  std::printf("DIRSIZE:         %.1f ms (%lld bytes) du -sb:     %.1f ms   ratio %.2f\n",
              Median(size) * 1e3, static_cast<long long>(total), Median(du) * 1e3, sr);
  const bool ok = lr <= 2.0 && sr <= 2.0 && found == 5;
  std::printf("%s: each within twice its anchor\n", ok ? "PASS" : "FAIL");
  fs::remove_all(root);
  return ok ? 0 : 1;
}
