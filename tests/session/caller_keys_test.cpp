// A stock telnet caller in tmux with the keys of a Linux terminal
// (tests/session/caller_keys.py); then the records the keys left: the name
// as edited, the screen lines typed over the default, the messages written
// in both editors.  And the full-screen editor at 80x24
// (tests/session/fsed_screen.py): words inserted above a line ended with
// Enter, and a reply under its quote, each stored as the window showed it;
// a blank typed at its margin and 40 lines of random prose
// (tests/session/fsed_prose.py), each stored as typed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/user_base.h"
#include "session/sample_support.h"

namespace {

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

#define NEED_TMUX_AND_TELNET()                                                                     \
  for (const char* peer : {"tmux", "telnet"})                                                      \
    if (!Have(peer)) {                                                                             \
      if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)                                         \
        FAIL() << peer << " is needed";                                                            \
      GTEST_SKIP() << "no " << peer;                                                               \
    }

TEST(CallerKeys, BackspaceDeleteHomeEndAndDefaultsAsTerminalsSendThem) {
  NEED_TMUX_AND_TELNET();
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  std::string transcript;
  ASSERT_EQ(sys.Drive("caller_keys.py", "", transcript, 280), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  vel::TUserRec u{};
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&u), sizeof u));
  EXPECT_EQ(u.Name.str(), "Kez Tester");
  EXPECT_EQ(+u.ScreenLines, 30) << "the first key replaces the default 24";
  EXPECT_EQ(+u.FSEditor, 0) << "the main menu turned the full-screen editor off again";

  const std::string text = veltest::TempDir::read(sys.file("msgbase/general.jdt"));
  EXPECT_NE(text.find("Xhello world!"), std::string::npos) << text;
  EXPECT_NE(text.find("typo"), std::string::npos) << text;
  EXPECT_EQ(text.find("typoo"), std::string::npos) << text;
  EXPECT_EQ(text.find("worldd"), std::string::npos) << text;
}

TEST(CallerKeys, FullScreenEditorStoresWhatItsWindowShowed) {
  NEED_TMUX_AND_TELNET();
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("fsed_screen.py", "", transcript, 280), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  const std::string text = veltest::TempDir::read(sys.file("msgbase/general.jdt"));
  // The break typed after "page" is kept, however the words before it
  // wrapped.
  EXPECT_NE(text.find("\rmargin of the page\rSECONDLINE stays alone\r"), std::string::npos) << text;
  // The reply stands on a line of its own under the last quoted line.
  EXPECT_NE(text.find("PT> SECONDLINE stays alone\r"), std::string::npos) << text;
  EXPECT_EQ(text.find("quote.PT>"), std::string::npos) << text;
  EXPECT_NE(text.find("\rReply text under the quote.\r"), std::string::npos) << text;
}

// The driver checks each message against the text typed; the messages
// stored are read back from the base there.
TEST(CallerKeys, FullScreenEditorKeepsEveryWordTypedAtItsMargin) {
  NEED_TMUX_AND_TELNET();
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("fsed_prose.py", "", transcript, 280), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

} // namespace
