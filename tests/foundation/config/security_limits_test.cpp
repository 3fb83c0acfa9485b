// Security requirements: the flags test, the reading of a requirement, and
// the limits of a level.
#include "foundation/config/security_limits.h"

#include <gtest/gtest.h>

#include "support/tempdir.h"

using namespace vel;

namespace {

TEST(FlagsMatch, RequiredAndForbiddenLetters) {
  struct Case {
    const char* user;
    const char* required;
    bool met;
  } cases[] = {
      {"XBA", "AB", true},                                        // order does not matter
      {"AC", "Ac", false},                                        // C is forbidden
      {"A", "Ac", true},                                          // forbidden letter absent
      {"", "", true},                                             // an empty requirement is met
      {"ABC", "", true},   {"", "A", false},  {"B", "a-1", true}, // "-" and digits are ignored
      {"A", "a-1", false}, {"a", "A", false}, // the caller's flags are letters in upper case
      {"ac", "c", false},                     // a forbidden letter is looked for upper-cased too
  };
  for (const auto& c : cases)
    EXPECT_EQ(FlagsMatch(c.user, c.required), c.met) << c.user << " vs " << c.required;
}

TEST(SecurityReq, LevelAndFlags) {
  struct Case {
    const char* text;
    uint16_t level;
    const char* flags;
  } cases[] = {
      {"100 ABC", 100, "ABC"},
      {"100", 100, ""},
      {"abc", 0, ""},
      {"20,Xy", 20, "Xy"},
      {"5 ABCDEFGHIJKLMNOPQRSTUVWXYZab", 5, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}, // cut to 26
      {"65536 A", 0, "A"},                                                 // kept to 16 bits
  };
  for (const auto& c : cases) {
    TSecurityReq req = ParseSecurityReq(c.text);
    EXPECT_EQ(+req.Level, c.level) << c.text;
    EXPECT_EQ(req.Flags, c.flags) << c.text;
  }
  EXPECT_TRUE(SecurityMet(20, "A", 20, "A"));
  EXPECT_FALSE(SecurityMet(19, "A", 20, "A"));
  EXPECT_FALSE(SecurityMet(20, "", 20, "A"));
}

TEST(GetLimits, HighestLevelNotAboveTheCallers) {
  // The parser holds a file's name in 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string file = dir.write(
      "limits.ctl", "[Hundred]\nLEVEL 100\nTIMELIMIT 300\nKBLIMIT -1\n"
                    "[Ten]\nLEVEL 10\nTIMELIMIT 30\nKBLIMIT 100\nMIN_SPEED 2400\n"
                    "MAX_SESSION 20\nLOGIN_TIME 08:00-17:00,1.22:00-5.23:30\nUNKNOWN_KEY 1\n"
                    "[No level]\nTIMELIMIT 999\n"
                    "[Zero]\nLEVEL 0\nTIMELIMIT 998\n"
                    "[Fifty]\nLEVEL 50\nTIMELIMIT 60\n");
  struct Case {
    uint16_t asked;
    bool found;
    int32_t time_limit;
  } cases[] = {
      {75, true, 60},   {50, true, 60}, {10, true, 30}, {65535, true, 300},
      {100, true, 300}, {5, false, 30}, // below every level: the lowest, and false
  };
  for (const auto& c : cases) {
    TLimitsRec lim;
    EXPECT_EQ(GetLimitsFrom(file, lim, c.asked), c.found) << c.asked;
    EXPECT_EQ(+lim.Level, c.asked);
    EXPECT_EQ(+lim.TimeLimit, c.time_limit) << c.asked;
  }
  TLimitsRec ten;
  ASSERT_TRUE(GetLimitsFrom(file, ten, 10));
  EXPECT_EQ(+ten.KbLimit, 100);
  EXPECT_EQ(+ten.MinSpeed, 2400);
  EXPECT_EQ(+ten.MaxSession, 20);
  ASSERT_EQ(ten.LoginTime.Count, 2);
  EXPECT_EQ(+ten.LoginTime.Items[0].StartMin, 8 * 60);
  EXPECT_EQ(+ten.LoginTime.Items[0].EndMin, 17 * 60);
  EXPECT_EQ(+ten.LoginTime.Items[1].EndMin, 23 * 60 + 30);

  TLimitsRec none;
  EXPECT_FALSE(GetLimitsFrom(dir.file("missing.ctl"), none, 10));
}

} // namespace

namespace {

TEST(GetLimits, SampleLevels) {
  const char* file = VELTRIN_SOURCE_DIR "/sample/limits.ctl";
  struct Case {
    uint16_t level;
    int32_t time_limit;
  } cases[] = {{10, 30}, {19, 30}, {20, 90}, {100, 1440}, {65535, 1440}};
  for (const auto& c : cases) {
    TLimitsRec lim;
    ASSERT_TRUE(GetLimitsFrom(file, lim, c.level)) << c.level;
    EXPECT_EQ(+lim.TimeLimit, c.time_limit) << c.level;
    EXPECT_EQ(lim.LoginTime.Count, 1) << c.level; // all day
  }
}

} // namespace
