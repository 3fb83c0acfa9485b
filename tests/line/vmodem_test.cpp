// Modem command strings and the connect speed of a modem's reply.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/vglob.h"
#include "line/vmodem.h"
#include "line/wdevice.h"
#include "platform/clock.h"
#include "platform/comport.h"

namespace {

using namespace vel;

// Spaces after the prefix are skipped and the number ends at the first non-digit, so "28800/ARQ"
// gives 28800; with no digits the speed is 0.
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

// Gives up after 100 polls of 50 ms, about 5 s of silence, and returns what came, so a short reply
// fails the comparison instead of hanging the test. It may return more than want, as each read
// takes up to 64 bytes.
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
    // Six tildes at 500 ms each; the fake clock makes the sum exact.
    EXPECT_EQ(clock.MonotonicMs() - start, 3000);
    EXPECT_EQ(ReadAll(sv[1], 8), "+++ATH0\r");
    SendModemString("AT''|");
    // Still counted from start: 3000 plus two apostrophes at 100 ms each.
    EXPECT_EQ(clock.MonotonicMs() - start, 3200);
    EXPECT_EQ(ReadAll(sv[1], 3), "AT\r");
    BindComPort(nullptr);
    port.Close();
  }
  close(sv[1]);
  plat::SetClock(nullptr);
}

} // namespace
