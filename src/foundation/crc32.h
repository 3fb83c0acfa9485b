// Crc32: the CRC-32 of short strings that keys JAM last-read records, IEMSI
// packets, MSGID serials, QWK areas and per-user file names.  The standard
// reflected polynomial, started with all ones and never inverted at the end.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace vel {

namespace detail {
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}
} // namespace detail

// The standard reflected CRC-32 table (polynomial EDB88320 hex).
inline constexpr std::array<uint32_t, 256> Crc32Table = detail::MakeCrc32Table();

// One step: table[(crc xor byte) and FF hex] xor (crc shr 8).
constexpr uint32_t UpdateCrc32(uint8_t b, uint32_t crc) {
  return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// The CRC over the characters of a text, starting from FFFFFFFF hex, not
// inverted at the end (so an empty text gives FFFFFFFF hex).
uint32_t StrCrc32(std::string_view s);

} // namespace vel
