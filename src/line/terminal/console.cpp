// Console: the local screen of the call (console.h).
#include "line/terminal/console.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "foundation/global_state.h"
#include "line/line_signals.h"
#include "platform/application.h"

namespace vel {

// Indexed by a nibble of the attribute byte. PaletteIndex finds the index again by comparing
// colours, so the entries must stay distinct for an attribute to survive the way there and back.
const TColor ConsolePalette[16] = {
    RGB(0, 0, 0),       RGB(0, 0, 128),   RGB(0, 128, 0),   RGB(0, 128, 128),
    RGB(128, 0, 0),     RGB(128, 0, 128), RGB(128, 128, 0), RGB(192, 192, 192),
    RGB(128, 128, 128), RGB(0, 0, 255),   RGB(0, 255, 0),   RGB(0, 255, 255),
    RGB(255, 0, 0),     RGB(255, 0, 255), RGB(255, 255, 0), RGB(255, 255, 255)};

uint8_t CurrentColorAttr = 7;

namespace {

TColorConsole* g_local_console = nullptr;
// One read at a time over all consoles: a handler run by a waiting read must
// not start another.
bool g_any_reading = false;
// The consoles that hold std::cin and std::cout; null while the stream has its own buffer.
const TConsole* g_std_input = nullptr;
const TConsole* g_std_output = nullptr;

// What the screen shows for a control character inside a run.
char Shown(unsigned char c) {
  switch (c) {
  case 4:
  case 15:
    return '*';
  case 16:
    return '>';
  case 17:
    return '<';
  case 30:
    return 'A';
  case 31:
    return 'V';
  default:
    return ' ';
  }
}

// Bell, backspace, line feed and carriage return act on the cursor or the speaker; other control
// characters are drawn through Shown.
bool EndsRun(unsigned char c) { return c == 7 || c == 8 || c == 10 || c == 13; }

uint8_t PaletteIndex(TColor c) {
  for (uint8_t i = 0; i < 16; ++i)
    if (ConsolePalette[i] == c)
      return i;
  // A colour outside the palette counts as black.
  return 0;
}

} // namespace

// Length of the leading stretch without control characters. Whole groups of 8 bytes are tested at
// once, then the byte loop finds the exact end in the group that failed or in the short tail.
std::size_t PrintableRun(const char* p, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since p may have any alignment.
    std::memcpy(&w, p + k, 8);
    // Some byte of w is below 32 (a byte of 128 and up counts as plain).
    if (((w - kOnes * 32) & ~w & kHigh) != 0)
      break;
  }
  // Taking 32 from a byte sets its high bit when the byte is below 32, and ~w removes bytes that
  // had it already. So 10 becomes 0xEA and is caught, while 200 becomes 0xA8 and is masked out.
  while (k < n && static_cast<unsigned char>(p[k]) >= 32)
    ++k;
  return k;
}

TColorConsole* LocalConsole() { return g_local_console; }

// Also installs the hooks through which other units reach the console, or resets them for null.
// The hooks look g_local_console up when they run, so they follow a later change.
void SetLocalConsole(TColorConsole* console) {
  g_local_console = console;
  if (console == nullptr) {
    ApplyConsoleAttr.Reset();
    ConsoleSaveRegion.Reset();
    return;
  }
  ApplyConsoleAttr = [] {
    if (g_local_console != nullptr)
      g_local_console->SetTextAttr(CurrentColorAttr);
  };
  ConsoleSaveRegion = [](int left, int top, int right, int bottom, std::vector<uint8_t>& cells) {
    if (g_local_console != nullptr)
      g_local_console->GetScreenText(left, top, right, bottom, true, cells);
  };
}

// The standard text binding: a 128-byte buffer that goes to WriteCodedBuf on
// output and is filled by ReadBuf on input.
class TConsole::TextBuf : public std::streambuf {
public:
  TextBuf(TConsole& console, bool input) : console_(console), input_(input) {
    // An empty get area makes the first read call underflow.
    if (input_)
      setg(buf_, buf_, buf_);
    else
      setp(buf_, buf_ + sizeof buf_);
  }

protected:
  // The full buffer is emptied first, which leaves room for ch. Called with eof it only flushes.
  int_type overflow(int_type ch) override {
    Flush();
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  int sync() override {
    if (!input_)
      Flush();
    return 0;
  }
  int_type underflow() override {
    uint32_t n = console_.ReadBuf(buf_, sizeof buf_);
    if (n == 0)
      return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

private:
  void Flush() {
    auto n = static_cast<uint32_t>(pptr() - pbase());
    if (n > 0)
      console_.WriteCodedBuf(pbase(), n);
    // Puts the write position back to the start of the buffer.
    setp(buf_, buf_ + sizeof buf_);
  }
  TConsole& console_;
  bool input_;
  char buf_[128];
};

// ---------------------------------------------------------------- TConsole

TConsole::TConsole() { ResizeBuffer(); }

TConsole::~TConsole() { ReleaseStdText(); }

// Must run before the text buffers are destroyed, or std::cin and std::cout would be left pointing
// at freed memory.
void TConsole::ReleaseStdText() {
  // Unbinding never throws.
  BindStdInput(false);
  BindStdOutput(false);
  options_.Exclude(coStdInput);
  options_.Exclude(coStdOutput);
}

// The old text is dropped, not reflowed: the buffer comes back blank and the ring starts at row 0
// again. Sizes below 1 become 1, so there is a cell for the cursor to stand on.
void TConsole::SetSize(int cols, int rows) {
  cols_ = std::max(1, cols);
  rows_ = std::max(1, rows);
  ResizeBuffer();
  first_row_ = 0;
  cursor_x_ = std::min(cursor_x_, cols_ - 1);
  cursor_y_ = std::min(cursor_y_, rows_ - 1);
  ResizeScrollRange();
  InvalidateAll();
}

void TConsole::ResizeBuffer() {
  screen_.assign(static_cast<size_t>(cols_) * static_cast<size_t>(rows_), ' ');
}

void TConsole::SetOptions(TConsoleOptions options) {
  // Binding first, so that a refused binding leaves the options as they were.
  if (options.Has(coStdInput) != options_.Has(coStdInput))
    BindStdInput(options.Has(coStdInput));
  if (options.Has(coStdOutput) != options_.Has(coStdOutput))
    BindStdOutput(options.Has(coStdOutput));
  options_ = options;
  ShowCursor();
}

void TConsole::BindStdInput(bool on) {
  if (on) {
    // Checked before anything is changed, so a refusal leaves the stream with the console that has
    // it.
    if (g_std_input != nullptr && g_std_input != this)
      throw std::runtime_error("TConsole.SetOptions: Standard Input is already open");
    in_buf_ = std::make_unique<TextBuf>(*this, true);
    saved_cin_ = std::cin.rdbuf(in_buf_.get());
    g_std_input = this;
  } else if (g_std_input == this) {
    // The stream gets its former buffer back before ours is freed.
    std::cin.rdbuf(saved_cin_);
    g_std_input = nullptr;
    in_buf_.reset();
  }
}

void TConsole::BindStdOutput(bool on) {
  if (on) {
    if (g_std_output != nullptr && g_std_output != this)
      throw std::runtime_error("TConsole.SetOptions: Standard Output is already open");
    // Text written before the binding still goes to the old destination.
    std::cout.flush();
    out_buf_ = std::make_unique<TextBuf>(*this, false);
    saved_cout_ = std::cout.rdbuf(out_buf_.get());
    g_std_output = this;
  } else if (g_std_output == this) {
    // Flushed while our buffer is still installed, so that the characters waiting in it reach this
    // console.
    std::cout.flush();
    std::cout.rdbuf(saved_cout_);
    g_std_output = nullptr;
    out_buf_.reset();
  }
}

// A null view detaches the console, which then goes on as a plain buffer with all of it counted as
// visible.
void TConsole::SetView(plat::TConsoleView* view) {
  view_ = view;
  if (view_ != nullptr)
    view_->Attach(this);
  ResizeScrollRange();
  ShowCursor();
}

void TConsole::SurfaceResized() {
  ResizeScrollRange();
  InvalidateAll();
}

plat::TConsoleCell TConsole::SurfaceCell(int x, int y) const {
  return {static_cast<uint8_t>(CharAt(x, y)), CellAttr(x, y)};
}

uint8_t TConsole::CharAt(int x, int y) const {
  return static_cast<uint8_t>(screen_[CellIndex(x, y)]);
}

uint8_t TConsole::CellAttr(int, int) const { return 7; }

// The cells are copied as one block, so x + count must not pass the end of the row; WriteBuf cuts
// its text to the room left.
void TConsole::WriteChars(int x, int y, int count, const char* chars) {
  std::memcpy(&screen_[CellIndex(x, y)], chars, static_cast<size_t>(count));
}

void TConsole::FillChars(int x, int y, int count, char c) {
  // A fill longer than its row goes on in the next rows, up to the screen end.
  while (count > 0 && y < rows_) {
    // With 80 columns, 30 cells from x = 70 become 10 on this row and 20 on the next.
    int n = std::min(count, cols_ - x);
    std::memset(&screen_[CellIndex(x, y)], c, static_cast<size_t>(n));
    count -= n;
    x = 0;
    ++y;
  }
}

void TConsole::GotoXY(int x, int y) {
  cursor_x_ = std::clamp(x, 0, cols_ - 1);
  cursor_y_ = std::clamp(y, 0, rows_ - 1);
  ShowCursor();
}

// Scrolls still pending are dropped along with the text they were meant for, and the window
// returns to the top left corner.
void TConsole::ClrScr() {
  first_row_ = 0;
  FillChars(0, 0, cols_ * rows_, ' ');
  cursor_x_ = cursor_y_ = 0;
  origin_x_ = origin_y_ = 0;
  pending_dx_ = pending_dy_ = 0;
  scroll_pending_ = false;
  InvalidateAll();
  Repaint();
  ShowCursor();
}

void TConsole::ResetScreen() { ClrScr(); }

// Clears from the cursor to the end of its row; the cursor stays where it is.
void TConsole::ClrEol() {
  FillChars(cursor_x_, cursor_y_, cols_ - cursor_x_, ' ');
  InvalidateSpan(cursor_x_, cols_ - 1);
  Repaint();
}

void TConsole::WriteChar(char c) { WriteCodedBuf(&c, 1); }

void TConsole::WriteString(std::string_view s) {
  WriteCodedBuf(s.data(), static_cast<uint32_t>(s.size()));
}

// Single characters, strings and the bound std::cout all come through here, so a
// ProcessControlCodes handler sees them first and takes the place of WriteBuf.
void TConsole::WriteCodedBuf(const char* buffer, uint32_t count) {
  if (ProcessControlCodes)
    ProcessControlCodes(*this, buffer, count);
  else
    WriteBuf(buffer, count);
}

// Marks columns of the cursor's row, so WriteBuf must call it before LineFeed moves the cursor. An
// empty span (x2 below x1) is ignored.
void TConsole::InvalidateSpan(int x1, int x2) {
  if (view_ != nullptr && x1 <= x2)
    view_->Invalidate(x1, cursor_y_, x2);
}

void TConsole::InvalidateAll() {
  if (view_ != nullptr)
    view_->InvalidateAll();
}

// With coLazyWrite the update is left to Idle.
void TConsole::Repaint() {
  if (view_ != nullptr && !options_.Has(coLazyWrite))
    view_->Update();
}

// Moves down and leaves the column alone; only on the last row does the text scroll.
void TConsole::LineFeed() {
  if (cursor_y_ < rows_ - 1) {
    ++cursor_y_;
    return;
  }
  // The ring turns: the old top row becomes the new, blank, last row.  The
  // origin is lowered so that the window keeps showing the text where it
  // was until the scroll is done.
  first_row_ = (first_row_ + 1) % rows_;
  ++scroll_count_;
  FillChars(0, rows_ - 1, cols_, ' ');
  // May make the origin -1 for a moment. When the whole screen is visible, origin 0 becomes -1 and
  // the scroll by 1 brings it back to 0; with coLazyWrite it stays lowered until the gathered
  // scroll is done.
  --origin_y_;
  InvalidateAll();
  LazyScroll(0, 1);
}

// Alternates between two ways of taking text: plain stretches go straight from the buffer, and
// stretches with control characters are translated into run first. The changed columns of the
// current row are gathered in span_from and span_to and marked before the cursor leaves the row,
// so the view is updated once at the end.
void TConsole::WriteBuf(const char* buffer, uint32_t count) {
  uint32_t i = 0;
  // A span_to of -1 stands for nothing changed yet.
  int span_from = cursor_x_, span_to = -1;
  char run[512];
  const auto put = [&](const char* text, int n) {
    WriteChars(cursor_x_, cursor_y_, n, text);
    span_from = std::min(span_from, cursor_x_);
    cursor_x_ += n;
    span_to = std::max(span_to, cursor_x_ - 1);
  };
  // Text that reaches the last column goes on at the next line's start.
  const auto wrap_at_end = [&] {
    if (cursor_x_ >= cols_) {
      InvalidateSpan(span_from, span_to);
      cursor_x_ = 0;
      LineFeed();
      span_from = 0, span_to = -1;
    }
  };
  while (i < count) {
    // At least 1, since wrap_at_end has moved the cursor off a full row. On 80 columns with the
    // cursor at 78, "hello" puts "he" here and "llo" at the start of the next row.
    const int room = cols_ - cursor_x_;
    // Plain text is written from the buffer as it stands.
    const auto plain = static_cast<uint32_t>(
        PrintableRun(buffer + i, std::min(count - i, static_cast<uint32_t>(room))));
    if (plain > 0) {
      put(buffer + i, static_cast<int>(plain));
      i += plain;
      wrap_at_end();
      continue;
    }
    int n = 0;
    unsigned char ctl = 0;
    // Reached when the next byte is a control character. At least one byte is consumed, so the
    // outer loop gets on.
    while (i < count && n < room && n < static_cast<int>(sizeof run)) {
      auto c = static_cast<unsigned char>(buffer[i]);
      if (c < 32) {
        if (EndsRun(c)) {
          ctl = c;
          ++i;
          break;
        }
        run[n++] = Shown(c);
      } else {
        run[n++] = static_cast<char>(c);
      }
      ++i;
    }
    if (n > 0)
      put(run, n);
    // When a control character ended the run, the row still had room (n < room), so no wrap is
    // needed before acting on it.
    if (ctl == 0) {
      wrap_at_end();
      continue;
    }
    switch (ctl) {
    case 7:
      if (view_ != nullptr)
        view_->Beep();
      break;
    case 8:
      // Backspace moves the cursor without erasing, and it stops at column 0.
      if (cursor_x_ > 0)
        --cursor_x_;
      span_from = std::min(span_from, cursor_x_);
      break;
    case 10:
      InvalidateSpan(span_from, span_to);
      // LineBreak chooses which of the two characters does the other's work too: with LF a line
      // feed also returns to column 0, with CR a return also feeds a line.
      if (LineBreak == TConsoleLineBreak::LF)
        cursor_x_ = 0;
      LineFeed();
      span_from = cursor_x_, span_to = -1;
      break;
    case 13:
      InvalidateSpan(span_from, span_to);
      cursor_x_ = 0;
      if (LineBreak == TConsoleLineBreak::CR)
        LineFeed();
      span_from = 0, span_to = -1;
      break;
    }
  }
  InvalidateSpan(span_from, span_to);
  Repaint();
  if (options_.Has(coAutoTracking))
    TrackCursor();
  // The caret needs moving only where it can be visible outside ReadKey.
  if ((focused_ && options_.Has(coFulltimeCursor)) || key_wait_)
    ShowCursor();
}

// ------------------------------------------------------------ view origin

void TConsole::ResizeScrollRange() {
  // The window is the view's client area, or the whole buffer without a view. The origin is
  // clamped again because the range it may take has changed.
  visible_cols_ = view_ != nullptr ? std::max(1, view_->ClientCols()) : cols_;
  visible_rows_ = view_ != nullptr ? std::max(1, view_->ClientRows()) : rows_;
  max_x_ = std::max(0, cols_ - visible_cols_);
  max_y_ = std::max(0, rows_ - visible_rows_);
  origin_x_ = std::clamp(origin_x_, 0, max_x_);
  origin_y_ = std::clamp(origin_y_, 0, max_y_);
}

void TConsole::ScrollTo(int x, int y) {
  x = std::clamp(x, 0, max_x_);
  y = std::clamp(y, 0, max_y_);
  if (x != origin_x_ || y != origin_y_) {
    origin_x_ = x, origin_y_ = y;
    InvalidateAll();
  }
  ShowCursor();
}

// Gathers scrolls while coLazyWrite is on. With 25 rows, all visible, the limit is 25 / 2 = 12:
// eleven lines stay pending for Idle and the twelfth makes the window move by all twelve.
void TConsole::LazyScroll(int dx, int dy) {
  if (options_.Has(coLazyWrite) && view_ != nullptr) {
    pending_dx_ += dx;
    pending_dy_ += dy;
    // Small scrolls are gathered into one; a large one is done at once.
    if (std::abs(pending_dx_) < std::min(visible_cols_, cols_) / 2 &&
        std::abs(pending_dy_) < std::min(visible_rows_, rows_) / 2) {
      scroll_pending_ = pending_dx_ != 0 || pending_dy_ != 0;
      return;
    }
    dx = pending_dx_, dy = pending_dy_;
    pending_dx_ = pending_dy_ = 0;
    scroll_pending_ = false;
  }
  ScrollTo(origin_x_ + dx, origin_y_ + dy);
}

void TConsole::TrackCursor() {
  if (options_.Has(coLazyWrite))
    track_pending_ = true;
  else
    ScrollToCursor();
}

void TConsole::ScrollToCursor() {
  // Moves the window as little as needed to hold the cursor. With 10 visible rows, origin 0 and
  // cursor row 14, the result is max(5, 0) = 5, so that row 14 is the last one shown.
  ScrollTo(std::max(cursor_x_ - visible_cols_ + 1, std::min(origin_x_, cursor_x_)),
           std::max(cursor_y_ - visible_rows_ + 1, std::min(origin_y_, cursor_y_)));
}

// Does the work that coLazyWrite put off. The gathered scroll comes before the tracking, which
// starts from the origin that the scroll leaves.
void TConsole::Idle() {
  if (scroll_pending_) {
    int dx = pending_dx_, dy = pending_dy_;
    pending_dx_ = pending_dy_ = 0;
    scroll_pending_ = false;
    ScrollTo(origin_x_ + dx, origin_y_ + dy);
  }
  if (track_pending_) {
    track_pending_ = false;
    ScrollToCursor();
  }
  if (view_ != nullptr)
    view_->Update();
}

// ----------------------------------------------------------- focus, caret

void TConsole::SetFocus() {
  focused_ = true;
  ShowCursor();
}

void TConsole::KillFocus() {
  focused_ = false;
  ShowCursor();
}

void TConsole::SetKeyWait(bool waiting) {
  key_wait_ = waiting;
  ShowCursor();
}

void TConsole::ShowCursor() {
  // A key wait shows the caret even without focus. Otherwise it takes focus together with a
  // running read or coFulltimeCursor.
  caret_shown_ = key_wait_ || (focused_ && (reading_ || options_.Has(coFulltimeCursor)));
  if (view_ != nullptr)
    view_->SetCaret(caret_shown_, cursor_x_, cursor_y_);
}

// ------------------------------------------------------------------- keys

void TConsole::KeyChar(char c) {
  // The break is handled first, and the ^C is then queued like another key.
  if (c == 3 && options_.Has(coCheckBreak))
    DoCtrlBreak();
  // A zero is not queued from here, because in the queue it opens the two-byte code of an extended
  // key. Keys beyond the queue's size are dropped.
  if (c != 0 && type_ahead_count_ < sizeof type_ahead_)
    type_ahead_[type_ahead_count_++] = c;
}

// Turns a virtual key into the pair a DOS program reads: 0, then the scan code. F1 becomes 0, 59
// and F10 becomes 0, 68; two ReadKey calls fetch the pair. Keys without a code here are ignored.
void TConsole::KeyDown(uint16_t vk) {
  uint8_t scan = 0;
  switch (vk) {
  case plat::kVkPrior:
    scan = 73;
    break;
  case plat::kVkNext:
    scan = 81;
    break;
  case plat::kVkEnd:
    scan = 79;
    break;
  case plat::kVkHome:
    scan = 71;
    break;
  case plat::kVkLeft:
    scan = 75;
    break;
  case plat::kVkUp:
    scan = 72;
    break;
  case plat::kVkRight:
    scan = 77;
    break;
  case plat::kVkDown:
    scan = 80;
    break;
  case plat::kVkDelete:
    scan = 83;
    break;
  case plat::kVkCancel:
    if (options_.Has(coCheckBreak))
      DoCtrlBreak();
    return;
  default:
    if (vk >= plat::kVkF1 && vk <= plat::kVkF10)
      scan = static_cast<uint8_t>(59 + (vk - plat::kVkF1));
    else
      return;
  }
  // The pair goes in whole or not at all.
  if (type_ahead_count_ + 2 <= sizeof type_ahead_) {
    type_ahead_[type_ahead_count_++] = 0;
    type_ahead_[type_ahead_count_++] = static_cast<char>(scan);
  }
}

void TConsole::PollView() {
  if (view_ != nullptr)
    view_->PollInput();
}

// Messages are processed only when nothing is queued, so handlers may run inside this call.
bool TConsole::KeyPressed() {
  if (type_ahead_count_ > 0)
    return true;
  PollView();
  if (pump_.ProcessMessages)
    pump_.ProcessMessages();
  return type_ahead_count_ > 0;
}

char TConsole::ReadKey() {
  ScrollToCursor();
  if (type_ahead_count_ == 0)
    PollView();
  if (type_ahead_count_ == 0)
    SetFocus();
  // Tested before a key is taken, so a nested read throws even when keys are waiting.
  if (reading_ || g_any_reading)
    throw EInvalidOperation("Read already active");
  if (type_ahead_count_ == 0) {
    reading_ = true;
    g_any_reading = true;
    ShowCursor();
    // Clears both flags on the way out, also when a message handler throws; otherwise later reads
    // on every console would be refused.
    struct Done {
      TConsole& c;
      ~Done() {
        c.reading_ = false;
        g_any_reading = false;
        c.ShowCursor();
      }
    } done{*this};
    while (type_ahead_count_ == 0 && !(pump_.Terminated && pump_.Terminated())) {
      // Brings lazily written output to the screen before the wait for a key.
      Idle();
      if (pump_.HandleMessage)
        pump_.HandleMessage();
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      PollView();
    }
  }
  if (type_ahead_count_ == 0)
    return 0; // the application is ending
  char c = type_ahead_[0];
  // The count is lowered first and is then the number of keys left to move: with 3 queued, 2 move
  // down.
  std::memmove(type_ahead_, type_ahead_ + 1, --type_ahead_count_);
  return c;
}

// Reads and echoes one line, ended by a return, a zero or, with coCheckEOF, ^Z. Other control
// characters are ignored.
uint32_t TConsole::ReadBuf(char* buffer, uint32_t size) {
  uint32_t n = 0;
  for (;;) {
    char c = ReadKey();
    auto u = static_cast<unsigned char>(c);
    if (u == 8) {
      // Goes back no further than the start of this input, so a prompt before it stays.
      if (n > 0) {
        --n;
        WriteChar(8);
      }
    } else if (u >= 32) {
      // With a size of 128 up to 126 characters are taken; further ones are neither stored nor
      // echoed.
      if (n + 2 < size) {
        buffer[n++] = c;
        WriteChar(c);
      }
    } else if (u == 0 || u == 13 || (u == 26 && options_.Has(coCheckEOF))) {
      // The ending character (and the line feed after a return) always fit:
      // characters stop two short of the size.
      if (n < size)
        buffer[n++] = c;
      if (u == 13) {
        if (n < size)
          buffer[n++] = 10;
        WriteString("\r\n");
      }
      break;
    }
  }
  ScrollToCursor();
  return n;
}

// ---------------------------------------------------------- TConsoleBinding

TConsoleBinding::TConsoleBinding(TConsole& console, plat::TApplication& app)
    : console_(console), app_(app) {
  // The pump, the hook and the input handler hold references to the console and the application,
  // so both must outlive the binding.
  console_.SetPump({[this] { app_.ProcessMessages(); }, [this] { app_.HandleMessage(); },
                    [this] { return app_.Terminated(); }});
  update_id_ = app_.AddUpdateHook([this] { console_.Idle(); });
  if (auto* view = console_.View(); view != nullptr && view->InputFd() >= 0)
    input_id_ = app_.AddInputSource(view->InputFd(), [this, fd = view->InputFd()] {
      // The view is asked for again, since it may have been changed after the descriptor was
      // registered.
      if (console_.View() != nullptr)
        console_.View()->PollInput();
      // A terminal that went stays readable for ever: it is dropped, and the
      // node acts as on the hang-up signal (which comes only to a process
      // whose controlling terminal it was).
      pollfd p{fd, POLLIN, 0};
      // A timeout of 0 only inspects the descriptor and does not wait.
      if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        app_.RemoveInputSource(input_id_);
        // Keeps the destructor from removing the source a second time.
        input_id_ = 0;
        NoteTerminalHangUp();
      }
    });
}

TConsoleBinding::~TConsoleBinding() {
  if (input_id_ != 0)
    app_.RemoveInputSource(input_id_);
  app_.RemoveUpdateHook(update_id_);
  // An empty pump makes a later ReadKey fall back on sleeping between polls.
  console_.SetPump({});
}

// ------------------------------------------------------------ TAttrManager

int32_t TAttrManager::AttrIndexOf(const TFixedFont& font) {
  auto same = [&](const TAttr& a) {
    return a.Font.Color == font.Color && a.Font.BkColor == font.BkColor && a.Font.SameFace(font);
  };
  if (Live(cache_index_) && same((*this)[cache_index_]))
    return cache_index_;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].Live && same(entries_[i].Attr)) {
      cache_index_ = static_cast<int32_t>(i);
      return cache_index_;
    }
  }
  int32_t index;
  if (first_free_ >= 0) {
    index = first_free_;
    first_free_ = entries_[static_cast<size_t>(index)].NextFree;
  } else {
    index = static_cast<int32_t>(entries_.size());
    entries_.emplace_back();
  }
  Entry& e = entries_[static_cast<size_t>(index)];
  // The attribute byte is worked out once here, so CellAttr needs no palette search per cell.
  e.Attr = TAttr{font, 0, TColorConsole::AttrByteOf(font)};
  e.Live = true;
  e.NextFree = -1;
  cache_index_ = index;
  return index;
}

// The count is the number of cells that show the entry. When it falls to 0 the slot goes to the
// head of the free list and its index may later stand for another font.
void TAttrManager::ChangeUseCount(int32_t index, int32_t delta) {
  if (!Live(index))
    return;
  Entry& e = entries_[static_cast<size_t>(index)];
  e.Attr.UseCount += delta;
  if (e.Attr.UseCount <= 0) {
    e.Live = false;
    e.Attr = TAttr{};
    e.NextFree = first_free_;
    first_free_ = index;
    if (cache_index_ == index)
      cache_index_ = -1;
  }
}

// Makes all indices held elsewhere void; ResizeBuffer rebuilds the grid and the runs straight
// after.
void TAttrManager::Clear() {
  entries_.clear();
  first_free_ = -1;
  cache_index_ = -1;
}

// ----------------------------------------------------------- TColorConsole

TColorConsole::TColorConsole() { ResizeBuffer(); }

TColorConsole::~TColorConsole() {
  // Done here as well as in the base destructor, so that output still buffered is written while
  // the colour grid exists.
  ReleaseStdText();
  if (g_local_console == this)
    SetLocalConsole(nullptr);
}

// Foreground in the low nibble, background in the high one: dark red (4) on dark blue (1) gives 4
// + 16 = 20.
uint8_t TColorConsole::AttrByteOf(const TFixedFont& font) {
  return static_cast<uint8_t>(PaletteIndex(font.Color) + PaletteIndex(font.BkColor) * 16);
}

// Sets the colours for what is written next; cells already on the screen keep theirs.
void TColorConsole::SetTextAttr(uint8_t attr) {
  Font.BkColor = ConsolePalette[attr >> 4];
  Font.Color = ConsolePalette[attr & 15];
}

// Colours are kept twice: attr_grid_ has an index for each cell for quick lookup, and runs_ has
// each row's stretches of equal index, with cols_ slots reserved per row. A blank screen is one
// run per row, and its single entry is used by every cell.
void TColorConsole::ResizeBuffer() {
  TConsole::ResizeBuffer();
  attrs_.Clear();
  const size_t cells = screen_.size();
  int32_t index = attrs_.AttrIndexOf(Font);
  attrs_.ChangeUseCount(index, static_cast<int32_t>(cells));
  attr_grid_.assign(cells, index);
  const auto cols = static_cast<size_t>(cols_);
  runs_.assign(static_cast<size_t>(rows_) * cols, TAttrRun{});
  for (size_t row = 0; row < static_cast<size_t>(rows_); ++row)
    runs_[row * cols] = TAttrRun{0, static_cast<uint16_t>(cols_), index};
  run_counts_.assign(static_cast<size_t>(rows_), 1);
  // Room for a full row of runs and the two more that a splice can bring.
  run_scratch_.assign(cols + 2, TAttrRun{});
}

// Gives the cells the attribute of Font and splices them into the row's runs, which must cover the
// row without gaps. In an 80-column row of A, 5 cells of B at column 10 leave A 0-9, B 10-14 and A
// 15-79; A's use count falls by 5 and B's rises by 5.
void TColorConsole::SetAttrRange(size_t start, size_t count) {
  if (count == 0)
    return;
  const int32_t index = attrs_.AttrIndexOf(Font);
  // A range lies within one row.
  const auto cols = static_cast<size_t>(cols_);
  const size_t row = start / cols;
  const size_t from = start - row * cols, to = from + count;
  TAttrRun* runs = runs_.data() + row * cols;
  const size_t n = run_counts_[row];
  size_t first = 0;
  // Ends without a bound check because the runs reach the end of the row.
  while (runs[first].Start + runs[first].Length <= from)
    ++first;
  // Text mostly lands on cells of its own colour (a row of it, the blank
  // row a scroll brought in): nothing changes.
  if (runs[first].Index == index && runs[first].Start + runs[first].Length >= to)
    return;
  // Raised first, so that cells keeping their attribute never free it.
  attrs_.ChangeUseCount(index, static_cast<int32_t>(count));
  TAttrRun* out = run_scratch_.data();
  size_t k = 0;
  // Joins neighbours with the same index, which keeps a row from having more runs than cells.
  const auto add = [&](size_t at, size_t length, int32_t idx) {
    if (k > 0 && out[k - 1].Index == idx)
      out[k - 1].Length = static_cast<uint16_t>(out[k - 1].Length + length);
    else
      out[k++] = TAttrRun{static_cast<uint16_t>(at), static_cast<uint16_t>(length), idx};
  };
  for (size_t i = 0; i < first; ++i)
    out[k++] = runs[i];
  size_t i = first;
  if (runs[i].Start < from)
    add(runs[i].Start, from - runs[i].Start, runs[i].Index);
  add(from, count, index);
  for (; i < n; ++i) {
    const size_t rs = runs[i].Start, re = rs + runs[i].Length;
    if (rs >= to) {
      add(rs, re - rs, runs[i].Index);
      continue;
    }
    // Only the overlap with the range is given up. A run that starts before the range or ends
    // after it keeps its other cells.
    attrs_.ChangeUseCount(runs[i].Index,
                          -static_cast<int32_t>(std::min(re, to) - std::max(rs, from)));
    if (re > to)
      add(to, re - to, runs[i].Index);
  }
  // Built in the scratch row first, because one run can become three and would overwrite runs not
  // yet read.
  std::copy_n(out, k, runs);
  run_counts_[row] = static_cast<uint16_t>(k);
  // Two cells a store, eight a turn.
  int32_t* cell = attr_grid_.data() + start;
  // Both halves hold the same index, so byte order does not matter.
  const uint64_t two = static_cast<uint64_t>(static_cast<uint32_t>(index)) * 0x100000001ULL;
  size_t left = count;
  for (; left >= 8; left -= 8, cell += 8) {
    std::memcpy(cell, &two, 8);
    std::memcpy(cell + 2, &two, 8);
    std::memcpy(cell + 4, &two, 8);
    std::memcpy(cell + 6, &two, 8);
  }
  for (; left > 0; --left)
    *cell++ = index;
}

void TColorConsole::WriteChars(int x, int y, int count, const char* chars) {
  SetAttrRange(CellIndex(x, y), static_cast<size_t>(count));
  TConsole::WriteChars(x, y, count, chars);
}

void TColorConsole::FillChars(int x, int y, int count, char c) {
  // Splits the fill into rows just as the base class does, since SetAttrRange takes a range within
  // one row; the characters are then filled by the base in one call.
  int rest = count, fx = x;
  for (int fy = y; rest > 0 && fy < rows_; ++fy) {
    int n = std::min(rest, cols_ - fx);
    SetAttrRange(CellIndex(fx, fy), static_cast<size_t>(n));
    rest -= n;
    fx = 0;
  }
  TConsole::FillChars(x, y, count, c);
}

uint8_t TColorConsole::CellAttr(int x, int y) const {
  int32_t index = attr_grid_[CellIndex(x, y)];
  return attrs_.Live(index) ? attrs_[index].Byte : 0;
}

// Corners are 1-based and inclusive. Each cell gives two bytes, character then attribute, so a
// full 80 by 25 screen takes 4000. Cells off the screen read as a space with attribute 0. With
// `allocate` the buffer gets exactly this size; without it the buffer only grows, and bytes past
// the region stay.
bool TColorConsole::GetScreenText(int x1, int y1, int x2, int y2, bool allocate,
                                  std::vector<uint8_t>& buffer) {
  if (y2 < y1 || x2 < x1) {
    if (allocate)
      buffer.clear();
    return true;
  }
  const size_t need = static_cast<size_t>(x2 - x1 + 1) * static_cast<size_t>(y2 - y1 + 1) * 2;
  if (allocate)
    buffer.assign(need, 0);
  else if (buffer.size() < need)
    buffer.resize(need);
  size_t k = 0;
  for (int y = y1; y <= y2; ++y) {
    for (int x = x1; x <= x2; ++x) {
      bool inside = x >= 1 && y >= 1 && x <= cols_ && y <= rows_;
      buffer[k++] = inside ? CharAt(x - 1, y - 1) : ' ';
      buffer[k++] = inside ? CellAttr(x - 1, y - 1) : 0;
    }
  }
  return true;
}

// Puts back what GetScreenText saved, in the same layout. Cells go through WriteChars, so saved
// control characters are stored as they are and the cursor does not move.
void TColorConsole::PutScreenText(int x1, int y1, int x2, int y2,
                                  const std::vector<uint8_t>& buffer) {
  if (y2 < y1 || x2 < x1)
    return;
  // SetTextAttr changes Font for each cell, so the writing colours are put back on both ways out.
  const TFixedFont keep = Font;
  size_t k = 0;
  for (int y = y1; y <= y2; ++y) {
    // k advances in the loop header, so cells skipped off the screen still use up their two bytes.
    for (int x = x1; x <= x2; ++x, k += 2) {
      // A buffer that is too short ends the copy; what was written so far is shown.
      if (k + 1 >= buffer.size()) {
        Font = keep;
        InvalidateAll();
        Repaint();
        return;
      }
      if (x < 1 || y < 1 || x > cols_ || y > rows_)
        continue;
      SetTextAttr(buffer[k + 1]);
      char c = static_cast<char>(buffer[k]);
      WriteChars(x - 1, y - 1, 1, &c);
    }
  }
  Font = keep;
  InvalidateAll();
  Repaint();
}

} // namespace vel
