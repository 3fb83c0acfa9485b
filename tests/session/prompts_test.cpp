// The caller prompts, the protocol choice, the language choice's end of the
// road and the sysop's time controls, in process: the caller's keys are
// typed ahead (StuffKeys) and what the caller sees is collected from the
// output hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/watchdog.h"
#include "platform/clock.h"
#include "session/menus/menu_engine.h"
#include "session/prompts.h"
#include "session/session_main.h"
#include "support/tempdir.h"

namespace {

using vel::CurrentUser;
using vel::HookTable;
using vel::MainConfig;

std::string g_out;

class Prompts : public ::testing::Test {
protected:
  void SetUp() override {
    MainConfig = vel::TMainConfig{};
    CurrentUser = vel::TUserRec{};
    CurrentUser.HotKeys = 1; // single keys answer the questions
    CurrentUser.Emulation = vel::emTty;
    vel::LocalMode = true;
    vel::StuffedKeys.clear();
    vel::StackedCommand.clear();
    vel::InputHistory.Done();
    vel::InputCaseMode = 0;
    vel::SetOutputTargets(false, false);
    vel::SetInputSources(false, false);
    ASSERT_TRUE(vel::LoadLanguage(vel::LangPrompts,
                                  std::string(VELTRIN_SOURCE_DIR) + "/sample/lang/english.lng"));
    vel::InstallPromptHooks();
    g_out.clear();
    HookTable.HookWriteStr = [](const std::string& s, uint8_t) { g_out += s; };
    HookTable.HookWriteLine = [](const std::string& s, uint8_t) { g_out += s + "\r\n"; };
    HookTable.HookColorCode = [](uint8_t) { return std::string(); };
  }
  static void Keys(const std::string& keys) { vel::StuffKeys(keys); }
};

std::string Edit(const std::string& keys, int max_chars, uint8_t flags,
                 const std::string& start = "") {
  vel::StuffKeys(keys);
  std::string text = start;
  vel::EditLine(text, 255, max_chars, flags);
  return text;
}

TEST_F(Prompts, LineEditorKeys) {
  const std::string up(1, vel::kKeyUp), left(1, vel::kKeyLeft), home(1, vel::kKeyHome),
      del(1, vel::kKeyDel);
  struct Case {
    const char* what;
    std::string keys;
    int max_chars;
    uint8_t flags;
    uint8_t case_mode;
    std::string want;
  } cases[] = {
      {"plain", "abc\r", 20, 0, 0, "abc"},
      {"empty Enter ignored", "\rx\r", 20, 0, 0, "x"},
      {"blank Enter ignored", "  \r\b\bx\r", 20, 0, 0, "x"},
      {"empty accepted with flag 2", "\r", 20, vel::efEmptyOk, 0, ""},
      {"full field ignores more", "abcd\r", 3, 0, 0, "abc"},
      {"backspace", "abx\bc\r", 20, 0, 0, "abc"},
      {"ctrl-x clears", "abc\x18xy\r", 20, 0, 0, "xy"},
      {"insert after left", "ac" + left + "b\r", 20, 0, 0, "abc"},
      {"delete at home", "xabc" + home + del + "\r", 20, 0, 0, "abc"},
      {"proper case", "john smith\r", 36, 0, 2, "John Smith"},
      {"proper case after - only", "o'neil-jones\r", 36, 0, 2, "O'neil-Jones"},
      {"upper case", "abc\r", 36, 0, 1, "ABC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vel::InputCaseMode = c.case_mode;
    EXPECT_EQ(Edit(c.keys, c.max_chars, c.flags), c.want);
  }
  (void)up;
}

// What a one-row terminal shows of the editor's output, and how far right
// anything was ever written.
struct Row {
  std::string cells;
  int cursor = 0;
  explicit Row(const std::string& out) {
    for (char c : out) {
      if (c == '\b') {
        cursor = std::max(0, cursor - 1);
        continue;
      }
      if (static_cast<std::size_t>(cursor) >= cells.size())
        cells.resize(static_cast<std::size_t>(cursor) + 1, ' ');
      cells[static_cast<std::size_t>(cursor++)] = c;
    }
  }
  std::string Text() const { return cells.substr(0, cells.find_last_not_of(' ') + 1); }
};

TEST_F(Prompts, AFieldNarrowerThanItsAnswerScrolls) {
  const std::string home(1, vel::kKeyHome), end(1, vel::kKeyEnd);
  std::string typed; // 90 different characters: where the field stands is plain
  for (char c = '!'; c < '!' + 90; ++c)
    typed += c;
  struct Case {
    const char* what;
    std::string keys;
    std::string want;
    std::size_t cursor; // the editor's cursor in the answer before Enter
  } cases[] = {
      {"typed to the end", typed, typed, 90},
      {"home, then a character in front", typed + home + "X", "X" + typed, 1},
      {"back at the end, three deleted", typed + home + end + "\b\b\b", typed.substr(0, 87), 87},
      {"left past the field's start", typed + std::string(35, vel::kKeyLeft), typed, 55},
      {"a character put in the middle", typed + std::string(35, vel::kKeyLeft) + "~",
       typed.substr(0, 55) + "~" + typed.substr(55), 56},
  };
  // More keys than the type-ahead takes: they wait as if typed one by one.
  auto edit = [](const std::string& keys, uint8_t flags) {
    vel::StuffedKeys = keys;
    std::string text;
    vel::EditLine(text, 255, 20, flags);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_out.clear();
    EXPECT_EQ(edit(c.keys + "\r", vel::efScroll), c.want);
    const Row row(g_out);
    EXPECT_LE(row.cells.size(), 20u) << "written past the field";
    // The field shows the answer around the cursor, the cursor in its place.
    const std::string shown = row.Text();
    ASSERT_FALSE(shown.empty());
    const std::size_t first = c.want.find(shown);
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_EQ(first + static_cast<std::size_t>(row.cursor), c.cursor) << shown;
    EXPECT_EQ(shown.size(), std::min<std::size_t>(20, c.want.size() - first)) << shown;
  }
  // Without scrolling the field is the answer's limit.
  EXPECT_EQ(edit(typed + "\r", 0), typed.substr(0, 20));
}

TEST_F(Prompts, ShownDefaults) {
  const std::string left(1, vel::kKeyLeft), del(1, vel::kKeyDel);
  struct Case {
    const char* what;
    std::string start, keys;
    uint8_t flags;
    std::string want;
  } cases[] = {
      {"the first typed key replaces it", "24", "30\r", vel::efEmptyOk, "30"},
      {"Enter keeps it", "24", "\r", vel::efEmptyOk, "24"},
      {"Backspace edits it", "24", "\b5\r", vel::efEmptyOk, "25"},
      {"a cursor key first edits it", "24", left + "1\r", vel::efEmptyOk, "214"},
      {"Delete first edits it", "24", left + del + "\r", vel::efEmptyOk, "2"},
      {"a line changed in place is no default", "a line", " more\r", vel::efInPlace, "a line more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Edit(c.keys, 20, c.flags, c.start), c.want);
  }
}

TEST_F(Prompts, LineEditorHistory) {
  const std::string up(1, vel::kKeyUp), down(1, vel::kKeyDown);
  EXPECT_EQ(Edit("abc\r", 20, vel::efHistory), "abc");
  ASSERT_EQ(vel::InputHistory.Count, 1);
  // Up recalls the older line, Down comes back to what was being typed.
  EXPECT_EQ(Edit("de" + up + down + "\r", 20, vel::efHistory), "de");
  EXPECT_EQ(Edit("x" + up + up + "\r", 20, vel::efHistory), "abc");
  // A recalled line accepted unchanged is not stored again, and the line
  // being typed when the history was walked is not left behind.
  ASSERT_EQ(vel::InputHistory.Count, 1);
  EXPECT_EQ(vel::CollectionItemOrEmpty(vel::InputHistory, 0), "abc");
  EXPECT_EQ(Edit("fg\r", 20, vel::efHistory), "fg");
  EXPECT_EQ(vel::CollectionItemOrEmpty(vel::InputHistory, 1), "fg");
}

TEST_F(Prompts, StackedCommandAnswersTheEditor) {
  CurrentUser.HotKeys = 0;
  vel::StackedCommand = "hello";
  std::string text;
  vel::EditLine(text, 255, 20, 0);
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(vel::StackedCommand.empty());
}

TEST_F(Prompts, SelectFromListAnswers) {
  vel::TStringCollection list;
  for (const char* item : {"one", "two", "three", "four", "five", "six", "seven"})
    vel::CollectionInsertString(list, item);
  struct Case {
    const char* answer;
    const char* want;
  } cases[] = {{"3\r", "3"}, {"9\r", ""}, {"07\r", "07"}, {"x\r", ""}, {"\r", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    g_out.clear();
    Keys(c.answer);
    EXPECT_EQ(vel::SelectFromList("Title", "Pick: ", list), c.want);
  }
  // Two columns: 1 and 2 share a row, 7 stands alone.
  const auto row_of = [](const std::string& item) {
    const auto at = g_out.find(item);
    return std::count(g_out.begin(), g_out.begin() + static_cast<long>(at), '\n');
  };
  EXPECT_EQ(row_of("one"), row_of("two"));
  EXPECT_EQ(row_of("five"), row_of("six"));
  EXPECT_NE(row_of("six"), row_of("seven"));
  vel::TStringCollection empty;
  EXPECT_EQ(vel::SelectFromList("Title", "Pick: ", empty), "0");
}

TEST_F(Prompts, YesNoBothStyles) {
  const std::string left(1, vel::kKeyLeft), right(1, vel::kKeyRight);
  struct Case {
    const char* what;
    bool lightbar;
    std::string keys;
    bool default_yes;
    bool want;
  } cases[] = {
      {"plain y", false, "y", false, true},
      {"plain n", false, "n", true, false},
      {"plain Enter takes the default", false, "\r", true, true},
      {"plain other keys are read past", false, "xq\r", false, false},
      {"bar Enter", true, "\r", true, true},
      {"bar Left on yes stays", true, left + "\r", true, true},
      {"bar Right then Enter", true, right + "\r", true, false},
      {"bar letter answers", true, "y", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CurrentUser.Emulation = c.lightbar ? vel::emAnsi : vel::emTty;
    MainConfig.YESNO_STYLE = c.lightbar ? 1 : 0;
    Keys(c.keys);
    EXPECT_EQ(vel::AskYesNo("Go?", c.default_yes, 0), c.want);
    EXPECT_TRUE(vel::StuffedKeys.empty());
  }
}

TEST_F(Prompts, YesNoQuitAndKeyChoice) {
  Keys("\r");
  EXPECT_EQ(vel::AskYesNoQuit("More?"), 'y');
  Keys("q");
  EXPECT_EQ(vel::AskYesNoQuit("More?"), 'q');
  Keys("n");
  EXPECT_EQ(vel::AskYesNoQuit("More?"), 'n');

  Keys("xb");
  EXPECT_EQ(vel::WaitForKeys("Pick: ", "ab"), 2);
  // A typed-ahead command answers; the prompt is written once.
  CurrentUser.HotKeys = 0;
  vel::StackedCommand = "Y";
  g_out.clear();
  EXPECT_EQ(vel::WaitForKeys("Pick: ", "yn"), 1);
  EXPECT_EQ(g_out.find("Pick: "), g_out.rfind("Pick: "));
}

// A caller without hot keys who types more at a key prompt than its field
// holds has the line cut, with a notice on the next row: the keys served
// from the line go on below the notice, never back over it.
TEST_F(Prompts, ACutCommandLineLeavesItsNoticeStanding) {
  CurrentUser.HotKeys = 0;
  Keys("b" + std::string(39, 'x') + "\r");
  EXPECT_EQ(vel::WaitForKeys("Pick: ", "ab"), 2);
  EXPECT_EQ(vel::StackedCommand, std::string(26, 'x')) << "the cut line is served";
  const std::string echoed = "b" + std::string(26, 'x') + "\r\n";
  const std::size_t notice = g_out.find(echoed);
  ASSERT_NE(notice, std::string::npos) << g_out;
  const std::size_t from = notice + echoed.size(), to = g_out.find("\r\n", from);
  const std::string row = g_out.substr(from, to == std::string::npos ? to : to - from);
  EXPECT_EQ(row.rfind("\\12", 0), 0u) << "the notice: " << row;
  EXPECT_EQ(row.find('\b'), std::string::npos) << "nothing backs over the notice";
  EXPECT_NE(to, std::string::npos) << "the notice's row is ended";
}

// Typed-ahead keys the prompt has no use for show it again each time, each
// on a row of its own.
TEST_F(Prompts, KeyPromptShownAgainOnARowOfItsOwn) {
  CurrentUser.HotKeys = 0;
  vel::StackedCommand = "xxy";
  EXPECT_EQ(vel::WaitForKeys("Pick: ", "yn"), 1);
  EXPECT_EQ(g_out, "Pick: \r\nPick: \r\nPick: ");
}

TEST_F(Prompts, PressEnterWaitsForEnter) {
  Keys("ab\rz");
  vel::PressEnter("");
  EXPECT_EQ(vel::StuffedKeys, "z");
  EXPECT_NE(g_out.find("Press Enter"), std::string::npos);
}

class Protocols : public Prompts {
protected:
  std::string Select(const std::string& ctl, char key, const std::string& keys = "") {
    MainConfig.PROTOCOL_CTL = dir_.write("protocol.ctl", ctl);
    Keys(keys);
    vel::SelectProtocol(key);
    return vel::ProtocolDef.Name;
  }
  // PROTOCOL_CTL is a control value of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
};

TEST_F(Protocols, Choices) {
  const std::string only_z = "[INTERNAL]\nXMODEM No\nZMODEM Yes\n";
  EXPECT_EQ(Select(only_z, 0), "ZMODEM");
  EXPECT_EQ(uint8_t{CurrentUser.Protocol}, '7');

  const std::string keyed = "[INTERNAL]\nXMODEM Yes\nZMODEM Yes Z\n";
  EXPECT_EQ(Select(keyed, 0, "qz"), "ZMODEM"); // q is no offer
  EXPECT_EQ(vel::ProtocolDef.Key, 'Z');
  EXPECT_NE(g_out.find("XMODEM"), std::string::npos);

  const std::string ext = "[INTERNAL]\nXMODEM Yes\n"
                          "[EXTERNAL]\nNAME Hidden\nSELECTION\n"
                          "[EXTERNAL]\nNAME Off\nSELECTION O\nAVAILABLE No\n"
                          "[EXTERNAL]\nNAME Link\nSELECTION H\nBATCH Yes\n"
                          "DL_COMMAND link -s\nDL_KEYWORD \"Sent\"\nWORD_OFFSET 2\n";
  g_out.clear();
  EXPECT_EQ(Select(ext, 0, "h"), "Link");
  EXPECT_EQ(g_out.find("Hidden"), std::string::npos);
  EXPECT_EQ(g_out.find("Off"), std::string::npos);
  EXPECT_TRUE(vel::ProtocolDef.Batch);
  EXPECT_EQ(vel::ProtocolDef.DlCommand, "link -s");
  EXPECT_EQ(vel::ProtocolDef.DlKeyword, "Sent");
  EXPECT_EQ(vel::ProtocolDef.WordOffset, 2);

  // A key that matches no offer clears the choice but is kept.
  Select(keyed, 'Q');
  EXPECT_FALSE(vel::ProtocolDef.Available);
  EXPECT_EQ(uint8_t{CurrentUser.Protocol}, 'Q');
}

// LOG and LIST without an extension or a directory take "log" in PATH and
// "lst" in DOORINFODIR; what they give of their own stays.
TEST_F(Protocols, LogAndListNamesTakeTheirDefaults) {
  const std::string root = std::filesystem::canonical(dir_.path()).string();
  for (const char* d : {"/base", "/door", "/other"})
    std::filesystem::create_directories(root + d);
  MainConfig.PATH = root + "/base/";
  MainConfig.DOORINFODIR = root + "/door/";
  struct Case {
    std::string log, list, log_path, list_path;
  } cases[] = {
      {"extlog", "extlist", root + "/base/extlog.log", root + "/door/extlist.lst"},
      {"ext.txt", "ext.dat", root + "/base/ext.txt", root + "/door/ext.dat"},
      {root + "/other/x", root + "/other/y", root + "/other/x.log", root + "/other/y.lst"},
  };
  for (const Case& c : cases) {
    Select("[EXTERNAL]\nNAME Link\nSELECTION H\nLOG " + c.log + "\nLIST " + c.list + "\n", 'H');
    EXPECT_EQ(vel::ProtocolDef.LogPath, c.log_path) << c.log;
    EXPECT_EQ(vel::ProtocolDef.ListPath, c.list_path) << c.list;
  }
}

TEST_F(Prompts, SysopTimeAndDownloadControls) {
  vel::TimeRunning = true;
  struct Case {
    int32_t seconds;
    int32_t want;
  } down[] = {{30, 0}, {60, 0}, {200, 140}};
  for (const Case& c : down) {
    CurrentUser.SecondsLeft = c.seconds;
    vel::DecreaseTimeLeft();
    EXPECT_EQ(int32_t{CurrentUser.SecondsLeft}, c.want) << c.seconds;
  }
  vel::TimeRunning = false;
  CurrentUser.SecondsLeft = 100;
  vel::IncreaseTimeLeft();
  EXPECT_EQ(int32_t{CurrentUser.SecondsLeft}, 100); // the clock is not running
  struct Limit {
    int32_t kb;
    int32_t want;
  } limits[] = {{50, 50}, {51, 1}, {200, 150}};
  for (const Limit& l : limits) {
    CurrentUser.DLLimitKB = l.kb;
    vel::DecreaseDownloadLimit();
    EXPECT_EQ(int32_t{CurrentUser.DLLimitKB}, l.want) << l.kb;
  }
}

TEST_F(Prompts, LineNoiseNeverSendsPauseOrFormFeed) {
  for (int i = 0; i < 50; ++i) {
    g_out.clear();
    vel::SendLineNoise();
    EXPECT_LT(g_out.size(), 100u);
    EXPECT_EQ(g_out.find('\x01'), std::string::npos);
    EXPECT_EQ(g_out.find('\x0C'), std::string::npos);
  }
}

TEST_F(Prompts, FreezeKeepsTheTimeLeft) {
  vel::LogonInProgress = false;
  vel::TimeRunning = true;
  // The session clock counts whole seconds: the test starts early in one,
  // so that no tick comes between its readings.
  while (vel::plat::Clock().MonotonicMs() % 1000 > 500)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  vel::SessionClockBase = vel::SessionNow();
  CurrentUser.SecondsLeft = 600;
  vel::FreezeTime();
  EXPECT_FALSE(vel::TimeRunning);
  vel::FreezeTime(); // not nested
  EXPECT_EQ(vel::FrozenSecondsLeft, 600);
  vel::UnfreezeTime();
  EXPECT_TRUE(vel::TimeRunning);
  EXPECT_FALSE(vel::TimeFrozen);
  EXPECT_EQ(CurrentUser.SecondsLeft - (vel::SessionNow() - vel::SessionClockBase), 600);
}

// The profile look-up asks for a name: keys that no name holds are not
// taken, the rest is the name looked up.
TEST_F(Prompts, TheProfileLookUpTakesNameCharactersOnly) {
  static std::string looked_up;
  looked_up = "(none)";
  HookTable.HookUserInfo = [](const std::string& name) { looked_up = name; };
  Keys("O'Ma9lley-Smi[th, Jr.\xff_*\r");
  vel::UserInfoCommand("");
  EXPECT_EQ(looked_up, "O'Malley-Smith, Jr._*");
  // Every character is typed again at the next prompt.
  EXPECT_EQ(Edit("a9[\xff\r", 10, 0), "a9[\xff");
}

TEST(Language, NoLanguageFileEndsWithExitCode202) {
  // LNG_PATH is a control value of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  vel::MainConfig.LNG_PATH = dir.path().string() + "/";
  EXPECT_EXIT(vel::SelectLanguage(), ::testing::ExitedWithCode(202), "");
}

} // namespace
