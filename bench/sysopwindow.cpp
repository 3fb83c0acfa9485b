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

#include "showfile_screen.h"

#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/console.h"
#include "line/window/window_parts.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"
#include "platform/screen/console_view_ncurses.h"

namespace {

using namespace vel;

using benchscreen::DrainedPty;
using benchscreen::Screen;
using benchscreen::TheScreen;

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
