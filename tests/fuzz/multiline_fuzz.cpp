// What other lines leave in the flags directory: a line list and two message
// files for this line, read as a caller's line would read them (joining,
// listing, taking messages, leaving).
#include <cstddef>
#include <cstdint>

#include "foundation/global_state.h"
#include "fuzz_support.h"
#include "line/multiline/multi_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vel;
  static const bool ready = [] {
    MainConfig.FlagsDir = fuzz::ScratchDir() + "/";
    MainConfig.IGNORE_OLD_FLAGS = 0;
    CurrentUser.Name = "Fuzz Caller";
    HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
    HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
    HookTable.HookPressEnter = [](const std::string&) {};
    HookTable.HookClearScreen = [] {};
    return true;
  }();
  (void)ready;
  fuzz::ClearScratch();
  const auto parts = fuzz::SplitInput(data, size, 3);
  fuzz::WriteScratch("!llist.vel", parts[0]);
  fuzz::WriteScratch("!msg1.1", parts[1]);
  fuzz::WriteScratch("!msg1.2", parts[2]);
  NodeNumber = 1;
  ShowWhoIsOn(0);
  (void)GetLineUser();
  TLineMessage m;
  for (int i = 0; i < 3; ++i) {
    (void)ReadLineMessage(m, i % 2);
    ShowIncomingMessage();
  }
  (void)JoinLineList(1);
  LeaveLineList();
  NodeNumber = 0;
  return 0;
}
