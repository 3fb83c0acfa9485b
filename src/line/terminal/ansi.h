// Ansi: the local ANSI interpreter, which shows on the local console what an
// ANSI caller is sent (cursor moves, clears, colours through CurrentColorAttr),
// and the builders of the ANSI sequences sent to the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "line/terminal/console.h"

namespace vel {

class TAnsiInterpreter {
public:
  // Draws on `console` (none: nothing is drawn) and keeps the colour in `attr`.
  TAnsiInterpreter(TColorConsole* console, uint8_t& attr);
  void SetConsole(TColorConsole* console) { console_ = console; }

  void Char(char c);
  void Write(std::string_view s);
  void Reset();

  std::function<void()> Bell;  // BEL; by default the console's beep
  std::function<void()> Clear; // FF and ESC[2J; by default the console's clear screen
  bool BellInReplay = false;   // a BEL inside a replayed sequence rings
  bool ClearBlinkOnReverse = true;
  // Where ESC[s saved the cursor (1-based); it follows its text line up when
  // the screen scrolls.
  int SavedX = 1, SavedY = 1;

private:
  std::size_t WholeCommand(std::string_view s, std::size_t i);
  void Put(std::string_view text);
  void Replay();
  void Command(char final);
  void Sgr();
  void ClearRegion(int x1, int y1, int x2, int y2);
  void Apply();
  void DoBell();
  void DoClear();

  TColorConsole* console_;
  uint8_t& attr_;
  int state_ = 0;
  std::string saved_;
  // Each parameter's digits (at most 5) as they are gathered: their count
  // and their value.
  int param_digits_[5] = {};
  int param_value_[5] = {};
  int param_[5] = {};
  bool defaulted_[5] = {};
  int count_ = 1;
  bool reverse_ = false, bold_ = false, blink_ = false;
};

// The process's interpreter, drawing on LocalConsole() with CurrentColorAttr.
TAnsiInterpreter& LocalAnsi();
void AnsiChar(char c);
void AnsiWrite(std::string_view s);
void SetBellProc(std::function<void()> bell);

// Sequences for the caller; columns and rows 1-based, colours PC indices.
std::string AnsiGotoSeq(int col, int row);
std::string AnsiCursorUpSeq(int count);
std::string AnsiCursorDownSeq(int count);
std::string AnsiCursorRightSeq(int count);
std::string AnsiCursorLeftSeq(int count);
// With `blink` off, backgrounds 8-15 are bright instead of blinking: no blink
// code, and the bright background code after the dark one (a terminal that
// does not know it keeps the dark colour).
std::string AnsiColorSeq(uint8_t fg, uint8_t bg, bool blink = true);

} // namespace vel
