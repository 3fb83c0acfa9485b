// Small process and socket helpers shared by the tests and the benchmarks:
// nothing here needs the test framework.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A loopback TCP port free at the moment (other trees run tests at once, so
// no test names a fixed one).
inline int FreeTcpPort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    a.sin_port = 0;
  close(s);
  return ntohs(a.sin_port);
}

} // namespace veltest
