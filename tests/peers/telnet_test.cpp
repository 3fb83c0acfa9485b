// Callers reach waiting nodes over the TCP virtual modem with the real telnet
// client: the node answers, the caller sees the first screen, the node hangs
// up and ends; a second node on the same port answers the next caller while
// the first is busy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "line/node_support.h"

namespace {

using veltest::NodeSystem;

// A port nobody listens on now, chosen by the kernel.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

// A telnet client with its standard input and output on pipes.
class TelnetClient {
public:
  explicit TelnetClient(int port) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execlp("telnet", "telnet", "127.0.0.1", std::to_string(port).c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TelnetClient() {
    Close();
    if (from_ >= 0)
      close(from_);
    veltest::WaitExit(pid_, 3000);
  }
  // Reads until `text` appeared or the time ran out.
  bool WaitFor(const std::string& text, int timeout_ms) {
    return veltest::WaitFor(
        [&] {
          Drain();
          return seen.find(text) != std::string::npos;
        },
        timeout_ms);
  }
  void Send(const std::string& s) { EXPECT_EQ(write(to_, s.data(), s.size()), (ssize_t)s.size()); }
  void Close() {
    if (to_ >= 0)
      close(to_);
    to_ = -1;
  }
  // The client ends by itself when the node hangs up.
  bool Ended(int timeout_ms) {
    return veltest::WaitFor(
        [&] {
          Drain();
          int status;
          if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
          exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          pid_ = -pid_;
          return true;
        },
        timeout_ms);
  }
  std::string seen;
  int exit_code = -1; // once Ended; 127 when telnet could not be started

private:
  void Drain() {
    pollfd p{from_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0)
        break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(TelnetPeer, TwoNodesOnOnePortAnswerTwoCallers) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  const int port = FreePort();
  const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
                                               {"VELTRIN_PORT1", "tcp:" + std::to_string(port)}};
  const pid_t node1 =
      veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env, sys.dir.file("node1.out"));
  const pid_t node2 =
      veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N2"}, env, sys.dir.file("node2.out"));
  ASSERT_TRUE(veltest::WaitFor(
      [&] {
        const std::string log = sys.Log();
        size_t n = 0;
        for (size_t p = 0; (p = log.find("Waiting for a call", p)) != std::string::npos; ++p)
          ++n;
        return n == 2;
      },
      15000))
      << sys.Log();

  TelnetClient first(port);
  ASSERT_TRUE(first.WaitFor("Veltrin Sample BBS", 15000)) << first.seen << sys.Log();
  // The first node has its call and no longer listens: the next caller
  // reaches the other node.
  TelnetClient second(port);
  ASSERT_TRUE(second.WaitFor("Veltrin Sample BBS", 15000)) << second.seen << sys.Log();

  // Both callers go away: each node ends its call and exits.
  first.Close();
  second.Close();
  const int code1 = veltest::WaitExit(node1, 15000), code2 = veltest::WaitExit(node2, 15000);
  EXPECT_EQ(code1, 0) << sys.Log();
  EXPECT_EQ(code2, 0) << sys.Log();
}

// Outside the ANSWER windows a node does not listen: a caller is refused.
TEST(TelnetPeer, OutsideTheAnswerWindowsNobodyListens) {
  NodeSystem sys("ANSWER 1.00:00-1.00:00");
  const int port = FreePort();
  const std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
                                               {"VELTRIN_PORT1", "tcp:" + std::to_string(port)}};
  const pid_t node = veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env);
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("Waiting for a call") != std::string::npos; }, 15000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TelnetClient caller(port);
  ASSERT_TRUE(caller.Ended(10000));
  ASSERT_NE(caller.exit_code, 127) << "telnet is not installed (scripts/packages.d)";
  // The client itself tried and was refused; it never saw the board.
  EXPECT_NE(caller.seen.find("Connection refused"), std::string::npos) << caller.seen;
  EXPECT_EQ(caller.seen.find("Veltrin Sample BBS"), std::string::npos) << caller.seen;
  kill(node, SIGTERM);
  veltest::WaitExit(node, 5000);
}

} // namespace
