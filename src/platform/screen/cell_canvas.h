// A rectangle of character cells (CP866 characters with PC attributes) that
// the sysop's windows draw into; a view shows it over the console.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

namespace vel::plat {

// One cell as the view draws it: a CP866 character and a PC attribute byte
// (foreground index in the low nibble, background in the high nibble).
struct TConsoleCell {
  uint8_t Ch = ' ';
  uint8_t Attr = 7;
  bool operator==(const TConsoleCell&) const = default;
};

class TCellCanvas {
public:
  TCellCanvas() = default;
  TCellCanvas(int cols, int rows, uint8_t attr = 7) { Resize(cols, rows, attr); }
  void Resize(int cols, int rows, uint8_t attr = 7);
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  // Cells outside the canvas are ignored (reads give a blank).
  TConsoleCell At(int x, int y) const;
  void Set(int x, int y, TConsoleCell cell);
  // Writes text from (x, y), cut at max_width cells (negative: to the edge).
  void Put(int x, int y, std::string_view text, uint8_t attr, int max_width = -1);
  void Fill(int x, int y, int w, int h, uint8_t ch, uint8_t attr);
  // A double-line frame with an optional title centred in its top edge.
  void Frame(int x, int y, int w, int h, uint8_t attr, std::string_view title = {},
             uint8_t title_attr = 0);
  // The characters of row y, for tests and screen checks.
  std::string RowText(int y) const;

private:
  int cols_ = 0, rows_ = 0;
  std::vector<TConsoleCell> cells_;
};

} // namespace vel::plat
