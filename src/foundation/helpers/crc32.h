// Crc32: the CRC-32 of short strings that keys JAM last-read records, IEMSI
// packets, MSGID serials, QWK areas and per-user file names.  The standard
// reflected polynomial, started with all ones and never inverted at the end.
#pragma once
#include <array>
#include <cstddef>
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

// Eight tables for taking eight bytes a step: table k gives the register
// after a byte followed by k zero bytes.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrc32Slices() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  t[0] = MakeCrc32Table();
  for (int k = 1; k < 8; ++k)
    for (int n = 0; n < 256; ++n)
      t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  return t;
}
inline constexpr std::array<std::array<uint32_t, 256>, 8> Crc32Slices = MakeCrc32Slices();
} // namespace detail

// The standard reflected CRC-32 table (polynomial EDB88320 hex).
inline constexpr std::array<uint32_t, 256> Crc32Table = detail::MakeCrc32Table();

// One step: table[(crc xor byte) and FF hex] xor (crc shr 8).
constexpr uint32_t UpdateCrc32(uint8_t b, uint32_t crc) {
  return Crc32Table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

// Eight bytes at once, as eight UpdateCrc32 steps would take them.
inline uint32_t UpdateCrc32By8(const uint8_t* p, uint32_t crc) {
  const auto& t = detail::Crc32Slices;
  const uint32_t lo =
      (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24) ^ crc;
  const uint32_t hi =
      uint32_t(p[4]) | uint32_t(p[5]) << 8 | uint32_t(p[6]) << 16 | uint32_t(p[7]) << 24;
  return t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
         t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
}

// UpdateCrc32 over a block, eight bytes a step: the file transfers check
// every byte of a file this way.
inline uint32_t UpdateCrc32Block(const uint8_t* p, size_t len, uint32_t crc) {
  for (; len >= 8; p += 8, len -= 8)
    crc = UpdateCrc32By8(p, crc);
  while (len-- > 0)
    crc = UpdateCrc32(*p++, crc);
  return crc;
}

// The CRC over the characters of a text, starting from FFFFFFFF hex, not
// inverted at the end (so an empty text gives FFFFFFFF hex).
uint32_t StrCrc32(std::string_view s);

} // namespace vel
