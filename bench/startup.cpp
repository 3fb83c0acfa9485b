// Start-up on the takeover path: the time from starting the process to the
// first byte on the caller's line, on a board of 1,000 message and 1,000 file
// areas and 10,000 users, with the area caches cold (rebuilt by the start-up)
// and warm.  The engine's fixed wait (2 seconds of silence after the -M text,
// for the modem's replies) lies between the first byte and the caller's first
// screen; it is reported apart ("screen_ms" has it taken out).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/users.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAreas = 1000;
constexpr int kUsers = 10000;
constexpr double kDrainMs = 2000;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

struct Board {
  fs::path dir, root, ctl, program;
  Board() {
    std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    root = dir / "sample";
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src), to = root / rel;
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const std::string ext = rel.extension().string();
      if (ext == ".vel" || ext == ".log" || ext.rfind(".b", 0) == 0 ||
          rel.string().rfind("flags/", 0) == 0 || rel.string().rfind("veltrin.msg", 0) == 0)
        continue;
      fs::create_directories(to.parent_path());
      std::string bytes = ReadFile(e.path());
      if (ext == ".ctl")
        bytes = Replace(bytes, "../sample", root.string());
      std::ofstream(to, std::ios::binary) << bytes;
    }
    ctl = root / "veltrin.ctl";
    std::string text = Replace(ReadFile(ctl), "CARRIER_LOST_DELAY 5", "CARRIER_LOST_DELAY 0");
    std::ofstream(ctl, std::ios::binary | std::ios::trunc) << text;
    std::ofstream msg(root / "msgareas.ctl"), file(root / "fileareas.ctl");
    for (int i = 1; i <= kAreas; ++i) {
      msg << "[Area " << i << "]\nNAME \"Message area " << i << "\"\nBASETYPE JAM\nBASEPATH "
          << (root / "msgbase").string() << "/area" << i
          << "\nREAD_SECURITY 10\nWRITE_SECURITY 20\nGROUP LOCAL\nTYPE LOCAL\n";
      file << "[Area " << i << "]\nNAME \"File area " << i << "\"\nDLPATH "
           << (root / "files").string() << "/area" << i << "\nDL_SECURITY 10\n";
    }
    std::ofstream users(root / "users.vel", std::ios::binary);
    for (int i = 1; i <= kUsers; ++i) {
      vel::TUserRec u{};
      u.Name = "User number " + std::to_string(i);
      u.UserNumber = i;
      u.Security = 10;
      users.write(reinterpret_cast<const char*>(&u), sizeof u);
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    program =
        fs::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path().parent_path() /
        "veltrin";
  }
  ~Board() { fs::remove_all(dir); }
  void DropCaches() {
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().extension() == ".bi0")
        fs::remove(e.path());
  }
};

Board& TheBoard() {
  static Board board;
  return board;
}

// One takeover: milliseconds to the first byte and to the first screen.
bool RunOnce(Board& b, double& first_ms, double& screen_ms) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(sv[1], 3);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("VELTRIN_PORT1", "fd:3", 1);
    setenv("VELTRIN_UI", "none", 1);
    setenv("XDG_CONFIG_HOME", (b.dir / "cfg").c_str(), 1);
    const std::string k = "-K" + b.ctl.string();
    execl(b.program.c_str(), "veltrin", k.c_str(), "-C1", "-B38400", (char*)nullptr);
    _exit(127);
  }
  close(sv[1]);
  std::string seen;
  bool first = false;
  const auto ms = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  while (ms() < 30000) {
    pollfd p{sv[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      continue;
    char buf[256];
    const ssize_t n = read(sv[0], buf, sizeof buf);
    if (n <= 0)
      break;
    if (!first) {
      first = true;
      first_ms = ms();
    }
    seen.append(buf, static_cast<size_t>(n));
    // Past the -M text's carriage return: the caller's screen.
    if (seen.size() > 1) {
      screen_ms = ms();
      break;
    }
  }
  close(sv[0]); // the caller goes: the node ends
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    usleep(50000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return first && seen.size() > 1;
}

void Takeover(benchmark::State& state, bool cold) {
  Board& b = TheBoard();
  double first_total = 0, screen_total = 0;
  for (auto _ : state) {
    if (cold)
      b.DropCaches();
    double first = 0, screen = 0;
    if (!RunOnce(b, first, screen)) {
      state.SkipWithError("the node sent nothing");
      return;
    }
    state.SetIterationTime(first / 1000.0);
    first_total += first;
    screen_total += screen - kDrainMs;
  }
  state.counters["first_byte_ms"] = first_total / state.iterations();
  state.counters["screen_ms"] = screen_total / state.iterations();
  state.counters["fixed_wait_ms"] = kDrainMs;
}

BENCHMARK_CAPTURE(Takeover, cold_caches, true)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Takeover, warm_caches, false)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
