// The caller on a pseudo-terminal: screen files and texts for each terminal
// type arrive byte for byte as the caller's terminal must get them, the
// sysop's console shows the same screen, and the caller's keys come back from
// GetKey as key codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "line/velinout_support.h"
#include "line/wdevice_pty.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
using calltest::Call;
using calltest::PtyCaller;

const std::string E = "\x1b";

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(VELTRIN_SOURCE_DIR) + "/tests/line/fixtures/screens/" + name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct PtyCall {
  veltest::TempDir dir;
  PtyCaller caller;
  Call call;
  explicit PtyCall(uint8_t emulation) : call(emulation, false) {
    for (const char* f : {"hello.ans", "hello.asc", "hello.avt"})
      dir.write(f, Fixture(f));
    calltest::SetPrompts({{"TXTFILES", dir.path().string() + "/"}});
    SetMacro(*MacroOut->Dict, "NAME", "Bob");
    MainConfig.ABORT_KEY = 2; // the caller's Enter is for the pause
  }
};

TEST(CallerOnPty, ScreenFilesForEachTerminalType) {
  struct Case {
    uint8_t emulation;
    std::string before_pause, after_pause;
    uint8_t name_attr;
  } cases[] = {
      // The screen's erase sends the caller's cursor home, as ANSI.SYS did.
      {emAnsi, E + "[2J" + E + "[H" + E + "[1;33mHi Bob" + E + "[0m\r\nPage 1", "Page 2\r\n", 0x0E},
      {emTty, "\fHi Bob\r\nPage 1", "Page 2\r\n", 0x07},
      // For AVATAR the ^A is the terminal's and is sent.
      {emAvatar, "\f\x16\x01\x0EHi Bob\x16\x01\x07\r\nPage 1\x01", "Page 2\r\n", 0x0E},
  };
  for (const auto& c : cases) {
    PtyCall t(c.emulation);
    ASSERT_TRUE(t.caller.Ok());
    // The caller presses Enter only once the text before the pause arrived:
    // a pause that stopped the output before sending it would time out here.
    std::string first;
    std::thread peer([&] {
      first = t.caller.Read(c.before_pause.size(), 3000);
      t.caller.Send("\r");
    });
    EXPECT_TRUE(ShowScreenFile("hello"));
    peer.join();
    EXPECT_EQ(first, c.before_pause) << int(c.emulation);
    EXPECT_EQ(t.caller.Drain(), c.after_pause) << int(c.emulation);
    EXPECT_EQ(t.call.Row(0), "Hi Bob") << int(c.emulation);
    EXPECT_EQ(t.call.Row(1), "Page 1Page 2") << int(c.emulation);
    EXPECT_EQ(t.call.con.AttrAt(0, 0), c.name_attr) << int(c.emulation);
  }
}

TEST(CallerOnPty, TextsWithColourCodes) {
  struct Case {
    uint8_t emulation;
    std::string sent;
  } cases[] = {
      {emAnsi, E + "[0;1;33;40mYellow\r\n" + E + "[0;1;33;44mon blue"},
      {emTty, "Yellow\r\non blue"},
      {emAvatar, "\x16\x01\x0EYellow\r\n\x16\x01\x1Eon blue"},
  };
  for (const auto& c : cases) {
    PtyCall t(c.emulation);
    WriteToCaller("\\14Yellow|%01on blue", 7);
    EXPECT_EQ(t.caller.Drain(), c.sent) << int(c.emulation);
    EXPECT_EQ(t.call.Row(0), "Yellow");
    EXPECT_EQ(t.call.Row(1), "on blue");
    if (c.emulation != emTty) {
      EXPECT_EQ(t.call.con.AttrAt(0, 1), 0x1E);
    }
  }
}

TEST(CallerOnPty, KeysFromTheCaller) {
  PtyCall t(emAnsi);
  struct Case {
    const char* what;
    std::string typed;
    std::string keys; // what GetKey returns, in order
  } cases[] = {
      {"up", E + "[A", "\x01"},
      {"down", E + "[B", "\x02"},
      {"right", E + "[C", "\x03"},
      {"left", E + "[D", "\x04"},
      {"home", E + "[H", "\x05"},
      {"end", E + "[Y", "\x06"},
      {"cursor keys in application mode", E + "OA" + E + "OB" + E + "OC" + E + "OD",
       "\x01\x02\x03\x04"},
      {"Home and End as terminals send them",
       E + "OH" + E + "[1~" + E + "[7~" + E + "[F" + E + "OF" + E + "[4~" + E + "[8~",
       "\x05\x05\x05\x06\x06\x06\x06"},
      {"a cursor key with a modifier", E + "[1;5C", "\x03"},
      {"Backspace sends DEL", "\x7f", "\b"},
      {"Ctrl-H stays Backspace", "\b", "\b"},
      {"Delete", E + "[3~", "\x7f"},
      {"Insert, PgUp, PgDn, F5 and back-tab are dropped whole",
       E + "[2~" + E + "[5~" + E + "[6~" + E + "[15~" + E + "[Z" + "q", "q"},
      {"plain keys", "ab\r", "ab\r"},
  };
  for (const auto& c : cases) {
    t.caller.Send(c.typed);
    std::string got;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
      got += GetKey();
    EXPECT_EQ(got, c.keys) << c.what;
    EXPECT_TRUE(StuffedKeys.empty()) << c.what;
  }
}

TEST(CallerOnPty, LoneEscapeAfterItsTimeOut) {
  PtyCall t(emAnsi);
  t.caller.Send(E);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(GetKey(), 27);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, 21 * 55) << "the sequence waits 22 ticks for more";
  EXPECT_LT(ms, 3000);
  t.caller.Send(E + "x"); // ESC and one byte: ESC, and the byte is kept
  EXPECT_EQ(GetKey(), 27);
  EXPECT_EQ(GetKey(), 'x');
}

TEST(CallerOnPty, BellIsEchoedAndTheWaitGoesOn) {
  PtyCall t(emAnsi);
  std::thread peer([&] {
    t.caller.Send("\a");
    // The echo comes before the next key is even typed.
    if (t.caller.Read(1, 3000) == "\a")
      t.caller.Send("k");
    else
      t.caller.Send("!");
  });
  EXPECT_EQ(GetKey(), 'k');
  peer.join();
}

TEST(CallerOnPty, PortReadUntilAStopByte) {
  PtyCall t(emAnsi);
  TCharSet stop;
  stop.add('\r');
  t.caller.Send("abcdefg\rnext");
  EXPECT_EQ(PortReadUntil(stop, 5), "abcde") << "cut to the maximum, read to the stop byte";
  EXPECT_EQ(GetKey(), 'n');
}

TEST(CallerOnPty, InactivityWarningAtHalfTheTime) {
  PtyCall t(emAnsi);
  MainConfig.INACTIVE_TIME = 2;
  int warned = 0;
  InactivityWarningProc = [&] { ++warned, StuffKeys("w"); };
  EXPECT_EQ(GetKey(), 'w');
  EXPECT_EQ(warned, 1);
  InactivityWarningProc.Reset();
  MainConfig.INACTIVE_TIME = 0;
}

TEST(CallerOnPty, CarrierLossEndsTheCall) {
  PtyCall t(emAnsi);
  int exits = 0;
  HookTable.HookNormExit = [&] { ++exits; };
  WriteToCaller("still there", 0);
  EXPECT_EQ(exits, 0);
  t.caller.Port().SetDTR(false); // hang up: the line is gone
  WriteToCaller("gone", 0);
  EXPECT_EQ(exits, 1);
  HookTable.HookNormExit.Reset();
}

} // namespace
