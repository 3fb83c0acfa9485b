// Several lines talking to each other: real veltrin processes on nodes 1 to
// 4 sharing one flags directory, driven by tests/session/multiline_call.py
// (python3-pexpect; pyte draws the screen of the line at the lightbar).
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/user_base.h"
#include "session/sample_support.h"
#include "support/peers.h"

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

TEST(MultiLineCall, ListMessagesTeleconferenceKilledNodeAndOneUserTwice) {
  if (std::system("/usr/bin/python3 -c 'import pexpect, pyte' 2>/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect or python3-pyte is not installed");
  veltest::SampleCopy sys;
  std::string transcript;
  const std::string layout =
      std::to_string(sizeof(vel::TUserRec)) + " " + std::to_string(offsetof(vel::TUserRec, Calls));
  ASSERT_EQ(sys.Drive("multiline_call.py", layout, transcript, 400), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  // One line of the teleconference log for the one text spoken.
  const std::string trc = veltest::TempDir::read(sys.file("trc.log"));
  EXPECT_EQ(Count(trc, "[Caller Two]: hello from two"), 1) << trc;
  EXPECT_EQ(Count(trc, "]: "), 1) << trc;
  // The caller who hung up in it left the conference, then the board; the
  // log says the carrier was lost.
  const size_t conf = trc.find("Caller Three from line 3 has left the conference");
  const size_t board = trc.find("Caller Three from line 3 has left the board");
  ASSERT_NE(conf, std::string::npos) << trc;
  ASSERT_NE(board, std::string::npos) << trc;
  EXPECT_LT(conf, board) << trc;
  EXPECT_NE(sys.log().find("Carrier lost"), std::string::npos) << sys.log();

  // Every caller hung up: nothing of the lines is left in the flags directory.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(sys.file("flags"))) {
    const std::string name = e.path().filename().string();
    if (name.rfind("!", 0) == 0 || name.rfind("vel_run", 0) == 0)
      left.push_back(name);
  }
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_EQ(Count(sys.log(), "You are already logged on"), 0);
}

} // namespace
