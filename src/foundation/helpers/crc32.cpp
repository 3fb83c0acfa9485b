// Crc32: the CRC-32 routines declared in crc32.h.
#include "foundation/helpers/crc32.h"

namespace vel {

uint32_t StrCrc32(std::string_view s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char c : s)
    crc = UpdateCrc32(static_cast<uint8_t>(c), crc);
  return crc;
}

} // namespace vel
