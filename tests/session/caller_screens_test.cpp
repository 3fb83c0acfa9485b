// Screens at 80x24 in tmux (tests/session/frames_screen.py): a stock telnet
// caller's input frames through a registration, the line editor's "Edit a
// line" and the inactivity warning; the sysop's cursor in a local session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "session/sample_support.h"

namespace {

bool PeersThere() {
  for (const char* peer : {"tmux", "telnet"}) {
    if (std::system((std::string("command -v ") + peer + " > /dev/null 2>&1").c_str()) != 0) {
      if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
        ADD_FAILURE() << peer << " is needed";
      return false;
    }
  }
  return true;
}

TEST(CallerScreens, InputFramesStayWholeThroughRegistrationEditingAndTheWarning) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  // The warning after 8 idle seconds, the hang-up 8 seconds later.
  veltest::SampleCopy sys(veltest::TCtlKeys{{"INACTIVE_TIME", "16"}});
  std::string transcript;
  ASSERT_EQ(sys.Drive("frames_screen.py", "frames", transcript, 240), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  const std::string text = veltest::TempDir::read(sys.file("msgbase/general.jdt"));
  EXPECT_NE(text.find("first line!"), std::string::npos) << "the edited line stored: " << text;
}

TEST(CallerScreens, TheSysopsCursorStandsWhereTheTypingGoes) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys;
  vel::TUserRec u{};
  u.Name = "Olga Sidorova";
  u.Location = "Springfield";
  u.UserNumber = 1;
  u.Security = 100;
  u.Calls = 3;
  u.FirstCallDay = u.LastCallDay = vel::TodayDays() - 10;
  u.ScreenLines = 24;
  u.Language = "english";
  ASSERT_TRUE(vel::SetUserPassword(u, "secret7"));
  std::ofstream(sys.file("users.vel"), std::ios::binary)
      .write(reinterpret_cast<const char*>(&u), sizeof u);
  std::string transcript;
  ASSERT_EQ(sys.Drive("frames_screen.py", "local 'Olga Sidorova' secret7", transcript, 240), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

} // namespace
