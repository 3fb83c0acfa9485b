// Scripts: a script file loaded and run as the session runs one (defines,
// declarations, blocks and labels, expressions, conditions, every command),
// with the caller's services stubbed.  Input: the script "t.vrs", then
// "@@SPLIT@@" and a script "c.vrs" it may CALL, then "@@SPLIT@@" and
// "onerror.vrs".  Files stay in the scratch directory; the watchdog's tick
// ends a run that goes on too long, as the time limit would.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/helpers/paths_and_files.h"
#include "fuzz/fuzz_support.h"
#include "line/callerio/caller_io.h"
#include "platform/clock.h"
#include "session/scripts/script.h"

using namespace vel;

namespace {

struct TTimeIsUp {};
int g_ticks = 0;

void Setup() {
  static plat::TFakeClock clock;
  plat::SetClock(&clock);
  fuzz::QuietStdout();
  HookTable.HookWriteStr = [](const std::string&, uint8_t) {};
  HookTable.HookWriteLine = [](const std::string&, uint8_t) {};
  HookTable.HookPressEnter = [](const std::string&) {};
  HookTable.HookInputLine = [](std::string& text, int, int, uint8_t) { text += "7"; };
  HookTable.HookPromptInput = [](const std::string&, int, uint8_t, const std::string&) {
    return std::string("*.txt");
  };
  HookTable.HookAskYesNo = [](const std::string&, bool d, uint8_t) { return !d; };
  HookTable.HookShowFile = [](const std::string&) { return false; };
  HookTable.HookClearScreen = [] {};
  HookTable.HookShowNews = [](bool) {};
  HookTable.HookNormExit = [] {};
  HookTable.HookUserInfo = [](const std::string&) {};
  HookTable.HookTelnetGateway = [](const std::string&) {};
  HookTable.HookSelectProtocol = [](char) {};
  HookTable.HookRecalcLimits = [] {};
  HookTable.HookColorCode = [](uint8_t) { return std::string(); };
  HookTable.HookGotoXYCode = [](int, int) { return std::string(); };
  SessionTickProc = [] {
    if (++g_ticks > 20000)
      throw TTimeIsUp{};
  };
  const std::string scratch = FullDirName(fuzz::ScratchDir());
  ScriptFileAllowed = [scratch](const std::string& path) {
    const std::string full = !path.empty() && path[0] == '/' ? path : FullDirName(".") + path;
    return FullDirName(PathDirectory(full)).rfind(scratch, 0) == 0;
  };
  InstallScriptHooks();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    ready = true;
    Setup();
  }
  const auto parts = fuzz::SplitInput(data, size, 3);
  fuzz::ClearScratch();
  fuzz::WriteScratch("t.vrs", parts[0]);
  fuzz::WriteScratch("c.vrs", parts[1]);
  fuzz::WriteScratch("onerror.vrs", parts[2]);
  fuzz::InScratch here;
  LangPrompts.Done();
  for (int i = 0; i < 236; ++i)
    CollectionInsertString(LangPrompts, i == 229 ? fuzz::ScratchDir() : std::string());
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Fuzz Caller";
  TagList.Done();
  TaggedBytes = 0;
  StuffedKeys = std::string(80, 'k');
  g_ticks = 0;
  try {
    RunScript("t one two");
  } catch (const TTimeIsUp&) {
  }
  TagList.Done();
  TaggedBytes = 0;
  StuffedKeys.clear();
  return 0;
}
