// Small process and socket helpers shared by the tests and the benchmarks:
// nothing here needs the test framework.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace veltest {

// Starts a program on `in` and `out` in `cwd` ("" for this one), its standard
// error appended to the file `err`.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& cwd, int in, int out,
                   const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(e, 2);
    for (int fd = 3; fd < 256; ++fd)
      close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
      _exit(126);
    std::vector<char*> av;
    for (auto& a : argv)
      av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  return pid;
}

// The programs a test started, stopped with their process groups when it
// ends however it ends (a failed assertion returns early): what a failing
// test started must not run on after it.  One already reaped is only
// looked for in its group.
class ProcessGuard {
public:
  ProcessGuard() = default;
  ProcessGuard(const ProcessGuard&) = delete;
  ProcessGuard& operator=(const ProcessGuard&) = delete;
  ~ProcessGuard() {
    for (pid_t pid : pids_) {
      if (pid <= 0)
        continue;
      kill(-pid, SIGKILL);
      if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  }
  // Watches `pid` from now on; gives it back.
  pid_t Add(pid_t pid) {
    pids_.push_back(pid);
    return pid;
  }

private:
  std::vector<pid_t> pids_;
};

// This process's children (of every thread).
inline std::vector<pid_t> ChildrenOfThisProcess() {
  std::vector<pid_t> kids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr)
    return kids;
  while (const dirent* t = readdir(tasks)) {
    if (t->d_name[0] == '.')
      continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (pid_t kid; in >> kid;)
      kids.push_back(kid);
  }
  closedir(tasks);
  return kids;
}

// What a driver of a whole call started and left running is stopped when
// this ends: a driver that failed half-way may lose its node, which sits in
// a session of its own.  Lost processes come to this one (a subreaper)
// instead of to init, and those that were not children before are killed.
class LeftBehindGuard {
public:
  LeftBehindGuard() {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    before_ = ChildrenOfThisProcess();
  }
  LeftBehindGuard(const LeftBehindGuard&) = delete;
  LeftBehindGuard& operator=(const LeftBehindGuard&) = delete;
  ~LeftBehindGuard() {
    // A killed process's own children come here in turn.
    for (bool again = true; again;) {
      again = false;
      for (pid_t kid : ChildrenOfThisProcess()) {
        if (std::find(before_.begin(), before_.end(), kid) != before_.end())
          continue;
        kill(kid, SIGKILL);
        waitpid(kid, nullptr, 0);
        again = true;
      }
    }
  }

private:
  std::vector<pid_t> before_;
};

// Runs a shell command line (a driver) to its end, leaving nothing behind.
inline int RunLeavingNothing(const std::string& command) {
  const LeftBehindGuard guard;
  return std::system(command.c_str());
}

// A loopback TCP port for a node's virtual modem (other trees run tests at
// once, so no test names a fixed one).  The port stays bound (not listening,
// SO_REUSEADDR) until the test program ends: no test running meanwhile is
// handed it, so no two tests' nodes meet on it and join one hunt group, and
// the node, binding with SO_REUSEADDR too, takes it when it starts.
inline int FreeTcpPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(s);
    return 0;
  }
  return ntohs(a.sin_port); // s is held on purpose
}

} // namespace veltest
