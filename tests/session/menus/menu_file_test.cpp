// Menu files: item lines, node conditions, the header and bad lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "session/menus/menu_file.h"
#include "support/tempdir.h"

namespace vel {
namespace {

TEST(MenuItemLine, Fields) {
  struct Case {
    const char* what;
    const char* line;
    int32_t command;
    const char* parameter;
    const char* flags;
    uint16_t level;
    const char* text;
    uint8_t key;
    bool autorun;
  } cases[] = {
      {"all fields", "DownLoad \"\" Z 20 \"Download a file\" D", mcDownLoad, "", "Z", 20,
       "Download a file", 'D', false},
      {"no flags word", "DownLoad \"\" 20 \"Download a file\" D", mcDownLoad, "", "", 20,
       "Download a file", 'D', false},
      {"level not taken for flags", "News 5 \"News\" N", mcNews, "", "", 5, "News", 'N', false},
      {"auto-run without key", "Gosub_Menu+ \"files\" 0", mcGosub_Menu, "files", "", 0, "", 0,
       true},
      {"Display_Text has no key", "Display_Text 0 \"Title\" X", mcDisplay_Text, "", "", 0, "Title",
       0, false},
      {"cursor key by name", "Return 0 \"Back\" KEYB_UP", mcReturn, "", "", 0, "Back", KEYB_UP,
       false},
      {"cursor key in any case", "Return 0 \"Back\" keyb_end", mcReturn, "", "", 0, "Back",
       KEYB_END, false},
      {"lower-case key is stored upper-cased", "LogOff 0 \"Bye\" g", mcLogOff, "", "", 0, "Bye",
       'G', false},
      {"command in any case", "system_info 0 \"Info\" S", mcSystem_Info, "", "", 0, "Info", 'S',
       false},
      {"quoted text keeps blanks and codes", "Exec \"door1 *N\" 10 \"\\11Door  one|\" D", mcExec,
       "door1 *N", "", 10, "\\11Door  one|", 'D', false},
      {"non-number level is 0", "News ? \"News\" N", mcNews, "", "", 0, "News", 'N', false},
  };
  for (const auto& c : cases) {
    MenuItem item;
    ASSERT_TRUE(ParseMenuItemLine(c.line, item)) << c.what;
    EXPECT_EQ(item.Command, c.command) << c.what;
    EXPECT_EQ(item.Parameter.str(), c.parameter) << c.what;
    EXPECT_EQ(item.Flags.str(), c.flags) << c.what;
    EXPECT_EQ(item.Level, c.level) << c.what;
    EXPECT_EQ(item.Key, c.key) << c.what;
    EXPECT_EQ(item.AutoRun != 0, c.autorun) << c.what;
    EXPECT_EQ(item.Text.str(), c.text) << c.what;
  }
}

TEST(MenuItemLine, Invalid) {
  for (const char* line : {"Jump 0 \"x\" J", "Exec \"door1 10 x D", "News 0 \"News N", ""}) {
    MenuItem item;
    EXPECT_FALSE(ParseMenuItemLine(line, item)) << line;
  }
}

TEST(MenuLine, NormalizeKeepsQuotedBlanks) {
  EXPECT_EQ(NormalizeMenuLine("News\t  0   \"a   b\"   N  "), "News 0 \"a   b\" N");
}

class MenuFile : public ::testing::Test {
protected:
  void SetUp() override {
    LangPrompts.Done();
    for (const std::string& s : {std::string("English"), dir.file("txt"), dir.file("menus")})
      CollectionInsertString(LangPrompts, s);
    LogViewHook = [this](const std::string& line) { log.push_back(line); };
  }
  void TearDown() override {
    LogViewHook = [](const std::string&) {};
    LangPrompts.Done();
    NodeNumber = 0;
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (int32_t i = 0; i < MenuItems.Count; ++i)
      k.emplace_back(1, static_cast<char>(MenuItemAt(i).Key));
    return k;
  }
  veltest::TempDir dir;
  std::vector<std::string> log;
};

constexpr const char* kMenu = "; the sample\n"
                              "junk before the header\n"
                              "[header]\n"
                              "DISPLAYFILE mainscr   ; comment\n"
                              "PROMPT \"Your choice: \" ; comment\n"
                              "WRITEHOTKEYS yes\n"
                              "ARROWS_SETUP 2,3:5 10 Blue\n"
                              "[Notes]\n"
                              "News 0 \"not an item\" X\n"
                              "[MENU]\n"
                              "; a comment line\n"
                              "News 0 \"News\" N\n"
                              "{2,4-6}Exec \"door1\" 10 \"Door\" D\n"
                              "{}System_Info 0 \"never\" S\n"
                              "Jump 0 \"bad\" J\n"
                              "\tTodays_Callers\t0  \"Today\"  t\r\n"
                              "{ 1 }Line_List 0 \"Who\" W\n";

// An invalid line names the menu file fitted to 50 columns, its end kept.
TEST_F(MenuFile, AnInvalidLineNamesTheFileInFiftyColumns) {
  const std::string menus =
      dir.file("menus-of-a-board-installed-deep-down-" + std::string(20, 'm'));
  LangPrompts.Done();
  for (const std::string& s : {std::string("English"), dir.file("txt"), menus})
    CollectionInsertString(LangPrompts, s);
  dir.write(menus.substr(dir.path().string().size() + 1) + "/deep.mnu",
            "[header]\n[MENU]\nJump 0 \"x\" J\n");
  ASSERT_TRUE(LoadMenu("deep"));
  ASSERT_EQ(log.size(), 1u);
  const size_t begin = log[0].find(" of file ") + 9, end = log[0].find(" is invalid");
  ASSERT_NE(end, std::string::npos) << log[0];
  const std::string named = log[0].substr(begin, end - begin);
  EXPECT_LE(named.size(), 50u) << named;
  EXPECT_EQ(named.substr(named.size() - 10), "m/deep.mnu") << named;
}

TEST_F(MenuFile, LoadsHeaderItemsAndNodeConditions) {
  dir.write("menus/main.mnu", kMenu);
  struct Case {
    uint8_t node;
    std::vector<std::string> keys;
  } cases[] = {
      {0, {"N", "T"}},
      {1, {"N", "T", "W"}},
      {5, {"N", "D", "T"}},
      {3, {"N", "T"}},
  };
  for (const auto& c : cases) {
    NodeNumber = c.node;
    log.clear();
    ASSERT_TRUE(LoadMenu("main"));
    EXPECT_EQ(keys(), c.keys) << "node " << int(c.node);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Line 15 of file "), std::string::npos) << log[0];
    EXPECT_NE(log[0].find(" is invalid"), std::string::npos) << log[0];
  }
  EXPECT_EQ(MenuHeaderData.DisplayFile.str(), "mainscr");
  EXPECT_EQ(MenuHeaderData.Prompt.str(), "Your choice: ");
  EXPECT_EQ(MenuHeaderData.WriteHotKeys, 1);
  const uint8_t arrows[4] = {2, 3, 5, 10};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(MenuHeaderData.ArrowsSetup[i], arrows[i]);
  EXPECT_EQ(MenuHeaderData.ArrowsColor, 0x17); // light grey on blue
}

TEST_F(MenuFile, NamesAreFoundWithoutRegardToCase) {
  dir.write("menus/files.mnu", "[Header]\n[Menu]\nReturn 0 \"Back\" q\n");
  ASSERT_TRUE(LoadMenu("FILES"));
  ASSERT_EQ(MenuItems.Count, 1);
  EXPECT_EQ(MenuItemAt(0).Key, 'Q');
}

TEST_F(MenuFile, MissingMenuIsLoggedAndEmptiesTheItems) {
  dir.write("menus/main.mnu", kMenu);
  ASSERT_TRUE(LoadMenu("main"));
  log.clear();
  EXPECT_FALSE(LoadMenu("nothere"));
  EXPECT_EQ(MenuItems.Count, 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], '!');
  EXPECT_NE(log[0].find("nothere.mnu"), std::string::npos);
}

TEST_F(MenuFile, NoMenuSectionGivesNoItems) {
  dir.write("menus/empty.mnu", "[Header]\nPROMPT \"x\"\n");
  ASSERT_TRUE(LoadMenu("empty"));
  EXPECT_EQ(MenuItems.Count, 0);
  EXPECT_EQ(MenuHeaderData.Prompt.str(), "x");
}

} // namespace
} // namespace vel
