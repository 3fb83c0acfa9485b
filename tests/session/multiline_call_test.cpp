// Several lines talking to each other: real veltrin processes on nodes 1 to
// 4 sharing one flags directory, driven by tests/session/multiline_call.py
// (python3-pexpect).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/users.h"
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
  if (std::system("/usr/bin/python3 -c 'import pexpect' 2>/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect is not installed");
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("multiline_call.py", "", transcript, 400), 0) << transcript << sys.log();

  // One line of the teleconference log for the one text spoken.
  const std::string trc = veltest::TempDir::read(sys.file("trc.log"));
  EXPECT_EQ(Count(trc, "[Caller Two]: hello from two"), 1) << trc;
  EXPECT_EQ(Count(trc, "]: "), 1) << trc;

  // Calls of Caller Two: the registration, the call after the killed one
  // (the killed call never reached its exit) and the one of the two
  // simultaneous logons that got in.
  bool found = false;
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  vel::TUserRec u;
  while (in.read(reinterpret_cast<char*>(&u), sizeof u))
    if (u.Name.str() == "Caller Two") {
      found = true;
      EXPECT_EQ(+u.Calls, 3);
    }
  EXPECT_TRUE(found);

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
