// The screen behind the local console: a view shows the console's grid and
// caret on the sysop's terminal and hands the sysop's keys back to it.  The
// console's model works without one; the headless view stands in when no
// terminal is attached.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/screen/cell_canvas.h"

namespace vel::plat {

// Virtual-key codes of the keys the console stores as PC scan codes.
enum TVirtualKey : uint16_t {
  kVkCancel = 0x03, // Ctrl-Break
  kVkPrior = 0x21,
  kVkNext = 0x22,
  kVkEnd = 0x23,
  kVkHome = 0x24,
  kVkLeft = 0x25,
  kVkUp = 0x26,
  kVkRight = 0x27,
  kVkDown = 0x28,
  kVkDelete = 0x2E,
  kVkF1 = 0x70,
  kVkF10 = 0x79,
};

// A key of the sysop's terminal as the main window and its dialogs see it:
// a typed character (CP866), or a virtual key, with Alt held or not.
struct TKey {
  uint16_t Vk = 0;
  uint8_t Ch = 0;
  bool Alt = false;
};
inline constexpr uint16_t kVkBackTab = 0x0109; // Shift-Tab: no Windows code

// What a view reads and feeds: implemented by the console.
class TConsoleSurface {
public:
  virtual ~TConsoleSurface() = default;
  virtual int SurfaceCols() const = 0;
  virtual int SurfaceRows() const = 0;
  // Screen coordinates, 0-based, inside the grid.
  virtual TConsoleCell SurfaceCell(int x, int y) const = 0;
  // First grid column and row shown in the view's top left cell.
  virtual int SurfaceOriginX() const = 0;
  virtual int SurfaceOriginY() const = 0;
  // A typed character (CP866, never 0) and a key with no character.
  virtual void SurfaceChar(uint8_t c) = 0;
  virtual void SurfaceKeyDown(uint16_t vk) = 0;
  // The view's size in cells changed.
  virtual void SurfaceResized() = 0;
};

class TConsoleView {
public:
  virtual ~TConsoleView() = default;
  void Attach(TConsoleSurface* surface) {
    surface_ = surface;
    InvalidateAll();
  }
  TConsoleSurface* Surface() const { return surface_; }

  // Screen row y, columns x1..x2 (inclusive) changed; drawn at the next Update.
  virtual void Invalidate(int x1, int y, int x2) = 0;
  virtual void InvalidateAll() = 0;
  // The caret at screen cell (x, y), or hidden.
  virtual void SetCaret(bool shown, int x, int y) = 0;
  virtual void Beep() = 0;
  // The terminal window's title (UTF-8), where the terminal shows one.
  virtual void SetTitle(const std::string& /*title*/) {}
  // Backgrounds 8-15 blink on the dark colour instead of being bright.
  virtual void SetBlinking(bool /*on*/) {}
  // Draws what changed since the last update; the console calls it once per
  // write without lazy writing, else when the application is idle.
  virtual void Update() = 0;
  // Hands keys waiting on the terminal to the surface.
  virtual void PollInput() = 0;
  // Cells the view can show.
  virtual int ClientCols() const = 0;
  virtual int ClientRows() const = 0;
  // The descriptor keys arrive on (readable: PollInput has work), or -1.
  virtual int InputFd() const { return -1; }

  // The whole terminal in cells (the console takes a part of it).
  virtual int ScreenCols() const { return ClientCols(); }
  virtual int ScreenRows() const { return ClientRows(); }
  // Panes drawn over the console at the next Update, in the order of their
  // ids: the main window's bars and its dialogs.  Nothing without a screen.
  virtual void SetPane(int /*id*/, int /*top*/, int /*left*/, const TCellCanvas& /*cells*/) {}
  virtual void RemovePane(int /*id*/) {}
  // The caret inside a pane (cells of the pane), in place of the console's
  // while the pane is there: the focused field of a dialog.
  virtual void SetPaneCaret(int /*id*/, bool /*shown*/, int /*x*/, int /*y*/) {}
  // A program is given the terminal (a door run in a local session): the
  // view lets it go, and takes it back with everything drawn anew.
  virtual void Suspend() {}
  virtual void Resume() {}
  // Takes a new size of the terminal; true when it changed.  A resize is
  // noticed so without a key after it.
  virtual bool PollSize() { return false; }
  // Offered every key before the console gets it; true takes it.
  std::function<bool(const TKey&)> KeyFilter;

protected:
  TConsoleSurface* surface_ = nullptr;
};

// Keeps the console's state without drawing: a node run as a service, tests.
class THeadlessConsoleView : public TConsoleView {
public:
  void Invalidate(int, int, int) override {}
  void InvalidateAll() override {}
  void SetCaret(bool, int, int) override {}
  void Beep() override {}
  void Update() override {}
  void PollInput() override {}
  int ClientCols() const override { return surface_ ? surface_->SurfaceCols() : 80; }
  int ClientRows() const override { return surface_ ? surface_->SurfaceRows() : 25; }
};

// The ncurses view when a terminal is attached (the terminal named by
// VELTRIN_TTY, whatever VELTRIN_UI says, else standard input and output
// unless the caller's line uses them), the headless view with
// VELTRIN_UI=none or with no terminal.
std::unique_ptr<TConsoleView> CreateConsoleView(bool stdio_is_line = false);

} // namespace vel::plat
