// The internal chat on a local console: the windows of the configuration,
// wrapping and scrolling in a window, the line-by-line chat a window with
// no room falls back to, and the chat log.
#include "line/multiline/chat.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/messages_file.h"
#include "line/velinout_support.h"
#include "support/tempdir.h"

namespace {

using namespace vel;

// The four bytes the main control file keeps for "X1 Y1 X2 Y2".
void SetWindow(uint8_t (&field)[4], int x1, int y1, int x2, int y2) {
  // The rows come first, then the columns. The casts store a negative row as its unsigned byte, so
  // -2 is kept as 254.
  field[0] = static_cast<uint8_t>(y1);
  field[1] = static_cast<uint8_t>(y2);
  field[2] = static_cast<uint8_t>(x1);
  field[3] = static_cast<uint8_t>(x2);
}

// A negative bottom row counts back from the screen's line count: 25 - 2 gives 23. The results 198
// and 254 must not be taken for negative bytes a second time, and with 0 lines the result stays
// -2, above the top. One row is room enough, but the right column must be greater than the left.
TEST(ChatWindowRect, BottomRowsAndWindowsWithoutRoom) {
  struct Case {
    const char* what;
    int x1, y1, x2, y2;
    uint8_t lines;
    int bottom;
    bool usable;
  } cases[] = {
      {"as written", 1, 13, 80, 24, 25, 24, true},
      {"-2 on 25 lines is row 23", 1, 13, 80, -2, 25, 23, true},
      {"-2 on 24 lines is row 22", 1, 13, 80, -2, 24, 22, true},
      {"counted from 0 lines: above the screen", 1, 13, 80, -2, 0, -2, false},
      {"-2 on 200 lines is row 198", 1, 13, 80, -2, 200, 198, true},
      {"-1 on 255 lines is row 254", 1, 13, 80, -1, 255, 254, true},
      {"one row high", 1, 5, 80, 5, 25, 5, true},
      {"bottom above top", 1, 13, 80, 12, 25, 12, false},
      {"no column to type in", 10, 1, 10, 12, 25, 12, false},
      {"right edge left of the left", 40, 1, 2, 12, 25, 12, false},
      {"not configured", 0, 0, 0, 0, 25, 0, false},
  };
  for (const Case& c : cases) {
    uint8_t field[4];
    SetWindow(field, c.x1, c.y1, c.x2, c.y2);
    const TChatRect r = ChatWindowRect(field, c.lines);
    EXPECT_EQ(r.X1, c.x1) << c.what;
    EXPECT_EQ(r.Y1, c.y1) << c.what;
    EXPECT_EQ(r.X2, c.x2) << c.what;
    EXPECT_EQ(r.Y2, c.bottom) << c.what;
    EXPECT_EQ(r.Usable(), c.usable) << c.what;
  }
}

// A chat on an ANSI caller's screen, driven by the sysop's keys.
struct ChatCall {
  // CHAT_LOG is a control value of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  // The call starts on an ANSI screen, which the windowed chat needs; a TTY emulation chats line
  // by line.
  calltest::Call call{emAnsi};
  // Declared after dir because members are built in that order and the path is made from the
  // directory.
  std::string log_path = dir.file("chat.log");

  ChatCall() {
    OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
    calltest::SetPrompts({{"BEGIN_CHAT", "Chat begins"}});
    // Style 1 asks for the two windows; style 0 is the line-by-line chat.
    MainConfig.CHAT_STYLE = 1;
    MainConfig.CHAT_TEXT = 10;
    MainConfig.CHAT_USER_CAN_ESCAPE = 0;
    MainConfig.CHAT_LOG = log_path;
    MainConfig.SYSOP = "Sysop Name";
    // Ten columns each: 1 to 11.
    SetWindow(MainConfig.CHAT_SYSOP_WINDOW, 1, 2, 11, 4);
    SetWindow(MainConfig.CHAT_USER_WINDOW, 1, 8, 11, 10);
    CurrentUser.Name = "Olga Sidorova";
    CurrentUser.ScreenLines = 25;
  }
  // These are globals, and a new ChatCall is built for each case of a table, so windows and log
  // path must not outlive the directory and message file they were set up with.
  ~ChatCall() {
    MainConfig.CHAT_STYLE = 0;
    MainConfig.CHAT_LOG = "";
    MainConfig.SYSOP = "";
    SetWindow(MainConfig.CHAT_SYSOP_WINDOW, 0, 0, 0, 0);
    SetWindow(MainConfig.CHAT_USER_WINDOW, 0, 0, 0, 0);
    LangPrompts.Done();
    CloseMessagesFile();
  }
  // The sysop types the keys, then Esc.
  void Sysop(const std::string& keys) {
    // Marks the stuffed keys as the sysop's, so that the closing Esc ends the chat whatever
    // CHAT_USER_CAN_ESCAPE says.
    LastKeyLocal = true;
    StuffKeys(keys + "\x1b");
    InternalChat();
  }
  // The captured screen counts its rows from 0, the window settings from 1.
  std::string Row(int row) const { return call.Row(row - 1); } // rows from 1
  std::string Log() const { return veltest::TempDir::read(log_path); }
};

// With ten columns and three rows, "hello worl" fills the first row, and the "d" that no longer
// fits takes its whole word down. ^X empties the typed line, so "ac" gives way to "xyz". Three
// DELs on two characters show that erasing stops at the start of the line, and a fourth line
// pushes "one" out of the window.
TEST(InternalChat, WrapsAndScrollsInTheSysopsWindow) {
  struct Case {
    const char* what;
    std::string keys;
    const char* rows[3]; // rows 2 to 4 of the sysop's window
  } cases[] = {
      {"the last word moves on", "hello world!", {"hello", "world!", ""}},
      {"a word longer than the window is cut at ten", "abcdefghijkl", {"abcdefghij", "kl", ""}},
      {"a blank at the edge stays", "abcd efghi jk", {"abcd efghi", "jk", ""}},
      {"backspace and ^X", "ab\bc\x18xyz", {"xyz", "", ""}},
      {"the Backspace of most terminals (DEL)",
       "ab\x7f\x7f\x7f"
       "c",
       {"c", "", ""}},
      {"a full window scrolls up", "one\rtwo\rthree\rfour", {"two", "three", "four"}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so no text from the case before stands in the window.
    ChatCall chat;
    chat.Sysop(c.keys);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(chat.Row(2 + i), c.rows[i]) << c.what << ", row " << 2 + i;
    EXPECT_FALSE(ChatActive) << c.what;
  }
}

// In the windowed chat the log follows the rows of the window: a wrapped line becomes two entries,
// each with the sysop's name, and the first keeps the blank it broke at.
TEST(InternalChat, TheLogHoldsTheHeaderTheLinesAndTheEnd) {
  ChatCall chat;
  chat.call.log.clear();
  chat.Sysop("hello world!\r");
  const std::string log = chat.Log();
  const std::string header = GetMessageText(225);
  ASSERT_FALSE(header.empty());
  EXPECT_NE(log.find("Olga Sidorova"), std::string::npos) << log;
  // The caller's name must have replaced the macro, not been written beside it.
  EXPECT_EQ(log.find("%username%"), std::string::npos) << log;
  EXPECT_NE(log.find("*** [ Sysop Name ]: hello \r\n*** [ Sysop Name ]: world!\r\n"),
            std::string::npos)
      << log;
  const std::string end = "\r\n" + GetMessageText(226) + "\r\n";
  ASSERT_GE(log.size(), end.size());
  EXPECT_EQ(log.substr(log.size() - end.size()), end) << log;

  // A second chat appends after an empty line.
  chat.Sysop("again\r");
  // The earlier bytes have to be an unchanged prefix, which proves the file was appended to and
  // not rewritten.
  const std::string both = chat.Log();
  EXPECT_EQ(both.substr(0, log.size()), log);
  EXPECT_NE(both.find("again"), std::string::npos);
}

// Each case has one reason of its own to leave the windows: no room, an emulation without cursor
// placement, or the style.
TEST(InternalChat, AWindowWithNoRoomChatsLineByLine) {
  struct Case {
    const char* what;
    uint8_t lines;
    int style;
    uint8_t emulation;
  } cases[] = {
      {"bottom row counted from 0 screen lines", 0, 1, emAnsi},
      {"a TTY caller", 25, 1, emTty},
      {"the usual style", 25, 0, emAnsi},
  };
  for (const Case& c : cases) {
    ChatCall chat;
    // On 25 lines this window spans rows 13 to 23 and is usable, so the other two cases cannot
    // fall back for lack of room; on 0 lines its bottom is -2.
    SetWindow(MainConfig.CHAT_USER_WINDOW, 1, 13, 11, -2);
    CurrentUser.ScreenLines = c.lines;
    CurrentUser.Emulation = c.emulation;
    MainConfig.CHAT_STYLE = static_cast<uint8_t>(c.style);
    calltest::SetPrompts({{"END_CHAT", "Chat over"}});
    chat.Sysop("first line\rsecond");
    const std::string log = chat.Log();
    // Line by line the log holds the lines as typed, no window names.
    EXPECT_NE(log.find("\r\nfirst line\r\n"), std::string::npos) << c.what << "\n" << log;
    EXPECT_EQ(log.find("*** ["), std::string::npos) << c.what;
    EXPECT_NE(chat.call.remote.find("Chat over"), std::string::npos) << c.what;
  }
}

// With 0 the caller's Esc is passed over and "a" and "b" form one logged line; with 1 the chat
// ends after "a", so "ab" is never logged.
TEST(InternalChat, TheCallersEscEndsItOnlyWhenAllowed) {
  struct Case {
    uint8_t can_escape;
    bool line_kept;
  } cases[] = {{0, true}, {1, false}};
  for (const Case& c : cases) {
    ChatCall chat;
    MainConfig.CHAT_STYLE = 0;
    MainConfig.CHAT_USER_CAN_ESCAPE = c.can_escape;
    LastKeyLocal = false; // the caller's keys, then the sysop's Esc
    // The literal is split because "b" is a hex digit and would otherwise be read as part of the
    // \x1b escape.
    StuffKeys("a\x1b"
              "b\r");
    chat.call.con.KeyChar(27);
    InternalChat();
    // If the caller's Esc ended the chat, the sysop's Esc is still queued on the console and is
    // taken off here.
    while (chat.call.con.KeyPressed())
      chat.call.con.ReadKey();
    EXPECT_EQ(chat.Log().find("\r\nab\r\n") != std::string::npos, c.line_kept)
        << "CHAT_USER_CAN_ESCAPE " << +c.can_escape << "\n"
        << chat.Log();
  }
  // The destructor of ChatCall does not put this value back.
  MainConfig.CHAT_USER_CAN_ESCAPE = 0;
}

// The hooks write down their order. The screen is saved and restored only for a chat the sysop
// started, and only then does a lightbar turn the line break into a clear; freezing the clock
// follows CHAT_TIME_SUSPEND.
TEST(ChatWithSysop, TheStepsAroundTheChat) {
  struct Case {
    const char* what;
    bool sysop_started, lightbar, suspend;
    const char* external;
    const char* steps;
  } cases[] = {
      {"answered page", false, false, false, "", "break,"},
      {"answered page, clock frozen", false, true, true, "", "break,freeze,unfreeze,"},
      {"the sysop's button", true, false, false, "", "save,break,restore,"},
      {"the sysop's button over a lightbar", true, true, false, "", "save,clear,restore,"},
      {"an external chat program", false, false, true, "chat *N",
       "break,freeze,build chat *N,run chat 1,unfreeze,"},
  };
  for (const Case& c : cases) {
    ChatCall chat;
    std::string steps;
    HookTable.HookSaveScreen = [&] { steps += "save,"; };
    HookTable.HookRestoreScreen = [&](bool) { steps += "restore,"; };
    HookTable.HookClearScreen = [&] { steps += "clear,"; };
    HookTable.HookLineBreak = [&] { steps += "break,"; };
    HookTable.HookFreezeTime = [&] { steps += "freeze,"; };
    HookTable.HookUnfreezeTime = [&] { steps += "unfreeze,"; };
    // Returns a text unlike its input, so the steps show that the built command line is run, not
    // the configured one.
    HookTable.HookBuildDoorCmdLine = [&](const std::string& cmd) {
      steps += "build " + cmd + ",";
      return std::string("chat 1");
    };
    HookTable.HookRunExternal = [&](const std::string& cmd, bool, bool) {
      steps += "run " + cmd + ",";
      return 0;
    };
    SysopStartedChat = c.sysop_started;
    LightbarShown = c.lightbar;
    MainConfig.CHAT_TIME_SUSPEND = c.suspend;
    MainConfig.EXTERNAL_CHAT = c.external;
    // Set beforehand so that the check below can see the chat clear it.
    PageRequested = true;
    LastKeyLocal = true;
    StuffKeys("\x1b");
    ChatWithSysop();
    EXPECT_EQ(steps, c.steps) << c.what;
    EXPECT_FALSE(PageRequested) << c.what;
    EXPECT_FALSE(ChatActive) << c.what;
    // An external chat program never reads the stuffed Esc, which would otherwise wait for the
    // next reader of keys.
    StuffedKeys.clear();
    // The hooks hold a reference to steps, which ends with this pass. These five share one type
    // and fit in a list; the others have other signatures and are reset singly.
    for (auto* hook :
         {&HookTable.HookSaveScreen, &HookTable.HookClearScreen, &HookTable.HookLineBreak,
          &HookTable.HookFreezeTime, &HookTable.HookUnfreezeTime})
      hook->Reset();
    HookTable.HookRestoreScreen.Reset();
    HookTable.HookBuildDoorCmdLine.Reset();
    HookTable.HookRunExternal.Reset();
  }
  SysopStartedChat = LightbarShown = false;
  MainConfig.CHAT_TIME_SUSPEND = 0;
  MainConfig.EXTERNAL_CHAT = "";
}

} // namespace
