// Taking over a caller who is already connected: socat bridges a TCP caller
// to a pseudo-terminal (or hands the node the socket itself), and the node
// started with -C/-B serves the call or, without carrier, ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "line/node_support.h"

namespace {

using veltest::NodeSystem;

int Listener(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(fd, 2), 0);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

std::string ReadUntil(int fd, const std::string& text, int timeout_ms) {
  std::string seen;
  veltest::WaitFor(
      [&] {
        pollfd p{fd, POLLIN, 0};
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
          char buf[512];
          const ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0)
            return true;
          seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find(text) != std::string::npos;
      },
      timeout_ms);
  return seen;
}

TEST(SocatPeer, CallerOnAPseudoTerminalIsTakenOver) {
  NodeSystem sys("CARRIER_LOST_DELAY 1");
  int port = 0;
  const int listener = Listener(port);
  const std::string link = sys.dir.file("line");
  veltest::ProcessGuard started;
  const pid_t socat = started.Add(veltest::SpawnProgram(
      "/usr/bin/socat",
      {"PTY,link=" + link + ",raw,echo=0", "TCP:127.0.0.1:" + std::to_string(port)}, {}));
  pollfd dialled{listener, POLLIN, 0};
  ASSERT_EQ(poll(&dialled, 1, 10000), 1) << "socat did not connect";
  const int caller = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(caller, 0);
  ASSERT_TRUE(veltest::WaitFor([&] { return std::filesystem::exists(link); }, 5000));

  const pid_t node = started.Add(
      veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-C1", "-B19200", "-Minit"},
                            {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"VELTRIN_PORT1", link}},
                            sys.dir.file("node.out")));
  // The -M text reaches the line first, then (after the replies are drained)
  // the caller's first screen.
  const std::string seen = ReadUntil(caller, "Veltrin Sample BBS", 15000);
  EXPECT_EQ(seen.rfind("init\r", 0), 0u) << seen;
  EXPECT_NE(seen.find("Veltrin Sample BBS"), std::string::npos) << seen;
  EXPECT_NE(sys.Log().find("Call answered on Com1, Baud: 19200..."), std::string::npos)
      << sys.Log();

  close(caller); // socat ends, the pseudo-terminal's other side goes
  EXPECT_EQ(veltest::WaitExit(node, 15000), 0) << sys.Log();
  EXPECT_NE(sys.Log().find("Carrier lost"), std::string::npos) << sys.Log();
  veltest::WaitExit(socat, 5000);
  close(listener);
}

TEST(SocatPeer, CallerGoneBeforeTheTakeoverEndsTheRun) {
  NodeSystem sys;
  int port = 0;
  {
    const int probe = Listener(port);
    close(probe);
  }
  // socat hands the node the accepted socket as its standard input/output.
  const std::string cmd = std::string(VELTRIN_BIN) + " -K" + sys.ctl + " -C1 -B38400";
  veltest::ProcessGuard started;
  const pid_t socat = started.Add(
      veltest::SpawnProgram("/usr/bin/socat",
                            {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                             "EXEC:" + cmd + ",nofork"},
                            {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"VELTRIN_PORT1", "fd:0"}}));
  int fd = -1;
  ASSERT_TRUE(veltest::WaitFor(
      [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
          return true;
        close(fd);
        return false;
      },
      5000));
  close(fd); // the caller is gone before the node looks
  EXPECT_EQ(veltest::WaitExit(socat, 20000), 0) << sys.Log();
  EXPECT_NE(sys.Log().find("No carrier: the caller is gone"), std::string::npos) << sys.Log();
}

} // namespace
