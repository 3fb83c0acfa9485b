#include "line/callerio/device_layer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <thread>

#include "line/wdevice_pty.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"

namespace {

using namespace vel;

TEST(DeviceLayer, WithoutComponentsNothingHappens) {
  BindComPort(nullptr);
  ProtocolComp = nullptr;
  EXPECT_FALSE(PortIsOpen());
  EXPECT_FALSE(PortCarrier());
  EXPECT_FALSE(PortCharReady());
  EXPECT_EQ(PortGetChar(), 0);
  PortPutString("nowhere");
  EXPECT_EQ(PortOutBuffUsed(), 0);
  EXPECT_FALSE(ProtocolInProgress());
  EXPECT_EQ(ProtocolFileName(), "");
  EXPECT_EQ(ConsoleWhereX(), 1);
  EXPECT_FALSE(ConsoleKeyAvailable());
}

TEST(DeviceLayer, OutputIsNotDroppedWhenTheBufferIsFull) {
  calltest::PtyCaller caller;
  ASSERT_TRUE(caller.Ok());
  // Far more than the port's buffer and the kernel's together; the caller
  // starts reading only after the writer found the buffer full.
  std::string data(600000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>('a' + i % 26);
  std::string got;
  std::thread peer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    got = caller.Read(data.size(), 10000);
  });
  PortPutString(data);
  peer.join();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(DeviceLayer, OutputWithoutCarrierIsDroppedAndReturns) {
  calltest::PtyCaller caller;
  ASSERT_TRUE(caller.Ok());
  PortSetDtr(false); // hang up
  EXPECT_FALSE(PortCarrier());
  PortPutString(std::string(100000, 'x')); // returns instead of waiting forever
  EXPECT_FALSE(PortCarrier());
}

// A caller on a socket line: the port has one end of a socket pair, the
// test reads the other.
class SocketCaller {
public:
  SocketCaller() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_) != 0)
      return;
    port_.OpenDevice(plat::AdoptDescriptor(sv_[0], {}));
    BindComPort(&port_);
  }
  ~SocketCaller() {
    BindComPort(nullptr);
    port_.Close();
    close(sv_[1]);
  }
  bool Ok() const { return port_.IsOpen(); }
  // Reads until n bytes came or nothing more came within quiet_ms.
  std::string Read(std::size_t n, int quiet_ms = 3000) {
    std::string got;
    while (got.size() < n) {
      pollfd p{sv_[1], POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0)
        break;
      char buf[65536];
      const ssize_t r = read(sv_[1], buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  std::string Drain(int quiet_ms) { return Read(SIZE_MAX, quiet_ms); }

private:
  int sv_[2] = {-1, -1};
  plat::TCmComPort port_;
};

TEST(DeviceLayer, GatheredOutputGoesInPiecesWhenTheSessionWaitsAndInOrder) {
  SocketCaller caller;
  ASSERT_TRUE(caller.Ok());
  std::string sent;
  const auto put = [&](const std::string& s) {
    PortPutString(s);
    sent += s;
  };
  PortGatherOn();
  put("first ");
  EXPECT_EQ(caller.Drain(100), "") << "a small write waits for more";
  // The session waiting for something (a key, time) sends what it holds.
  plat::Application().HandleMessage(20);
  EXPECT_EQ(caller.Read(6), "first ");
  PortGatherOn(); // a screen shown from a screen
  put("inner ");
  PortGatherOff();
  EXPECT_EQ(caller.Drain(100), "") << "only the last off sends the rest";
  std::string during;
  PortGatherSuspended([&] {
    put("a script's prompt ");
    during = caller.Read(24, 3000);
  });
  EXPECT_EQ(during, "inner a script's prompt ") << "what was held goes first";
  // A long output goes in pieces while it is written, before the end.
  std::string got;
  std::thread peer([&] { got = caller.Read(16384, 5000); });
  for (int i = 0; i < 800; ++i)
    put(std::string(50, static_cast<char>('a' + i % 26)));
  peer.join();
  EXPECT_EQ(got.size(), 16384u) << "nothing went before the end";
  put("tail");
  PortGatherOff();
  got += caller.Drain(300);
  EXPECT_EQ(got, sent.substr(30));
  put(" plain"); // not gathered any more
  EXPECT_EQ(caller.Read(6), " plain");
}

TEST(DeviceLayer, NothingIsHeldBackOnASerialLine) {
  // A pseudo-terminal stands for the serial line.
  calltest::PtyCaller caller;
  ASSERT_TRUE(caller.Ok());
  PortGatherOn();
  PortPutString("at once");
  EXPECT_EQ(caller.Read(7, 1000), "at once");
  PortGatherOff();
}

TEST(DeviceLayer, TheInputLookSeesEveryByteThatCame) {
  calltest::PtyCaller caller;
  ASSERT_TRUE(caller.Ok());
  const auto arrives = [&] {
    for (int i = 0; i < 400 && !PortCharReady(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return PortCharReady();
  };
  for (int round = 0; round < 3; ++round) {
    EXPECT_FALSE(PortInputMayWait());
    EXPECT_FALSE(PortInputMayWait());
    caller.Send("k");
    ASSERT_TRUE(arrives());
    EXPECT_TRUE(PortInputMayWait()) << round;
    EXPECT_TRUE(PortInputMayWait()) << "until it is read";
    EXPECT_EQ(PortGetChar(), 'k');
  }
  EXPECT_FALSE(PortInputMayWait());
}

} // namespace
