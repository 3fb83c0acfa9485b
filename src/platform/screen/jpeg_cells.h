// A JPEG picture drawn in cells: each cell is an upper half block whose
// foreground is the upper pixel's colour and whose background the lower
// one's, both the nearest of the 16 PC colours.
#pragma once
#include <cstdint>
#include <string>

#include "platform/screen/cell_canvas.h"

namespace vel::plat {

// Decodes the JPEG bytes and scales them to cols x rows cells; false (the
// canvas untouched) when they are no picture libjpeg can read.
bool JpegToCells(const uint8_t* data, size_t size, int cols, int rows, TCellCanvas& out);
bool JpegFileToCells(const std::string& path, int cols, int rows, TCellCanvas& out);
// The PC colour index (0..15) nearest to a colour.
uint8_t NearestPcColour(uint8_t r, uint8_t g, uint8_t b);

} // namespace vel::plat
