// A whole call over a pseudo-terminal with a scripted fake modem on the other
// side speaking the AT dialect: initialisation with a retry, the rings, the
// answer, the connect speed of the reply, and carrier loss ending the call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "line/node_support.h"
#include "line/startup.h"

namespace {

using veltest::NodeSystem;

class FakeModem {
public:
  FakeModem() {
    char name[128];
    EXPECT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    // The node must not inherit the modem's side, or the line never drops.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    path = name;
  }
  ~FakeModem() {
    HangUp();
    if (slave_ >= 0)
      close(slave_);
  }
  // The next command line the line sent (up to its carriage return).
  std::string Command(int timeout_ms) {
    for (;;) {
      const auto cr = buffer_.find('\r');
      if (cr != std::string::npos) {
        std::string line = buffer_.substr(0, cr);
        buffer_.erase(0, cr + 1);
        if (!line.empty())
          return line;
        continue;
      }
      if (!ReadSome(timeout_ms))
        return "";
    }
  }
  bool WaitText(const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (buffer_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= end || !ReadSome(200))
        if (std::chrono::steady_clock::now() >= end)
          return false;
    }
    return true;
  }
  void Reply(const std::string& text) {
    const std::string s = "\r\n" + text + "\r\n";
    EXPECT_EQ(write(master_, s.data(), s.size()), (ssize_t)s.size());
  }
  // The node holds the line now: the test's own handle of it goes.
  void ReleaseSlave() {
    if (slave_ >= 0)
      close(slave_);
    slave_ = -1;
  }
  void HangUp() {
    if (master_ >= 0)
      close(master_);
    master_ = -1;
  }
  std::string path;
  std::string buffer_;

private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0 || !(p.revents & POLLIN))
      return false;
    char buf[512];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0)
      return false;
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1, slave_ = -1;
};

// The log's lines that say `text` after their level and time.
size_t LogLines(const std::string& log, const std::string& text) {
  size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    const size_t time_end = line.find(' ', 2);
    n += time_end != std::string::npos && line.compare(time_end + 1, std::string::npos, text) == 0;
  }
  return n;
}

TEST(FakeModemCall, InitialiseRingAnswerConnectAndLoseCarrier) {
  NodeSystem sys("INIT_TRYES 3\nRINGS 2\nCARRIER_LOST_DELAY 1\nANSWER CM");
  FakeModem modem;
  veltest::ProcessGuard started;
  const pid_t node = started.Add(veltest::SpawnProgram(
      VELTRIN_BIN, {"-K" + sys.ctl},
      {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"VELTRIN_PORT1", modem.path}},
      sys.dir.file("node.out")));

  EXPECT_EQ(modem.Command(10000), "ATZ");
  modem.ReleaseSlave();
  modem.Reply("ERROR"); // the first try fails
  EXPECT_EQ(modem.Command(15000), "ATZ");
  modem.Reply("OK");
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("Waiting for a call") != std::string::npos; }, 10000))
      << sys.Log();

  modem.Reply("RING");
  // One ring is not enough with RINGS 2: nothing is sent back.
  EXPECT_EQ(modem.Command(1500), "");
  modem.Reply("RING");
  EXPECT_EQ(modem.Command(5000), "ATA");
  modem.Reply("CONNECT 28800/ARQ");
  EXPECT_TRUE(modem.WaitText("Veltrin Sample BBS", 10000)) << modem.buffer_;
  // The logo shows the call's speed through its $BAUD macro.
  EXPECT_TRUE(modem.WaitText("connected at 28800 bps", 5000)) << modem.buffer_;

  modem.HangUp(); // the carrier goes
  EXPECT_EQ(veltest::WaitExit(node, 15000), 0) << sys.Log();
  // A closed pseudo-terminal cannot come back.  Whichever sees the hang-up
  // first ends the call through the normal exit: the watchdog, whose wait for
  // the carrier runs out, or a write to the caller, which says so in its own
  // line; never both.
  const std::string log = sys.Log();
  const bool watchdog = LogLines(log, "Carrier lost") > 0;
  const bool writer = LogLines(log, "Carrier lost while writing to the caller") > 0;
  EXPECT_FALSE(watchdog && writer) << log;
  if (watchdog) {
    EXPECT_EQ(LogLines(log, "LostCarrier now"), 1u) << log;
    EXPECT_EQ(LogLines(log, "Carrier lost, exiting..."), 1u) << log;
  } else {
    EXPECT_EQ(LogLines(log, "LostCarrier now"), 0u) << log;
  }
  EXPECT_EQ(LogLines(log, "NormExit now..."), 1u) << log;
}

TEST(FakeModemCall, ModemThatOnlyAnswersErrorEndsTheRun) {
  NodeSystem sys("INIT_TRYES 3");
  FakeModem modem;
  const pid_t node = veltest::SpawnProgram(
      VELTRIN_BIN, {"-K" + sys.ctl},
      {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"VELTRIN_PORT1", modem.path}});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(modem.Command(15000), "ATZ") << "try " << i + 1;
    modem.ReleaseSlave();
    modem.Reply("ERROR");
  }
  // A line that cannot be used is a failed start: its loop stops on the code.
  EXPECT_EQ(veltest::WaitExit(node, 20000), vel::kExitPort);
  EXPECT_NE(sys.Log().find("Unable to open the port or to initialize the modem"), std::string::npos)
      << sys.Log();
}

} // namespace
