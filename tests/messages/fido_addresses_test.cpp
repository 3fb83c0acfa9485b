#include <gtest/gtest.h>

#include "messages/fido_addresses.h"

namespace {
using namespace vel;

TEST(AddressText, Forms) {
  struct Case {
    TFidoAddress a;
    const char* full;
    const char* three;
  } cases[] = {
      {{2, 5020, 100, 0}, "2:5020/100", "2:5020/100"},
      {{2, 5020, 100, 7}, "2:5020/100.7", "2:5020/100"}, // 3D never shows the point
      {{0, 0, 0, 0}, "0:0/0", "0:0/0"},                  // zeros are written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressText(c.a), c.full);
    EXPECT_EQ(AddressText3D(c.a), c.three);
  }
  EXPECT_TRUE(AddressIsEmpty({0, 0, 5, 1}));
  EXPECT_FALSE(AddressIsEmpty({0, 1, 0, 0}));
}

TEST(ParseAddressText, PartsFromTheCurrentAddress) {
  const TFidoAddress cur{2, 5020, 1, 5};
  struct Case {
    const char* text;
    bool ok;
    TFidoAddress want;
  } cases[] = {
      {"100", true, {2, 5020, 100, 0}},        // the point is never inherited
      {"1:2/3.4@fidonet", true, {1, 2, 3, 4}}, // the domain is dropped
      {" 461/12 ", true, {2, 461, 12, 0}},
      {"2:50x0/100", false, {2, 0, 100, 0}},      // a letter in the net
      {"2:5020/100.zz", true, {2, 5020, 100, 0}}, // a bad point is 0, no error
      {"2:5020/", true, {2, 5020, 1, 0}},         // no node: the current one
      {"", true, {2, 5020, 1, 0}},
  };
  for (const auto& c : cases) {
    TFidoAddress r{9, 9, 9, 9};
    EXPECT_EQ(ParseAddressText(c.text, cur, r), c.ok) << c.text;
    EXPECT_EQ(r, c.want) << c.text;
  }
}

} // namespace
