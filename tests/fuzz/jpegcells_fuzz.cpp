// The about window's picture: any bytes in place of the JPEG file, drawn at
// a size the first byte picks.
#include <cstdint>

#include "platform/screen/jpeg_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  vel::plat::TCellCanvas cells;
  vel::plat::JpegToCells(data + 1, size - 1, 1 + (data[0] & 31), 1 + (data[0] >> 5), cells);
  return 0;
}
