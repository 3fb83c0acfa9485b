// The chat between the sysop and the caller: an external chat program when
// one is configured, else the internal chat, split-screen in two windows of
// the caller's screen or line by line, with its optional chat log.
#pragma once
#include <cstdint>

namespace vel {

// A chat window on the caller's screen: columns and rows from 1, both edges
// inside.  Its line holds Width() characters; rows Y1 to Y2 show its lines.
struct TChatRect {
  int X1 = 0, Y1 = 0, X2 = 0, Y2 = 0;
  int Width() const { return X2 - X1; }
  int Height() const { return Y2 - Y1; }
  // At least one character wide and one row high, on the screen.
  bool Usable() const { return X1 >= 1 && Y1 >= 1 && Width() >= 1 && Height() >= 0; }
};

// The window of a CHAT_SYSOP_WINDOW or CHAT_USER_WINDOW value (kept as the
// second, fourth, first and third of the key's "X1 Y1 X2 Y2"); a bottom row
// with the high bit set counts back from the caller's screen lines.
TChatRect ChatWindowRect(const uint8_t value[4], uint8_t screen_lines);

// The chat of a page the sysop answered or of the main window's Chat button
// (SysopStartedChat set): books the chat's start, freezes the caller's clock
// with CHAT_TIME_SUSPEND, runs the chat and clears PageRequested.
void ChatWithSysop();
// The internal chat until the sysop's Esc (or the caller's, with
// CHAT_USER_CAN_ESCAPE) or the end of the call.
void InternalChat();
// One key of the chat in a window: 0 the sysop's, 1 the caller's, 2 line mode.
void ChatKey(char key, int window);
// Ends the window's line: into its history and the chat log, the window
// scrolled when full.
void ChatNewLine(int window);

} // namespace vel
