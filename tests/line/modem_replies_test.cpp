// Modem command strings and the connect speed of a modem's reply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/global_state.h"
#include "line/callerio/device_layer.h"
#include "line/modem_replies.h"
#include "line/node_support.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "platform/ports/virtual_modem.h"

namespace {

using namespace vel;

TEST(ConnectSpeedOf, LeadingDigitsAfterThePrefix) {
  struct Case {
    const char* reply;
    int32_t speed;
  } cases[] = {
      {"CONNECT 28800/ARQ", 28800},
      {"CONNECT", 0},
      {"CONNECT FAST", 0},
      {"CONNECT   9600", 9600},
      {"CONNECT 99999999999", INT32_MAX}, // never wraps
  };
  for (const auto& c : cases)
    EXPECT_EQ(ConnectSpeedOf(c.reply, "CONNECT"), c.speed) << c.reply;
}

std::string ReadAll(int fd, size_t want) {
  std::string got;
  for (int i = 0; i < 100 && got.size() < want; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[64];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  return got;
}

TEST(SendModemString, PausesAndCarriageReturns) {
  plat::TFakeClock clock;
  plat::SetClock(&clock);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  {
    plat::TCmComPort port(&clock);
    port.OpenDevice(plat::AdoptDescriptor(sv[0], {}));
    BindComPort(&port);
    const int64_t start = clock.MonotonicMs();
    SendModemString("~~~+++~~~ATH0|");
    EXPECT_EQ(clock.MonotonicMs() - start, 3000);
    EXPECT_EQ(ReadAll(sv[1], 8), "+++ATH0\r");
    SendModemString("AT''|");
    EXPECT_EQ(clock.MonotonicMs() - start, 3200);
    EXPECT_EQ(ReadAll(sv[1], 3), "AT\r");
    BindComPort(nullptr);
    port.Close();
  }
  close(sv[1]);
  plat::SetClock(nullptr);
}

// The hang-up string is for a modem: on a line handed over (a socket, a
// descriptor) the caller would read it as the last line of the call.  A
// pseudo-terminal opened by its name may have a modem emulator behind it.
TEST(HangUp, ModemStringGoesOnlyWhereAModemIs) {
  plat::TFakeClock clock;
  plat::SetClock(&clock);
  MainConfig.HANGUPSTRING = "~~~+++~~~ATH0|";
  enum Line { SocketHandedOver, PtyHandedOver, PtyByName };
  struct Case {
    const char* what;
    Line line;
    bool modem_string;
  } cases[] = {
      {"a socket handed over", SocketHandedOver, false},
      {"a pty handed over as a descriptor", PtyHandedOver, false},
      {"a pty opened by its name", PtyByName, true},
  };
  for (const auto& c : cases) {
    int far = -1;
    plat::TCmComPort port(&clock);
    if (c.line == SocketHandedOver) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      port.OpenDevice(plat::AdoptDescriptor(sv[0], {}));
      far = sv[1];
    } else {
      int slave = -1;
      char name[128];
      ASSERT_EQ(openpty(&far, &slave, name, nullptr, nullptr), 0);
      termios t{};
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
      if (c.line == PtyHandedOver) {
        port.OpenDevice(plat::AdoptDescriptor(slave, {}));
      } else {
        port.OpenTarget(plat::ParsePortSpec(name));
        close(slave);
      }
    }
    EXPECT_EQ(port.HasModem(), c.modem_string) << c.what;
    BindComPort(&port);
    port.PutString("Goodbye\r\n");
    HangUp();
    BindComPort(nullptr);
    const std::string got = ReadAll(far, 100);
    EXPECT_EQ(got.rfind("Goodbye\r\n", 0), 0u) << c.what << ": " << got;
    EXPECT_EQ(got.find("+++ATH0\r") != std::string::npos, c.modem_string) << c.what << ": " << got;
    port.Close();
    close(far);
  }
  plat::SetClock(nullptr);
}

// On the virtual modem the hang-up is DTR alone: the caller reads the whole
// last screen, then the line closes, with no modem string after it.
TEST(HangUp, VirtualModemCallerGetsTheLastScreenWhole) {
  const int tcp_port = veltest::FreeTcpPort();
  plat::TPortTarget target;
  target.Kind = plat::TPortSpecKind::Tcp;
  target.Path = "127.0.0.1:" + std::to_string(tcp_port);
  plat::TCmComPort port;
  port.OpenDevice(plat::OpenVirtualModem(target, {}));
  const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A slow caller: the end of the screen still waits in the port when the
  // node hangs up.
  int small = 4096;
  setsockopt(caller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(tcp_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string replies;
  ASSERT_TRUE(veltest::WaitFor(
      [&] {
        char buf[256];
        replies.append(buf, port.GetBlock(buf, sizeof buf));
        return replies.find("RING") != std::string::npos;
      },
      5000));
  port.PutString("ATA\r");
  ASSERT_TRUE(veltest::WaitFor(
      [&] {
        char buf[256];
        replies.append(buf, port.GetBlock(buf, sizeof buf));
        return replies.find("CONNECT") != std::string::npos;
      },
      5000));

  MainConfig.HANGUPSTRING = "~~~+++~~~ATH0|";
  BindComPort(&port);
  std::string screen;
  for (int i = 0; screen.size() < 100000; ++i)
    screen += "line " + std::to_string(i) + " of the last screen\r\n";
  screen += "Goodbye\r\n";
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = recv(caller, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  port.PutString(screen);
  HangUp();
  reader.join();
  BindComPort(nullptr);
  port.Close();
  close(caller);
  const std::string offer = "\xff\xfb\x01\xff\xfb\x03";
  ASSERT_EQ(got.rfind(offer, 0), 0u);
  EXPECT_EQ(got.size(), offer.size() + screen.size());
  EXPECT_TRUE(got.substr(offer.size()) == screen) << got.substr(got.size() - 40);
}

// A terminal's answer to the cursor-position request ends the wait when it
// is whole: what the caller types after it is theirs (the logon reads it),
// and a line without an answer, or with something else, is waited out.
TEST(DetectAnsi, AWholeAnswerEndsTheWait) {
  struct Case {
    const char* what;
    std::string answer; // waiting on the line before the request
    bool ansi;
    std::string left; // still unread after it
  } cases[] = {
      {"a whole report, then a key", "\x1b[12;40Rk", true, "k"},
      {"a report alone", "\x1b[1;1R", true, ""},
      {"no answer", "", false, ""},
      {"an escape that is no report: all of it is read", "\x1b[?1;2c", true, ""},
      {"plain keys", "abc", false, ""},
  };
  plat::TFakeClock clock;
  plat::SetClock(&clock);
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    {
      plat::TCmComPort port(&clock);
      port.OpenDevice(plat::AdoptDescriptor(sv[0], {}));
      BindComPort(&port);
      ASSERT_EQ(write(sv[1], c.answer.data(), c.answer.size()), (ssize_t)c.answer.size());
      for (int i = 0; i < 500 && port.InBuffUsed() < c.answer.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(DetectAnsi(), c.ansi) << c.what;
      std::string left;
      while (PortCharReady())
        left += static_cast<char>(PortGetChar());
      EXPECT_EQ(left, c.left) << c.what;
      EXPECT_EQ(ReadAll(sv[1], 10), std::string("\x1b[6n\r    \r", 10)) << c.what;
      BindComPort(nullptr);
      port.Close();
    }
    close(sv[1]);
  }
  plat::SetClock(nullptr);
}

} // namespace
