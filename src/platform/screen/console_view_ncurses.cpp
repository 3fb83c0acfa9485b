/*
 * Paints the cells of a surface into one ncurses window, lays numbered panes over it, and turns
 * terminal input into keys. Most setters record new state and raise a dirty flag; Update then
 * composes the window, the panes and the cursor, and sends the result to the terminal in one
 * doupdate. PollInput drains waiting keys and passes them through Deliver, where KeyFilter has the
 * first say and the surface the second. Place rebuilds the window whenever the placement or the
 * terminal size changes. Curses works on a current screen, so entry points select theirs with
 * set_term before touching it.
 */
#include "platform/screen/console_view_ncurses.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Must stand before curses.h, which declares the wide-character calls used here (setcchar,
// mvwadd_wch, wget_wch) only when it is set.
#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "platform/text_conversion.h"

namespace vel::plat {

namespace {

// PC colour index (blue = 1, red = 4) to curses colour (red = 1, blue = 4).
constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// The glyphs need a UTF-8 character type; the sysop's terminal speaks UTF-8.
void UseUtf8Locale() {
  // Takes the character type from the environment first, and falls back to C.UTF-8 only when that
  // codeset is not UTF-8. This has to happen before newterm, since ncurses reads the locale when
  // it starts.
  std::setlocale(LC_CTYPE, "");
  const char* set = nl_langinfo(CODESET);
  if (set == nullptr || std::strcmp(set, "UTF-8") != 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");
}

} // namespace

std::unique_ptr<TNcursesConsoleView> TNcursesConsoleView::Open(FILE* in, FILE* out, bool own) {
  UseUtf8Locale();
  std::unique_ptr<TNcursesConsoleView> view(new TNcursesConsoleView());
  // Recorded before newterm can fail: on the null return below, the destructor of view then closes
  // the stream.
  if (own)
    view->owned_ = out ? out : in;
  view->screen_ = newterm(nullptr, out ? out : stdout, in ? in : stdin);
  view->input_fd_ = fileno(in ? in : stdin);
  view->output_fd_ = fileno(out ? out : stdout);
  if (view->screen_ == nullptr)
    return nullptr;
  set_term(view->screen_);
  raw(); // Ctrl-C and Ctrl-Z are keys of the console, as in its window
  noecho();
  // Leaves the Enter key as code 13 instead of turning it into a newline, so it matches what
  // KEY_ENTER delivers in PollInput.
  nonl();
  // Milliseconds ncurses waits after an Escape byte for the rest of a key sequence; a short wait
  // keeps a lone Escape prompt.
  set_escdelay(25);
  if (has_colors()) {
    start_color();
    // PairFor numbers its pairs up to 1 + 15 + 15 * 16 = 256 in this mode, so the terminal must
    // offer more than 256 pairs as well as 16 colours.
    view->colours16_ = COLORS >= 16 && COLOR_PAIRS > 256;
  }
  view->Place();
  return view;
}

TNcursesConsoleView::~TNcursesConsoleView() {
  if (screen_ != nullptr) {
    set_term(screen_);
    // Windows go before their screen, and the cursor is made visible again before endwin hands the
    // terminal back.
    if (win_ != nullptr)
      delwin(win_);
    for (auto& [id, pane] : panes_)
      delwin(pane.Win);
    curs_set(1);
    endwin();
    delscreen(screen_);
  }
  if (owned_ != nullptr)
    std::fclose(owned_);
}

void TNcursesConsoleView::SetPlacement(int top, int left, int rows, int cols) {
  top_ = top, left_ = left, want_rows_ = rows, want_cols_ = cols;
  Place();
  if (surface_ != nullptr)
    surface_->SurfaceResized();
}

// Replaces the window by one of the wanted size. A wanted size of 0 takes what is left: with 25
// terminal rows and top_ at 5 the window gets 20. Sizes are held to at least 1, because newwin
// reads 0 as "to the edge". The new window is empty and has default input modes, so the modes are
// set again and both dirty flags are raised. Panes are left as they are.
void TNcursesConsoleView::Place() {
  set_term(screen_);
  int max_y = 0, max_x = 0;
  getmaxyx(stdscr, max_y, max_x);
  int rows = want_rows_ > 0 ? want_rows_ : max_y - top_;
  int cols = want_cols_ > 0 ? want_cols_ : max_x - left_;
  if (rows < 1)
    rows = 1;
  if (cols < 1)
    cols = 1;
  if (win_ != nullptr)
    delwin(win_);
  win_ = newwin(rows, cols, top_, left_);
  // Makes wget_wch return ERR when no key waits, which is what ends the loop in PollInput.
  nodelay(win_, TRUE);
  keypad(win_, TRUE);
  scrollok(win_, FALSE);
  dirty_ = true;
  caret_dirty_ = true;
}

int TNcursesConsoleView::ClientCols() const { return win_ ? getmaxx(win_) : 0; }
int TNcursesConsoleView::ClientRows() const { return win_ ? getmaxy(win_) : 0; }

// The range is ignored: a repaint redraws the whole window, and curses sends just the cells that
// differ.
void TNcursesConsoleView::Invalidate(int, int, int) { dirty_ = true; }
void TNcursesConsoleView::InvalidateAll() { dirty_ = true; }

void TNcursesConsoleView::SetCaret(bool shown, int x, int y) {
  if (shown != caret_shown_ || x != caret_x_ || y != caret_y_)
    caret_dirty_ = true;
  caret_shown_ = shown, caret_x_ = x, caret_y_ = y;
}

void TNcursesConsoleView::Beep() {
  set_term(screen_);
  beep();
}

void TNcursesConsoleView::SetTitle(const std::string& title) {
  // Control bytes would end the title sequence and start another.
  std::string osc = "\x1b]2;";
  for (const char ch : title)
    if (static_cast<unsigned char>(ch) >= 32 && ch != 127)
      osc += ch;
  osc += '\a';
  // Written straight to the descriptor, outside curses. A short write continues from where it
  // stopped, and an interrupted one is tried again.
  for (size_t done = 0; done < osc.size();) {
    const ssize_t n = write(output_fd_, osc.data() + done, osc.size() - done);
    if (n <= 0 && errno != EINTR)
      break;
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
}

void TNcursesConsoleView::SetBlinking(bool on) {
  if (on == blinking_)
    return;
  blinking_ = on;
  // Bit 7 of an attribute changes meaning here, so the cached pairs are stale: 0x9F has background
  // 9 without blinking and background 1 with it.
  std::fill(std::begin(made_), std::end(made_), false);
  dirty_ = true;
}

// The pair number is computed from the colours, so the same colours give the same pair again. With
// 16 colours, 0x1E (14 on 1) is 1 + 14 + 16 = 31. With 8 colours the bright bits are dropped,
// giving 1 + 6 + 8 = 15, and DrawCell supplies the brightness as bold.
short TNcursesConsoleView::PairFor(uint8_t attr) {
  // Pairs are made on first use; pair 0 is the terminal's own default.
  int fg = attr & 15, bg = blinking_ ? (attr >> 4) & 7 : attr >> 4;
  short pair;
  if (colours16_) {
    pair = static_cast<short>(1 + fg + bg * 16);
    static_assert(sizeof(short) >= 2);
    short f = static_cast<short>(kCursesColour[fg & 7] + (fg & 8));
    short b = static_cast<short>(kCursesColour[bg & 7] + (bg & 8));
    init_pair(pair, f, b);
  } else {
    pair = static_cast<short>(1 + (fg & 7) + (bg & 7) * 8);
    init_pair(pair, kCursesColour[fg & 7], kCursesColour[bg & 7]);
  }
  return pair;
}

// Does nothing while suspended or when no flag is up. A caret change alone skips the cell loop.
// Everything is staged with wnoutrefresh and the last window staged decides where the cursor ends,
// so the order of the steps below matters.
void TNcursesConsoleView::Update() {
  if (surface_ == nullptr || win_ == nullptr || suspended_ || (!dirty_ && !caret_dirty_))
    return;
  set_term(screen_);
  const int ox = surface_->SurfaceOriginX(), oy = surface_->SurfaceOriginY();
  const int cols = surface_->SurfaceCols(), rows = surface_->SurfaceRows();
  if (dirty_) {
    touchwin(win_);
    const int wrows = getmaxy(win_), wcols = getmaxx(win_);
    for (int r = 0; r < wrows; ++r) {
      for (int c = 0; c < wcols; ++c) {
        int x = ox + c, y = oy + r;
        // Cells outside the surface are painted as blanks with attribute 0, which clears leftovers
        // when the window is larger than the surface.
        TConsoleCell cell{' ', 0};
        if (x >= 0 && y >= 0 && x < cols && y < rows)
          cell = surface_->SurfaceCell(x, y);
        DrawCell(win_, r, c, cell);
      }
    }
    dirty_ = false;
  }
  // Surface coordinates become window coordinates; a caret scrolled out of the window is hidden.
  int cx = caret_x_ - ox, cy = caret_y_ - oy;
  bool inside = cx >= 0 && cy >= 0 && cx < getmaxx(win_) && cy < getmaxy(win_);
  if (caret_shown_ && inside) {
    wmove(win_, cy, cx);
    curs_set(1);
  } else {
    curs_set(0);
  }
  caret_dirty_ = false;
  wnoutrefresh(win_);
  // The panes lie over the console: drawn after it, in the order of their ids.
  for (auto& [id, pane] : panes_) {
    // Touched in full, because the console staged just before may have overwritten any of its
    // cells.
    touchwin(pane.Win);
    wnoutrefresh(pane.Win);
  }
  // The caret of a pane is the last window refreshed: the cursor stays there.
  auto caret_pane = panes_.find(pane_caret_id_);
  if (caret_pane != panes_.end() && pane_caret_x_ >= 0 && pane_caret_y_ >= 0 &&
      pane_caret_x_ < getmaxx(caret_pane->second.Win) &&
      pane_caret_y_ < getmaxy(caret_pane->second.Win)) {
    wmove(caret_pane->second.Win, pane_caret_y_, pane_caret_x_);
    wnoutrefresh(caret_pane->second.Win);
    curs_set(1);
  } else if (!panes_.empty() && (!caret_shown_ || !inside)) {
    curs_set(0);
  } else if (!panes_.empty()) {
    // The console's caret, unless a pane covers its cell: the console is
    // refreshed once more, which changes no cell and leaves the cursor there.
    int row = 0, col = 0;
    getbegyx(win_, row, col);
    row += cy, col += cx;
    bool covered = false;
    for (auto& [id, pane] : panes_) {
      int top = 0, left = 0;
      getbegyx(pane.Win, top, left);
      covered = covered || (row >= top && row < top + getmaxy(pane.Win) && col >= left &&
                            col < left + getmaxx(pane.Win));
    }
    if (covered) {
      curs_set(0);
    } else {
      wmove(win_, cy, cx);
      wnoutrefresh(win_);
    }
  }
  doupdate();
}

void TNcursesConsoleView::SetPaneCaret(int id, bool shown, int x, int y) {
  // Hiding affects only the pane that owns the caret now: a hide from another id leaves the
  // present owner in place.
  const int want = shown ? id : (id == pane_caret_id_ ? -1 : pane_caret_id_);
  if (want != pane_caret_id_ || (shown && (x != pane_caret_x_ || y != pane_caret_y_)))
    caret_dirty_ = true;
  pane_caret_id_ = want;
  if (shown)
    pane_caret_x_ = x, pane_caret_y_ = y;
}

// Asks the terminal itself for its size, so a change is found without a resize key. A failed query
// or a zero size is ignored. True means the window was rebuilt and the surface told.
bool TNcursesConsoleView::PollSize() {
  if (screen_ == nullptr || suspended_)
    return false;
  winsize ws{};
  if (ioctl(output_fd_, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0)
    return false;
  set_term(screen_);
  if (ws.ws_row == getmaxy(stdscr) && ws.ws_col == getmaxx(stdscr))
    return false;
  resize_term(ws.ws_row, ws.ws_col);
  Place();
  if (surface_ != nullptr)
    surface_->SurfaceResized();
  return true;
}

void TNcursesConsoleView::Suspend() {
  if (suspended_ || screen_ == nullptr)
    return;
  set_term(screen_);
  // Saves the curses terminal modes before endwin, for reset_prog_mode in Resume to bring back.
  def_prog_mode();
  endwin();
  suspended_ = true;
}

void TNcursesConsoleView::Resume() {
  if (!suspended_)
    return;
  // Cleared first, since Update returns at once while it is set.
  suspended_ = false;
  set_term(screen_);
  reset_prog_mode();
  // What the program left on the terminal is unknown: all of it is drawn.
  clearok(curscr, TRUE);
  dirty_ = true;
  caret_dirty_ = true;
  Update();
}

// Bits that the pair cannot carry become curses attributes: bold for a bright foreground with 8
// colours, blink for bit 7 when it is not a bright background. Without colour, a background number
// above the foreground shows as reverse: 0x70 is reversed, 0x07 is not.
void TNcursesConsoleView::DrawCell(_win_st* w, int r, int c, TConsoleCell cell) {
  attr_t a = A_NORMAL;
  short pair = 0;
  if (has_colors()) {
    if (!made_[cell.Attr]) {
      pairs_[cell.Attr] = PairFor(cell.Attr);
      made_[cell.Attr] = true;
    }
    pair = pairs_[cell.Attr];
    if (!colours16_ && (cell.Attr & 0x08))
      a |= A_BOLD;
    if ((!colours16_ || blinking_) && (cell.Attr & 0x80))
      a |= A_BLINK;
  } else if ((cell.Attr >> 4) > (cell.Attr & 15)) {
    a |= A_REVERSE;
  }
  wchar_t wch[2] = {static_cast<wchar_t>(Cp866Glyph(cell.Ch)), 0};
  cchar_t cc;
  setcchar(&cc, wch, a, pair, nullptr);
  mvwadd_wch(w, r, c, &cc); // ERR in the bottom right cell, drawn anyway
}

int TNcursesConsoleView::ScreenCols() const {
  set_term(screen_);
  return getmaxx(stdscr);
}
int TNcursesConsoleView::ScreenRows() const {
  set_term(screen_);
  return getmaxy(stdscr);
}

// Replaces any pane with this id. The canvas is cut at the right and bottom edges of the terminal;
// a negative corner, or nothing left after the cut, leaves no pane. Cells are drawn into the
// window now, so the canvas is not needed afterwards, but nothing reaches the terminal before
// Update.
void TNcursesConsoleView::SetPane(int id, int top, int left, const TCellCanvas& cells) {
  set_term(screen_);
  RemovePane(id);
  const int rows = std::min(cells.Rows(), getmaxy(stdscr) - top);
  const int cols = std::min(cells.Cols(), getmaxx(stdscr) - left);
  if (rows < 1 || cols < 1 || top < 0 || left < 0)
    return;
  Pane p;
  p.Win = newwin(rows, cols, top, left);
  if (p.Win == nullptr)
    return;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      DrawCell(p.Win, r, c, cells.At(c, r));
  panes_[id] = p;
  caret_dirty_ = true;
}

void TNcursesConsoleView::RemovePane(int id) {
  auto it = panes_.find(id);
  if (it == panes_.end())
    return;
  set_term(screen_);
  // What the pane covered beside the console is blank again.
  werase(it->second.Win);
  wnoutrefresh(it->second.Win);
  delwin(it->second.Win);
  panes_.erase(it);
  if (id == pane_caret_id_)
    pane_caret_id_ = -1;
  // The next Update must redraw the console and the remaining panes over the blanked area.
  dirty_ = true;
}

// A nonzero Vk goes to the surface as a key, anything else as a character. Back-tab is offered to
// the filter alone. The caller must have checked surface_, which is used here unchecked.
void TNcursesConsoleView::Deliver(const TKey& k) {
  if (KeyFilter && KeyFilter(k))
    return;
  if (k.Alt)
    return; // the console has no Alt keys
  if (k.Vk != 0) {
    if (k.Vk != kVkBackTab)
      surface_->SurfaceKeyDown(k.Vk);
  } else {
    surface_->SurfaceChar(k.Ch);
  }
}

void TNcursesConsoleView::PollInput() {
  if (surface_ == nullptr || win_ == nullptr || suspended_)
    return;
  set_term(screen_);
  wint_t ch = 0;
  int kind;
  bool held = false; // a key read after an Escape, still to be handled
  // A held key is taken first without reading, so wget_wch cannot overwrite it.
  while (held || (kind = wget_wch(win_, &ch)) != ERR) {
    held = false;
    if (kind == KEY_CODE_YES) {
      switch (ch) {
      case KEY_PPAGE:
        Deliver(TKey{kVkPrior, 0, false});
        break;
      case KEY_NPAGE:
        Deliver(TKey{kVkNext, 0, false});
        break;
      case KEY_END:
        Deliver(TKey{kVkEnd, 0, false});
        break;
      case KEY_HOME:
        Deliver(TKey{kVkHome, 0, false});
        break;
      case KEY_LEFT:
        Deliver(TKey{kVkLeft, 0, false});
        break;
      case KEY_UP:
        Deliver(TKey{kVkUp, 0, false});
        break;
      case KEY_RIGHT:
        Deliver(TKey{kVkRight, 0, false});
        break;
      case KEY_DOWN:
        Deliver(TKey{kVkDown, 0, false});
        break;
      case KEY_DC:
        Deliver(TKey{kVkDelete, 0, false});
        break;
      case KEY_BACKSPACE:
        Deliver(TKey{0, 8, false});
        break;
      case KEY_ENTER:
        Deliver(TKey{0, 13, false});
        break;
      case KEY_BTAB:
        Deliver(TKey{kVkBackTab, 0, false});
        break;
      case KEY_RESIZE:
        Place();
        surface_->SurfaceResized();
        break;
      default:
        // Function keys map by offset: F3 becomes kVkF1 + 2.
        if (ch >= static_cast<wint_t>(KEY_F(1)) && ch <= static_cast<wint_t>(KEY_F(10)))
          Deliver(TKey{static_cast<uint16_t>(kVkF1 + (ch - KEY_F(1))), 0, false});
        break;
      }
      continue;
    }
    if (ch == 27) {
      // Escape and a key at once: the terminal's Alt and that key.
      wint_t next = 0;
      const int k2 = wget_wch(win_, &next);
      // "[" and "O" begin the terminal's own sequences: no Alt keys.
      if (k2 == OK && next > ' ' && next < 128 && next != '[' && next != 'O') {
        Deliver(TKey{0, static_cast<uint8_t>(next), true});
        continue;
      }
      Deliver(TKey{0, 27, false});
      if (k2 != ERR) {
        // The second key was no Alt combination, so it goes round the loop as a key of its own.
        // Two Escapes in a row are thus delivered as two.
        ch = next, kind = k2, held = true;
      }
      continue;
    }
    if (ch == 127) { // the terminal's backspace key
      Deliver(TKey{0, 8, false});
    } else if (ch != 0 && ch < 128) {
      Deliver(TKey{0, static_cast<uint8_t>(ch), false});
    } else if (int oem = UnicodeToCp866(static_cast<char32_t>(ch)); oem > 0) {
      Deliver(TKey{0, static_cast<uint8_t>(oem), false});
    }
  }
}

} // namespace vel::plat
