// Start-up on the takeover path: the time from starting the process to the
// first byte on the caller's line, on a board of 1,000 message and 1,000 file
// areas and 10,000 users, with the area caches cold (rebuilt by the start-up)
// and warm.  The engine's fixed wait (2 seconds of silence after the -M text,
// for the modem's replies) lies between the first byte and the caller's first
// screen; it is reported apart ("screen_ms" has it taken out).  Each
// iteration also starts the anchor the same way: a trivial C++ program that
// writes one byte to the same descriptor; x_anchor is the median of the
// ratios of the first byte's time to the anchor's.
//
// IdleNode: the node waiting for a call on tcp:PORT for VELTRIN_IDLE_SECONDS
// (60 by default): its wake-ups a second (voluntary and involuntary context
// switches of all its threads, from /proc) and its share of a core, beside
// the same figures of a `sleep` started with it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_node.h"
#include "foundation/user_base.h"

namespace fs = std::filesystem;

namespace {

constexpr int kAreas = 1000;
constexpr int kUsers = 10000;
constexpr double kDrainMs = 2000;

struct Board {
  fs::path dir, root, ctl, program, anchor;
  Board() {
    std::string templ = (fs::temp_directory_path() / "veltrin-bench-XXXXXX").string();
    dir = mkdtemp(templ.data());
    root = dir / "sample";
    ctl = veltrin_bench::CopySampleBoard(root);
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
    program = veltrin_bench::NodeProgram();
    anchor = veltrin_bench::BenchDir() / "bench_anchor_first_byte";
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
// With bare set, the anchor program is started instead of the node.
bool RunOnce(Board& b, double& first_ms, double& screen_ms, bool bare = false) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return false;
  const std::vector<std::string> args{"-K" + b.ctl.string(), "-C1", "-B38400"};
  const std::vector<std::pair<std::string, std::string>> env{
      {"XDG_CONFIG_HOME", (b.dir / "cfg").string()}};
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = veltrin_bench::StartNode(bare ? b.anchor : b.program, args, sv[1], env);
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
    if (bare)
      break;
    // Past the -M text's carriage return: the caller's screen.
    if (seen.size() > 1) {
      screen_ms = ms();
      break;
    }
  }
  close(sv[0]); // the caller goes: the node ends
  veltrin_bench::EndNode(pid);
  return bare ? first : first && seen.size() > 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void Takeover(benchmark::State& state, bool cold) {
  Board& b = TheBoard();
  std::vector<double> firsts, screens, anchors, ratios;
  bool anchor_first = true;
  for (auto _ : state) {
    if (cold)
      b.DropCaches();
    double first = 0, screen = 0, bare = 0, unused = 0;
    bool ok = anchor_first ? RunOnce(b, bare, unused, true) : true;
    ok = ok && RunOnce(b, first, screen);
    if (ok && !anchor_first)
      ok = RunOnce(b, bare, unused, true);
    anchor_first = !anchor_first;
    if (!ok) {
      state.SkipWithError("the node or the anchor sent nothing");
      return;
    }
    state.SetIterationTime(first / 1000.0);
    firsts.push_back(first);
    screens.push_back(screen - kDrainMs);
    anchors.push_back(bare);
    ratios.push_back(first / bare);
  }
  state.counters["first_byte_ms"] = Median(firsts);
  state.counters["screen_ms"] = Median(screens);
  state.counters["fixed_wait_ms"] = kDrainMs;
  state.counters["anchor_ms"] = Median(anchors);
  state.counters["x_anchor"] = Median(ratios);
}

// Context switches of every thread of a process, and its processor time in
// clock ticks.
void ProcessCounts(pid_t pid, double& switches, double& cpu_ticks) {
  switches = 0;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(t.path() / "status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        switches += std::stod(line.substr(line.find(':') + 1));
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  cpu_ticks = 0;
  for (int i = 3; rest >> field; ++i)
    if (i == 14 || i == 15)
      cpu_ticks += std::stod(field);
}

void IdleNode(benchmark::State& state) {
  Board& b = TheBoard();
  const char* env = std::getenv("VELTRIN_IDLE_SECONDS");
  const int seconds = env ? std::max(1, std::atoi(env)) : 60;
  for (auto _ : state) {
    const std::string port = "tcp:" + std::to_string(veltrin_bench::FreeTcpPort());
    const pid_t node = veltrin_bench::StartNode(
        b.program, {"-K" + b.ctl.string()}, -1,
        {{"VELTRIN_PORT1", port}, {"XDG_CONFIG_HOME", (b.dir / "cfg").string()}});
    const pid_t idle = fork();
    if (idle == 0) {
      execlp("sleep", "sleep", "100000", (char*)nullptr);
      _exit(127);
    }
    // The start-up (area caches, the modem's initialisation) is not idling.
    sleep(3);
    double n0 = 0, c0 = 0, a0 = 0, ac0 = 0;
    ProcessCounts(node, n0, c0);
    ProcessCounts(idle, a0, ac0);
    sleep(static_cast<unsigned>(seconds));
    double n1 = 0, c1 = 0, a1 = 0, ac1 = 0;
    ProcessCounts(node, n1, c1);
    ProcessCounts(idle, a1, ac1);
    int status = 0;
    const bool alive = waitpid(node, &status, WNOHANG) == 0;
    kill(node, SIGKILL);
    kill(idle, SIGKILL);
    waitpid(node, &status, 0);
    waitpid(idle, &status, 0);
    if (!alive) {
      state.SkipWithError("the node ended while waiting for a call");
      return;
    }
    const double hz = double(sysconf(_SC_CLK_TCK));
    state.counters["wakeups_per_s"] = (n1 - n0) / seconds;
    state.counters["core_pct"] = 100.0 * (c1 - c0) / hz / seconds;
    state.counters["anchor_wakeups_per_s"] = (a1 - a0) / seconds;
    state.counters["anchor_core_pct"] = 100.0 * (ac1 - ac0) / hz / seconds;
  }
}
BENCHMARK(IdleNode)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(Takeover, cold_caches, true)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Takeover, warm_caches, false)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
