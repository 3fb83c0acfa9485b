// The standard CRC-32 as peers compute it, written out apart from the
// system's own tables, so that a test compares the system's answers with it.
#pragma once
#include <cstdint>
#include <string>

namespace veltest {

// Reflected 0xEDB88320, finished by inversion.
inline uint32_t Crc32(const std::string& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

} // namespace veltest
