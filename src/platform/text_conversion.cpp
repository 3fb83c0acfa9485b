/*
 * Converts between CP866 bytes and Unicode through one table for the upper half and a second one
 * for the pictures of control bytes. Text goes through Cp866ToUnicode and UnicodeToCp866, which
 * leave control bytes alone, while drawing goes through the two glyph functions, which fall back
 * on the text pair for everything without a picture. The reverse lookups search the same tables,
 * so both directions agree. Nothing here keeps state.
 */
#include "platform/text_conversion.h"

#include <cstdint>

namespace vel::plat {

namespace {

// 0x80-0xFF of code page 866.
constexpr char16_t kHigh[128] = {
    // 0x80-0x9F: capital А-Я
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    // 0xA0-0xAF: small а-п
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B,
    0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0-0xDF: shades, box drawing, blocks
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0-0xEF: small р-я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0-0xFF
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x2116, 0x00A4, 0x25A0, 0x00A0};

// Screen pictures of the control bytes 0x00-0x1F.
constexpr char16_t kControl[32] = {0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,
                                   0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
                                   0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
                                   0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr char16_t kHouse = 0x2302;

// Decodes one UTF-8 character at s[i], advancing i; returns U+FFFD for a
// malformed or overlong sequence (consuming just the bad lead byte).
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  // The caller makes sure that i is inside s. For the bytes D0 90 the lead gives 0x10 and the next
  // byte adds 0x10, so u = 0x10 << 6 | 0x10 = 0x410, the first entry of kHigh.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t u = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    // The smallest value that needs this length. C0 AF would decode to 0x2F, which is below 0x80
    // and so refused as overlong.
    len = 2, u = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, u = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, u = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // Cut off at the end of the text: only the lead is consumed, and each continuation byte left
  // over then counts as malformed by itself.
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps past the lead only, so the byte that broke the sequence is decoded afresh: C3 41
      // gives U+FFFD and then "A".
      ++i;
      return 0xFFFD;
    }
    u = (u << 6) | (c & 0x3F);
  }
  if (u < min || u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return u;
}

} // namespace

// Expects a value up to 0x10FFFF. The shade 0x2591 takes the three-byte branch and becomes E2 96
// 91.
void AppendUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else if (u < 0x10000) {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (u >> 18));
    out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

char32_t Cp866ToUnicode(unsigned char c) { return c < 0x80 ? c : kHigh[c - 0x80]; }

int UnicodeToCp866(char32_t u) {
  if (u < 0x80)
    return static_cast<int>(u);
  for (int k = 0; k < 128; ++k)
    if (kHigh[k] == u)
      return 0x80 + k;
  return -1;
}

char32_t Cp866Glyph(unsigned char c) {
  if (c < 0x20)
    return kControl[c];
  if (c == 0x7F)
    return kHouse;
  return Cp866ToUnicode(c);
}

// The blank is settled first and the search starts at 1, so a blank gives 0x20 and never the byte
// 0, which shows the same.
int GlyphToCp866(char32_t u) {
  if (u == 0x20)
    return 0x20;
  for (int k = 1; k < 32; ++k)
    if (kControl[k] == u)
      return k;
  if (u == kHouse)
    return 0x7F;
  // No byte is drawn as a raw control character, so these must not reach UnicodeToCp866, which
  // would pass them through.
  if (u < 0x20 || u == 0x7F)
    return -1;
  return UnicodeToCp866(u);
}

std::string OemToUtf8(std::string_view oem) {
  std::string out;
  // Two bytes fit a Cyrillic letter; box drawing takes three, and the string then grows.
  out.reserve(oem.size() * 2);
  for (unsigned char c : oem)
    AppendUtf8(out, Cp866ToUnicode(c));
  return out;
}

std::string Utf8ToOem(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    int b = UnicodeToCp866(DecodeUtf8(utf8, i));
    // U+FFFD is not in the table either, so malformed input takes the same "?" path as a character
    // the code page lacks.
    out += b < 0 ? '?' : static_cast<char>(b);
  }
  return out;
}

} // namespace vel::plat
