// Hostile and hurried callers on the TCP virtual modem, against real veltrin
// nodes on a copy of the sample system, driven by tests/session/
// tcp_callers.py: an option storm that never reads its answers, a "+++"
// pasted where a modem's escape would see one, floods and big pastes, and
// callers who come while a node is still starting.
#include <gtest/gtest.h>

#include <string>

#include "foundation/user_base.h"
#include "session/sample_support.h"

namespace {

// One connection storms a node with option requests it never reads the
// answers to; the node's memory stays bounded, and a second caller is
// served by the other node meanwhile.
TEST(TcpCallers, AnOptionStormLeavesTheNodesMemoryBounded) {
  veltest::SampleCopy sys;
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "storm", transcript, 120);
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n"
                   << sys.log();
}

// "+++" pasted after a pause, at a prompt, in the line editor and in the
// conference, is the caller's text: echoed, and the call goes on; their
// hang-up after it is seen at once.
TEST(TcpCallers, APastedPlusPlusPlusIsTheCallersText) {
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "paste", transcript, 200);
  const std::string log = sys.log();
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << log;
  EXPECT_NE(log.find("Carrier lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("Caller inactive"), std::string::npos) << log;
}

// Six callers flood six nodes with what a node takes without answering:
// plain data at the name prompt and from the start (the ANSI check), NAWS,
// TTYPE, an unterminated subnegotiation, bare IAC SE.  Over the window
// (/proc) each node spends at most a tenth of a core and stays under 64 MB,
// and each answers its caller once the flood ends.
TEST(TcpCallers, AFloodOfInputTheNodeDoesNotAnswerCostsItLittle) {
  veltest::SampleCopy sys;
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "flood 10", transcript, 150);
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n"
                   << sys.log();
}

// 10 MB pasted with no line end at the name prompt, the city prompt and in
// the line editor: the key after each paste is answered within 2 s of its
// last byte, and a caller who hangs up mid-paste frees the node as fast
// (the sysop's pause after a lost carrier set to none).
TEST(TcpCallers, ABigPasteIsTakenInSecondsAndAHangUpInItFreesTheNode) {
  veltest::SampleCopy sys(veltest::TCtlKeys{{"CARRIER_LOST_DELAY", "0"}});
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "bigpaste", transcript, 200);
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript.substr(0, 20000)
                   << "\n--- log ---\n"
                   << sys.log();
}

// Callers who come 0-3 s after a node's start, four nodes starting at once:
// each gets the name prompt (none is told that all lines are busy), and a
// terminal's answer to the cursor-position request is taken.
TEST(TcpCallers, ACallerWhoComesWhileTheNodeStartsIsAnswered) {
  veltest::SampleCopy sys;
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "early", transcript, 200);
  EXPECT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n"
                   << sys.log();
}

// A caller whose level is below every level of the limits file (the sysop
// lowered it) is logged and let go as after a call: the node's loop starts
// it again, and the next caller on the same loop logs on.
TEST(TcpCallers, ACallerWhoseLevelHasNoLimitsLeavesTheNodeToTheNextCaller) {
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  vel::SetUserBaseName(sys.file("users.vel"));
  vel::TUserRec u;
  u.Name = "Low Level";
  u.Security = 5;
  ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
  ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);
  std::string transcript;
  const int rc = sys.Drive("tcp_callers.py", "unlisted-level", transcript, 200);
  const std::string log = sys.log();
  ASSERT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << log;
  const size_t why = log.find("No limits for security level 5 in ");
  ASSERT_NE(why, std::string::npos) << log;
  EXPECT_EQ(log[log.rfind('\n', why) + 1], '!');
  EXPECT_NE(log.find("Abnormal exit", why), std::string::npos) << log;
  EXPECT_NE(log.find("Next Caller logged off after"), std::string::npos) << log;
  EXPECT_FALSE(veltest::TempDir::read(sys.file("users.vel")).find("secret1") != std::string::npos);
}

} // namespace
