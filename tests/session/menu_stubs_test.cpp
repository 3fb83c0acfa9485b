// Menu commands whose services are not built: each tells the caller so and
// reports nothing done, in process through the command dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "foundation/vglob.h"
#include "foundation/vmsglib.h"
#include "session/menufile.h"
#include "session/vmenus.h"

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
      {vel::mcFinger, ""},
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

} // namespace
