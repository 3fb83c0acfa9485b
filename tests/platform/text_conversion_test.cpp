/*
 * Checks the CP866 conversions against glibc's iconv, against a table of awkward UTF-8, and
 * against the glyphs a screen draws. The first test converts each of the 256 bytes alone and back
 * again, so a failure names its byte. The table tests add what that walk can't reach: malformed or
 * unmappable input, and control bytes that have a picture on the screen.
 */
#include "platform/text_conversion.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

using namespace vel::plat;

namespace {

// glibc's own CP866 table, an independent reference for every byte.
std::string IconvToUtf8(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP866");
  if (cd == reinterpret_cast<iconv_t>(-1))
    return {};
  // Four bytes is the longest UTF-8 sequence, so iconv can't run out of room; the unused tail is
  // cut off below.
  std::string out(in.size() * 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1))
    return {};
  out.resize(out.size() - dst_left);
  return out;
}

} // namespace

TEST(TextConv, EveryByteMatchesGlibcAndRoundTrips) {
  for (int c = 0; c < 256; ++c) {
    std::string one(1, static_cast<char>(c));
    std::string utf8 = OemToUtf8(one);
    std::string ref = IconvToUtf8(one);
    ASSERT_FALSE(ref.empty()) << "glibc lacks CP866 byte " << c;
    EXPECT_EQ(utf8, ref) << "byte " << c;
    EXPECT_EQ(Utf8ToOem(utf8), one) << "byte " << c;
  }
}

TEST(TextConv, Utf8ToOemEdgeCases) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"cyrillic word", "Привет", "\x8F\xE0\xA8\xA2\xA5\xE2"},
      {"yo both cases", "Ёё", "\xF0\xF1"},
      {"box corner and nbsp", "╔\xC2\xA0", "\xC9\xFF"},
      {"char the page lacks", "a€b", "a?b"},
      {"emoji (4 bytes) is one ?", "a\xF0\x9F\x98\x80z", "a?z"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"truncated sequence at end", "ab\xD0", "ab?"},
      {"bad lead keeps next char", "\xD0Z", "?Z"},
      {"overlong slash", "\xC0\xAF", "??"},
      {"surrogate half", "\xED\xA0\x80", "???"},
      {"embedded NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utf8ToOem(c.in), c.out) << c.name;
}

TEST(TextConv, ScreenGlyphs) {
  struct Case {
    unsigned char byte;
    char32_t glyph;
  } cases[] = {
      {0x00, U' '}, {0x01, U'☺'}, {0x07, U'•'}, {0x0A, U'◙'}, {0x1B, U'←'},
      {0x7F, U'⌂'}, {'A', U'A'},  {0xB3, U'│'}, {0xFF, 0xA0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Cp866Glyph(c.byte), c.glyph) << int(c.byte);
  // Every glyph but the blank of 0x00 leads back to its byte.
  for (int c = 1; c < 256; ++c)
    EXPECT_EQ(GlyphToCp866(Cp866Glyph(c)), c) << c;
  // Byte 0x0A is drawn as ◙, so the line feed character itself has no byte here.
  EXPECT_EQ(GlyphToCp866(U'\n'), -1);
  EXPECT_EQ(UnicodeToCp866(U'€'), -1);
}
