// The script interpreter: a 100,000-pass loop (IF, GOTO, arithmetic,
// concatenation) run with RunScript, and loading a 5,000-line script (a
// procedure never called), each beside the same work in mawk in the same
// run: the same loop as an awk program, and awk reading the same file.
//
//   bench_script [RUNS]   (default 3; the best run of each counts)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "platform/clock.h"
#include "session/scripts/script.h"

// Handed to posix_spawnp so that mawk runs with this process's environment.
extern char** environ;
namespace fs = std::filesystem;
using namespace vel;

namespace {

double Seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs a program to its end with stdout discarded, so a timing around it includes process start
// and exit. Returns the exit status, or -1 if it could not be started or was ended by a signal.
int Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The posix_spawn functions return the error number itself, so any value but 0 means that no
  // child exists to wait for.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The test follows the increment, so the body runs exactly 100,000 times. Each pass adds 2I - 1 to
// T, which in exact arithmetic ends at 100,000 squared, or 10,000,000,000, while S ends as
// "x100000".
const char* kLoop = "VARIABLES\n  I, T : NUMBER\n  S : STRING\nEND\n"
                    "PROGRAM\n  I = 0\nLOOP:\n  I = I + 1\n  T = T + I * 2 - 1\n  S = \"x\" + I\n"
                    "  IF I < 100000\n    GOTO LOOP\n  END\n  WRITE(T + \" \" + S)\nEND\n";
// Keeps the test after the body, as in kLoop, so both make the same number of passes.
const char* kAwkLoop = "BEGIN { i = 0\n  while (1) { i = i + 1; t = t + i * 2 - 1; s = \"x\" i\n"
                       "    if (i < 100000) continue; break }\n  printf \"%d %s\", t, s }";

} // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path dir = fs::temp_directory_path() / ("bench_script." + std::to_string(getpid()));
  fs::create_directories(dir);
  LangPrompts.Done();
  // Of the 236 entries only number 229 gets text: the directory that the scripts are written to
  // below.
  for (int i = 0; i < 236; ++i)
    CollectionInsertString(LangPrompts, i == 229 ? dir.string() : std::string());
  std::string out;
  // Each write replaces the one before, so out holds the last string written, which is printed as
  // the loop's result.
  HookTable.HookWriteStr = [&out](const std::string& s, uint8_t) { out = s; };
  // The watchdog's tick as a call has it between statements: a clock read.
  SessionTickProc = [] { (void)plat::Clock().MonotonicMs(); };
  InstallScriptHooks();

  std::ofstream(dir / "loop.vrs") << kLoop;
  std::ofstream(dir / "loop.awk") << kAwkLoop;
  {
    // The block closes the stream, so the file is complete on disk before it is timed. Its PROGRAM
    // part is empty and the procedure is never called, which leaves loading as the work measured.
    std::ofstream big(dir / "big.vrs");
    big << "VARIABLES\n  N : NUMBER\n  S : STRING\nEND\nPROGRAM\nEND\nPROCEDURE UNUSED\n";
    for (int i = 0; i < 4990; ++i)
      big << (i % 2 ? "  N = N + " + std::to_string(i) + " * 2 // a comment\n"
                    : "  S = \"text " + std::to_string(i) + "\" + S\n");
    big << "END\n";
  }

  // Starts far above any real time, so the first run always replaces it.
  double loop = 1e9, awk_loop = 1e9, load = 1e9, awk_load = 1e9;
  for (int r = 0; r < runs; ++r) {
    // The script and mawk take turns within each pass, so a busy spell of the machine is likely to
    // touch both.
    loop = std::min(loop, Seconds([] { RunScript("loop"); }));
    awk_loop = std::min(awk_loop, Seconds([&] {
                          Spawn({"mawk", "-f", (dir / "loop.awk").string()});
                        }));
    load = std::min(load, Seconds([] { RunScript("big"); }));
    awk_load = std::min(awk_load, Seconds([&] {
                          // Using NF makes mawk split each line into fields rather than merely
                          // read it.
                          Spawn({"mawk", "{ n += NF } END { }", (dir / "big.vrs").string()});
                        }));
  }
  std::printf("loop result: %s\n", out.c_str());
  std::printf("100,000-pass loop:   %.3f s   mawk %.3f s   (%.1fx mawk)\n", loop, awk_loop,
              loop / awk_loop);
  std::printf("load 5,000 lines:    %.4f s  mawk reading it %.4f s  (%.1fx)\n", load, awk_load,
              load / awk_load);
  // Only the loop decides the exit status; the loading ratio is just printed. If mawk takes 0.02
  // s, the limit is 0.4 s.
  const bool ok = loop <= 20 * awk_loop;
  std::printf("%s: the loop within 20 times mawk\n", ok ? "met" : "NOT met");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
