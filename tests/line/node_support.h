// A whole sample system in a temporary directory and helpers that run the
// veltrin program on it as a child process (started and stopped by pid, with
// bounded waits).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/processes.h"
#include "support/tempdir.h"

namespace veltest {

inline std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// The bundled sample system copied into a temporary directory, its paths
// pointing into the copy; `extra` lines are appended to veltrin.ctl (a later
// key replaces an earlier one).
class NodeSystem {
public:
  explicit NodeSystem(const std::string& extra = "") {
    namespace fs = std::filesystem;
    root = dir.file("sample");
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src);
      const fs::path to = fs::path(root) / rel;
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const std::string name = rel.string();
      if (name.rfind("veltrin.", 0) == 0 && name != "veltrin.ctl")
        continue; // the log and messages files of runs in the source tree
      if (rel.extension() == ".vel" || rel.extension().string().rfind(".b", 0) == 0 ||
          rel.string().rfind("flags/", 0) == 0)
        continue;
      fs::create_directories(to.parent_path());
      std::string bytes = TempDir::read(e.path().string());
      if (rel.extension() == ".ctl")
        bytes = ReplaceAll(bytes, "../sample", root);
      std::ofstream(to, std::ios::binary) << bytes;
    }
    ctl = root + "/veltrin.ctl";
    SetKeys(extra);
  }
  // Each line "KEY value" replaces the line of KEY in veltrin.ctl.
  void SetKeys(const std::string& lines) {
    std::string text = TempDir::read(ctl);
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      if (line.empty())
        continue;
      const std::string key = line.substr(0, line.find(' '));
      size_t p = 0;
      bool done = false;
      while ((p = text.find("\n" + key, p)) != std::string::npos) {
        const size_t start = p + 1, after = start + key.size();
        if (after < text.size() && text[after] != ' ' && text[after] != '\t' &&
            text[after] != '\r' && text[after] != '\n') {
          p = after;
          continue;
        }
        const size_t end = text.find('\n', start);
        text.replace(start, end - start, line);
        done = true;
        break;
      }
      if (!done)
        text = ReplaceAll(text, "[SYSTEM]\n", "[SYSTEM]\n" + line + "\n");
    }
    std::ofstream(ctl, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Log() const { return TempDir::read(root + "/veltrin.log"); }

  // The board's control values are paths of 80 characters.
  TempDir dir{TempDir::ShortPath{}};
  std::string root;
  std::string ctl;
};

// Starts the program; its output goes to `out_file` (or /dev/null).
inline pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::string& out_file = "", int stdin_fd = -1, int keep_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    for (const auto& [k, v] : env)
      setenv(k.c_str(), v.c_str(), 1);
    setenv("VELTRIN_UI", "none", 0);
    const int out = open(out_file.empty() ? "/dev/null" : out_file.c_str(),
                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, 1);
    dup2(out, 2);
    if (stdin_fd >= 0)
      dup2(stdin_fd, 0);
    else {
      const int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
    }
    if (keep_fd >= 0 && keep_fd != 3) {
      dup2(keep_fd, 3);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// The exit code, or -1 after killing a process that outlived the wait.
inline int WaitExit(pid_t pid, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

inline int RunNode(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}, int timeout_ms = 20000,
                   const std::string& out_file = "") {
  return WaitExit(SpawnProgram(VELTRIN_BIN, args, env, out_file), timeout_ms);
}

// Waits until `test` holds (polling), at most timeout_ms.
template <class F> bool WaitFor(F&& test, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (test())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return test();
}

} // namespace veltest
