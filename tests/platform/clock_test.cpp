/*
 * Checks a hand-driven clock by exact values, then its use as the process-wide clock. Advancing or
 * sleeping moves ticks and wall time together, while setting the wall time leaves the ticks alone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

using namespace vel::plat;

namespace {

TEST(FakeClock, TicksAndWallTimeMoveTogether) {
  TFakeClock clock(1700000000, 0); // 2023-11-14 22:13:20, a Tuesday
  EXPECT_EQ(clock.Ticks(), 0);
  clock.AdvanceMs(54);
  EXPECT_EQ(clock.Ticks(), 0) << "a tick is 55 ms";
  clock.AdvanceMs(1);
  EXPECT_EQ(clock.Ticks(), 1);
  clock.Advance(18); // one second and a bit
  // 54 + 1 + 18 * 55 = 1045 ms, hence second 21 and millisecond 45 below.
  EXPECT_EQ(clock.MonotonicMs(), 19 * 55);
  TLocalTime t = clock.LocalNow();
  EXPECT_EQ(t.Year, 2023);
  EXPECT_EQ(t.Month, 11);
  EXPECT_EQ(t.Day, 14);
  EXPECT_EQ(t.Hour, 22);
  EXPECT_EQ(t.Minute, 13);
  EXPECT_EQ(t.Second, 21);
  EXPECT_EQ(t.Millisecond, 45);
  EXPECT_EQ(t.DayOfWeek, 2);
  // Counted from zero: November 14 is the 318th day of 2023.
  EXPECT_EQ(t.DayOfYear, 317);
  EXPECT_EQ(clock.UnixNow(), 1700000001);
  // Setting the wall clock never moves the ticks.
  clock.SetUnix(0);
  EXPECT_EQ(clock.LocalNow().Year, 1970);
  EXPECT_EQ(clock.Ticks(), 19);
  clock.SleepMs(110);
  EXPECT_EQ(clock.Ticks(), 21);
}

TEST(FakeClock, ListenersHearEveryMoveUntilRemoved) {
  TFakeClock clock;
  int moves = 0;
  int id = clock.AddListener([&] { ++moves; });
  clock.Advance(1);
  clock.AdvanceMs(0); // no move
  // Shorter than a tick, yet still reported as a move.
  clock.SleepMs(10);
  EXPECT_EQ(moves, 2);
  clock.RemoveListener(id);
  clock.Advance(1);
  EXPECT_EQ(moves, 2);
}

TEST(ProcessClock, TestsCanPutAFakeInItsPlace) {
  TFakeClock fake(86400 * 365, 55 * 100);
  SetClock(&fake);
  EXPECT_EQ(Clock().Ticks(), 100);
  EXPECT_EQ(Clock().LocalNow().Year, 1971);
  // Drops the fake before it leaves scope, as the installed clock is a pointer to this local.
  SetClock(nullptr);
  EXPECT_NE(&Clock(), &fake);
  int64_t a = Clock().MonotonicMs();
  EXPECT_GE(Clock().MonotonicMs(), a);
}

} // namespace
