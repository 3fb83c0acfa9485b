// What the benchmarks that run the veltrin program itself share: a copy of
// the sample board to run it on, the node to measure, a node started on a
// caller's line and its end once the caller has gone.
#pragma once
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/processes.h"

namespace veltrin_bench {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The bundled sample system copied to `root` (its bases, caches, flags and
// logs left behind), its paths pointing into the copy; a caller who goes is
// let go at once, since every run ends by hanging up.  The control file's
// path.
inline fs::path CopySampleBoard(const fs::path& root) {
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
    std::string bytes = ReadFile(e.path());
    if (ext == ".ctl" || ext == ".lng" || ext == ".mnu")
      bytes = Replace(bytes, "../sample", root.string());
    WriteFile(to, bytes);
  }
  const fs::path ctl = root / "veltrin.ctl";
  WriteFile(ctl, Replace(ReadFile(ctl), "CARRIER_LOST_DELAY 5", "CARRIER_LOST_DELAY 0"));
  return ctl;
}

// The folder this benchmark program is in.
inline fs::path BenchDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return fs::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
}

// The node to measure: the build's own, or the one VELTRIN_PROGRAM names.
inline fs::path NodeProgram() {
  const char* other = std::getenv("VELTRIN_PROGRAM");
  return other && *other ? fs::path(other) : BenchDir().parent_path() / "veltrin";
}

// Starts `program` as a headless node with `args`, its output discarded; a
// `line` of 0 or more is its descriptor 3 (VELTRIN_PORT1 "fd:3" takes the
// caller over on it).  `env` is set on top of the benchmark's own.
inline pid_t StartNode(const fs::path& program, const std::vector<std::string>& args, int line,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (line >= 0)
      dup2(line, 3);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (line >= 0)
      setenv("VELTRIN_PORT1", "fd:3", 1);
    setenv("VELTRIN_UI", "none", 1);
    for (const auto& [key, value] : env)
      setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("veltrin")};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a node whose caller has gone to end by itself, at most ten
// seconds, then kills it.
inline void EndNode(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    usleep(25000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

using veltest::FreeTcpPort;

} // namespace veltrin_bench
