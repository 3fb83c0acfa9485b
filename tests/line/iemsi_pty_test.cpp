// The IEMSI exchange over the caller's port (a pseudo-terminal, the test as
// the terminal program): a refused packet and its resend, a terminal that
// hangs up in the middle of its packet.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/global_state.h"
#include "line/iemsi.h"
#include "line/velinout_support.h"
#include "line/wdevice_pty.h"

namespace {

using namespace vel;

std::string Ici(const std::string& data) { return BuildEmsiPacket("EMSI_ICI", data); }

// Reads what the system sends until `what` came; false when it did not.
bool ReadUntil(calltest::PtyCaller& c, const std::string& what, std::string& seen) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen.find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    seen += c.Read(1, 1000);
  }
  return true;
}

struct IemsiOnPty : ::testing::Test {
  calltest::PtyCaller caller;
  calltest::Call call{emAnsi, false};
  void SetUp() override {
    ASSERT_TRUE(caller.Ok());
    MainConfig.CAPITALIZENAMES = 1;
    MainConfig.PASSWORD_LENGTH = 4;
    IemsiState = TIemsiState{};
    IemsiState.IemsiPrompt = true;
  }
};

TEST_F(IemsiOnPty, ARefusedLengthThenTheResend) {
  std::string seen;
  bool acked = false;
  std::thread terminal([&] {
    // The line editor took "**EMSI_ICI"; the length that follows is damaged.
    caller.Send("00G1{ann lee}");
    if (!ReadUntil(caller, kEmsiNak, seen))
      return;
    caller.Send("line noise" + Ici("{ann lee}{}{Oslo}{}{}{pass1}"));
    if (!ReadUntil(caller, "**EMSI_ISI", seen) || !ReadUntil(caller, "\r", seen))
      return;
    caller.Send(std::string(kEmsiAck) + "\r" + kEmsiAck + "\r");
    acked = true;
  });
  RunIemsiSession();
  terminal.join();
  EXPECT_TRUE(acked) << seen;
  EXPECT_EQ(CurrentUser.Name.str(), "Ann Lee");
  EXPECT_EQ(CurrentUser.Location.str(), "Oslo");
  EXPECT_TRUE(IemsiState.IemsiLogon);
  EXPECT_FALSE(IemsiState.IemsiPrompt) << "one exchange a call";
  EXPECT_EQ(TakeIemsiPassword(), "pass1");
}

TEST_F(IemsiOnPty, AHangUpInThePacketEndsTheExchangeAtOnce) {
  CurrentUser.Name = "x";
  caller.Send("0040{ann");
  std::thread terminal([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    caller.HangUp();
  });
  const auto start = std::chrono::steady_clock::now();
  RunIemsiSession();
  terminal.join();
  // Well before the packet's time-out of ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(CurrentUser.Name.str(), "");
  EXPECT_FALSE(IemsiState.IemsiLogon);
}

} // namespace
