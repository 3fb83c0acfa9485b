// The port named by VELTRIN_PORT<N> on a pseudo-terminal that socat holds,
// the way a sysop joins a caller's program to a node: socat links two ptys,
// the port opens one, the test plays the caller on the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/ports/com_port.h"
#include "platform/sound.h"
#include "support/tempdir.h"

// Walks one session from start to hang-up: spawn socat, wait for both links, open the port, send
// bytes each way, then stop the child and expect the carrier to drop. The order matters, because
// the port can only open a link that socat has already made. Links, bytes and the hang-up arrive
// in their own time, so each is polled for up to five seconds.
extern char** environ;

using namespace vel::plat;

namespace {

bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Returns what came before the deadline, so a short string makes the caller's comparison fail.
std::string ReadN(int fd, size_t n) {
  std::string got;
  WaitFor([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) > 0) {
      char buf[256];
      // The cap leaves bytes past n unread: with n = 23 and 20 already in, it asks for 3.
      ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0)
        got.append(buf, static_cast<size_t>(r));
    }
    return got.size() >= n;
  });
  return got;
}

TEST(ComPortSocat, PortByNumberOnAPtyThatSocatHolds) {
  std::string socat = FindProgram("socat");
  ASSERT_FALSE(socat.empty()) << "socat is not installed (scripts/install-deps)";
  veltest::TempDir dir;
  std::string line = dir.file("line"), caller = dir.file("caller");
  std::string a = "PTY,raw,echo=0,link=" + line, b = "PTY,raw,echo=0,link=" + caller;
  char* argv[] = {const_cast<char*>("socat"), const_cast<char*>(a.c_str()),
                  const_cast<char*>(b.c_str()), nullptr};
  // Stopped by its pid however the test ends.
  struct Child {
    pid_t pid = -1;
    void Stop() {
      // The guard matters because kill with pid -1 signals every process it may reach; resetting
      // pid after the reap makes the destructor harmless after an explicit Stop.
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
      }
    }
    ~Child() { Stop(); }
  } child;
  ASSERT_EQ(posix_spawn(&child.pid, socat.c_str(), nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(WaitFor([&] {
    return std::filesystem::exists(line) && std::filesystem::exists(caller);
  })) << "socat made no ptys";

  int peer = open(caller.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(peer, 0);
  setenv("VELTRIN_PORT3", line.c_str(), 1);
  TCmComPort port;
  port.SetComNumber(3);
  port.SetBaud(38400);
  ASSERT_NO_THROW(port.Open());
  unsetenv("VELTRIN_PORT3");
  EXPECT_EQ(port.Backend(), TPortBackend::PseudoTerminal);
  EXPECT_TRUE(port.CheckDCD());

  // A line in cooked mode could act on ^C, ^Q and ^S instead of passing them.
  const std::string hello = "CONNECT 38400\r\n\x1b[2J\x03\x11\x13\xff";
  ASSERT_EQ(port.PutString(hello), ecOK);
  EXPECT_EQ(ReadN(peer, hello.size()), hello);
  const std::string keys = "sysop\r\x1b[A";
  ASSERT_EQ(write(peer, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  // Waits for all 9 bytes, since one GetBlock takes only what has arrived.
  ASSERT_TRUE(WaitFor([&] { return port.InBuffUsed() == keys.size(); }));
  std::string got(keys.size(), '\0');
  port.GetBlock(got.data(), got.size());
  EXPECT_EQ(got, keys);

  // The caller's program goes away: the line drops.
  close(peer);
  // Ending socat closes the master side of the port's own pty, which hangs up the line.
  child.Stop();
  EXPECT_TRUE(WaitFor([&] { return !port.CheckDCD(); }));
  EXPECT_EQ(port.PutString("x"), ecNoCarrier);
  port.Close();
}

} // namespace
