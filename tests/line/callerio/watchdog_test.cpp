// The session watchdog on a fake clock: carrier loss with its delay, the
// inactivity warning, the time limit, the event time and a clock set back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/wdevice_pty.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace {

using namespace vel;

// Hooks stand in for the session's exit, script, file and log calls and record them in members, so
// a test can read afterwards what the watchdog did. HookNormExit merely counts: the code under
// test returns to the test instead of ending the process.
class Watchdog : public ::testing::Test {
protected:
  void SetUp() override {
    plat::SetClock(&clock);
    ResetWatchdog();
    exits = 0;
    log.clear();
    scripts.clear();
    LocalMode = false;
    LogonInProgress = false;
    TimeRunning = false;
    EventMinutes = 0;
    NotifyUser = false;
    MainConfig.CARRIER_LOST_DELAY = 5;
    MainConfig.INACTIVE_TIME = 240;
    MainConfig.REGISTER_TIME = 0;
    TodayLimits = {};
    CurrentUser = {};
    // Read after SetClock, so both bases lie on the fake clock. A base taken from the real one
    // would make the elapsed time meaningless.
    SessionClockBase = EventBaseSecs = SessionNow();
    // Drops the first 11 characters of the line, so that Logged can compare the bare text. A line
    // shorter than that would make substr throw.
    LogViewHook = [this](const std::string& line) { log.push_back(line.substr(11)); };
    HookTable.HookNormExit = [this] { ++exits; };
    HookTable.HookRunScript = [this](const std::string& s) {
      scripts.push_back(s);
      return 0;
    };
    HookTable.HookShowFile = [this](const std::string& f) {
      shown.push_back(f);
      return true;
    };
    // Looks up the member at the time of the call, so a test can replace carrier midway and the
    // next check sees it.
    CarrierDetectProc = [this] { return carrier(); };
  }
  // The hooks capture this and the clock is a member: left in place, they would point into a
  // destroyed fixture during the next test.
  void TearDown() override {
    CarrierDetectProc.Reset();
    LogViewHook.Reset();
    HookTable.HookNormExit.Reset();
    HookTable.HookRunScript.Reset();
    HookTable.HookShowFile.Reset();
    StuffedKeys.clear();
    plat::SetClock(nullptr);
  }
  // Stops at the first exit. Since the hook returns, further ticks would run on an ended call and
  // move the clock past the moment a test measures.
  void Tick(int seconds) {
    for (int i = 0; i < seconds && exits == 0; ++i) {
      clock.AdvanceMs(1000);
      RunSessionTick();
    }
  }
  int64_t Now() const { return clock.MonotonicMs(); }
  bool Logged(const std::string& text) const {
    for (const auto& l : log)
      if (l == text)
        return true;
    return false;
  }

  plat::TFakeClock clock{1700000000, 5000000};
  std::function<bool()> carrier = [] { return true; };
  std::vector<std::string> log, scripts, shown;
  int exits = 0;
};

TEST_F(Watchdog, CarrierThatReturnsWithinTheDelayKeepsTheCallOnce) {
  // The clock starts at 5000000 ms, so the carrier is away from 5001000 to 5004000. The first tick
  // finds it gone, and it is back before the 5 second delay ends at 5006000.
  const int64_t gone_from = Now() + 1000, back_at = Now() + 4000;
  carrier = [&] { return Now() < gone_from || Now() >= back_at; };
  Tick(10);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(Logged("Carrier lost"));
  EXPECT_TRUE(Logged("LostCarrier now"));
  EXPECT_FALSE(Logged("Carrier lost, exiting..."));
  // The next loss ends the call after the first log line only.
  log.clear();
  carrier = [] { return false; };
  Tick(1);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(log, std::vector<std::string>{"Carrier lost"});
  // The scripts were not cleared with the log, so a single entry also proves that the first loss
  // ran no exit script.
  EXPECT_EQ(scripts, std::vector<std::string>{"onexit"});
}

TEST_F(Watchdog, CarrierLostDelayRunsOutOrIsZero) {
  for (int delay : {5, 0}) {
    // Clears the counters and logs of the previous round. The clock is not rewound, hence the
    // start time taken anew below.
    SetUp();
    MainConfig.CARRIER_LOST_DELAY = static_cast<uint8_t>(delay);
    carrier = [] { return false; };
    const int64_t start = Now();
    Tick(1);
    EXPECT_EQ(exits, 1) << delay;
    EXPECT_TRUE(Logged("Carrier lost, exiting...")) << delay;
    // One tick is 1000 ms and the delay passes inside it on the fake clock: 6000 to 6200 ms for a
    // delay of 5, 1000 to 1200 ms for 0.
    EXPECT_GE(Now() - start, 1000 + delay * 1000) << delay;
    EXPECT_LT(Now() - start, 1000 + delay * 1000 + 200) << delay;
  }
}

// Once the exit has begun it drops the carrier itself (and a cancelled
// transfer still reports its progress): that is no carrier loss.
TEST_F(Watchdog, TheEndingCallsOwnHangUpIsNoCarrierLoss) {
  CallEnding = true;
  carrier = [] { return false; };
  Tick(3);
  // Called directly as well, since a loss can be reported without going through the tick.
  CarrierLost();
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(Watchdog, LocalSessionHasNoCarrierCheck) {
  LocalMode = true;
  carrier = [] { return false; };
  Tick(3);
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(Watchdog, TimeLimitEndsTheCall) {
  TimeRunning = true;
  CurrentUser.SecondsLeft = 90;
  Tick(85);
  EXPECT_EQ(exits, 0);
  // Would reach 95 seconds, but stops at the exit once the 90 are used up.
  Tick(10);
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(scripts, std::vector<std::string>{"onexit"});
  // The remote caller's pause of 2 seconds before the end.
  EXPECT_GE(Now() - 5000000, 92000);
}

TEST_F(Watchdog, ClockSetBackNeitherEndsNorLengthensTheCall) {
  TimeRunning = true;
  CurrentUser.SecondsLeft = 120;
  Tick(30);
  clock.SetUnix(1700000000 - 6 * 3600); // the wall clock goes back six hours
  Tick(60);
  EXPECT_EQ(exits, 0);
  clock.SetUnix(1700000000 + 7 * 86400); // and forward a week
  Tick(20);
  EXPECT_EQ(exits, 0);
  // After 110 seconds the stored value is still 120: ticks measure the time used against it
  // without booking it there.
  EXPECT_EQ(static_cast<int32_t>(CurrentUser.SecondsLeft + 0), 120);
  Tick(15);
  EXPECT_EQ(exits, 1) << "after 120 seconds on the monotonic clock";
}

TEST_F(Watchdog, TurnOfTheYearGivesAFreshDailyTime) {
  TimeRunning = true;
  TodayLimits.TimeLimit = 60;
  CurrentUser.SecondsLeft = 30;
  clock.SetUnix(1735689600 - 10); // 31 December 2024, 23:59:50 UTC
  Tick(5);
  clock.SetUnix(1735689600 + 5); // past midnight
  Tick(1);
  EXPECT_EQ(exits, 0);
  // The limit of 60 minutes in seconds. The 60 ticks that follow outlast the 30 seconds the caller
  // had before.
  EXPECT_EQ(static_cast<int32_t>(CurrentUser.SecondsLeft + 0), 3600);
  Tick(60);
  EXPECT_EQ(exits, 0);
}

TEST_F(Watchdog, EventTimeCountsFromTheStartWhateverTheClockBase) {
  EventMinutes = 2;
  TimeRunning = true;
  CurrentUser.SecondsLeft = 3600;
  Tick(60);
  // From here a count based on SessionClockBase would reach just 65 seconds by the end. The event
  // is due at 120 from EventBaseSecs: 60 + 55 is still short of it, 10 more pass it.
  SessionClockBase = SessionNow(); // a logon or a recalculation books the time
  Tick(55);
  EXPECT_EQ(exits, 0);
  Tick(10);
  EXPECT_EQ(exits, 1);
}

TEST_F(Watchdog, InactivityWarningThenEnd) {
  const int64_t start = Now();
  // Waits inside the call, with no Tick: the fake clock moves on by itself for 120 seconds, half
  // of the 240 set in SetUp.
  InactivityWarning();
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(shown, std::vector<std::string>{"~inactive"});
  EXPECT_GE(Now() - start, 120000);
  EXPECT_LT(Now() - start, 121000);
}

TEST_F(Watchdog, KeyDuringTheInactivityWarningKeepsTheCall) {
  StuffedKeys = "x";
  InactivityWarning();
  EXPECT_EQ(exits, 0);
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(StuffedKeys, "x") << "the key stays for the caller's read";
}

// What the line still brings once the carrier is gone (a modem's "NO
// CARRIER") is no key of the caller's: the read ends with the call.
TEST_F(Watchdog, NoKeyIsTakenOnceTheCarrierIsGone) {
  // A child process keeps the termination flag and the input sources out of the other tests. It
  // reports by exit code, as a failed expectation there would not reach the parent.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    calltest::PtyCaller caller;
    if (!caller.Ok())
      _exit(2);
    MainConfig.CARRIER_LOST_DELAY = 0;
    HookTable.HookNormExit = [] { plat::Application().Terminate(); };
    SetInputSources(false, true);
    caller.Send("\r\nNO CARRIER\r\n");
    // Real sleep, up to 3 seconds: the bytes cross a real pseudo-terminal, which the fake clock
    // does not drive.
    for (int i = 0; i < 300 && !PortCharReady(); ++i)
      ::usleep(10000);
    if (!PortCharReady())
      _exit(3);
    // Dropped only once the bytes are waiting, so that GetKey has something to refuse. It must
    // return 0 with the application terminated.
    carrier = [] { return false; };
    const char key = GetKey();
    _exit(key == 0 && plat::Application().Terminated() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no pty, 3: the bytes never came, 4: a key was read";
}

} // namespace
