// A caller idle at a prompt: GetKey waiting for a key from a caller on a
// pseudo-terminal, the watchdog installed (its second, the status line's
// clock), for SECONDS; the process's wake-ups a second (voluntary and
// involuntary context switches of all its threads, from /proc) and its share
// of a core, beside those of a thread of the same process blocked in poll on
// the same kind of line (the anchor: what waiting costs at the least).  Then
// RUNS keys typed at random moments, each timed from its write to GetKey's
// return: the answer must stay immediate.
//
//   bench_idleprompt [SECONDS [RUNS]]   (default 10 20)
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/terminal/console.h"
#include "platform/ports/com_port.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

double TaskSwitches(const fs::path& task) {
  std::ifstream in(task / "status");
  std::string line;
  double n = 0;
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      n += std::stod(line.substr(line.find(':') + 1));
  return n;
}

// The context switches of every thread of this process but the given ones
// (the benchmark's own), and of those.
void Switches(const std::vector<pid_t>& own, double& node, double& theirs, double& main_thread) {
  node = theirs = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::atoi(t.path().filename().c_str());
    const double n = TaskSwitches(t.path());
    (std::find(own.begin(), own.end(), tid) != own.end() ? theirs : node) += n;
    if (tid == getpid())
      main_thread = n;
  }
}

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int OpenPty(std::string& slave) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  slave = ptsname(master);
  // The line carries bytes as they come, as a caller's terminal line does.
  const int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
  close(fd);
  return master;
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  std::string slave;
  const int master = OpenPty(slave);
  plat::TCmComPort port;
  port.OpenTarget(plat::ParsePortSpec(slave));
  BindComPort(&port);
  TColorConsole console;
  SetLocalConsole(&console);
  LocalMode = false;
  InstallCallerIoHooks();
  InstallWatchdogHooks();
  NewCallerOutput(nullptr);
  SetInputSources(false, true);
  MainConfig.INACTIVE_TIME = 0;
  // The caller's output is drained, as a terminal would.
  std::atomic<bool> stop{false};
  std::atomic<pid_t> drain_tid{0};
  std::thread drain([&] {
    drain_tid = gettid();
    char buf[4096];
    while (!stop) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 1000) > 0 && read(master, buf, sizeof buf) <= 0)
        break;
    }
  });

  // The anchor: a thread of this process waiting on its own pty in poll,
  // measured over the same seconds as the prompt.
  std::string anchor_slave;
  const int anchor_master = OpenPty(anchor_slave);
  (void)anchor_master;
  const int anchor_fd = open(anchor_slave.c_str(), O_RDWR | O_NOCTTY);
  std::atomic<pid_t> anchor_tid{0};
  std::thread anchor([&] {
    anchor_tid = gettid();
    while (!stop) {
      pollfd p{anchor_fd, POLLIN, 0};
      poll(&p, 1, 1000);
    }
  });
  while (anchor_tid == 0)
    std::this_thread::yield();

  // Idle: a key arrives only after SECONDS; the wake-ups of the whole
  // process are counted while GetKey waits for it.
  std::atomic<pid_t> typist_tid{0};
  std::thread typist([&] {
    typist_tid = gettid();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    (void)!write(master, "x", 1);
  });
  while (drain_tid == 0 || typist_tid == 0)
    std::this_thread::yield();
  const std::vector<pid_t> own = {drain_tid, typist_tid};
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double s0 = 0, o0 = 0, s1 = 0, o1 = 0, m0 = 0, m1 = 0;
  Switches(own, s0, o0, m0);
  const double a0 = TaskSwitches("/proc/self/task/" + std::to_string(anchor_tid)),
               c0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const char got = GetKey();
  const double idle_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Switches(own, s1, o1, m1);
  const double a1 = TaskSwitches("/proc/self/task/" + std::to_string(anchor_tid)),
               c1 = CpuSeconds();
  typist.join();
  const double anchor_per_s = (a1 - a0) / idle_s;

  // Keys typed at random moments: the time from the write to the key.
  std::mt19937 rng(7);
  std::vector<double> latency;
  for (int r = 0; r < runs; ++r) {
    const int delay_ms = 50 + int(rng() % 400);
    std::chrono::steady_clock::time_point wrote;
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      wrote = std::chrono::steady_clock::now();
      (void)!write(master, "k", 1);
    });
    GetKey();
    const auto back = std::chrono::steady_clock::now();
    t.join();
    latency.push_back(std::chrono::duration<double, std::milli>(back - wrote).count());
  }
  std::sort(latency.begin(), latency.end());
  stop = true;
  drain.join();
  anchor.join();
  BindComPort(nullptr);
  port.Close();
  SetLocalConsole(nullptr);
  // The node's threads: all but the drain and the typist (the anchor's
  // thread is counted with them and taken out).
  const double prompt_per_s = (s1 - s0) / idle_s - anchor_per_s;
  std::printf("idle at the prompt %.1f s (key %s): the node's wake-ups %.1f a second (the main "
              "thread %.1f, the port's threads the rest), the process %.3f %% of a core\n",
              idle_s, got == 'x' ? "read" : "LOST", prompt_per_s, (m1 - m0) / idle_s,
              100.0 * (c1 - c0) / idle_s);
  std::printf("anchor (a thread in poll on a pty, 1 s time-out): %.1f wake-ups a second\n",
              anchor_per_s);
  std::printf("a key typed at a random moment, %d runs: median %.2f ms, worst %.2f ms\n", runs,
              latency[latency.size() / 2], latency.back());
  const bool ok = got == 'x' && prompt_per_s <= 2 && latency.back() < 50;
  std::printf("%s: at most 2 wake-ups a second, every key within 50 ms\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
