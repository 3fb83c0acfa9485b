// The local console drawn on a terminal with ncurses: 16 colours, CP866 shown
// as its Unicode glyphs, the caret, and a repaint only when the console asks
// for one (at idle), never per character.
#pragma once
#include <cstdio>
#include <map>
#include <memory>

#include "platform/screen/console_view.h"

struct screen;
struct _win_st;

namespace vel::plat {

class TNcursesConsoleView : public TConsoleView {
public:
  // Starts curses on a terminal's streams; null for standard input and
  // output.  Null when the terminal cannot be started.  With `own` the view
  // closes the stream (one stream for both) when it goes, or at once on failure.
  static std::unique_ptr<TNcursesConsoleView> Open(FILE* in = nullptr, FILE* out = nullptr,
                                                   bool own = false);
  ~TNcursesConsoleView() override;
  TNcursesConsoleView(const TNcursesConsoleView&) = delete;
  TNcursesConsoleView& operator=(const TNcursesConsoleView&) = delete;

  // The part of the terminal the console occupies (the main window keeps the
  // rest); rows or cols of 0 reach to the terminal's edge.
  void SetPlacement(int top, int left, int rows, int cols);

  void Invalidate(int x1, int y, int x2) override;
  void InvalidateAll() override;
  void SetCaret(bool shown, int x, int y) override;
  void Beep() override;
  void SetTitle(const std::string& title) override;
  void SetBlinking(bool on) override;
  void Update() override;
  void PollInput() override;
  int ClientCols() const override;
  int ClientRows() const override;
  int InputFd() const override { return input_fd_; }
  int ScreenCols() const override;
  int ScreenRows() const override;
  void SetPane(int id, int top, int left, const TCellCanvas& cells) override;
  void RemovePane(int id) override;
  void SetPaneCaret(int id, bool shown, int x, int y) override;
  void Suspend() override;
  void Resume() override;
  bool PollSize() override;

private:
  TNcursesConsoleView() = default;
  void Place();
  short PairFor(uint8_t attr);
  void DrawCell(_win_st* w, int r, int c, TConsoleCell cell);
  void Deliver(const TKey& k);
  struct Pane {
    _win_st* Win = nullptr;
  };
  std::map<int, Pane> panes_;
  bool made_[256] = {};
  short pairs_[256] = {};

  screen* screen_ = nullptr;
  FILE* owned_ = nullptr;
  int input_fd_ = -1;
  int output_fd_ = -1;
  _win_st* win_ = nullptr;
  int top_ = 0, left_ = 0, want_rows_ = 0, want_cols_ = 0;
  bool dirty_ = true;
  bool caret_dirty_ = true;
  bool caret_shown_ = false;
  int caret_x_ = 0, caret_y_ = 0;
  int pane_caret_id_ = -1, pane_caret_x_ = 0, pane_caret_y_ = 0;
  bool suspended_ = false;
  bool colours16_ = false;
  bool blinking_ = false;
};

} // namespace vel::plat
