// Console: the local screen of the call.  A grid of characters (and, in the
// colour console, attributes) with a cursor, a type-ahead buffer for the
// sysop's keys and a binding to the standard text input and output.  The
// model works on its own; a view (src/platform/consoleview*.h) draws it.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen/console_view.h"

namespace vel::plat {
class TApplication;
}

namespace vel {

enum TConsoleOption : uint8_t {
  coAutoTracking = 0,   // after each write, scroll the view to the cursor
  coCheckEOF = 1,       // Ctrl-Z ends a line read
  coCheckBreak = 2,     // Ctrl-C calls DoCtrlBreak
  coFulltimeCursor = 3, // the caret shows whenever focused, not only in a read
  coLazyWrite = 4,      // repaints and scrolls wait for the idle step
  coStdInput = 5,       // the standard text input reads from this console
  coStdOutput = 6,      // the standard text output writes to this console
  coFixedPitchOnly = 7, // accepted; no effect
};

class TConsoleOptions {
public:
  constexpr TConsoleOptions() = default;
  constexpr TConsoleOptions(std::initializer_list<TConsoleOption> options) {
    for (auto o : options)
      bits_ |= static_cast<uint8_t>(1u << o);
  }
  constexpr bool Has(TConsoleOption o) const { return (bits_ >> o) & 1u; }
  constexpr void Include(TConsoleOption o) { bits_ |= static_cast<uint8_t>(1u << o); }
  constexpr void Exclude(TConsoleOption o) { bits_ &= static_cast<uint8_t>(~(1u << o)); }
  constexpr bool operator==(const TConsoleOptions&) const = default;

private:
  uint8_t bits_ = 0;
};

enum class TConsoleLineBreak : uint8_t { CRLF = 0, CR = 1, LF = 2 };

// Raised by a second ReadKey while one is waiting ("Read already active").
class EInvalidOperation : public std::logic_error {
public:
  using std::logic_error::logic_error;
};

class TConsole;
// When assigned, receives every buffer written instead of the built-in writer.
using TProcessControlCodes =
    std::function<void(TConsole& sender, const char* buffer, uint32_t count)>;

// A colour as red, green and blue (red in the low byte).
using TColor = uint32_t;
constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | static_cast<TColor>(g) << 8 | static_cast<TColor>(b) << 16;
}
constexpr TColor clBlack = RGB(0, 0, 0);
constexpr TColor clWhite = RGB(255, 255, 255);

// The 16 PC attribute colours.
extern const TColor ConsolePalette[16];

// The font a cell is drawn with: face and size as the sysop chose them, the
// text colour and the background colour.
struct TFixedFont {
  std::string Name = "Courier New";
  int Height = -10;
  uint8_t Charset = 255;
  uint8_t Style = 0; // bold 1, italic 2, underline 4, strike-out 8
  TColor Color = clWhite;
  TColor BkColor = clBlack;
  // The same drawn face (what a font handle stands for).
  bool SameFace(const TFixedFont& f) const {
    return Name == f.Name && Height == f.Height && Charset == f.Charset && Style == f.Style;
  }
};

// How the application lets a waiting read run the rest of the system.
struct TConsolePump {
  std::function<void()> ProcessMessages; // handle what is pending once, return
  std::function<void()> HandleMessage;   // wait for one message (at most a tick)
  std::function<bool()> Terminated;      // the application is ending
};

class TConsole : public plat::TConsoleSurface {
public:
  TConsole();
  ~TConsole() override;
  TConsole(const TConsole&) = delete;
  TConsole& operator=(const TConsole&) = delete;

  // -- properties
  int Cols() const { return cols_; }
  int Rows() const { return rows_; }
  void SetCols(int cols) { SetSize(cols, rows_); }
  void SetRows(int rows) { SetSize(cols_, rows); }
  void SetSize(int cols, int rows);
  TConsoleOptions Options() const { return options_; }
  void SetOptions(TConsoleOptions options);
  TConsoleLineBreak LineBreak = TConsoleLineBreak::CRLF;
  TProcessControlCodes ProcessControlCodes;
  TFixedFont Font;
  // The application's message loop; the default one only polls the view.
  void SetPump(TConsolePump pump) { pump_ = std::move(pump); }

  // The view that draws this console (none: the model alone).
  void SetView(plat::TConsoleView* view);
  plat::TConsoleView* View() const { return view_; }

  // -- screen
  void GotoXY(int x, int y); // 0-based, clamped to the grid
  int CursorX() const { return cursor_x_; }
  int CursorY() const { return cursor_y_; }
  void ClrScr();
  void ResetScreen();
  void ClrEol();
  void WriteChar(char c);
  void WriteString(std::string_view s);
  void WriteCodedBuf(const char* buffer, uint32_t count);
  void WriteBuf(const char* buffer, uint32_t count);
  // The character at a screen cell (0-based).
  uint8_t CharAt(int x, int y) const;
  // Turns of the ring so far: how far text has moved up since the start.
  uint64_t ScrollCount() const { return scroll_count_; }

  // -- keys
  bool KeyPressed();
  char ReadKey();
  // Line input: the count stored (the ending character and, after a carriage
  // return, a line feed included).
  uint32_t ReadBuf(char* buffer, uint32_t size);
  // The control's key events: a character, or a key-down with a virtual key.
  void KeyChar(char c);
  void KeyDown(uint16_t vk);
  std::string_view TypeAhead() const { return {type_ahead_, type_ahead_count_}; }
  virtual void DoCtrlBreak() {}

  // -- focus and caret
  void SetFocus();
  void KillFocus();
  bool Focused() const { return focused_; }
  bool Reading() const { return reading_; }
  void ShowCursor();
  bool CaretShown() const { return caret_shown_; }
  // The session waits for a key (the sysop's or the caller's): the caret
  // shows where the caller's cursor stands, as it does in a read.
  void SetKeyWait(bool waiting);

  // -- the view's window onto the grid
  int OriginX() const { return origin_x_; }
  int OriginY() const { return origin_y_; }
  int VisibleCols() const { return visible_cols_; }
  int VisibleRows() const { return visible_rows_; }
  void ScrollTo(int x, int y);
  void LazyScroll(int dx, int dy);
  void TrackCursor();
  void ScrollToCursor();
  void ResizeScrollRange();
  // Runs what lazy writing put off (scrolls, tracking the cursor) and lets
  // the view draw; the application calls it when idle.
  void Idle();

  // -- TConsoleSurface
  int SurfaceCols() const override { return cols_; }
  int SurfaceRows() const override { return rows_; }
  plat::TConsoleCell SurfaceCell(int x, int y) const override;
  int SurfaceOriginX() const override { return origin_x_; }
  int SurfaceOriginY() const override { return origin_y_; }
  void SurfaceChar(uint8_t c) override { KeyChar(static_cast<char>(c)); }
  void SurfaceKeyDown(uint16_t vk) override { KeyDown(vk); }
  void SurfaceResized() override;

protected:
  virtual void WriteChars(int x, int y, int count, const char* chars);
  virtual void FillChars(int x, int y, int count, char c);
  virtual void ResizeBuffer();
  virtual uint8_t CellAttr(int x, int y) const;
  int BufferRow(int y) const { return (y + first_row_) % rows_; }
  size_t CellIndex(int x, int y) const {
    return static_cast<size_t>(BufferRow(y)) * static_cast<size_t>(cols_) + static_cast<size_t>(x);
  }
  void InvalidateSpan(int x1, int x2);
  void InvalidateAll();
  void LineFeed();
  void Repaint();
  void PollView();

  int cols_ = 80;
  int rows_ = 25;
  std::vector<char> screen_;
  // Lets go of the standard text input and output (what is still buffered is
  // drawn first); descendants call it from their destructors so that the
  // last text is drawn with their cells alive.
  void ReleaseStdText();

private:
  void BindStdInput(bool on);
  void BindStdOutput(bool on);

  TConsoleOptions options_{coAutoTracking, coCheckBreak, coLazyWrite, coFixedPitchOnly};
  TConsolePump pump_;
  plat::TConsoleView* view_ = nullptr;
  int first_row_ = 0;
  int cursor_x_ = 0, cursor_y_ = 0;
  int origin_x_ = 0, origin_y_ = 0;
  int visible_cols_ = 80, visible_rows_ = 25;
  int max_x_ = 0, max_y_ = 0;
  int pending_dx_ = 0, pending_dy_ = 0;
  bool scroll_pending_ = false, track_pending_ = false;
  uint64_t scroll_count_ = 0;
  bool focused_ = false, reading_ = false, caret_shown_ = false, key_wait_ = false;
  char type_ahead_[64] = {};
  size_t type_ahead_count_ = 0;

  class TextBuf;
  std::unique_ptr<TextBuf> in_buf_, out_buf_;
  std::streambuf* saved_cin_ = nullptr;
  std::streambuf* saved_cout_ = nullptr;
};

// Runs a console with the application: a waiting read handles the
// application's messages, the view draws at the application's update step
// (so repaints are coalesced), and keys typed on the view's terminal reach the
// type-ahead whenever the loop runs.  Made after the console has its view.
class TConsoleBinding {
public:
  TConsoleBinding(TConsole& console, plat::TApplication& app);
  ~TConsoleBinding();
  TConsoleBinding(const TConsoleBinding&) = delete;
  TConsoleBinding& operator=(const TConsoleBinding&) = delete;

private:
  TConsole& console_;
  plat::TApplication& app_;
  int update_id_ = 0;
  int input_id_ = 0;
};

// One attribute: the colours (and face) a run of cells is drawn with, shared
// by all cells that use it.
struct TAttr {
  TFixedFont Font;
  int32_t UseCount = 0;
  uint8_t Byte = 7; // the PC attribute byte of the colours
};

class TAttrManager {
public:
  int32_t AttrIndexOf(const TFixedFont& font);
  void ChangeUseCount(int32_t index, int32_t delta);
  void Clear();
  const TAttr& operator[](int32_t index) const { return entries_[static_cast<size_t>(index)].Attr; }
  bool Live(int32_t index) const {
    return index >= 0 && static_cast<size_t>(index) < entries_.size() &&
           entries_[static_cast<size_t>(index)].Live;
  }
  size_t Slots() const { return entries_.size(); }

private:
  struct Entry {
    TAttr Attr;
    bool Live = false;
    int32_t NextFree = -1;
  };
  std::vector<Entry> entries_;
  int32_t first_free_ = -1;
  int32_t cache_index_ = -1;
};

class TColorConsole : public TConsole {
public:
  TColorConsole();
  ~TColorConsole() override;

  // Background from the high nibble, text from the low nibble.
  void SetTextAttr(uint8_t attr);
  // The colours text is written in now are those of `attr`.
  bool TextAttrIs(uint8_t attr) const {
    return Font.BkColor == ConsolePalette[attr >> 4] && Font.Color == ConsolePalette[attr & 15];
  }
  // The attribute byte the font's colours give.
  static uint8_t AttrByteOf(const TFixedFont& font);
  int WhereX() const { return CursorX() + 1; }
  int WhereY() const { return CursorY() + 1; }
  // The 1-based inclusive rectangle as character and attribute byte per
  // cell, row by row.  With `allocate` the buffer is made exactly that size;
  // otherwise it is used as it is and only grown when too small.  Cells
  // outside the grid read as blanks with attribute 0.
  bool GetScreenText(int x1, int y1, int x2, int y2, bool allocate, std::vector<uint8_t>& buffer);
  // Puts such a rectangle back (cells outside the grid are skipped); the
  // cursor and the current colours stay as they are.
  void PutScreenText(int x1, int y1, int x2, int y2, const std::vector<uint8_t>& buffer);
  uint8_t AttrAt(int x, int y) const { return CellAttr(x, y); }
  const TAttrManager& Attrs() const { return attrs_; }
  int32_t AttrIndexAt(int x, int y) const { return attr_grid_[CellIndex(x, y)]; }

protected:
  void WriteChars(int x, int y, int count, const char* chars) override;
  void FillChars(int x, int y, int count, char c) override;
  void ResizeBuffer() override;
  uint8_t CellAttr(int x, int y) const override;

private:
  void SetAttrRange(size_t start, size_t count);

  // A row's cells of one attribute, side by side.
  struct TAttrRun {
    uint16_t Start = 0, Length = 0;
    int32_t Index = 0;
  };

  TAttrManager attrs_;
  std::vector<int32_t> attr_grid_;
  // Each buffer row as the runs of its cells (cols_ slots a row, the first
  // run_counts_[row] of them used, in column order, covering the row): a
  // write changes the use counts run by run, not cell by cell.
  std::vector<TAttrRun> runs_;
  std::vector<uint16_t> run_counts_;
  std::vector<TAttrRun> run_scratch_;
};

// The system's current colour attribute (initially 7, light grey on black),
// kept by the local interpreters and the caller I/O core.
extern uint8_t CurrentColorAttr;

// The console the sysop sees (the main window's Console1); the local
// interpreters draw on it.  Null until the main window is made.  Setting it
// installs the console services of the global state (ApplyConsoleAttr,
// ConsoleSaveRegion); null puts their defaults back.
TColorConsole* LocalConsole();
void SetLocalConsole(TColorConsole* console);

// How many of the first n bytes are printable (32 and up), tested a word at
// a time: most of what a console is given is plain text.
std::size_t PrintableRun(const char* p, std::size_t n);

} // namespace vel
