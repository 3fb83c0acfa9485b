// Avatar: the local AVATAR interpreter, which shows on the local console what
// an AVATAR caller is sent, and the builders of the AVATAR sequences sent to
// the caller.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "line/terminal/console.h"

namespace vel {

class TAvatarInterpreter {
public:
  TAvatarInterpreter(TColorConsole* console, uint8_t& attr);
  void SetConsole(TColorConsole* console) { console_ = console; }

  void Char(char c);
  void Write(std::string_view s);
  void Reset() { state_ = 0; }

  // ^A: the pause of the output (the hook table's wait for Enter).
  std::function<void()> WaitForEnter;

private:
  void Put(char c);
  void Apply();

  TColorConsole* console_;
  uint8_t& attr_;
  int state_ = 0;
  char prefix_ = 0;
  uint8_t command_ = 0;
  uint8_t arg1_ = 0;
};

// The process's interpreter, drawing on LocalConsole() with CurrentColorAttr.
TAvatarInterpreter& LocalAvatar();
void AvatarChar(char c);
void AvatarWrite(std::string_view s);

// Sequences for the caller; columns and rows 1-based, colours PC indices.
std::string AvatarGotoSeq(int col, int row);
std::string AvatarCursorUpSeq(int count);
std::string AvatarCursorDownSeq(int count);
std::string AvatarCursorLeftSeq(int count);
std::string AvatarCursorRightSeq(int count);
std::string AvatarColorSeq(uint8_t fg, uint8_t bg);

} // namespace vel
