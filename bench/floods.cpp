// Hostile callers on the TCP virtual modem, as tests/session/tcp_callers.py
// drives them, against the build's node (or VELTRIN_PROGRAM) on a fresh copy
// of the sample board:
//   flood     six nodes, each flooded by one caller with one kind of input
//             the node takes without answering, over a 30 s window (the
//             first argument changes it): each node's share of a core and
//             its memory, read from /proc;
//   bigpaste  10 MB pastes with no line end at the name prompt, the city
//             prompt and in the line editor, and a hang-up mid-paste: how
//             long after the paste's last byte the node answers (or ends);
//   zmodem    an upload by sz to a node over its TCP port beside sz to rz
//             over the same kind of socket, turn about (three each): the
//             medians and their ratio.
// The script's bounds decide PASS or FAIL for each.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bench_node.h"

int main(int argc, char** argv) {
  using namespace veltrin_bench;
  const std::string window = argc > 1 ? argv[1] : "30";
  const fs::path root = fs::temp_directory_path() / ("veltrin-floods-" + std::to_string(getpid()));
  const fs::path ctl = CopySampleBoard(root);
  const std::string script = std::string(VELTRIN_SOURCE_DIR) + "/tests/session/tcp_callers.py";
  int failed = 0;
  for (const std::string& scenario :
       {"flood " + window, std::string("bigpaste"), std::string("zmodem")}) {
    const fs::path out = root / "transcript.txt";
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + NodeProgram().string() + "' '" +
                            ctl.string() + "' " + scenario + " > '" + out.string() + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const bool ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
    // The figures and the verdict; the screens stay in the transcript.
    std::istringstream lines(ReadFile(out));
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("[", 0) == 0 || line.find("FAILED") != std::string::npos)
        std::printf("%s\n", line.c_str());
    std::printf("%s %s\n", ok ? "PASS" : "FAIL", scenario.c_str());
    failed += ok ? 0 : 1;
  }
  fs::remove_all(root);
  return failed == 0 ? 0 : 1;
}
