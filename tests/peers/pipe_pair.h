// Two ends of a file transfer run as programs cross-connected by pipes, as
// a line joins them, the stream from the first to the second optionally
// passing through a relay that damages it; each started and waited for by
// its process id, within a deadline.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/processes.h"
#include "support/tempdir.h"

namespace veltest {

inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s)
    c = char(gen());
  return s;
}

// One end: its command line and the folder it runs in ("" for this one).
struct Side {
  std::vector<std::string> argv;
  std::string cwd;
};

using veltest::Spawn;

inline pid_t Spawn(const Side& side, int in, int out, const std::string& err) {
  return Spawn(side.argv, side.cwd, in, out, err);
}

// Waits for a child at most until the deadline; a child still running then is
// killed.  Returns the exit status, or -1 when it had to be killed.
inline int WaitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid)
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Runs a and b cross-connected by two pipes; with a `relay` command line the
// stream from a to b passes through it.  The exit statuses of a and b; their
// standard errors are tmp's "a.err" and "b.err", the relay's "relay.err".
inline std::pair<int, int> RunCrossed(const Side& a, const Side& b, const TempDir& tmp,
                                      const std::vector<std::string>& relay, int seconds) {
  int ab[2], ba[2], rr[2] = {-1, -1};
  EXPECT_EQ(pipe(ab), 0);
  EXPECT_EQ(pipe(ba), 0);
  int b_in = ab[0];
  pid_t relay_pid = -1;
  if (!relay.empty()) {
    EXPECT_EQ(pipe(rr), 0);
    relay_pid = Spawn(relay, "", ab[0], rr[1], tmp.file("relay.err"));
    b_in = rr[0];
  }
  pid_t pa = Spawn(a, ba[0], ab[1], tmp.file("a.err"));
  pid_t pb = Spawn(b, b_in, ba[1], tmp.file("b.err"));
  for (int fd : {ab[0], ab[1], ba[0], ba[1], rr[0], rr[1]})
    if (fd >= 0)
      close(fd);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const int ra = WaitChild(pa, deadline);
  const int rb = WaitChild(pb, deadline + std::chrono::seconds(2));
  if (relay_pid > 0)
    WaitChild(relay_pid, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return {ra, rb};
}

} // namespace veltest
