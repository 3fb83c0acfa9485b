#include "foundation/helpers/short_string.h"

#include <gtest/gtest.h>

#include <cstring>

using vel::ShortString;

TEST(ShortString, LayoutAndCutting) {
  ShortString<5> s;
  EXPECT_EQ(sizeof(s), 6u);
  s = "abcdefgh"; // cut to the field's capacity
  EXPECT_EQ(s.Len, 5);
  EXPECT_EQ(s.str(), "abcde");
  s = "xy"; // a shorter value leaves no bytes of the longer one behind
  const char expect[5] = {'x', 'y', 0, 0, 0};
  EXPECT_EQ(std::memcmp(s.Data, expect, 5), 0);
  EXPECT_TRUE(s == "xy");
}

TEST(ShortString, DamagedLengthByteIsBounded) {
  ShortString<3> s("abc");
  s.Len = 200; // as read from a damaged record
  EXPECT_EQ(s.str(), "abc");
}
