#include "foundation/helpers/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace vel {
namespace {

TEST(StrCrc32, KnownValues) {
  struct Case {
    std::string text;
    uint32_t crc;
  } cases[] = {
      {"", 0xFFFFFFFFu},                    // nothing fed: the start value itself
      {"123456789", 0x340BC6D9u},           // the standard check value, not inverted
      {"a", ~0xE8B7BE43u},                  // one byte: the usual CRC-32 before its final inversion
      {std::string("\0", 1), ~0xD202EF8Du}, // a NUL byte is part of the text
      {"\x8F\xE0\xA8\xA2\xA5\xE2", ~0xB9A7B36Du}, // code page 866 bytes above 127
  };
  for (const auto& c : cases)
    EXPECT_EQ(StrCrc32(c.text), c.crc) << c.text;
}

TEST(StrCrc32, StepsChainOverTheText) {
  // Feeding a text in two pieces through UpdateCrc32 gives the whole text's CRC:
  // JAM and IEMSI callers continue a CRC across fields this way.
  uint32_t crc = StrCrc32("12345");
  for (char ch : std::string("6789"))
    crc = UpdateCrc32(static_cast<uint8_t>(ch), crc);
  EXPECT_EQ(crc, 0x340BC6D9u);
  EXPECT_EQ(Crc32Table[1], 0x77073096u);
  EXPECT_EQ(Crc32Table[255], 0x2D02EF8Du);
}

TEST(UpdateCrc32Block, MatchesByteStepsForEveryLengthAndAlignment) {
  // The eight-byte steps must give what the byte steps give, whatever the
  // length (remainders 0..7) and wherever the block starts.
  uint8_t data[64];
  for (int i = 0; i < 64; ++i)
    data[i] = uint8_t(i * 37 + 11);
  for (size_t start = 0; start < 8; ++start)
    for (size_t len = 0; len + start <= 64; ++len) {
      uint32_t slow = 0x12345678u;
      for (size_t i = 0; i < len; ++i)
        slow = UpdateCrc32(data[start + i], slow);
      EXPECT_EQ(UpdateCrc32Block(data + start, len, 0x12345678u), slow) << start << " " << len;
    }
  const std::string check = "123456789";
  EXPECT_EQ(
      UpdateCrc32Block(reinterpret_cast<const uint8_t*>(check.data()), check.size(), 0xFFFFFFFFu),
      0x340BC6D9u);
}

} // namespace
} // namespace vel
