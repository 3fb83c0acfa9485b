// A 1 MB ANSI screen shown through ShowTextFile to a caller on a drained
// pseudo-terminal (bench_showfile's set-up), once with the local console
// headless and once with the sysop's window drawn by ncurses on a tmux pane:
// the window must not slow the caller's output below 0.9 of the headless run.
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
#include "line/mainwin.h"
#include "line/wdevice.h"
#include "platform/application.h"
#include "platform/comport.h"
#include "platform/consoleview_ncurses.h"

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

// A private tmux server with one 100 x 34 pane; its terminal is where the
// window is drawn.
class TmuxPane {
public:
  TmuxPane() {
    socket_ = "veltrin-bench-" + std::to_string(getpid());
    Run("tmux -L " + socket_ + " -f /dev/null new-session -d -x 100 -y 34 -s b 'sleep 600'");
    FILE* p = popen(("tmux -L " + socket_ + " display-message -p -t b '#{pane_tty}'").c_str(), "r");
    char buf[256] = {};
    if (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr)
      tty_ = std::string(buf).substr(0, std::string(buf).find('\n'));
    if (p != nullptr)
      pclose(p);
  }
  ~TmuxPane() { Run("tmux -L " + socket_ + " kill-server"); }
  const std::string& Tty() const { return tty_; }

private:
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " > /dev/null 2>&1").c_str()) != 0) {
      // No tmux: Tty() stays empty and the benchmark says so.
    }
  }
  std::string socket_, tty_;
};

void Show(benchmark::State& state, bool drawn) {
  Screen& screen = TheScreen();
  TmuxPane pane;
  std::unique_ptr<plat::TConsoleView> view;
  if (drawn) {
    FILE* f = pane.Tty().empty() ? nullptr : std::fopen(pane.Tty().c_str(), "r+");
    if (f != nullptr)
      view = plat::TNcursesConsoleView::Open(f, f, true);
    if (view == nullptr) {
      state.SkipWithError("no tmux pane to draw on");
      return;
    }
  } else {
    view = std::make_unique<plat::THeadlessConsoleView>();
  }
  DrainedPty pty;
  plat::TCmComPort port;
  port.OpenTarget(plat::ParsePortSpec(pty.SlaveName()));
  BindComPort(&port);
  TColorConsole console;
  console.SetView(view.get());
  TConsoleBinding binding(console, plat::Application());
  // The window's bars around the console, as a call shows them.
  TMainWindow window;
  window.InCall = true;
  if (auto* nc = dynamic_cast<plat::TNcursesConsoleView*>(view.get())) {
    nc->SetPlacement(window.TopRows(), 0, 25, 80);
    window.ButtonPanelResize(nc->ScreenCols());
    window.Label1 = "Bench Caller from Springfield, 33600 bps";
    plat::TCellCanvas c;
    window.DrawTop(c, nc->ScreenCols());
    nc->SetPane(1, 0, 0, c);
    window.DrawBottom(c, nc->ScreenCols());
    nc->SetPane(2, nc->ScreenRows() - window.BottomRows(), 0, c);
  }
  SetLocalConsole(&console);
  CurrentUser.Emulation = emAnsi;
  LocalMode = false;
  MainConfig.ABORT_KEY = 2;
  InstallCallerIoHooks();
  NewCallerOutput(nullptr);
  for (auto _ : state) {
    ShowTextFile(screen.path);
    plat::Application().ProcessMessages(); // the sysop's screen drawn too
    pty.WaitFor(screen.size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size));
  BindComPort(nullptr);
  port.Close();
  SetLocalConsole(nullptr);
}

void BM_ShowHeadless(benchmark::State& state) { Show(state, false); }
void BM_ShowWindowInTmux(benchmark::State& state) { Show(state, true); }
BENCHMARK(BM_ShowHeadless)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShowWindowInTmux)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShowHeadless)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
  plat::Application().Initialize();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
