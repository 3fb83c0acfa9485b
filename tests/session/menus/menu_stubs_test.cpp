// Menu commands whose services are not built: each tells the caller so and
// reports nothing done, in process through the command dispatcher; and the
// finger prompt, which is built.
#include <gtest/gtest.h>

#include <string>

#include "foundation/global_state.h"
#include "foundation/messages_file.h"
#include "session/menus/menu_engine.h"
#include "session/menus/menu_file.h"

namespace {

using vel::HookTable;

TEST(MenuStubs, CommandsOfServicesNotBuiltSaySoAndDoNothing) {
  vel::OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
  const std::string not_available = vel::GetMessageText(409);
  ASSERT_FALSE(not_available.empty());
  vel::NodeNumber = 1; // the multi-line commands count on a node
  std::string told;
  HookTable.HookPressEnter = [&](const std::string& text) { told += text + "\n"; };
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  struct Case {
    int32_t command;
    const char* parameter;
  } cases[] = {
      {vel::mcExec_Script, "bulletin"},
  };
  for (const Case& c : cases) {
    told.clear();
    std::string menu = "main";
    EXPECT_TRUE(vel::ExecuteMenuCommand(c.command, c.parameter, menu));
    EXPECT_EQ(told, "|" + not_available + "\n") << vel::MenuCommandTable[c.command];
    EXPECT_EQ(menu, "main");
  }
  HookTable.HookPressEnter.Reset();
  HookTable.HookWriteStr.Reset();
  HookTable.HookWriteLine.Reset();
  vel::NodeNumber = 0;
  vel::CloseMessagesFile();
}

// Finger asks its query (unless the menu gave one) and reads up to 50
// characters; it is no service that says it is missing.
TEST(MenuCommands, FingerAsksForItsQuery) {
  vel::OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
  struct Case {
    const char* parameter;
    const char* shown;
    int max_chars; // 0: nothing read
  } cases[] = {
      {"", "\\11Finger query: ", 50},
      {"someone", "", 0},
  };
  for (const Case& c : cases) {
    std::string shown, told;
    int max_chars = 0;
    HookTable.HookPressEnter = [&](const std::string& text) { told += text; };
    HookTable.HookWriteStr = [&](const std::string& text, uint8_t) { shown += text; };
    HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
    HookTable.HookInputLine = [&](std::string& text, int, int chars, uint8_t) {
      max_chars = chars;
      text = "  a user  ";
    };
    std::string menu = "main";
    EXPECT_TRUE(vel::ExecuteMenuCommand(vel::mcFinger, c.parameter, menu));
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.parameter << ": " << shown;
    EXPECT_EQ(max_chars, c.max_chars) << c.parameter;
    EXPECT_EQ(told, "") << c.parameter;
    EXPECT_EQ(menu, "main");
  }
  HookTable.HookPressEnter.Reset();
  HookTable.HookWriteStr.Reset();
  HookTable.HookInputLine.Reset();
  HookTable.HookWriteLine.Reset();
  vel::CloseMessagesFile();
}

} // namespace
