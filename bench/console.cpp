// The local console drawing what callers are sent: an ANSI screen through the
// interpreter, and plain text scrolling through the grid.  Both must stay far
// ahead of the fastest line (115,200 bps, about 11.5 KB a second).
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "line/terminal/ansi.h"
#include "line/terminal/console.h"

namespace {

std::string Fixture() {
  std::ifstream f(std::string(VELTRIN_SOURCE_DIR) + "/tests/line/ansi_screen.ans",
                  std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void BM_AnsiScreen(benchmark::State& state) {
  const std::string screen = Fixture();
  vel::TColorConsole con;
  vel::plat::THeadlessConsoleView view;
  con.SetView(&view);
  uint8_t attr = 7;
  vel::TAnsiInterpreter ansi(&con, attr);
  for (auto _ : state) {
    ansi.Write(screen);
    con.Idle();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size()));
}
BENCHMARK(BM_AnsiScreen);

// The shape of a long screen file: a colour and a line of text each line,
// scrolling all the way (the caller-side benchmark's 1 MB screen).
void BM_ColouredLines(benchmark::State& state) {
  std::string screen;
  for (int line = 0; screen.size() < 1000000; ++line)
    screen += "\x1b[" + std::to_string(31 + line % 7) + ";1m" + "Line " + std::to_string(line) +
              " of the big screen " + std::string(40, '=') + "\x1b[0m\r\n";
  vel::TColorConsole con;
  vel::plat::THeadlessConsoleView view;
  con.SetView(&view);
  uint8_t attr = 7;
  vel::TAnsiInterpreter ansi(&con, attr);
  for (auto _ : state) {
    // In the pieces the output processor hands over.
    for (size_t at = 0; at < screen.size(); at += 4096)
      ansi.Write(std::string_view(screen).substr(at, 4096));
    con.Idle();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * screen.size()));
}
BENCHMARK(BM_ColouredLines)->Unit(benchmark::kMillisecond);

void BM_ScrollingText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 100; ++i)
    text += "A line of a message being read, long enough to be typical of one.\r\n";
  vel::TColorConsole con;
  vel::plat::THeadlessConsoleView view;
  con.SetView(&view);
  for (auto _ : state) {
    con.WriteString(text);
    con.Idle();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScrollingText);

} // namespace

BENCHMARK_MAIN();
