#include "line/callerio/device_layer.h"

#include <gtest/gtest.h>

#include <thread>

#include "line/wdevice_pty.h"
#include "platform/application.h"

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

TEST(DeviceLayer, GatheredOutputGoesInPiecesWhenTheSessionWaitsAndInOrder) {
  calltest::PtyCaller caller;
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
  // Small writes make up pieces that go as they fill; the rest waits.
  for (int i = 0; i < 800; ++i)
    put(std::string(50, static_cast<char>('a' + i % 26)));
  std::string got = "first " + caller.Drain(200);
  EXPECT_GE(got.size(), 6u + 16384);
  EXPECT_LT(got.size(), sent.size());
  EXPECT_EQ(got, sent.substr(0, got.size()));
  PortGatherOn(); // a screen shown from a screen
  put("inner ");
  PortGatherOff();
  EXPECT_EQ(caller.Drain(100), "") << "only the last off sends the rest";
  std::string during;
  PortGatherSuspended([&] {
    put("a script's prompt ");
    during = caller.Read(sent.size() - got.size(), 3000);
  });
  EXPECT_EQ(got + during, sent) << "what was held goes first";
  put("tail");
  PortGatherOff();
  EXPECT_EQ(caller.Read(4), "tail");
  put(" plain"); // not gathered any more
  EXPECT_EQ(caller.Read(6), " plain");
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
