/*
 * Turns JPEG bytes into a grid of coloured half-block cells. A file is read whole and handed on as
 * bytes; libjpeg decodes them to an RGB buffer, that buffer is averaged over two bands per cell,
 * and each mean is matched to the palette. The canvas is resized only after the whole decode has
 * succeeded, so every failure leaves it as it was. Fatal libjpeg errors come back through a long
 * jump.
 */
#include "platform/screen/jpeg_cells.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <jpeglib.h>

namespace vel::plat {

namespace {

struct TErrorMgr {
  // Must stay the first member: libjpeg hands back a pointer to it, which OnJpegError casts to the
  // whole struct to reach the jump buffer.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg's own handler ends the process: a broken picture ends the decode.
[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<TErrorMgr*>(cinfo->err)->jump, 1);
}
// Keeps libjpeg's warnings off stderr, which would draw over the screen.
void NoJpegMessage(j_common_ptr) {}

// The PC palette as the console shows it.
constexpr uint8_t kPalette[16][3] = {
    {0, 0, 0},     {0, 0, 170},     {0, 170, 0},    {0, 170, 170},  {170, 0, 0},   {170, 0, 170},
    {170, 85, 0},  {170, 170, 170}, {85, 85, 85},   {85, 85, 255},  {85, 255, 85}, {85, 255, 255},
    {255, 85, 85}, {255, 85, 255},  {255, 255, 85}, {255, 255, 255}};

} // namespace

// Takes the smallest squared distance in RGB; on a tie the lower index stays. Grey 128,128,128 is
// 3 * 42 * 42 = 5292 from entry 7 and 3 * 43 * 43 = 5547 from entry 8, so it gives 7.
uint8_t NearestPcColour(uint8_t r, uint8_t g, uint8_t b) {
  int best = 0;
  long best_d = -1;
  for (int i = 0; i < 16; ++i) {
    const long dr = r - kPalette[i][0], dg = g - kPalette[i][1], db = b - kPalette[i][2];
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d)
      best = i, best_d = d;
  }
  return static_cast<uint8_t>(best);
}

bool JpegToCells(const uint8_t* data, size_t size, int cols, int rows, TCellCanvas& out) {
  if (data == nullptr || size == 0 || cols <= 0 || rows <= 0)
    return false;
  jpeg_decompress_struct cinfo{};
  TErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = OnJpegError;
  err.pub.output_message = NoJpegMessage;
  std::vector<uint8_t> pixels; // declared before the jump point: nothing leaks
  // Set before the first libjpeg call, as any of them may jump back here. The zeroed struct lets
  // the destroy call work even when creation itself failed.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  // Goes after the header, whose reading resets the output settings to defaults, and before the
  // start, which fixes them.
  cinfo.out_color_space = JCS_RGB;
  // A picture far larger than the cells is decoded at a fraction of its size.
  while (cinfo.scale_denom < 8 &&
         cinfo.image_width / (cinfo.scale_denom * 2) >= static_cast<unsigned>(cols) &&
         cinfo.image_height / (cinfo.scale_denom * 2) >= static_cast<unsigned>(rows * 2))
    cinfo.scale_denom *= 2;
  jpeg_start_decompress(&cinfo);
  const unsigned w = cinfo.output_width, h = cinfo.output_height;
  if (w == 0 || h == 0 || cinfo.output_components != 3 || w > 1u << 15 || h > 1u << 15) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  pixels.resize(static_cast<size_t>(w) * h * 3);
  while (cinfo.output_scanline < h) {
    JSAMPROW row = pixels.data() + static_cast<size_t>(cinfo.output_scanline) * w * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  // Each cell takes the mean of the pixels of its upper and its lower half.
  out.Resize(cols, rows, 0);
  auto mean = [&](unsigned x0, unsigned x1, unsigned y0, unsigned y1) {
    unsigned long sum[3] = {0, 0, 0}, n = 0;
    for (unsigned y = y0; y < y1; ++y)
      for (unsigned x = x0; x < x1; ++x) {
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
        sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], ++n;
      }
    if (n == 0)
      return uint8_t{0};
    return NearestPcColour(static_cast<uint8_t>(sum[0] / n), static_cast<uint8_t>(sum[1] / n),
                           static_cast<uint8_t>(sum[2] / n));
  };
  const unsigned half_rows = static_cast<unsigned>(rows) * 2;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // At least one pixel wide, so a picture narrower than the grid repeats pixels: with w = 3
      // and cols = 5, columns 0 and 1 both take pixel 0.
      const unsigned x0 = c * w / cols, x1 = std::max(x0 + 1, (c + 1) * w / cols);
      auto band = [&](unsigned k) {
        const unsigned y0 = k * h / half_rows, y1 = std::max(y0 + 1, (k + 1) * h / half_rows);
        return mean(x0, std::min(x1, w), y0, std::min(y1, h));
      };
      const uint8_t top = band(static_cast<unsigned>(r) * 2), bottom = band(r * 2u + 1);
      // The lower colour goes in the high four bits: top 14 over bottom 1 gives 0x1E.
      out.Set(c, r, TConsoleCell{0xDF, static_cast<uint8_t>(bottom << 4 | top)});
    }
  }
  return true;
}

bool JpegFileToCells(const std::string& path, int cols, int rows, TCellCanvas& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  return JpegToCells(bytes.data(), bytes.size(), cols, rows, out);
}

} // namespace vel::plat
