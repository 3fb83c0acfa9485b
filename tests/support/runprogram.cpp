/*
 * Forks a child that sends its output to the log and execs the program, found through PATH, while
 * the parent blocks until it ends.
 */
#include "support/runprogram.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace veltest {

int RunProgram(const std::vector<std::string>& args, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = std::fopen(log.c_str(), "ab");
    if (f)
      dup2(fileno(f), 1), dup2(fileno(f), 2);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when exec fails, so the caller gets 127.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace veltest
