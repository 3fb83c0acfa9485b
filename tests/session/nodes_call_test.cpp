// Several nodes of one board working at once on one control file, so on one
// DOORINFODIR: real veltrin processes driven by tests/session/nodes_call.py
// (python3-pexpect).  Posts from four lines at once keep their own texts,
// two doors at once read their own callers' drop files, and forty callers
// at once through four nodes restarted as a board runs them are each
// answered or told that all lines are busy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "line/node_support.h"
#include "messages/msg_base.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

bool HavePexpect() { return std::system("/usr/bin/python3 -c 'import pexpect' 2>/dev/null") == 0; }

TEST(NodesCall, FourLinesPostingAtOnceKeepEveryTextApart) {
  if (!HavePexpect())
    VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect is not installed");
  veltest::SampleCopy sys;
  const std::string root = sys.root();
  veltest::AddMsgArea(root, "Echo", "JAM", root + "/msgbase/echo",
                      "TYPE ECHOMAIL\nPRIVATE No\nGROUP EXTRA\n");
  std::ofstream(root + "/msggroups.ctl", std::ios::app)
      << "\n[Extra]\nNAME \"Extra areas\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
  std::string transcript;
  ASSERT_EQ(sys.Drive("nodes_call.py", "post", transcript, 500), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  // Every post stored once, its text the one its subject names.
  std::map<std::string, int> stored;
  vel::TMsgBase* b = nullptr;
  ASSERT_TRUE(vel::OpenMsgBaseById(b, "J" + root + "/msgbase/echo", true, vel::mkEchomail));
  for (bool ok = vel::MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
    b->ReadMsgHeader();
    const std::string subject = b->GetSubject();
    std::string text;
    for (const std::string& line : veltest::AllLines(*b, 200))
      if (line.rfind("Text of ", 0) == 0)
        text += line;
    // "Line 3 post 7" holds "Text of line 3 post 7".
    const std::string want = subject.rfind("Line ", 0) == 0 ? "Text of l" + subject.substr(1) : "";
    EXPECT_EQ(text, want) << "the post \"" << subject << "\" holds another text";
    ++stored[subject];
  }
  vel::CloseAndFreeMsgBase(b);
  for (int line = 1; line <= 4; ++line)
    for (int k = 1; k <= 12; ++k) {
      const std::string subject = "Line " + std::to_string(line) + " post " + std::to_string(k);
      EXPECT_EQ(stored[subject], 1) << subject;
    }
  EXPECT_EQ(stored.size(), 48u);
}

TEST(NodesCall, TwoDoorsAtOnceReadTheirOwnCallersDropFiles) {
  if (!HavePexpect())
    VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect is not installed");
  veltest::SampleCopy sys;
  const std::string root = sys.root();
  // The door waits, so that both run at once, then reads the caller's name
  // from its line's drop file; its command line names the line's directory
  // with "*N".
  std::ofstream(root + "/door.sh") << "sleep 2\n"
                                      "name=$(sed -n 10p \"$1/door.sys\" | tr -d '\\r')\n"
                                      "echo \"Door sees: $name\"\n";
  // Run in PATH, the sample's directory (a menu's parameter holds 80 characters).
  std::ofstream(root + "/menus/main.mnu", std::ios::app)
      << "Exec \"/bin/sh door.sh doorinfo/*N\" 0 \"Door|\" X\n";
  std::string transcript;
  ASSERT_EQ(sys.Drive("nodes_call.py", "doors", transcript, 300), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  // Each line's files in its own directory, none in the shared one.
  EXPECT_TRUE(fs::exists(root + "/doorinfo/1/door.sys"));
  EXPECT_TRUE(fs::exists(root + "/doorinfo/2/dorinfo2.def"));
  EXPECT_FALSE(fs::exists(root + "/doorinfo/door.sys"));
}

// Forty callers in four waves through four nodes restarted after every call
// (tests/session/nodes_call.py): each is answered and registers, or hears
// that all lines are busy; none is cut without a word or left hanging.  It
// guards the whole road (the hunt group, answering, registration of many
// lines at once, the restart between calls), not the narrow moments in it: a
// caller handed to a node just as its call ends, or ringing while a node
// resets its modem, is too rare in a run to fail it.  Those moments are made
// on purpose by VirtualModemCall.ANodeWhoseCallEndedTakesNoNewCaller,
// ACallerRingingAtAnEndingNodeGoesToAnother,
// ACallerRingingWhileTheNodeResetsItsModemIsAnsweredAfter and
// GoingOffHookWhileACallerRingsPassesThemOn.
TEST(NodesCall, FortyCallersThroughFourNodesAreAnsweredOrToldBusy) {
  if (!HavePexpect())
    VELTRIN_SKIP_WITHOUT_PEER("python3-pexpect is not installed");
  veltest::SampleCopy sys;
  std::string transcript;
  const int port = veltest::FreeTcpPort();
  ASSERT_EQ(sys.Drive("nodes_call.py", "callers " + std::to_string(port), transcript, 600), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

} // namespace
