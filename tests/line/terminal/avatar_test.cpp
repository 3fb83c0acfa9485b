/*
 * Feeds AVATAR control codes to their interpreter and checks the cursor, colours, text and pauses
 * that result on an in-memory console. A Screen joins one interpreter to a console and to the
 * attribute byte it updates, and counts pauses instead of waiting for a key. The sequence builders
 * are compared byte by byte, and the colour ones are also played back for all 256 colour pairs.
 * The process-wide entries use the global console and hook table, which the test must give back
 * before its locals go.
 */
#include "line/terminal/avatar.h"

#include "foundation/global_state.h"
#include "line/terminal/grid_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vel::TAvatarInterpreter;
using vel::TColorConsole;

using calltest::Trimmed;

struct Screen {
  TColorConsole con;
  uint8_t attr = 7;
  // Holds on to the two members above, so they must be declared first and the Screen must stay
  // where it is.
  TAvatarInterpreter avt{&con, attr};
  int pauses = 0;
  Screen() {
    con.SetTextAttr(attr);
    // A pause is only counted; a real wait for Enter would block the test.
    avt.WaitForEnter = [this] { ++pauses; };
  }
};

constexpr int kAny = -1;

// Allows zeros and control codes as plain numbers: a repeat count of 0 becomes a real NUL byte in
// the input.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b)
    s += static_cast<char>(c);
  return s;
}

TEST(AvatarInterpreter, EdgeCases) {
  struct Case {
    const char* what;
    // Counted from 1, while GotoXY below counts from 0.
    int x0, y0; // cursor before, 1-based
    // ^V^H is followed by the row and then the column. The bytes after ^Y are a character and a
    // count, whatever their values: 25, 22, 2 shows character 22 twice as blanks and starts no ^V
    // command.
    std::string input;
    int x, y; // cursor after (kAny: not checked)
    // ^V^B adds blink to the colours already set, so 0x1E becomes 0x9E.
    int attr; // CurrentColorAttr after (kAny: not checked)
    int row;  // 1-based row checked (0: none)
    const char* shows;
    // A repeated ^A acts each time instead of being drawn: 25, 1, 3 pauses three times and leaves
    // the cursor in place.
    int pauses;
  } cases[] = {
      {"^V^H 5 10 goes to row 5, column 10", 1, 1, Bytes({22, 8, 5, 10}), 10, 5, kAny, 0, nullptr,
       0},
      {"^Y, a dash and 20 write 20 dashes", 1, 1, Bytes({25, '-', 20}), 21, 1, kAny, 1,
       "--------------------", 0},
      {"^L leaves cyan on black and clears", 10, 10, "x\f", 1, 1, 3, 10, "", 0},
      {"^V^D on row 24 moves to row 25", 3, 24, Bytes({22, 4}), 3, 25, kAny, 0, nullptr, 0},
      {"^V^D on row 25 does nothing", 3, 25, Bytes({22, 4}), 3, 25, kAny, 0, nullptr, 0},
      {"^V^C moves up", 3, 5, Bytes({22, 3}), 3, 4, kAny, 0, nullptr, 0},
      {"^V^C on row 1 does nothing", 3, 1, Bytes({22, 3}), 3, 1, kAny, 0, nullptr, 0},
      {"^V^E moves left", 3, 5, Bytes({22, 5}), 2, 5, kAny, 0, nullptr, 0},
      {"^V^E in column 1 does nothing", 1, 5, Bytes({22, 5}), 1, 5, kAny, 0, nullptr, 0},
      {"^V^F moves right", 3, 5, Bytes({22, 6}), 4, 5, kAny, 0, nullptr, 0},
      {"^V^F in column 80 does nothing", 80, 5, Bytes({22, 6}), 80, 5, kAny, 0, nullptr, 0},
      {"^V^A sets the attribute", 1, 1, Bytes({22, 1, 0x1E}), kAny, kAny, 0x1E, 0, nullptr, 0},
      {"^V^B sets blink", 1, 1, Bytes({22, 1, 0x1E, 22, 2}), kAny, kAny, 0x9E, 0, nullptr, 0},
      {"^V^G clears to the end of the line", 1, 1, "abcdef" + Bytes({22, 8, 1, 3, 22, 7}), 3, 1,
       kAny, 1, "ab", 0},
      {"an unknown ^V command writes both", 1, 1, Bytes({22, 'Z'}), 3, 1, kAny, 1, " Z", 0},
      {"^A pauses", 1, 1, Bytes({'a', 1, 'b'}), kAny, kAny, kAny, 1, "ab", 1},
      {"a repeated ^A pauses each time", 1, 1, Bytes({25, 1, 3}), 1, 1, kAny, 1, "", 3},
      {"^Y with 0 writes nothing", 1, 1, Bytes({25, 'x', 0}) + "y", 2, 1, kAny, 1, "y", 0},
      {"arguments may be any byte", 1, 1, Bytes({25, 22, 2}) + "q", kAny, kAny, 7, 1, "  q", 0},
      {"^V^Y repeats too", 1, 1, Bytes({22, 25, '*', 3}), 4, 1, kAny, 1, "***", 0},
  };
  for (const auto& c : cases) {
    Screen s;
    s.con.GotoXY(c.x0 - 1, c.y0 - 1);
    s.avt.Write(c.input);
    if (c.x != kAny) {
      EXPECT_EQ(s.con.WhereX(), c.x) << c.what;
    }
    if (c.y != kAny) {
      EXPECT_EQ(s.con.WhereY(), c.y) << c.what;
    }
    if (c.attr != kAny) {
      EXPECT_EQ(s.attr, c.attr) << c.what;
    }
    if (c.row != 0) {
      EXPECT_EQ(Trimmed(s.con, c.row - 1), c.shows) << c.what;
    }
    EXPECT_EQ(s.pauses, c.pauses) << c.what;
  }
}

TEST(AvatarInterpreter, ColoursReachTheConsole) {
  Screen s;
  // The form feed wipes the "A" and replaces 0x4F by cyan on black, so the cell at the top left
  // holds the "B" in 0x03.
  s.avt.Write(Bytes({22, 1, 0x4F}) + "A\f" + "B");
  EXPECT_EQ(s.con.AttrAt(0, 0), 0x03); // drawn after the clear, cyan on black
  EXPECT_EQ(TColorConsole::AttrByteOf(s.con.Font), 0x03);
}

TEST(AvatarBuilders, Sequences) {
  // The column comes first in AvatarGotoSeq but second in the bytes. A cursor move repeats its
  // code once per step, so 0 steps give an empty string.
  struct Case {
    std::string got, want;
  } cases[] = {
      {vel::AvatarGotoSeq(10, 5), Bytes({22, 8, 5, 10})},
      {vel::AvatarCursorUpSeq(2), Bytes({22, 3, 22, 3})},
      {vel::AvatarCursorDownSeq(1), Bytes({22, 4})},
      {vel::AvatarCursorLeftSeq(3), Bytes({22, 5, 22, 5, 22, 5})},
      {vel::AvatarCursorRightSeq(0), ""},
      {vel::AvatarColorSeq(14, 1), Bytes({22, 1, 0x1E})},
      {vel::AvatarColorSeq(7, 0), Bytes({22, 1, 0x07})},
      {vel::AvatarColorSeq(12, 9), Bytes({22, 1, 0x1C, 22, 2})}, // background 8-15: blink
      {vel::AvatarColorSeq(31, 0), Bytes({22, 1, 0x0F})},        // foreground kept to 4 bits
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(AvatarBuilders, ColourSequencesGiveTheirColoursBack) {
  for (int fg = 0; fg < 16; ++fg)
    for (int bg = 0; bg < 16; ++bg) {
      Screen s;
      s.avt.Write(vel::AvatarColorSeq(static_cast<uint8_t>(fg), static_cast<uint8_t>(bg)));
      // A background of 8 or more needs the extra blink code: 12 on 9 sends 0x1C and then blink,
      // which gives 0x9C, equal to 12 + 9 * 16.
      EXPECT_EQ(s.attr, fg + bg * 16) << fg << "," << bg;
    }
}

TEST(AvatarInterpreter, ProcessWideEntriesDrawOnTheLocalConsole) {
  TColorConsole con;
  vel::SetLocalConsole(&con);
  vel::CurrentColorAttr = 7;
  vel::AvatarWrite(Bytes({22, 8, 2, 4}) + "ok");
  vel::AvatarChar('!');
  EXPECT_EQ(Trimmed(con, 1), "   ok!");
  int pauses = 0;
  // Without an interpreter of its own to set up, the test sees the pause through the global hook.
  // The hook refers to a local counter and is reset before the test ends.
  vel::HookTable.HookWaitForEnter = [&] { ++pauses; };
  vel::AvatarWrite("\x01");
  EXPECT_EQ(pauses, 1); // the pause of the output
  vel::HookTable.HookWaitForEnter.Reset();
  // The console is a local, so it must be uninstalled before it is destroyed; the write after this
  // has nowhere to draw and must simply return.
  vel::SetLocalConsole(nullptr);
  vel::AvatarWrite("nowhere");
}

} // namespace
