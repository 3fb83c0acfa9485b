// What the caller I/O tests share: a call set up as the session sets it up
// (local console, hooks, output processor, language texts), and readers of
// the local grid.
#pragma once
#include <string>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/ansi.h"
#include "line/terminal/avatar.h"
#include "line/terminal/console.h"
#include "line/terminal/grid_text.h"

namespace calltest {

// Fills the language's prompt slots: every slot empty but those given.
inline void SetPrompts(const std::vector<std::pair<const char*, std::string>>& given) {
  std::vector<std::string> slots(vel::kLangPromptSlots);
  for (const auto& [key, text] : given)
    slots[static_cast<std::size_t>(vel::LangPromptSlot(key))] = text;
  vel::LangPrompts.Done();
  for (const auto& s : slots)
    vel::CollectionInsertString(vel::LangPrompts, s);
}

// A call: the caller's terminal type, a local console, the hooks installed
// and a fresh output processor.  With `capture` the caller's bytes are kept
// in `remote` instead of going to the port.
struct Call {
  vel::TColorConsole con;
  std::string remote;
  std::vector<std::string> log;

  explicit Call(uint8_t emulation, bool capture = true) {
    vel::CurrentUser = vel::TUserRec{};
    vel::CurrentUser.Emulation = emulation;
    vel::CurrentUser.ScreenLines = 24;
    vel::CurrentColorAttr = 7;
    vel::LocalMode = capture;
    vel::StuffedKeys.clear();
    vel::StackedCommand.clear();
    vel::SetLocalConsole(&con);
    con.SetTextAttr(7);
    vel::LocalAnsi().Reset();
    vel::LocalAvatar().Reset();
    vel::InstallCallerIoHooks();
    vel::NewCallerOutput(nullptr);
    if (capture) {
      vel::MacroOut->RemoteChar = [this](char c) { remote += c; };
      vel::MacroOut->RemoteString = [this](const std::string& s) { remote += s; };
    }
    vel::LogViewHook = [this](const std::string& l) { log.push_back(l); };
    vel::SetInputSources(true, true);
  }
  ~Call() {
    vel::LogViewHook = nullptr;
    vel::SetLocalConsole(nullptr);
    vel::SetInputSources(false, false);
    vel::HookSysopKey.Reset();
    vel::HookTable.HookWaitForKeys.Reset();
    vel::HookTable.HookRunScript.Reset();
    vel::HookTable.HookEditLine.Reset();
    vel::StuffedKeys.clear();
    vel::MainConfig.ABORT_KEY = 0;
    vel::LocalMode = false;
  }
  std::string Row(int y) const { return Trimmed(con, y); } // 0-based row
};

} // namespace calltest
