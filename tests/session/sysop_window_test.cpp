// The sysop's window of a real veltrin waiting on the TCP virtual modem, in
// tmux, with a stock telnet caller (tests/session/sysop_window.py); then the
// records and the log the sysop's keys left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/opcrt.h"
#include "foundation/users.h"
#include "foundation/vmisc.h"
#include "line/lastcall.h"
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

// A terminal that goes without a hang-up signal (not the node's controlling
// one) is noticed all the same: the node ends instead of spinning on it.
TEST(SysopWindow, ATerminalGoneWithoutASignalEndsTheNode) {
  veltest::SampleCopy sys;
  std::string transcript;
  ASSERT_EQ(sys.Drive("terminal_gone.py", "", transcript, 120), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

} // namespace
