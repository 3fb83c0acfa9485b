// The caller's keys: port bytes with their cursor-key escape sequences and
// keys typed ahead, read by the line editor and the prompts of the session
// (and the protocol choice, with its protocol.ctl).  Input: a byte that
// picks the prompt and its flags, the port bytes, then "@@SPLIT@@" and the
// typed-ahead keys, then "@@SPLIT@@" and protocol.ctl.  When the caller has
// nothing more to send the call ends, as at a loss of carrier.
#include <cstdint>
#include <string>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/user_base.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/port_line.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "platform/clock.h"
#include "session/prompts.h"

using namespace vel;

namespace {

struct TCallerGone {};

void Setup() {
  static plat::TFakeClock clock;
  plat::SetClock(&clock);
  LoadLanguage(LangPrompts, VELTRIN_SOURCE_DIR "/sample/lang/english.lng");
  InstallPromptHooks();
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  HookTable.HookColorCode = [](uint8_t) { return std::string(); };
  // The watchdog's tick ends the call once nothing more can come.
  SessionTickProc = [] {
    if (!KeyAvailable())
      throw TCallerGone{};
  };
}

void Run(uint8_t how, const std::string& rest) {
  const int max_chars = 1 + (how >> 4) * 5;
  const uint8_t flags = (how >> 3) & 0x0b;
  std::string text = rest.substr(0, 40);
  switch (how & 7) {
  case 0:
    EditLine(text, 255, max_chars, flags);
    break;
  case 1:
    InputLine(text, 255, max_chars, flags);
    break;
  case 2:
    PromptInput("Name: ", max_chars, flags, text);
    break;
  case 3:
    AskYesNo("Sure? ", how & 8, flags);
    AskYesNoQuit("More? ");
    break;
  case 4:
    WaitForKeys("Choice: ", text.empty() ? "ABC" : text);
    break;
  case 5: {
    TStringCollection list;
    for (const char* item : {"one", "two", "three", "four", "five", "six", "seven"})
      CollectionInsertString(list, item);
    SelectFromList("Title", "Pick: ", list);
    break;
  }
  case 6: {
    std::string answer;
    MorePromptWithInput(answer, max_chars, "More: ");
    for (int n = 0; n < 100; ++n)
      CheckAbort();
    break;
  }
  default:
    SelectProtocol(static_cast<char>(how & 8 ? 0 : how));
    break;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::TPortLine* line = [] {
    Setup(); // the clock first: the port's threads read it
    auto* l = new fuzz::TPortLine;
    BindComPort(&l->Port);
    return l;
  }();
  const uint8_t how = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 3);
  MainConfig = TMainConfig{};
  MainConfig.PROTOCOL_CTL = fuzz::WriteScratch("protocol.ctl", parts[2]);
  CurrentUser = TUserRec{};
  CurrentUser.HotKeys = how & 1;
  CurrentUser.Emulation = emAnsi;
  LocalMode = false;
  StuffedKeys.clear();
  StackedCommand.clear();
  InputHistory.Done();
  InputCaseMode = (how >> 1) & 3;
  SetOutputTargets(false, false);
  SetInputSources(false, true);
  line->Feed(parts[0]);
  StuffKeys(parts[1]);
  try {
    Run(how, parts[1]);
  } catch (const TCallerGone&) {
  }
  InputHistory.Done();
  return 0;
}
