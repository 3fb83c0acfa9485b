#include "line/callerio/device_layer.h"

#include <gtest/gtest.h>

#include <thread>

#include "line/wdevice_pty.h"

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

} // namespace
