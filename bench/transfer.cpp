// Transfer throughput over one cross-connected pipe pair: lrzsz against itself,
// our engine against lrzsz in both directions, our engine against itself, and
// cat through the same pipe as the physical limit.  See README.md.
//
//   bench_transfer [MiB [z|x|y|all [RUNS]]]   (default 64 all 1)
//
// z, x, y pick the Zmodem, Xmodem or Ymodem rows.  With several runs the rows
// take turns run by run (cat too), and each reports its best time, the least
// disturbed by other work, beside its worst.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/processes.h"

namespace fs = std::filesystem;

namespace {

// Each side's own messages are not wanted here.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, const std::string& cwd) {
  return veltest::Spawn(argv, cwd, in, out, "/dev/null");
}

double CpuSeconds(const rusage& ru) {
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Seconds for one run of sender | receiver cross-connected; negative on
// failure.  The processor time (user and system) of each side is returned too.
double Run(const std::vector<std::string>& send, const std::vector<std::string>& recv,
           const std::string& recv_dir, double& send_cpu, double& recv_cpu) {
  int ab[2], ba[2];
  if (pipe(ab) || pipe(ba))
    return -1;
  auto t0 = std::chrono::steady_clock::now();
  pid_t s = Spawn(send, ba[0], ab[1], "");
  pid_t r = Spawn(recv, ab[0], ba[1], recv_dir);
  for (int fd : {ab[0], ab[1], ba[0], ba[1]})
    close(fd);
  int st1 = 0, st2 = 0;
  rusage ru1{}, ru2{};
  wait4(s, &st1, 0, &ru1);
  wait4(r, &st2, 0, &ru2);
  send_cpu = CpuSeconds(ru1);
  recv_cpu = CpuSeconds(ru2);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool ok = WIFEXITED(st1) && WEXITSTATUS(st1) == 0 && WIFEXITED(st2) && WEXITSTATUS(st2) == 0;
  return ok ? secs : -1;
}

// cat of the file into the pipe, and cat out of it into a file.
double RunCat(const std::string& src, const std::string& dst) {
  int p[2];
  if (pipe(p))
    return -1;
  int in = open(src.c_str(), O_RDONLY);
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto t0 = std::chrono::steady_clock::now();
  pid_t a = Spawn({"cat"}, in, p[1], "");
  pid_t b = Spawn({"cat"}, p[0], out, "");
  close(p[0]);
  close(p[1]);
  close(in);
  close(out);
  waitpid(a, nullptr, 0);
  waitpid(b, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool SameFile(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> x(1 << 16), y(1 << 16);
  while (same) {
    size_t n = fread(x.data(), 1, x.size(), fa), m = fread(y.data(), 1, y.size(), fb);
    same = n == m && std::equal(x.begin(), x.begin() + long(n), y.begin());
    if (n == 0)
      break;
  }
  if (fa)
    fclose(fa);
  if (fb)
    fclose(fb);
  return same;
}

} // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 64;
  const std::string pick = argc > 2 ? argv[2] : "all";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  const fs::path exe = fs::canonical("/proc/self/exe");
  const std::string ours = (exe.parent_path().parent_path() / "tests/tools/vzmodem").string();
  if (!fs::exists(ours)) {
    std::fprintf(stderr, "build the vzmodem target first (%s)\n", ours.c_str());
    return 2;
  }
  char tmpl[] = "/tmp/veltrin-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path src = dir / "data.bin";
  {
    std::mt19937_64 gen(7);
    FILE* f = fopen(src.c_str(), "wb");
    std::vector<uint64_t> buf(1 << 17);
    for (long i = 0; i < mib; ++i) { // 1 MiB a round
      for (auto& v : buf)
        v = gen();
      fwrite(buf.data(), 8, buf.size(), f);
    }
    fclose(f);
  }
  const double bytes = double(mib) * 1048576.0;
  // Each row is compared with the lrzsz pair of its own protocol (base).
  struct Row {
    const char* name;
    std::vector<std::string> send, recv;
    int base = 0;
    double secs = 0, send_cpu = 0, recv_cpu = 0;
  } rows[] = {
      {"sz -> rz", {"sz", "-q", src.string()}, {"rz", "-q", "-y"}, 0},
      {"our send -> rz", {ours, "send", src.string()}, {"rz", "-q", "-y"}, 0},
      {"sz -> our receive", {"sz", "-q", src.string()}, {ours, "receive", "."}, 0},
      {"our send -> our receive", {ours, "send", src.string()}, {ours, "receive", "."}, 0},
      {"sx -k -> rx -c", {"sx", "-q", "-k", src.string()}, {"rx", "-q", "-c", "data.bin"}, 4},
      {"our 1K send -> rx -c",
       {ours, "send", "-p", "x1k", src.string()},
       {"rx", "-q", "-c", "data.bin"},
       4},
      {"sx -k -> our 1K receive",
       {"sx", "-q", "-k", src.string()},
       {ours, "receive", "-p", "x1k", "data.bin"},
       4},
      {"sb -> rb", {"sb", "-q", src.string()}, {"rb", "-q", "-y"}, 7},
      {"our Ymodem -> rb", {ours, "send", "-p", "y", src.string()}, {"rb", "-q", "-y"}, 7},
      {"sb -> our Ymodem", {"sb", "-q", src.string()}, {ours, "receive", "-p", "y", "."}, 7},
  };
  // The first row of each protocol: z 0, x 4, y 7.
  auto picked = [&](const Row& r) {
    if (pick == "all")
      return true;
    char group = r.base == 0 ? 'z' : r.base == 4 ? 'x' : 'y';
    return pick.find(group) != std::string::npos;
  };
  // Runs alternate: each round runs cat and then every picked row once, so
  // ours and its lrzsz anchor meet the same load run by run.  Each row keeps
  // its best run (the least disturbed) and the range of its runs.
  struct Range {
    double best = -1, worst = -1;
    void add(double s) {
      best = best < 0 ? s : std::min(best, s);
      worst = std::max(worst, s);
    }
  };
  Range cat;
  std::vector<Range> spans(std::size(rows));
  std::vector<bool> failed(std::size(rows), false);
  for (int i = 0; i < runs; ++i) {
    {
      fs::path out = dir / "cat.bin";
      cat.add(RunCat(src.string(), out.string()));
      fs::remove(out);
    }
    for (size_t k = 0; k < std::size(rows); ++k) {
      Row& r = rows[k];
      if (!picked(r) || failed[k])
        continue;
      fs::path rd = dir / "recv";
      fs::remove_all(rd);
      fs::create_directories(rd);
      double send_cpu = 0, recv_cpu = 0;
      double secs = Run(r.send, r.recv, rd.string(), send_cpu, recv_cpu);
      if (secs > 0 && !SameFile(src.string(), (rd / "data.bin").string()))
        secs = -1;
      if (secs < 0) {
        failed[k] = true;
        continue;
      }
      if (spans[k].best < 0 || secs < spans[k].best) {
        r.send_cpu = send_cpu;
        r.recv_cpu = recv_cpu;
      }
      spans[k].add(secs);
    }
  }
  for (size_t k = 0; k < std::size(rows); ++k)
    rows[k].secs = failed[k] ? -1 : spans[k].best;
  std::printf("%ld MiB over one pipe pair, %d alternating run(s)\n", mib, runs);
  std::printf("%-26s %10s %10s %10s %12s %10s %10s\n", "run", "best s", "worst s", "MiB/s",
              "vs lrzsz", "send CPU", "recv CPU");
  std::printf("%-26s %10.3f %10.3f %10.1f %12s\n", "cat (physical limit)", cat.best, cat.worst,
              bytes / 1048576.0 / cat.best, "");
  for (size_t k = 0; k < std::size(rows); ++k) {
    const Row& r = rows[k];
    if (!picked(r))
      continue;
    if (r.secs < 0) {
      std::printf("%-26s %10s\n", r.name, "FAILED");
      continue;
    }
    std::printf("%-26s %10.3f %10.3f %10.1f %11.2fx %9.2fs %9.2fs\n", r.name, r.secs,
                spans[k].worst, bytes / 1048576.0 / r.secs, rows[r.base].secs / r.secs, r.send_cpu,
                r.recv_cpu);
  }
  fs::remove_all(dir);
  return 0;
}
