// The sysop's window of a real veltrin waiting on the TCP virtual modem, in
// tmux, with a stock telnet caller (tests/session/sysop_window.py); then the
// records and the log the sysop's keys left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "line/multiline/last_callers.h"
#include "session/sample_support.h"
#include "support/peers.h"

namespace {

bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

template <class T> void WriteRecord(const std::string& path, const T& rec) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(&rec), sizeof rec);
}

// The caller the window's tries log on as.
vel::TUserRec KnownCaller() {
  vel::TUserRec u{};
  u.Name = "Olga Sidorova";
  u.Location = "Springfield";
  u.UserNumber = 1;
  u.Security = 100;
  u.Calls = 3;
  u.BirthDay = vel::DMYToDays(2, 1, 1945);
  u.FirstCallDay = u.LastCallDay = vel::TodayDays() - 10;
  u.ScreenLines = 24;
  u.Language = "english";
  EXPECT_TRUE(vel::SetUserPassword(u, "secret7"));
  return u;
}

bool PeersThere() {
  for (const char* peer : {"tmux", "telnet"}) {
    if (!Have(peer)) {
      if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
        ADD_FAILURE() << peer << " is needed";
      return false;
    }
  }
  return true;
}

TEST(SysopWindow, TheSysopsKeysAtAWaitingNodeAndACall) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  // A known caller, one call of today and the board's totals.
  const vel::TUserRec u = KnownCaller();
  WriteRecord(sys.file("users.vel"), u);
  vel::TLastCallRec call{};
  call.Name = "Boris Earlybird";
  call.Line = 1;
  call.Time = "07:15";
  call.Date = vel::TodayDays();
  call.Minutes = 12;
  call.KbReceived = 3;
  call.KbSent = 250;
  WriteRecord(sys.file("lastcall.vel"), call);
  WriteRecord(sys.file("system.vel"), vel::TSysRecord{42, 17, 5, 9});

  std::string transcript;
  ASSERT_EQ(
      sys.Drive("sysop_window.py", "'Olga Sidorova' secret7 'Boris Earlybird'", transcript, 240), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();

  vel::TUserRec after{};
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&after), sizeof after));
  EXPECT_EQ(after.Location.str(), "Moscow");
  EXPECT_EQ(+after.Security, 0) << "locked out";
  EXPECT_TRUE(vel::VerifyUserPassword(after, "secret7")) << "the password hash unchanged";
  EXPECT_EQ(+after.BirthDay, +u.BirthDay) << "the century of the birth date kept";
  const std::string log = sys.log();
  EXPECT_NE(log.find("Olga Sidorova"), std::string::npos) << log;
  EXPECT_EQ(log.find("Service not present yet: Lockout"), std::string::npos) << log;
}

// A modal dialog does not tick the watchdog: the hang-up of the sysop's own
// terminal must still end the call and the node.
TEST(SysopWindow, ATerminalClosedUnderADialogEndsTheCall) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  WriteRecord(sys.file("users.vel"), KnownCaller());
  std::string transcript;
  ASSERT_EQ(sys.Drive("sysop_window.py", "'Olga Sidorova' secret7 'Boris Earlybird' hangup",
                      transcript, 240),
            0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  EXPECT_NE(sys.log().find("Carrier lost"), std::string::npos) << sys.log();
}

// What the sysop sees and types in the window: the key bar at 120 and 100
// columns, the focused field and the cursor, values typed over a shown one,
// a name typed into the file picker, a dialog kept whole through a resize.
TEST(SysopWindow, DialogsShowTheirFocusAndTakeTypedValues) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys;
  WriteRecord(sys.file("users.vel"), KnownCaller());
  std::string transcript;
  ASSERT_EQ(sys.Drive("sysop_screens.py", "dialogs 'Olga Sidorova' secret7", transcript, 240), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  vel::TUserRec after{};
  std::ifstream in(sys.file("users.vel"), std::ios::binary);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(&after), sizeof after));
  EXPECT_EQ(after.Location.str(), "Moscow") << "typed over the shown location";
  EXPECT_EQ(int64_t{after.Uploads}, 0) << "the X typed into Uploads was refused";
}

// A file the sysop shows over the board's lightbar menu stays until the
// caller's next key; then the menu is back.
TEST(SysopWindow, AFileShownOverALightbarWaitsForTheCallersKey) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys;
  WriteRecord(sys.file("users.vel"), KnownCaller());
  const std::string shown = sys.file("showme.txt");
  std::ofstream(shown, std::ios::binary) << "SHOWN TO THE CALLER\r\n";
  std::string transcript;
  ASSERT_EQ(sys.Drive("sysop_screens.py", "showfile 'Olga Sidorova' secret7 '" + shown + "'",
                      transcript, 240),
            0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

// A door run from a local session has the terminal to itself; after it the
// window is whole again, its tabs and key bar in place.
TEST(SysopWindow, TheWindowIsDrawnWholeAfterALocalDoor) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  veltest::SampleCopy sys;
  WriteRecord(sys.file("users.vel"), KnownCaller());
  std::ofstream(sys.file("door.sh"))
      << "printf 'THE DOOR SPEAKS\\n\\nTHE DOOR WAITS FOR A LINE\\n'\nread line\n";
  std::ofstream(sys.file("scripts/door.vrs"))
      << "PROGRAM\n  EXEC(\"/bin/sh " << sys.file("door.sh") << "\")\nEND\n";
  std::ofstream(sys.file("menus/main.mnu"), std::ios::app)
      << "Exec_Script \"door\" 0 \"\\11X\\07) A door|\" X\n";
  std::string transcript;
  ASSERT_EQ(sys.Drive("sysop_screens.py", "door 'Olga Sidorova' secret7", transcript, 240), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

// The Protocol page after a caller's download with rz: the panel's caption,
// both bars at their end inside the frame, the file's date, and the
// result line under it.
TEST(SysopWindow, TheProtocolPageShowsADownloadsEndAndResult) {
  if (!PeersThere())
    GTEST_SKIP() << "no tmux or telnet";
  if (!Have("rz") || std::system("python3 -c 'import pexpect' 2>/dev/null") != 0) {
    if (std::getenv("VELTRIN_REQUIRE_PEERS") != nullptr)
      ADD_FAILURE() << "rz and python3-pexpect are needed";
    GTEST_SKIP() << "no rz or pexpect";
  }
  veltest::SampleCopy sys(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  vel::TUserRec u = KnownCaller();
  u.Emulation = 1; // TTY, hot keys: the questions as plain text, one key each
  u.HotKeys = 1;
  WriteRecord(sys.file("users.vel"), u);
  // A file big enough for progress reports in the middle of it.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>((i * 7919) >> 5);
  std::ofstream(sys.file("files/general/BIG.ZIP"), std::ios::binary) << big;
  std::ofstream(sys.file("files/general/files.bbs"), std::ios::app) << "BIG.ZIP  A big file\r\n";
  const std::string dl = sys.file("dl");
  std::filesystem::create_directories(dl);
  std::string transcript;
  ASSERT_EQ(sys.Drive("sysop_screens.py", "protocol 'Olga Sidorova' secret7 '" + dl + "'",
                      transcript, 240),
            0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  EXPECT_EQ(std::filesystem::file_size(dl + "/big.zip"), big.size()) << sys.log();
}

// A terminal that goes without a hang-up signal (not the node's controlling
// one) is noticed all the same: the node ends instead of spinning on it.
TEST(SysopWindow, ATerminalGoneWithoutASignalEndsTheNode) {
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("terminal_gone.py", "", transcript, 120), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

} // namespace
