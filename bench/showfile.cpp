// A 1 MB ANSI screen shown through ShowTextFile to a caller on a
// pseudo-terminal whose other side is drained by a reader, with the local
// console headless, beside `cat` of the same file to the same kind of pty.
// The output path must never be what limits a real line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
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
#include "platform/ports/com_port.h"

namespace {

using namespace vel;

using benchscreen::DrainedPty;
using benchscreen::Screen;
using benchscreen::TheScreen;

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
  const int slave = pty.OpenRawSlave();
  for (auto _ : state) {
    if (!veltrin_bench::RunTo(slave, {"cat", screen.path})) {
      state.SkipWithError("cannot start cat");
      break;
    }
    pty.WaitFor(screen.size);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size));
  close(slave);
}
BENCHMARK(BM_CatToPty)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
