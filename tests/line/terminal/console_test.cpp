#include "line/terminal/console.h"

#include "foundation/global_state.h"
#include "line/terminal/grid_text.h"
#include "platform/application.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <numeric>
#include <string>
#include <vector>

namespace {

using vel::TColorConsole;
using vel::TConsoleLineBreak;
using vel::TConsoleOptions;

using calltest::Trimmed;

// Every cell holds exactly one use of a live attribute.
void ExpectUseCountsBalanced(const TColorConsole& c) {
  std::vector<int32_t> uses(c.Attrs().Slots(), 0);
  for (int y = 0; y < c.Rows(); ++y)
    for (int x = 0; x < c.Cols(); ++x) {
      int32_t i = c.AttrIndexAt(x, y);
      ASSERT_TRUE(c.Attrs().Live(i)) << x << "," << y;
      ++uses[static_cast<size_t>(i)];
    }
  for (size_t i = 0; i < uses.size(); ++i) {
    if (c.Attrs().Live(static_cast<int32_t>(i))) {
      EXPECT_EQ(c.Attrs()[static_cast<int32_t>(i)].UseCount, uses[i]) << "slot " << i;
    }
  }
}

// Records what the console asks of its view.
struct FakeView : vel::plat::TConsoleView {
  int cols = 80, rows = 25;
  int updates = 0, beeps = 0, invalidations = 0;
  bool caret = false;
  int caret_x = -1, caret_y = -1;
  void Invalidate(int, int, int) override { ++invalidations; }
  void InvalidateAll() override { ++invalidations; }
  void SetCaret(bool shown, int x, int y) override { caret = shown, caret_x = x, caret_y = y; }
  void Beep() override { ++beeps; }
  void Update() override { ++updates; }
  void PollInput() override {}
  int ClientCols() const override { return cols; }
  int ClientRows() const override { return rows; }
};

TEST(ConsoleWrite, EdgeCases) {
  struct Case {
    const char* what;
    TConsoleLineBreak line_break;
    int x, y;          // cursor before the write
    std::string text;  // written in one buffer
    int row;           // row checked
    const char* shows; // its text, trailing blanks cut
    int cx, cy;        // cursor after
  } cases[] = {
      {"85 characters wrap, 5 on the next row", TConsoleLineBreak::CRLF, 0, 0,
       std::string(80, 'a') + "bbbbb", 1, "bbbbb", 5, 1},
      {"a full row wraps at once", TConsoleLineBreak::CRLF, 0, 0, std::string(80, 'a'), 1, "", 0,
       1},
      {"a run starts at the cursor column", TConsoleLineBreak::CRLF, 77, 2, "xyzw", 3, "w", 1, 3},
      {"CRLF: a lone 13 returns without a new row", TConsoleLineBreak::CRLF, 0, 0, "abc\rX", 0,
       "Xbc", 1, 0},
      {"CRLF: a lone 10 moves down without returning", TConsoleLineBreak::CRLF, 0, 0, "abc\nX", 1,
       "   X", 4, 1},
      {"LF: a 10 also returns", TConsoleLineBreak::LF, 0, 0, "abc\nX", 1, "X", 1, 1},
      {"CR: a 13 also moves down", TConsoleLineBreak::CR, 0, 0, "abc\rX", 1, "X", 1, 1},
      {"control characters shown", TConsoleLineBreak::CRLF, 0, 0,
       std::string("\x10\x02\x04\x0f\x11\x1e\x1f") + std::string(1, '\0') + "|", 0, "> **<AV |", 9,
       0},
      {"8 steps back", TConsoleLineBreak::CRLF, 0, 0, "ab\bX", 0, "aX", 2, 0},
      {"8 in column 0 stays", TConsoleLineBreak::CRLF, 0, 4, "\bX", 4, "X", 1, 4},
      {"7 writes nothing", TConsoleLineBreak::CRLF, 0, 0, "a\ab", 0, "ab", 2, 0},
  };
  for (const auto& c : cases) {
    TColorConsole con;
    con.LineBreak = c.line_break;
    con.GotoXY(c.x, c.y);
    con.WriteString(c.text);
    EXPECT_EQ(Trimmed(con, c.row), c.shows) << c.what;
    EXPECT_EQ(con.CursorX(), c.cx) << c.what;
    EXPECT_EQ(con.CursorY(), c.cy) << c.what;
  }
}

TEST(ConsoleWrite, ControlPicturesMatchTheTable) {
  TColorConsole con;
  std::string all;
  for (int c = 1; c < 32; ++c)
    if (c != 7 && c != 8 && c != 10 && c != 13)
      all += static_cast<char>(c);
  con.WriteString(all);
  EXPECT_EQ(Trimmed(con, 0), "   *" + std::string(6, ' ') + "*><" + std::string(12, ' ') + "AV");
}

TEST(ConsoleWrite, LineFeedOnLastRowTurnsTheRing) {
  TColorConsole con;
  con.WriteString("top\r\nsecond");
  con.GotoXY(0, 24);
  con.WriteString("bottom");
  con.SetTextAttr(0x1E); // yellow on blue
  con.WriteString("\n");
  EXPECT_EQ(Trimmed(con, 0), "second");
  EXPECT_EQ(Trimmed(con, 23), "bottom");
  EXPECT_EQ(Trimmed(con, 24), "");
  EXPECT_EQ(con.AttrAt(0, 24), 0x1E); // the new row in the current colours
  EXPECT_EQ(con.AttrAt(0, 0), 0x0F);  // white on black from the start
  EXPECT_EQ(con.CursorY(), 24);
  EXPECT_EQ(con.ScrollCount(), 1u);
  // Writing over a full screen keeps the ring consistent.
  for (int i = 0; i < 60; ++i)
    con.WriteString("line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(Trimmed(con, 23), "line 59");
  EXPECT_EQ(Trimmed(con, 0), "line 36");
  ExpectUseCountsBalanced(con);
}

// Plain text is written in runs straight from the buffer: the screen, its
// colours and the cursor must be what the same bytes give one at a time,
// wherever the runs meet a control character, a row's end or the last row.
TEST(ConsoleWrite, OneBufferDrawsWhatItsBytesDrawOneByOne) {
  std::string mixed;
  for (int i = 0; i < 300; ++i)
    mixed += static_cast<char>(i % 7 == 6 ? 1 + i % 31 : 32 + (i * 37) % 224);
  std::string lines;
  for (int i = 0; i < 40; ++i)
    lines += std::string(static_cast<size_t>(i * 7 % 95), static_cast<char>('a' + i % 26)) + "\r\n";
  struct Case {
    const char* what;
    int x, y;
    std::string text;
  } cases[] = {
      {"control characters among plain text", 3, 2, mixed},
      {"rows of every length scroll the ring", 0, 20, lines},
      {"runs of exactly a row and a row and a half", 0, 0,
       std::string(80, 'x') + "\r" + std::string(120, 'y') + "\b\b\a" + std::string(7, 'z')},
      {"bytes of 128 and up are plain", 70, 24, std::string(30, '\xb0') + "\x0f\xdb"},
  };
  for (const auto& c : cases) {
    TColorConsole whole, bytes;
    // Cells of other colours under the text, so that runs of one colour
    // meet runs of another.
    for (TColorConsole* con : {&whole, &bytes}) {
      for (int y = 0; y < 25; ++y) {
        con->GotoXY((y * 13) % 80, y);
        con->SetTextAttr(static_cast<uint8_t>(0x10 + y % 5));
        con->WriteString(std::string(static_cast<size_t>(17 + y % 3 * 20), '.'));
      }
      con->SetTextAttr(0x1E);
      con->GotoXY(c.x, c.y);
    }
    whole.WriteString(c.text);
    for (char ch : c.text)
      bytes.WriteChar(ch);
    for (int y = 0; y < 25; ++y) {
      EXPECT_EQ(Trimmed(whole, y), Trimmed(bytes, y)) << c.what << ", row " << y;
      for (int x = 0; x < 80; ++x)
        ASSERT_EQ(whole.AttrAt(x, y), bytes.AttrAt(x, y)) << c.what << " at " << x << "," << y;
    }
    EXPECT_EQ(whole.CursorX(), bytes.CursorX()) << c.what;
    EXPECT_EQ(whole.CursorY(), bytes.CursorY()) << c.what;
    EXPECT_EQ(whole.ScrollCount(), bytes.ScrollCount()) << c.what;
    ExpectUseCountsBalanced(whole);
  }
}

TEST(ConsoleAttributes, EveryCellKeepsTheColourItWasLastWrittenIn) {
  // Whole rows and parts of rows, in colours a row already holds and in
  // others, line feeds that scroll a blank row in, clears: beside a model
  // of one colour a cell.
  TColorConsole con;
  std::vector<uint8_t> model(80 * 25, con.AttrAt(0, 0));
  const auto at = [&](int x, int y) -> uint8_t& { return model[static_cast<size_t>(y * 80 + x)]; };
  uint32_t seed = 12345;
  const auto next = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 3000; ++step) {
    const auto attr = static_cast<uint8_t>(next(3) == 0 ? 0x1E : next(4) * 0x11);
    con.SetTextAttr(attr);
    const int x = static_cast<int>(next(4) == 0 ? 0 : next(80));
    const int y = static_cast<int>(next(25));
    switch (next(6)) {
    case 0:
    case 1: { // text to the row's end at most
      const int n =
          next(2) == 0 ? 80 - x : 1 + static_cast<int>(next(static_cast<uint32_t>(80 - x)));
      con.GotoXY(x, y);
      con.WriteString(std::string(static_cast<size_t>(n), 'a'));
      for (int i = 0; i < n; ++i)
        at(x + i, y) = attr;
      if (x + n == 80 && y == 24) { // the wrap at the row's end scrolls
        model.erase(model.begin(), model.begin() + 80);
        model.insert(model.end(), 80, attr);
      }
      break;
    }
    case 2: // a line feed on the last row scrolls a blank row in
      con.GotoXY(0, 24);
      con.WriteString("\n");
      model.erase(model.begin(), model.begin() + 80);
      model.insert(model.end(), 80, attr);
      break;
    case 3:
      con.GotoXY(x, y);
      con.ClrEol();
      for (int i = x; i < 80; ++i)
        at(i, y) = attr;
      break;
    case 4:
      if (next(20) == 0) {
        con.ClrScr();
        std::fill(model.begin(), model.end(), attr);
      }
      break;
    default:
      break;
    }
    for (int cy = 0; cy < 25; ++cy)
      for (int cx = 0; cx < 80; ++cx)
        ASSERT_EQ(con.AttrAt(cx, cy), at(cx, cy)) << "step " << step << " at " << cx << "," << cy;
  }
  ExpectUseCountsBalanced(con);
}

TEST(ConsoleWrite, PrintableRunStopsAtTheFirstByteBelow32) {
  std::string s(40, 'a');
  for (size_t at : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 31u, 39u}) {
    for (char low : {'\0', '\x1b', '\x1f'}) {
      std::string t = s;
      t[at] = low;
      EXPECT_EQ(vel::PrintableRun(t.data(), t.size()), at) << at << " " << int(low);
      EXPECT_EQ(vel::PrintableRun(t.data(), at), at) << at;
    }
  }
  const std::string high(19, '\x80');
  EXPECT_EQ(vel::PrintableRun(high.data(), high.size()), high.size());
  EXPECT_EQ(vel::PrintableRun(" ~\x7f\xff", 4), 4u);
}

TEST(ConsoleWrite, ProcessControlCodesTakesTheBuffer) {
  TColorConsole con;
  std::string got;
  con.ProcessControlCodes = [&](vel::TConsole&, const char* b, uint32_t n) { got.append(b, n); };
  con.WriteString("\x1b[2Jhi");
  EXPECT_EQ(got, "\x1b[2Jhi");
  EXPECT_EQ(Trimmed(con, 0), "");
}

TEST(ConsoleCursor, GotoXYClampsToTheGrid) {
  struct Case {
    int x, y, cx, cy;
  } cases[] = {{200, 3, 79, 3}, {-5, -1, 0, 0}, {10, 99, 10, 24}, {79, 24, 79, 24}};
  for (const auto& c : cases) {
    TColorConsole con;
    con.GotoXY(c.x, c.y);
    EXPECT_EQ(con.CursorX(), c.cx) << c.x << "," << c.y;
    EXPECT_EQ(con.CursorY(), c.cy) << c.x << "," << c.y;
    EXPECT_EQ(con.WhereX(), c.cx + 1);
    EXPECT_EQ(con.WhereY(), c.cy + 1);
  }
}

TEST(ConsoleClear, ClrScrAndClrEolUseTheCurrentColours) {
  TColorConsole con;
  con.WriteString("hello world");
  con.GotoXY(5, 0);
  con.SetTextAttr(0x4F);
  con.ClrEol();
  EXPECT_EQ(Trimmed(con, 0), "hello");
  EXPECT_EQ(con.AttrAt(4, 0), 0x0F);
  EXPECT_EQ(con.AttrAt(5, 0), 0x4F);
  EXPECT_EQ(con.AttrAt(79, 0), 0x4F);
  EXPECT_EQ(con.CursorX(), 5);

  con.SetTextAttr(0x12);
  con.ClrScr();
  EXPECT_EQ(con.CursorX(), 0);
  EXPECT_EQ(con.CursorY(), 0);
  for (int y = 0; y < 25; ++y)
    EXPECT_EQ(Trimmed(con, y), "");
  EXPECT_EQ(con.AttrAt(79, 24), 0x12);
  // Every other attribute was released: one live entry holds all cells.
  int live = 0;
  for (size_t i = 0; i < con.Attrs().Slots(); ++i)
    live += con.Attrs().Live(static_cast<int32_t>(i));
  EXPECT_EQ(live, 1);
  EXPECT_EQ(con.Attrs()[con.AttrIndexAt(0, 0)].UseCount, 2000);
}

TEST(ConsoleAttributes, SlotsAreSharedAndReused) {
  TColorConsole con;
  con.SetTextAttr(0x1F);
  con.WriteString("ab");
  con.SetTextAttr(0x2E);
  con.WriteString("cd");
  con.SetTextAttr(0x1F);
  con.WriteString("ef");
  EXPECT_EQ(con.AttrIndexAt(0, 0), con.AttrIndexAt(4, 0)); // one entry per colour pair
  EXPECT_NE(con.AttrIndexAt(0, 0), con.AttrIndexAt(2, 0));
  int32_t freed = con.AttrIndexAt(2, 0);
  con.GotoXY(2, 0);
  con.SetTextAttr(0x1F);
  con.WriteString("CD"); // the last cells of 0x2E go
  EXPECT_FALSE(con.Attrs().Live(freed));
  con.SetTextAttr(0x5A);
  con.WriteString("x");
  EXPECT_EQ(con.AttrIndexAt(4, 0), freed); // its slot is taken first
  ExpectUseCountsBalanced(con);
  EXPECT_EQ(con.AttrAt(4, 0), 0x5A);
}

TEST(ConsoleAttributes, SetTextAttrAboveFifteenIsNotAColour) {
  TColorConsole con;
  con.SetTextAttr(0xF0);
  EXPECT_EQ(con.Font.BkColor, vel::ConsolePalette[15]);
  EXPECT_EQ(con.Font.Color, vel::ConsolePalette[0]);
  con.Font.Color = vel::RGB(1, 2, 3); // not a palette colour
  EXPECT_EQ(TColorConsole::AttrByteOf(con.Font), 0xF0);
}

TEST(ConsoleScreenText, GetAndPut) {
  TColorConsole con;
  con.SetTextAttr(0x1E);
  con.WriteString("AB");
  con.GotoXY(0, 1);
  con.SetTextAttr(0x07);
  con.WriteString("C");
  std::vector<uint8_t> all;
  ASSERT_TRUE(con.GetScreenText(1, 1, 80, 25, true, all));
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(all[0], 'A');
  EXPECT_EQ(all[1], 0x1E);
  EXPECT_EQ(all[160], 'C');
  EXPECT_EQ(all[161], 0x07);

  std::vector<uint8_t> part;
  ASSERT_TRUE(con.GetScreenText(2, 1, 3, 2, true, part));
  EXPECT_EQ(part, (std::vector<uint8_t>{'B', 0x1E, ' ', 0x0F, ' ', 0x0F, ' ', 0x0F}));

  std::vector<uint8_t> untouched(6, 0xAA);
  ASSERT_TRUE(con.GetScreenText(5, 3, 4, 3, false, untouched)); // x2 < x1: nothing filled
  EXPECT_EQ(untouched, std::vector<uint8_t>(6, 0xAA));

  std::vector<uint8_t> edge;
  ASSERT_TRUE(con.GetScreenText(80, 25, 81, 25, true, edge)); // past the grid reads blank
  EXPECT_EQ(edge, (std::vector<uint8_t>{' ', 0x0F, ' ', 0x00}));

  std::vector<uint8_t> small(2);
  ASSERT_TRUE(con.GetScreenText(1, 1, 2, 1, false, small)); // too small grows, never overruns
  EXPECT_EQ(small.size(), 4u);

  TColorConsole other;
  other.SetTextAttr(0x4F);
  other.GotoXY(10, 10);
  other.PutScreenText(1, 1, 80, 25, all);
  std::vector<uint8_t> again;
  other.GetScreenText(1, 1, 80, 25, true, again);
  EXPECT_EQ(again, all);
  EXPECT_EQ(other.CursorX(), 10);
  EXPECT_EQ(TColorConsole::AttrByteOf(other.Font), 0x4F);
  ExpectUseCountsBalanced(other);
}

TEST(ConsoleKeys, TypeAheadLimits) {
  using namespace vel::plat;
  TColorConsole con;
  for (int i = 0; i < 65; ++i)
    con.KeyChar(static_cast<char>('0' + i % 10));
  EXPECT_EQ(con.TypeAhead().size(), 64u); // the 65th is dropped

  TColorConsole one_left;
  for (int i = 0; i < 63; ++i)
    one_left.KeyChar('x');
  one_left.KeyDown(kVkUp);
  EXPECT_EQ(one_left.TypeAhead().size(), 63u); // an arrow needs two bytes: dropped whole
  one_left.KeyChar('y');
  EXPECT_EQ(one_left.TypeAhead().back(), 'y');

  struct Case {
    uint16_t vk;
    char scan;
  } keys[] = {{kVkPrior, 73},  {kVkNext, 81}, {kVkEnd, 79},   {kVkHome, 71},
              {kVkLeft, 75},   {kVkUp, 72},   {kVkRight, 77}, {kVkDown, 80},
              {kVkDelete, 83}, {kVkF1, 59},   {kVkF10, 68}};
  for (const auto& k : keys) {
    TColorConsole c;
    c.KeyDown(k.vk);
    EXPECT_EQ(c.TypeAhead(), std::string({'\0', k.scan})) << k.vk;
  }
  TColorConsole c;
  c.KeyDown(0x41); // a key with a character comes as KeyChar, not here
  c.KeyChar('\0');
  EXPECT_TRUE(c.TypeAhead().empty());
}

TEST(ConsoleKeys, CtrlBreak) {
  struct Counting : TColorConsole {
    int breaks = 0;
    void DoCtrlBreak() override { ++breaks; }
  };
  Counting con; // coCheckBreak is on by default
  con.KeyChar(3);
  con.KeyDown(vel::plat::kVkCancel);
  EXPECT_EQ(con.breaks, 2);
  EXPECT_EQ(con.TypeAhead(), std::string(1, '\3'));
  con.SetOptions({vel::coLazyWrite});
  con.KeyChar(3);
  EXPECT_EQ(con.breaks, 2);
}

TEST(ConsoleKeys, ReadKeyWaitsThroughTheMessageLoop) {
  TColorConsole con;
  FakeView view;
  con.SetView(&view);
  int loops = 0;
  bool caret_during_read = false;
  con.SetPump({nullptr,
               [&] {
                 caret_during_read = view.caret;
                 if (++loops == 3)
                   con.KeyChar('k');
               },
               nullptr});
  EXPECT_EQ(con.ReadKey(), 'k');
  EXPECT_EQ(loops, 3);
  EXPECT_TRUE(caret_during_read);
  EXPECT_TRUE(con.Focused());
  EXPECT_FALSE(con.Reading());
  EXPECT_FALSE(view.caret); // only shown during a read without coFulltimeCursor

  bool ending = false;
  con.SetPump({nullptr, [&] { ending = true; }, [&] { return ending; }});
  EXPECT_EQ(con.ReadKey(), '\0'); // the application ends the wait

  con.SetPump({nullptr, nullptr, nullptr});
  con.KeyDown(vel::plat::kVkHome);
  EXPECT_EQ(con.ReadKey(), '\0');
  EXPECT_EQ(con.ReadKey(), 71);
}

TEST(ConsoleKeys, SecondReadFromInsideTheLoopIsRefused) {
  TColorConsole first, second;
  std::string error;
  first.SetPump({nullptr,
                 [&] {
                   try {
                     second.ReadKey();
                   } catch (const vel::EInvalidOperation& e) {
                     error = e.what();
                   }
                   first.KeyChar('a');
                 },
                 nullptr});
  EXPECT_EQ(first.ReadKey(), 'a');
  EXPECT_EQ(error, "Read already active");
  // The flags are cleared again, also when the read was left by an exception.
  second.SetPump({nullptr, [&] { throw std::runtime_error("handler"); }, nullptr});
  EXPECT_THROW(second.ReadKey(), std::runtime_error);
  second.KeyChar('b');
  EXPECT_EQ(second.ReadKey(), 'b');
}

TEST(ConsoleKeys, KeyPressedRunsPendingMessagesOnce) {
  TColorConsole con;
  int runs = 0;
  con.SetPump({[&] {
                 if (++runs == 1)
                   con.KeyChar('z');
               },
               nullptr, nullptr});
  EXPECT_TRUE(con.KeyPressed());
  EXPECT_TRUE(con.KeyPressed()); // a waiting byte needs no message run
  EXPECT_EQ(runs, 1);
}

TEST(ConsoleKeys, ReadBufEditsALine) {
  struct Case {
    const char* what;
    std::string keys;
    uint32_t size;
    TConsoleOptions options;
    std::string stored;
    const char* echoed;
  } cases[] = {
      {"backspace removes, return ends with CR LF", "ab\bc\r", 128, {}, "ac\r\n", "ac"},
      {"backspace on nothing is ignored", "\b\bq\r", 128, {}, "q\r\n", "q"},
      {"characters stop two short of the size", "abcdef\r", 5, {}, "abc\r\n", "abc"},
      {"control characters are not stored",
       "a\x01\x1b"
       "b\r",
       128,
       {},
       "ab\r\n",
       "ab"},
      {"Ctrl-Z ends with coCheckEOF", "ab\x1a", 128, {vel::coCheckEOF}, "ab\x1a", "ab"},
      {"Ctrl-Z is ignored without it",
       "a\x1a"
       "b\r",
       128,
       {},
       "ab\r\n",
       "ab"},
      {"a zero ends the read", std::string("ab\0", 3), 128, {}, std::string("ab\0", 3), "ab"},
  };
  for (const auto& c : cases) {
    TColorConsole con;
    con.SetOptions(c.options);
    for (char k : c.keys)
      con.KeyChar(k);
    if (c.keys.find('\0') != std::string::npos)
      con.KeyDown(vel::plat::kVkHome); // stores 0, 71: the 0 ends the read
    char buf[128] = {};
    uint32_t n = con.ReadBuf(buf, c.size);
    EXPECT_EQ(std::string(buf, n), c.stored) << c.what;
    EXPECT_EQ(Trimmed(con, 0), c.echoed) << c.what;
  }
}

TEST(ConsoleLazyWrite, RepaintsWaitForIdle) {
  TColorConsole con;
  FakeView view;
  con.SetView(&view);
  view.updates = 0;
  for (char ch : std::string(200, 'x'))
    con.WriteChar(ch);
  EXPECT_EQ(view.updates, 0); // coalesced, never one per character
  con.Idle();
  EXPECT_EQ(view.updates, 1);

  con.SetOptions({vel::coAutoTracking});
  con.WriteString("now");
  EXPECT_EQ(view.updates, 2); // without lazy writing each write is drawn at once
}

TEST(ConsoleLazyWrite, SmallViewFollowsTheCursor) {
  struct Case {
    const char* what;
    TConsoleOptions options;
    int lines;
    int origin_before_idle;
    int origin_after_idle;
  } cases[] = {
      {"lazy: tracking waits for idle", {vel::coAutoTracking, vel::coLazyWrite}, 20, 0, 11},
      {"at once without lazy writing", {vel::coAutoTracking}, 20, 11, 11},
      {"no tracking: the origin stays", {vel::coLazyWrite}, 20, 0, 0},
  };
  for (const auto& c : cases) {
    TColorConsole con;
    FakeView view;
    view.cols = 40;
    view.rows = 10;
    con.SetView(&view);
    con.SetOptions(c.options);
    EXPECT_EQ(con.VisibleRows(), 10);
    for (int i = 0; i < c.lines; ++i)
      con.WriteString("row\r\n");
    EXPECT_EQ(con.OriginY(), c.origin_before_idle) << c.what;
    con.Idle();
    EXPECT_EQ(con.OriginY(), c.origin_after_idle) << c.what;
    EXPECT_EQ(con.OriginX(), 0) << c.what;
  }
}

TEST(ConsoleLazyWrite, ScrollsAreGatheredUntilHalfTheView) {
  TColorConsole con;
  FakeView view; // the whole grid is visible: the origin stays 0
  con.SetView(&view);
  con.GotoXY(0, 24);
  for (int i = 0; i < 11; ++i)
    con.WriteString("\n");
  EXPECT_EQ(con.OriginY(), -11); // the text still drawn where it was
  con.WriteString("\n");         // twelve rows: half the view, scrolled at once
  EXPECT_EQ(con.OriginY(), 0);
  con.WriteString("\n");
  EXPECT_EQ(con.OriginY(), -1);
  con.Idle();
  EXPECT_EQ(con.OriginY(), 0);
}

TEST(ConsoleBinding, StandardOutputAndInput) {
  TColorConsole con, other;
  con.SetOptions({vel::coStdOutput, vel::coStdInput});
  std::cout << "via cout\r\n" << std::flush;
  EXPECT_EQ(Trimmed(con, 0), "via cout");
  try {
    other.SetOptions({vel::coStdOutput});
    ADD_FAILURE() << "a second binding was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TConsole.SetOptions: Standard Output is already open");
  }
  EXPECT_FALSE(other.Options().Has(vel::coStdOutput));
  for (char k : std::string("typed\r"))
    con.KeyChar(k);
  std::string line;
  std::getline(std::cin, line);
  EXPECT_EQ(line, "typed\r");
  con.SetOptions({});
  other.SetOptions({vel::coStdOutput}); // free again
  std::cout << "other" << std::flush;
  other.SetOptions({});
  EXPECT_EQ(Trimmed(other, 0), "other");

  // A console that goes while bound gives the streams back.
  std::streambuf* before = std::cout.rdbuf();
  {
    TColorConsole brief;
    brief.SetOptions({vel::coStdOutput, vel::coStdInput});
    std::cout << "still buffered";
  }
  EXPECT_EQ(std::cout.rdbuf(), before);
  TColorConsole next;
  next.SetOptions({vel::coStdOutput}); // and the binding is free again
  next.SetOptions({});
}

TEST(ConsoleServices, LocalConsoleInstallsTheGlobalServices) {
  std::vector<uint8_t> cells;
  {
    TColorConsole con;
    vel::SetLocalConsole(&con);
    vel::CurrentColorAttr = 0x1E;
    vel::ApplyConsoleAttr();
    con.WriteString("S");
    vel::ConsoleSaveRegion(1, 1, 80, 25, cells);
    ASSERT_EQ(cells.size(), 4000u);
    EXPECT_EQ(cells[0], 'S');
    EXPECT_EQ(cells[1], 0x1E);
    vel::CurrentColorAttr = 7;
  } // a console that goes takes its services with it
  EXPECT_EQ(vel::LocalConsole(), nullptr);
  vel::ConsoleSaveRegion(1, 1, 2, 1, cells);
  EXPECT_EQ(cells, (std::vector<uint8_t>{' ', 7, ' ', 7}));
}

// A view whose keys arrive on a pipe, as a terminal's would.
struct PipeView : FakeView {
  int fds[2] = {-1, -1};
  PipeView() {
    if (pipe(fds) != 0)
      fds[0] = fds[1] = -1;
    else
      fcntl(fds[0], F_SETFL, O_NONBLOCK); // a view never waits for keys
  }
  ~PipeView() override {
    close(fds[0]);
    close(fds[1]);
  }
  int InputFd() const override { return fds[0]; }
  void PollInput() override {
    char c;
    while (Surface() != nullptr && read(fds[0], &c, 1) == 1) {
      Surface()->SurfaceChar(static_cast<uint8_t>(c));
      return; // one per readiness is enough for the test
    }
  }
};

TEST(ConsoleBinding, RunsWithTheApplication) {
  vel::plat::TApplication app;
  app.Initialize();
  TColorConsole con;
  PipeView view;
  ASSERT_GE(view.fds[0], 0);
  con.SetView(&view);
  {
    vel::TConsoleBinding binding(con, app);
    // Repaints wait for the application's update step.
    view.updates = 0;
    con.WriteString("drawn later");
    EXPECT_EQ(view.updates, 0);
    app.ProcessMessages();
    EXPECT_GE(view.updates, 1);

    // A key typed while nothing reads is kept in the type-ahead.
    ASSERT_EQ(write(view.fds[1], "k", 1), 1);
    app.ProcessMessages();
    EXPECT_EQ(con.TypeAhead(), "k");
    EXPECT_EQ(con.ReadKey(), 'k');

    // A waiting read runs the loop until the key comes.
    ASSERT_EQ(write(view.fds[1], "r", 1), 1);
    EXPECT_EQ(con.ReadKey(), 'r');

    // And gives up when the application ends.
    app.Terminate();
    EXPECT_EQ(con.ReadKey(), '\0');
  }
  view.updates = 0;
  con.WriteString("x");
  app.ProcessMessages(); // unbound: no longer drawn by the loop
  EXPECT_EQ(view.updates, 0);
}

} // namespace
