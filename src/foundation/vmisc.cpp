// vMisc: strings, numbers, code page 866 case mapping, dates and time windows.
#include "foundation/vmisc.h"

namespace vel {

// ---- code page 866 case mapping ----

char UpCaseCyr(char c) {
  auto b = static_cast<uint8_t>(c);
  if (b >= 'a' && b <= 'z')
    return static_cast<char>(b - 32);
  // The small Cyrillic letters lie in two blocks, the capitals in one run from 0x80 to 0x9F, hence
  // two distances: 0xA1 becomes 0x81, 0xE1 becomes 0x91.
  if (b >= 0xA0 && b <= 0xAF)
    return static_cast<char>(b - 0x20);
  if (b >= 0xE0 && b <= 0xEF)
    return static_cast<char>(b - 0x50);
  if (b == 0xF1 || b == 0xF3 || b == 0xF7)
    return static_cast<char>(b - 1);
  return c;
}

char LoCaseCyr(char c) {
  auto b = static_cast<uint8_t>(c);
  if (b >= 'A' && b <= 'Z')
    return static_cast<char>(b + 32);
  if (b >= 0x80 && b <= 0x8F)
    return static_cast<char>(b + 0x20);
  if (b >= 0x90 && b <= 0x9F)
    return static_cast<char>(b + 0x50);
  return c;
}

std::string UpCaseStr(std::string_view s) {
  // The result is cut to kShortStringMax, so longer texts that differ only after that point come
  // out equal.
  std::string r(s.substr(0, kShortStringMax));
  for (char& c : r)
    c = UpCaseCyr(c);
  return r;
}

} // namespace vel
