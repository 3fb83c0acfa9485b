// A 1 MB ANSI screen shown through ShowTextFile to a caller on a
// pseudo-terminal whose other side is drained by a reader, with the local
// console headless, beside `cat` of the same file to the same kind of pty.
// The output path must never be what limits a real line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/vglob.h"
#include "line/console.h"
#include "line/maincomm.h"
#include "line/wdevice.h"
#include "platform/comport.h"

extern char** environ;

namespace {

using namespace vel;

// A pty pair whose master is drained by a reader thread counting bytes.
class DrainedPty {
public:
  DrainedPty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(master_);
    unlockpt(master_);
    slave_name_ = ptsname(master_);
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
          continue;
        ssize_t r = read(master_, buf, sizeof buf);
        if (r > 0)
          count_ += static_cast<std::size_t>(r);
      }
    });
  }
  ~DrainedPty() {
    stop_ = true;
    reader_.join();
    close(master_);
  }
  const std::string& SlaveName() const { return slave_name_; }
  void WaitFor(std::size_t n) {
    while (count_ < n)
      std::this_thread::yield();
    count_ = 0;
  }

private:
  int master_ = -1;
  std::string slave_name_;
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// About 1 MB of a typical ANSI screen: coloured lines and cursor moves, no
// macro or colour-code characters, so the caller gets the file byte for byte.
std::string MakeScreen() {
  const std::string e = "\x1b";
  std::string s;
  int line = 0;
  while (s.size() < 1000000) {
    s += e + "[" + std::to_string(line % 24 + 1) + ";1H";
    s += e + "[0;1;" + std::to_string(30 + line % 8) + ";" + std::to_string(40 + line % 3) + "m";
    s += "\xDB\xDB\xB1\xB1\xB0 Line " + std::to_string(line) + " of the news: the sysop says hi ";
    s += std::string(30, '\xC4') + "\r\n";
    ++line;
  }
  return s;
}

struct Screen {
  std::string dir =
      std::filesystem::temp_directory_path() / ("veltrin-bench-" + std::to_string(getpid()));
  std::string path = dir + "/news.ans";
  std::size_t size = 0;
  Screen() {
    std::filesystem::create_directories(dir);
    const std::string s = MakeScreen();
    size = s.size();
    std::ofstream(path, std::ios::binary) << s;
  }
  ~Screen() { std::filesystem::remove_all(dir); }
};

Screen& TheScreen() {
  static Screen s;
  return s;
}

void BM_ShowTextFile(benchmark::State& state) {
  Screen& screen = TheScreen();
  DrainedPty pty;
  plat::TCmComPort port;
  port.OpenTarget(plat::ParsePortSpec(pty.SlaveName()));
  BindComPort(&port);
  TColorConsole console; // headless: the model alone, as on a service node
  SetLocalConsole(&console);
  CurrentUser.Emulation = emAnsi;
  LocalMode = false;
  MainConfig.ABORT_KEY = 2;
  InstallCallerIoHooks();
  NewCallerOutput(nullptr);
  for (auto _ : state) {
    ShowTextFile(screen.path);
    pty.WaitFor(screen.size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size));
  BindComPort(nullptr);
  port.Close();
  SetLocalConsole(nullptr);
}
BENCHMARK(BM_ShowTextFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatToPty(benchmark::State& state) {
  Screen& screen = TheScreen();
  DrainedPty pty;
  const int slave = open(pty.SlaveName().c_str(), O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, slave, 1);
    char arg0[] = "cat";
    std::string file = screen.path;
    char* argv[] = {arg0, file.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start cat");
      break;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    pty.WaitFor(screen.size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size));
  close(slave);
}
BENCHMARK(BM_CatToPty)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
