/*
 * Runs the code that writes to the caller and reads keys, and compares the bytes sent, the rows of
 * the local console and the log with what is expected. The code is reached by direct calls and
 * through HookTable, where tests also put their own services to count or answer requests. Hooks,
 * CurrentUser, MainConfig and StuffedKeys are shared by the process, so a test makes its Call
 * first and sets them afterwards, and several put a hook or flag back at the end.
 */
#include "line/callerio/caller_io.h"

#include "line/velinout_support.h"
#include "platform/application.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vel;
using calltest::Call;

const std::string E = "\x1b";

TEST(TerminalCodes, ByTerminalType) {
  // An empty string means that the terminal has no such code. TTY moves left by backspaces and
  // right by spaces, and clears a line by writing 78 spaces and going back over them.
  struct Case {
    uint8_t emulation;
    std::string color, gotoxy, left, right, up, down, cls, eol;
  } cases[] = {
      {emAnsi, E + "[0;1;33;44m", E + "[10;5H", E + "[2D", E + "[2C", E + "[2A", E + "[2B",
       E + "[2J", E + "[K"},
      {emTty, "", "", "\b\b", "  ", "", "", "\f", std::string(78, ' ') + std::string(78, '\b')},
      {emAvatar, "\x16\x01\x1E", std::string("\x16\x08\x0A\x05"), "\x16\x05\x16\x05",
       "\x16\x06\x16\x06", "\x16\x03\x16\x03", "\x16\x04\x16\x04", "\f", "\x16\x07"},
      {7, "", "", "", "", "", "", "", ""}, // an unknown type has no codes
  };
  for (const auto& c : cases) {
    Call call(c.emulation);
    // 0x1E is background 1 and foreground 14: ANSI gets 44 for blue, and 1 with 33 for bright
    // yellow, while AVATAR takes the attribute byte as it is.
    EXPECT_EQ(HookTable.HookColorCode(0x1E), c.color) << int(c.emulation);
    EXPECT_EQ(HookTable.HookGotoXYCode(5, 10), c.gotoxy) << int(c.emulation);
    EXPECT_EQ(HookTable.HookCursorLeftCode(2), c.left) << int(c.emulation);
    EXPECT_EQ(HookTable.HookCursorRightCode(2), c.right) << int(c.emulation);
    EXPECT_EQ(HookTable.HookCursorUpCode(2), c.up) << int(c.emulation);
    EXPECT_EQ(HookTable.HookCursorDownCode(2), c.down) << int(c.emulation);
    EXPECT_EQ(HookTable.HookClearScreenCode(), c.cls) << int(c.emulation);
    EXPECT_EQ(HookTable.HookClearEolCode(), c.eol) << int(c.emulation);
  }
  EXPECT_EQ(AnsiColorSeq(7, 0), E + "[0;2;37;40m");
}

TEST(TerminalCodes, TtyClearToEndOfLineFollowsTheLocalCursor) {
  Call call(emTty);
  struct Case {
    int column;
    int n;
  } cases[] = {{70, 9}, {79, 0}, {80, 0}};
  for (const auto& c : cases) {
    // The cases count columns from 1, GotoXY from 0. The clear covers 79 minus the column: 70
    // gives 9, 79 gives 0, and 80 must also give 0 instead of a negative count.
    call.con.GotoXY(c.column - 1, 0);
    EXPECT_EQ(HookTable.HookClearEolCode(), std::string(c.n, ' ') + std::string(c.n, '\b'))
        << c.column;
  }
}

// The bits work separately: 1 expands macros, 2 turns a bar into a line end, 4 expands colour
// codes, 8 drops pauses. The bar needs both 2 and 4, so 3 leaves it alone, and ofRaw overrides
// them all.
TEST(WriteToCaller, Flags) {
  struct Case {
    const char* what;
    std::string text;
    uint8_t flags;
    std::string sent;
  } cases[] = {
      {"flags 7: a bar is a line end", "Hello|World", 7, "Hello\r\nWorld"},
      {"flags 5: the bar stays", "Hello|World", 5, "Hello|World"},
      {"flags 3: bars need colour codes on", "a|b\\14", 3, "a|b\\14"},
      {"flags 0: nothing is expanded", "$NAME\\14", 0, "$NAME\\14"},
      {"flags 4: colours only", "$NAME\\14", 4, "$NAME" + E + "[0;1;33;40m"},
      {"flags 8: no pause",
       "a\x01"
       "b",
       8, "ab"},
      {"raw: a typed $EXEC: comes out literally", "$EXEC:x |\\14", ofRaw | 7, "$EXEC:x |\\14"},
  };
  for (const auto& c : cases) {
    Call call(emAnsi);
    int scripts = 0;
    HookTable.HookRunScript = [&](const std::string&) { return ++scripts, 0; };
    // NAME is defined, so a $NAME that comes out as typed shows that expansion was off and not
    // that the key was unknown.
    SetMacro(*MacroOut->Dict, "NAME", "Bob");
    WriteToCaller(c.text, c.flags);
    EXPECT_EQ(call.remote, c.sent) << c.what;
    EXPECT_EQ(scripts, 0) << c.what;
  }
  Call call(emAnsi);
  WriteToCaller("Hello|World", 7);
  EXPECT_EQ(call.Row(0), "Hello");
  EXPECT_EQ(call.Row(1), "World");
}

TEST(WriteToCaller, OutsideTextNeverCompletesSystemText) {
  Call call(emAnsi);
  int scripts = 0;
  HookTable.HookRunScript = [&](const std::string&) { return ++scripts, 0; };
  WriteToCaller("Your choice: $EX", 1); // a prompt that ends badly
  // The raw write has to close the key that "$EX" left open; otherwise "EC:" would complete $EXEC:
  // and the space written next would end the name and run the script.
  WriteRawToCaller("EC:evil");
  WriteToCaller(" ", 1);
  EXPECT_EQ(call.remote, "Your choice: $EXEC:evil ");
  EXPECT_EQ(scripts, 0);
}

TEST(WriteToCaller, FileAndExecTakeBareNamesOnly) {
  struct Case {
    std::string text;
    const char* shown; // the name given to the service, null: refused
  } cases[] = {
      {"$FILE:news ", "news"},           {"$FILE:news.ans ", "news.ans"},
      {"$FILE:../etc/passwd ", nullptr}, // "/" ends the name: "..", refused
      {"$FILE:..\\secret ", nullptr},    {"$FILE:c:autoexec ", nullptr},
      {"$EXEC:logoff ", "logoff"},       {"$EXEC:..\\x ", nullptr},
      {"$EXEC:a:b ", nullptr},
  };
  for (const auto& c : cases) {
    Call call(emAnsi);
    std::string got;
    HookTable.HookShowFile = [&](const std::string& n) { return got = n, true; };
    HookTable.HookRunScript = [&](const std::string& n) { return got = n, 0; };
    WriteToCaller(c.text, 1);
    if (c.shown != nullptr) {
      EXPECT_EQ(got, c.shown) << c.text;
    } else {
      EXPECT_EQ(got, "") << c.text;
      ASSERT_FALSE(call.log.empty()) << c.text;
      EXPECT_EQ(call.log.back()[0], '!') << c.text;
    }
  }
  // The hook above refers to a string that ended with its loop round, so the real function goes
  // back in; the ScreenFiles tests call it through the table.
  HookTable.HookShowFile = ShowScreenFile;
}

TEST(WriteToCaller, AvatarPauseFollowsTheWriteFlags) {
  struct Case {
    uint8_t flags;
    int pauses;
  } cases[] = {{0, 1}, {ofNoPause, 0}};
  for (const auto& c : cases) {
    Call call(emAvatar);
    int pauses = 0;
    HookTable.HookWaitForEnter = [&] { ++pauses; };
    WriteToCaller("a\x01"
                  "b",
                  c.flags);
    EXPECT_EQ(pauses, c.pauses) << int(c.flags);
    EXPECT_EQ(call.remote, "a\x01"
                           "b")
        << "the terminal gets its ^A either way";
  }
}

TEST(WriteToCaller, NothingOnceTheCallIsOver) {
  Call call(emAnsi);
  plat::Application().Terminate();
  WriteToCaller("text", 0);
  WriteLineToCaller("line", 0);
  WriteRawToCaller("raw");
  // The terminated state belongs to the application and not to the Call, so it is cleared here.
  // The write below then shows that the dropped texts were not kept.
  plat::Application().ClearTerminated();
  EXPECT_EQ(call.remote, "");
  WriteToCaller("next", 0);
  EXPECT_EQ(call.remote, "next");
}

TEST(ReadStackedCommand, ServesATypedLineOneKeyAtATime) {
  Call call(emAnsi);
  std::vector<std::string> lines = {"ab", ""};
  HookTable.HookEditLine = [&](std::string& text, int, int, uint8_t) {
    text = lines.front();
    lines.erase(lines.begin());
  };
  // The first key of "ab" goes to StuffedKeys and the rest waits in StackedCommand for the next
  // call. Nothing takes keys out here, so StuffedKeys grows from call to call.
  ReadStackedCommand();
  EXPECT_EQ(StuffedKeys, "a");
  EXPECT_EQ(StackedCommand, "b");
  EXPECT_EQ(call.remote, "\b\b") << "the cursor goes back to where the line began";
  ReadStackedCommand();
  EXPECT_EQ(StuffedKeys, "ab") << "the rest is served without asking again";
  ReadStackedCommand();
  EXPECT_EQ(StuffedKeys, "ab\r") << "an empty line is a carriage return";
  CurrentUser.HotKeys = 1;
  ReadStackedCommand();
  EXPECT_EQ(StuffedKeys, "ab\r") << "hot keys need no command line";
}

// The result is the column after the field, width + 1, whichever way the text is placed. "\14ab"
// counts as two characters, so mode 0 puts four spaces before it in a width of 6. Row gives no
// trailing blanks, so for mode 1 only the column shows the padding.
TEST(WriteField, Modes) {
  struct Case {
    std::string text;
    int width, mode;
    std::string row;
    int column;
  } cases[] = {
      {"\\14ab", 6, 0, "    ab", 7},    // right-aligned: the colour code is not counted
      {"\\14ab", 6, 1, "ab", 7},        // padded to the field's end
      {"abcdefghij", 5, 2, "abcde", 6}, // cut at the field's end
      {"abcdefghij", 5, 0, "abcde", 6}, // too long for the field: cut too
  };
  for (const auto& c : cases) {
    Call call(emAnsi);
    EXPECT_EQ(WriteField(c.text, c.width, c.mode), c.column) << c.text;
    EXPECT_EQ(call.Row(0), c.row) << c.text;
  }
}

TEST(LocalTargets, TtyFormFeedClearsTheConsole) {
  Call call(emTty);
  WriteToCaller("old text\r\n", 0);
  WriteToCaller("A\fB", 0);
  EXPECT_EQ(call.Row(0), "B");
  EXPECT_EQ(call.Row(1), "");
}

TEST(Keys, StuffedAndLocal) {
  Call call(emAnsi);
  StuffKeys(std::string(70, 'a'));
  StuffKeys(std::string(20, 'b'));
  EXPECT_EQ(StuffedKeys, std::string(70, 'a') + std::string(10, 'b')) << "cut to 80";
  StuffedKeys = "s";
  call.con.KeyChar('L');
  call.con.KeyDown(plat::kVkUp);
  call.con.KeyDown(plat::kVkF1);
  call.con.KeyDown(plat::kVkDelete);
  uint8_t offered = 0;
  // True means that the key was handled, so GetKey does not return it. The 59 below is the scan
  // code of F1.
  HookSysopKey = [&](uint8_t scan) { return offered = scan, true; };
  EXPECT_EQ(GetKey(), 's') << "stuffed keys come first";
  EXPECT_EQ(GetKey(), 'L');
  EXPECT_TRUE(LastKeyLocal);
  EXPECT_EQ(GetKey(), kKeyUp);
  EXPECT_EQ(GetKey(), kKeyDel) << "F1 is the sysop's; the wait goes on";
  EXPECT_EQ(offered, 59);
  EXPECT_TRUE(SysopKeyHit);
  call.con.KeyDown(plat::kVkF1);
  ReturnOnSysopKey = true;
  EXPECT_EQ(GetKey(), 0) << "a handled sysop key returns 0 when asked";
  ReturnOnSysopKey = false;
}

TEST(Keys, NoWaitForAGoneCaller) {
  Call call(emAnsi);
  LocalMode = false; // a remote caller, and the port is closed
  // No key of the caller can come through a closed port, so a wait here would have no end; 0
  // stands for no key.
  EXPECT_EQ(GetKey(), 0);
  WaitForEnter(); // returns instead of asking a closed port forever
  LocalMode = true;
  call.con.KeyChar('x');
  call.con.KeyChar('\r');
  WaitForEnter();
  EXPECT_TRUE(call.con.TypeAhead().empty()) << "keys up to Enter were read";
}

TEST(CheckAbort, AbortKeyModes) {
  struct Case {
    const char* what;
    uint8_t mode; // 0 ANY, 1 ESC, 2 NONE
    char key;
    bool aborts;
    const char* stuffed;
    bool left_waiting;
  } cases[] = {
      {"NONE: keys stay waiting", 2, 'a', false, "", true},
      {"NONE: even ESC", 2, 27, false, "", true},
      {"ESC: ESC aborts", 1, 27, true, "", false},
      {"ESC: another key is kept for later", 1, 'a', false, "a", false},
      {"ANY: any key aborts and is kept", 0, 'a', true, "a", false},
  };
  for (const auto& c : cases) {
    Call call(emAnsi);
    calltest::SetPrompts({{"ABORTED", "Aborted"}});
    // NONE does not even read the key, so it stays in the console. ESC and ANY read it, and a key
    // other than ESC goes to StuffedKeys for the next reader.
    MainConfig.ABORT_KEY = c.mode;
    call.con.KeyChar(c.key);
    EXPECT_EQ(CheckAbort(), c.aborts) << c.what;
    EXPECT_EQ(StuffedKeys, c.stuffed) << c.what;
    EXPECT_EQ(!call.con.TypeAhead().empty(), c.left_waiting) << c.what;
    // The message overwrites the line: 7 letters and 72 spaces make 79 columns, one short of the
    // edge of an 80-column screen.
    EXPECT_EQ(call.remote, c.aborts ? "\rAborted" + std::string(72, ' ') : "") << c.what;
  }
}

TEST(MorePrompt, ComesWhenTheScreenIsFull) {
  Call call(emAnsi);
  calltest::SetPrompts({{"MORE", "More"}, {"YES_NO", "[Y/n]"}, {"YESNO_KEYS", "YN"}});
  CurrentUser.More = 1;
  int asked = 0;
  std::string keys;
  HookTable.HookWaitForKeys = [&](const std::string&, const std::string& k) {
    // 2 is the position of N in "YN\r", counted from 1. Enter is added to the keys of the prompt
    // text.
    return ++asked, keys = k, 2;
  };
  ResetLineCount(1);
  for (int i = 1; i <= 22; ++i)
    ASSERT_TRUE(MorePrompt()) << i;
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(MorePrompt()) << "the 23rd call asks; the no-key stops";
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(keys, "YN\r");
  EXPECT_EQ(LinesShown, 1);
  EXPECT_EQ(call.remote, "\r" + E + "[K" + E + "[0;2;37;40m\r") << "the question is wiped";
  CurrentUser.More = 0;
  EXPECT_TRUE(MorePrompt());
}

TEST(MorePrompt, WithANumberTyped) {
  Call call(emAnsi);
  calltest::SetPrompts({{"MORE_NUMS", "More (or a number)"}, {"YESNO_KEYS", "YN"}});
  CurrentUser.More = 1;
  CurrentUser.HotKeys = 1;
  CurrentUser.ScreenLines = 2;
  ResetLineCount(1);
  int round = 0;
  HookTable.HookWaitForKeys = [&](const std::string&, const std::string&) {
    return ++round == 1 ? 3 : 5; // "3", then "5"
  };
  HookTable.HookEditLine = [&](std::string& text, int, int, uint8_t) {
    // The digit pressed at the prompt arrives as a stuffed key and begins the line: "3x" is
    // refused, and "5 7-9 " comes back without the last space.
    text = StuffedKeys + (round == 1 ? "x" : " 7-9 ");
    StuffedKeys.clear();
  };
  std::string answer;
  EXPECT_TRUE(MorePromptWithInput(answer, 20, "Number: "));
  EXPECT_EQ(round, 2) << "an answer with a letter is asked again";
  EXPECT_EQ(answer, "5 7-9");
}

TEST(ScreenFiles, NamesAndVariants) {
  veltest::TempDir dir;
  // Each file holds its own name, so the text sent tells which files were shown and in what order.
  // There is no news2, and news3 must still follow news1.
  for (const char* f : {"news.ans", "news1.ans", "news3.ans", "news.asc", "news1.asc", "news3.asc",
                        "longname1.ans", "longname11.ans", "welcome.avt"})
    dir.write(f, std::string("<") + f + ">");
  // A leading ~ asks for the file and its numbered variants, and the result is false even though
  // they were shown. "~longname1" must not go on to longname11.
  struct Case {
    uint8_t emulation;
    const char* name;
    bool result;
    const char* shown;
  } cases[] = {
      {emAnsi, "~news", false, "<news.ans><news1.ans><news3.ans>"},
      {emTty, "~news", false, "<news.asc><news1.asc><news3.asc>"},
      {emAnsi, "~longname1", true, "<longname1.ans>"}, // 8 or more: a plain show
      {emAvatar, "welcome", true, "<welcome.avt>"},
      {emAnsi, "WELCOME", false, ""},
      {emTty, "news", true, "<news.asc>"},
  };
  for (const auto& c : cases) {
    Call call(c.emulation);
    calltest::SetPrompts({{"TXTFILES", dir.path().string() + "/"}});
    LastShowFound = false;
    EXPECT_EQ(HookTable.HookShowFile(c.name), c.result) << c.name;
    EXPECT_EQ(call.remote, c.shown) << c.name;
  }
}

TEST(ScreenFiles, MissingFileIsLogged) {
  Call call(emAnsi);
  ShowTextFile("/nonexistent/x.ans");
  ASSERT_FALSE(call.log.empty());
  EXPECT_EQ(call.log.back()[0], '!');
  EXPECT_NE(call.log.back().find("/nonexistent/x.ans"), std::string::npos);
}

TEST(ScreenFiles, AbortStopsAtTheNextBlock) {
  veltest::TempDir dir;
  const std::string path = dir.write("long.ans", std::string(5000, 'x'));
  Call call(emAnsi);
  int asked = 0;
  HookTable.HookCheckAbort = [&] { return ++asked == 2; };
  ShowTextFile(path);
  HookTable.HookCheckAbort = CheckAbort;
  EXPECT_EQ(call.remote, std::string(1024, 'x')) << "the block read when stop was asked is dropped";
}

TEST(ScreenFiles, ASysopKeyStopsTheScreenAtTheNextBlock) {
  // The key comes while the screen is shown, right after a look that found
  // none: the next block's check sees it.
  veltest::TempDir dir;
  const std::string path = dir.write("long.ans", std::string(5000, 'x'));
  Call call(emAnsi);
  calltest::SetPrompts({{"ABORTED", "Aborted"}});
  MainConfig.ABORT_KEY = 0;
  int asked = 0;
  HookTable.HookCheckAbort = [&] {
    if (++asked == 2)
      call.con.KeyChar('a');
    // The key is queued before the real check runs, so this same look finds it, before the second
    // block is sent.
    return CheckAbort();
  };
  ShowTextFile(path);
  HookTable.HookCheckAbort = CheckAbort;
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(call.remote, std::string(1024, 'x') + "\rAborted" + std::string(72, ' '));
}

TEST(Texts, StripCodes) {
  struct Case {
    std::string text;
    bool bars;
    std::string colors, percents;
  } cases[] = {
      {"\\14Hello%01World|", true, "HelloWorld", "\\14HelloWorld"},
      {"\\14Hello%01World|", false, "HelloWorld|", "\\14HelloWorld"},
      {"\\16 %x1 \\1", true, "\\16 %x1 \\1", "\\16 %x1 \\1"},
      {"%15%00\\00", true, "", "\\00"},
  };
  for (const auto& c : cases) {
    // Codes have two digits from 00 to 15, so \16, %x1 and a cut \1 stay. StripColorCodes takes
    // out both kinds, and the bar only on request; StripPercentCodes leaves the backslash codes
    // but drops the bar unasked.
    EXPECT_EQ(StripColorCodes(c.text, c.bars), c.colors) << c.text;
    EXPECT_EQ(StripPercentCodes(c.text), c.percents) << c.text;
  }
}

TEST(InputFrame, DrawnWhereTheTerminalCanPosition) {
  {
    Call call(emAnsi);
    CurrentUser.Frames = 1;
    MainConfig.FRAMES_COLOR = 0x1F;
    DrawInputFrame();
    const std::string bar(76, '\xC4');
    // The frame takes rows 20 to 22, 78 columns wide. The line end after it leads to row 23; two
    // up and two right bring the cursor to row 21, column 3, just inside the left edge.
    EXPECT_EQ(call.remote, E + "[0;1;37;44m" + E + "[20;1H\xD6" + bar + "\xB7\r\n\xBA" +
                               std::string(76, ' ') + "\xBA\r\n\xD3" + bar + "\xBD" + E +
                               "[0;2;37;40m\r\n" + E + "[2A" + E + "[2C");
    EXPECT_EQ(call.con.WhereX(), 3);
    EXPECT_EQ(call.con.WhereY(), 21);
  }
  {
    // Text already down where the frame would stand: the frame follows it
    // and covers none of it.
    Call call(emAnsi);
    CurrentUser.Frames = 1;
    for (int i = 1; i <= 22; ++i)
      WriteToCaller("line " + std::to_string(i) + "\r\n", 0);
    WriteToCaller("prompt text", 0);
    EXPECT_TRUE(DrawInputFrame());
    // The screen may scroll to make room for the frame below the prompt, so the rows are counted
    // from the cursor and not fixed.
    const int y = call.con.WhereY() - 1; // 0-based row of the input
    EXPECT_EQ(call.con.WhereX(), 3);
    EXPECT_EQ(call.Row(y - 2), "prompt text");
    EXPECT_EQ(call.Row(y - 1).substr(0, 2), "\xD6\xC4");
    EXPECT_EQ(call.Row(y + 1).substr(0, 2), "\xD3\xC4");
    // A bar is a line end and would take the cursor out of the frame, so leading bars are removed;
    // the colour code stays.
    EXPECT_EQ(FramedPrompt("||\\14Main menu: "), "\\14Main menu: ");
  }
  {
    Call call(emTty);
    CurrentUser.Frames = 1;
    EXPECT_FALSE(DrawInputFrame());
    EXPECT_EQ(call.remote, "") << "a TTY caller has no frame";
  }
}

} // namespace
