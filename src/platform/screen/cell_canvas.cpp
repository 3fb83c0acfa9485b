/*
 * Stores a grid of cells row after row in one vector and draws text, boxes and frames into it.
 * Put, Fill and Frame go through Set, which drops positions outside the grid, so a shape that
 * hangs over an edge is clipped there.
 */
#include "platform/screen/cell_canvas.h"

#include <algorithm>
#include <string>

namespace vel::plat {

void TCellCanvas::Resize(int cols, int rows, uint8_t attr) {
  // Negative sizes become 0 before the casts below, where -1 would turn into a huge count. The old
  // contents are not kept.
  cols_ = cols < 0 ? 0 : cols;
  rows_ = rows < 0 ? 0 : rows;
  cells_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), TConsoleCell{' ', attr});
}

TConsoleCell TCellCanvas::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= cols_ || y >= rows_)
    return {};
  return cells_[static_cast<size_t>(y) * static_cast<size_t>(cols_) + static_cast<size_t>(x)];
}

void TCellCanvas::Set(int x, int y, TConsoleCell cell) {
  if (x < 0 || y < 0 || x >= cols_ || y >= rows_)
    return;
  cells_[static_cast<size_t>(y) * static_cast<size_t>(cols_) + static_cast<size_t>(x)] = cell;
}

void TCellCanvas::Put(int x, int y, std::string_view text, uint8_t attr, int max_width) {
  const int n = max_width < 0 ? static_cast<int>(text.size())
                              : std::min(max_width, static_cast<int>(text.size()));
  for (int i = 0; i < n; ++i)
    Set(x + i, y, TConsoleCell{static_cast<uint8_t>(text[static_cast<size_t>(i)]), attr});
}

void TCellCanvas::Fill(int x, int y, int w, int h, uint8_t ch, uint8_t attr) {
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      Set(x + c, y + r, TConsoleCell{ch, attr});
}

void TCellCanvas::Frame(int x, int y, int w, int h, uint8_t attr, std::string_view title,
                        uint8_t title_attr) {
  if (w < 2 || h < 2)
    return;
  // CP866 double-line box characters.
  Set(x, y, {0xC9, attr});
  Set(x + w - 1, y, {0xBB, attr});
  Set(x, y + h - 1, {0xC8, attr});
  Set(x + w - 1, y + h - 1, {0xBC, attr});
  for (int c = 1; c < w - 1; ++c) {
    Set(x + c, y, {0xCD, attr});
    Set(x + c, y + h - 1, {0xCD, attr});
  }
  for (int r = 1; r < h - 1; ++r) {
    Set(x, y + r, {0xBA, attr});
    Set(x + w - 1, y + r, {0xBA, attr});
  }
  if (!title.empty() && w > 4) {
    // Cut to w - 4 characters plus two blanks, the title fills at most w - 2 cells and leaves the
    // corners intact. With w = 20, "Setup" takes 7 cells and starts at x + 6.
    std::string t = " " + std::string(title.substr(0, static_cast<size_t>(w - 4))) + " ";
    Put(x + (w - static_cast<int>(t.size())) / 2, y, t, title_attr ? title_attr : attr);
  }
}

std::string TCellCanvas::RowText(int y) const {
  std::string s;
  for (int x = 0; x < cols_; ++x)
    s += static_cast<char>(At(x, y).Ch);
  return s;
}

} // namespace vel::plat
