/*
 * Feeds escape sequences to the ANSI interpreter and checks the cursor, colours and text they
 * leave on an in-memory console. Most tests go through Screen, which ties an interpreter to its
 * own console and to one attribute byte that the interpreter updates and the test reads back. The
 * process-wide entries draw on a global console instead, which has to be installed before use and
 * removed before it is destroyed. Sequences from the builders are compared as strings and also run
 * back through the interpreter. The last test draws a fixture file and compares it cell by cell
 * with the output of a Python script.
 */
#include "line/terminal/ansi.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "line/terminal/grid_text.h"
#include "platform/text_conversion.h"

namespace {

using vel::TAnsiInterpreter;
using vel::TColorConsole;

using calltest::Trimmed;

// The interpreter holds on to the console and to `attr`, so both are declared before it, and a
// Screen must not be copied or moved.
struct Screen {
  TColorConsole con;
  uint8_t attr = 7;
  TAnsiInterpreter ansi{&con, attr};
  int bells = 0, clears = 0;
  Screen() {
    // A new console draws in 0x0F, so it is brought in line with `attr` before anything is
    // written.
    con.SetTextAttr(attr);
    ansi.Bell = [this] { ++bells; };
    // The interpreter leaves clearing to this callback, for ESC[2J as well as for a form feed.
    // Without the ResetScreen call the old text would stay.
    ansi.Clear = [this] {
      ++clears;
      con.ResetScreen();
    };
  }
};

// -1 is no valid column, row or attribute, so it can mark a value as not checked.
constexpr int kAny = -1;

TEST(AnsiInterpreter, EdgeCases) {
  struct Case {
    const char* what;
    // Written straight to the console and not through the interpreter: it moves the cursor but
    // cannot change the interpreter's state.
    std::string before; // drawn first
    std::string input;
    // Scrolling also moves a saved position. With row 24 saved, the first of three line feeds only
    // reaches row 25 and the other two scroll, so ESC[u returns to row 22.
    int x, y; // cursor after, 1-based (kAny: not checked)
    // Foreground in the low four bits, background above it, blink in bit 7. ESC[0;1;5;31;44m gives
    // red 4 plus bright 8, blue 1 and blink: 0x9C. Under reverse a new foreground goes to the high
    // half: 0x07 becomes 0x70 with ESC[7m, 0x40 with ESC[31m and 0x04 after ESC[27m.
    int attr; // CurrentColorAttr after (kAny: not checked)
    // Counted from 1 like the cursor, while Trimmed counts rows from 0.
    int row;  // 1-based row checked (0: none)
    const char* shows;
  } cases[] = {
      {"ESC[2J clears the screen and homes", "hello", "\x1b[2J", 1, 1, kAny, 1, ""},
      {"ESC[J clears from the cursor to the end", "line1\r\nline2\r\nline3", "\x1b[2;3H\x1b[J", 3,
       2, kAny, 2, "li"},
      {"ESC[J keeps the rows above", "line1\r\nline2\r\nline3", "\x1b[2;3H\x1b[J", kAny, kAny, kAny,
       1, "line1"},
      {"ESC[J clears the rows below", "line1\r\nline2\r\nline3", "\x1b[2;3H\x1b[J", kAny, kAny,
       kAny, 3, ""},
      {"ESC[1J clears from the top left to the cursor", "line1\r\nline2\r\nline3",
       "\x1b[2;3H\x1b[1J", 3, 2, kAny, 2, "   e2"},
      {"ESC[1J clears the rows above", "line1\r\nline2", "\x1b[2;3H\x1b[1J", kAny, kAny, kAny, 1,
       ""},
      {"ESC[3J does nothing", "line1", "\x1b[3J", kAny, kAny, kAny, 1, "line1"},
      {"ESC[K clears to the end of the line", "abcdef", "\x1b[1;3H\x1b[K", 3, 1, kAny, 1, "ab"},
      {"ESC[1K clears from the line start to the cursor", "abcdef", "\x1b[1;3H\x1b[1K", 3, 1, kAny,
       1, "   def"},
      {"ESC[2K clears the whole line", "abcdef", "\x1b[1;3H\x1b[2K", 3, 1, kAny, 1, ""},
      {"ESC[1;;5H: a second ; in a row is ignored", "", "\x1b[1;;5H", 5, 1, kAny, 0, nullptr},
      {"ESC[H goes home", "", "\x1b[5;5H\x1b[H", 1, 1, kAny, 0, nullptr},
      {"ESC[f is H", "", "\x1b[7;9f", 9, 7, kAny, 0, nullptr},
      {"ESC[0;0H is clamped to 1", "", "\x1b[0;0H", 1, 1, kAny, 0, nullptr},
      {"past the screen is clamped by the console", "", "\x1b[99;200H", 80, 25, kAny, 0, nullptr},
      {"ESC[0A moves up one row", "", "\x1b[5;5H\x1b[0A", 5, 4, kAny, 0, nullptr},
      {"ESC[A moves up one row", "", "\x1b[5;5H\x1b[A", 5, 4, kAny, 0, nullptr},
      {"ESC[3B moves down", "", "\x1b[5;5H\x1b[3B", 5, 8, kAny, 0, nullptr},
      {"ESC[4C moves right", "", "\x1b[5;5H\x1b[4C", 9, 5, kAny, 0, nullptr},
      {"ESC[2D moves left", "", "\x1b[5;5H\x1b[2D", 3, 5, kAny, 0, nullptr},
      {"ESC[9A stops at the top", "", "\x1b[5;5H\x1b[9A", 5, 1, kAny, 0, nullptr},
      {"ESC[9D stops at the left", "", "\x1b[5;5H\x1b[9D", 1, 5, kAny, 0, nullptr},
      {"ESC[1;31m gives bright red", "", "\x1b[1;31m", kAny, kAny, 0x0C, 0, nullptr},
      {"ESC[m gives light grey on black, bold and blink off", "", "\x1b[1;5;31m\x1b[m\x1b[32m",
       kAny, kAny, 0x02, 0, nullptr},
      {"ESC[7m swaps the colours", "", "\x1b[7m", kAny, kAny, 0x70, 0, nullptr},
      {"ESC[7m clears blink (the bright bit swapped into it)", "", "\x1b[47;30;1m\x1b[7m", kAny,
       kAny, 0x0F, 0, nullptr},
      {"colours under reverse go to their own nibble", "", "\x1b[7m\x1b[31m", kAny, kAny, 0x40, 0,
       nullptr},
      {"ESC[27m swaps back", "", "\x1b[7m\x1b[31m\x1b[27m", kAny, kAny, 0x04, 0, nullptr},
      {"ESC[8m hides", "", "\x1b[8m", kAny, kAny, 0x00, 0, nullptr},
      {"a background keeps the bright foreground", "", "\x1b[1;33m\x1b[44m", kAny, kAny, 0x1E, 0,
       nullptr},
      {"blink sets bit 7", "", "\x1b[5;36m", kAny, kAny, 0x83, 0, nullptr},
      {"unknown SGR values do nothing", "", "\x1b[3;9;22m", kAny, kAny, 0x07, 0, nullptr},
      {"five parameters are evaluated", "", "\x1b[0;1;5;31;44m", kAny, kAny, 0x9C, 0, nullptr},
      {"l works as m", "", "\x1b[1;32l", kAny, kAny, 0x0A, 0, nullptr},
      {"ESC[12Z shows [12Z", "", "\x1b[12Z", 5, 1, kAny, 1, "[12Z"},
      {"ESC Q shows Q", "", "\x1bQ", 2, 1, kAny, 1, "Q"},
      {"a sixth parameter ends the sequence", "", "\x1b[1;2;3;4;5;6m", kAny, kAny, 0x07, 1,
       "[1;2;3;4;56m"},
      {"? and = are ignored", "", "\x1b[?2;=3H", 3, 2, kAny, 0, nullptr},
      {"only five digits are kept", "", "\x1b[0000003;1234567H", 80, 1, kAny, 0, nullptr},
      {"ESC[s and ESC[u", "", "\x1b[10;5H\x1b[s\x1b[1;1Hxx\x1b[u", 5, 10, kAny, 0, nullptr},
      {"ESC[u without ESC[s goes home", "", "\x1b[10;5H\x1b[u", 1, 1, kAny, 0, nullptr},
      {"the saved row follows a line feed that scrolls", "", "\x1b[25;3H\x1b[s\n\x1b[u", 3, 24,
       kAny, 0, nullptr},
      {"the saved row follows text that scrolls", "",
       "\x1b[25;3H\x1b[s" + std::string(80, '.') + "\x1b[u", 3, 24, kAny, 0, nullptr},
      {"the saved row stays when nothing scrolls", "", "\x1b[10;3H\x1b[s\n\n\x1b[u", 3, 10, kAny, 0,
       nullptr},
      {"line feeds in black text scroll the saved row with it", "",
       "\x1b[24;3H\x1b[s\x1b[1;32ma\nb\nc\n\x1b[u", 3, 22, 0x0A, 0, nullptr},
      {"line feeds in colour scroll black rows in", "", "\x1b[25;1H\x1b[44ma\nb\n", 3, 25, 0x17, 23,
       "a"},
      {"CR goes to column 1", "abc", "\rX", 2, 1, kAny, 1, "Xbc"},
      {"text after a sequence", "", "\x1b[2;3Hhi", 5, 2, kAny, 2, "  hi"},
  };
  for (const auto& c : cases) {
    Screen s;
    s.con.WriteString(c.before);
    s.ansi.Write(c.input);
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

    // Fed one character at a time the screen is the same.
    Screen one;
    one.con.WriteString(c.before);
    // One byte per call means that every sequence is cut at every possible place, so nothing may
    // depend on a sequence arriving whole.
    for (char ch : c.input)
      one.ansi.Char(ch);
    std::vector<uint8_t> a, b;
    // Corners count from 1 and are inclusive. Each cell gives a character and an attribute byte,
    // so 4000 bytes are compared and a difference in colour alone also fails.
    s.con.GetScreenText(1, 1, 80, 25, true, a);
    one.con.GetScreenText(1, 1, 80, 25, true, b);
    EXPECT_EQ(a, b) << c.what;
    EXPECT_EQ(s.con.CursorX(), one.con.CursorX()) << c.what;
    EXPECT_EQ(s.con.CursorY(), one.con.CursorY()) << c.what;
  }
}

// Yellow is 6 in the attribute byte, bold adds 8 and blue background is 1, hence 0x1E; ESC[0m
// brings back 0x07.
TEST(AnsiInterpreter, ColoursReachTheConsole) {
  Screen s;
  s.ansi.Write("\x1b[1;33;44mA\x1b[0mB");
  EXPECT_EQ(s.con.AttrAt(0, 0), 0x1E);
  EXPECT_EQ(s.con.AttrAt(1, 0), 0x07);
}

TEST(AnsiInterpreter, LineFeedScrollsInBlack) {
  Screen s;
  // The line feed on row 25 scrolls. The new row is black although the text colours are on blue,
  // and `attr` itself stays 0x17.
  s.ansi.Write("\x1b[0;37;44m\x1b[25;1Hlast\n");
  EXPECT_EQ(s.con.AttrAt(0, 24), 0x07); // the new row has a black background
  EXPECT_EQ(s.con.AttrAt(0, 23), 0x17);
  EXPECT_EQ(s.attr, 0x17);
  // A line feed does not return to column 1, so this lands right after where "last" ended, at
  // index 4 of the new row.
  s.ansi.Write("x");
  EXPECT_EQ(s.con.AttrAt(4, 24), 0x17);
}

TEST(AnsiInterpreter, ClearingUsesTheColoursWithoutTheReverseSwap) {
  Screen s;
  // Green on red is 0x42, and reverse makes it 0x24. The erased cells must get 0x42; column 79
  // proves it, as no text was ever written there.
  s.ansi.Write("\x1b[0;32;41mab\x1b[7m\x1b[1;1H\x1b[2K");
  EXPECT_EQ(s.con.AttrAt(0, 0), 0x42);
  EXPECT_EQ(s.con.AttrAt(79, 0), 0x42);
  EXPECT_EQ(s.attr, 0x24); // the current colours are reversed again
  // The console's own font must be back on the reversed colours too, or the next text would be
  // drawn in 0x42.
  EXPECT_EQ(TColorConsole::AttrByteOf(s.con.Font), 0x24);
}

// A sequence with an unknown final byte such as Z is shown as text, so a control character inside
// it is replayed. A form feed then still clears, but BEL rings only with BellInReplay on.
TEST(AnsiInterpreter, BellAndFormFeed) {
  struct Case {
    const char* what;
    std::string input;
    bool bell_in_replay;
    int bells, clears;
  } cases[] = {
      {"BEL rings", "a\ab", false, 1, 0},
      {"FF clears", "a\fb", false, 0, 1},
      {"ESC[2J clears through the same routine", "\x1b[2J", false, 0, 1},
      {"BEL in a replayed sequence is quiet by default", "\x1b[1\aZ", false, 0, 0},
      {"BEL in a replayed sequence with the switch", "\x1b[1\aZ", true, 1, 0},
      {"FF in a replayed sequence clears", "\x1b[1\fZ", false, 0, 1},
  };
  for (const auto& c : cases) {
    Screen s;
    s.ansi.BellInReplay = c.bell_in_replay;
    s.ansi.Write(c.input);
    EXPECT_EQ(s.bells, c.bells) << c.what;
    EXPECT_EQ(s.clears, c.clears) << c.what;
  }
}

TEST(AnsiInterpreter, ProcessWideEntriesDrawOnTheLocalConsole) {
  TColorConsole con;
  vel::SetLocalConsole(&con);
  // The process-wide entries work on this global byte instead of a Screen's own, so the test sets
  // a known start value and puts 7 back at the end.
  vel::CurrentColorAttr = 7;
  vel::AnsiWrite("\x1b[3;4H\x1b[1;36mok");
  vel::AnsiChar('!');
  EXPECT_EQ(Trimmed(con, 2), "   ok!");
  EXPECT_EQ(vel::CurrentColorAttr, 0x0B);
  EXPECT_EQ(con.AttrAt(3, 2), 0x0B);
  int rung = 0;
  vel::SetBellProc([&] { ++rung; });
  vel::AnsiChar('\a');
  EXPECT_EQ(rung, 1);
  // The bell routine refers to the local counter and must be gone before the test returns.
  vel::SetBellProc(nullptr);
  vel::SetLocalConsole(nullptr);
  vel::AnsiWrite("nowhere"); // no console yet: nothing happens
  vel::AnsiWrite("\x1b[0m");
  vel::CurrentColorAttr = 7;
}

TEST(AnsiBuilders, Sequences) {
  // The builders take colours in attribute order, where blue is 1 and red 4, while ANSI has them
  // the other way round: 14 on 1 becomes bold, 33 and 44. AnsiGotoSeq takes the column first but
  // writes the row first, so (5, 12) gives 12;5.
  struct Case {
    std::string got, want;
  } cases[] = {
      {vel::AnsiColorSeq(14, 1), "\x1b[0;1;33;44m"},
      {vel::AnsiColorSeq(7, 0), "\x1b[0;2;37;40m"},
      {vel::AnsiColorSeq(12, 9), "\x1b[5;1;31;44m"}, // light blue background: 44 (blue) and blink
      // Without blinking: no blink, the bright blue after the blue.
      {vel::AnsiColorSeq(12, 9, false), "\x1b[0;1;31;44;104m"},
      {vel::AnsiColorSeq(12, 1, false), "\x1b[0;1;31;44m"},
      {vel::AnsiColorSeq(3, 6), "\x1b[0;2;36;43m"},
      {vel::AnsiGotoSeq(5, 12), "\x1b[12;5H"},
      {vel::AnsiGotoSeq(80, 1), "\x1b[1;80H"},
      {vel::AnsiCursorUpSeq(3), "\x1b[3A"},
      {vel::AnsiCursorDownSeq(1), "\x1b[1B"},
      {vel::AnsiCursorRightSeq(10), "\x1b[10C"},
      {vel::AnsiCursorLeftSeq(2), "\x1b[2D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.got, c.want);
}

TEST(AnsiBuilders, ColourSequencesGiveTheirColoursBack) {
  for (int fg = 0; fg < 16; ++fg)
    for (int bg = 0; bg < 16; ++bg) {
      Screen s;
      // Starting from unrelated colours shows that a sequence sets the whole attribute and does
      // not rely on what was there.
      s.attr = 0x5A;
      // Both forms must give the same byte: 12 on 9 is 12 + 9 * 16 = 156, or 0x9C, whether bit 7
      // comes from blink or from the bright background 104. The second form also has to undo the
      // blink of the first.
      for (bool blink : {true, false}) {
        s.ansi.Write(vel::AnsiColorSeq(static_cast<uint8_t>(fg), static_cast<uint8_t>(bg), blink));
        EXPECT_EQ(s.attr, fg + bg * 16) << fg << "," << bg << " blink " << blink;
      }
    }
}

// ---------------------------------------------------- against pyte

// Runs a program and returns what it wrote to its standard output.
std::string RunAndCapture(const std::vector<std::string>& argv, int& status) {
  int fds[2];
  // `status` is left untouched here, so the caller must also look at the output, as its check for
  // 50 lines does.
  if (pipe(fds) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    // execv needs a null pointer after the last argument. It does not search PATH either, so
    // argv[0] has to be a full path.
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process, and the caller sees status 127.
    _exit(127);
  }
  // The parent has to drop its copy of the write end, or read would never report the end of the
  // output.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Emptied before waitpid: a child that fills the pipe would block and never exit if the parent
  // were already waiting for it.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, &status, 0);
  return out;
}

// A file that cannot be opened gives an empty string, which the caller has to test for.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(AnsiInterpreter, DrawsTheFixtureAsPyteDoes) {
  const std::string dir = std::string(VELTRIN_SOURCE_DIR) + "/tests/line/";
  const std::string fixture = dir + "ansi_screen.ans";
  const std::string ans = ReadFile(fixture);
  ASSERT_FALSE(ans.empty());
  int status = 0;
  std::string out = RunAndCapture({"/usr/bin/python3", dir + "ansi_pyte.py", fixture}, status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "python3-pyte is needed (scripts/packages.d/console.txt)";
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    lines.push_back(l);
  ASSERT_EQ(lines.size(), 50u);

  Screen s;
  s.ansi.Write(ans);
  int compared_colours = 0;
  for (int y = 0; y < 25; ++y) {
    std::string row;
    for (int x = 0; x < 80; ++x)
      row += static_cast<char>(s.con.CharAt(x, y));
    EXPECT_EQ(vel::plat::OemToUtf8(row), lines[static_cast<size_t>(y)]) << "row " << y + 1;
    const std::string& colours = lines[static_cast<size_t>(25 + y)];
    // Two hex digits for each of the 80 columns.
    ASSERT_EQ(colours.size(), 160u);
    for (int x = 0; x < 80; ++x) {
      if (s.con.CharAt(x, y) == ' ')
        continue; // blanks are coloured by each side's own clearing rules
      char mine[3];
      // Foreground digit first, then background, the reverse of the attribute byte: 0x1E is
      // compared as "e1".
      std::snprintf(mine, sizeof mine, "%x%x", s.con.AttrAt(x, y) & 15, s.con.AttrAt(x, y) >> 4);
      EXPECT_EQ(mine, colours.substr(static_cast<size_t>(x) * 2, 2))
          << "colours of column " << x + 1 << ", row " << y + 1;
      ++compared_colours;
    }
  }
  // Blanks are skipped above, so without this an almost empty screen would pass with hardly any
  // colour compared.
  EXPECT_GT(compared_colours, 200); // the fixture is not blank
}

} // namespace
