// Small helpers the message-area commands share: output through the hook
// table, language and log texts, the caller's rights and options.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "platform/application.h"
#include "session/prompts.h"

namespace vel::msgs {

inline constexpr uint8_t kFull = ofMacros | ofBars | ofColors; // 7
inline void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }
inline void PutLine(const std::string& s, uint8_t flags) { HookTable.HookWriteLine(s, flags); }
// Outside text (names, subjects, message lines from other systems): nothing
// in it is expanded.
inline void PutRaw(const std::string& s) {
  if (!s.empty())
    HookTable.HookWriteStr(s, ofRaw);
}
inline void NewLine() { HookTable.HookWriteLine("", 0); }
inline std::string L(const char* key) { return LangText(key); }
inline std::string M(int n) { return GetMessageText(n); }
inline bool Terminated() { return plat::Application().Terminated(); }
// GetKey gives no key (0) once the caller's line has gone or the call ends;
// a NUL the caller's terminal sends (after CR, or to keep the line alive)
// comes as 0 too, and is no key at all.
inline bool LineGone() { return Terminated() || (!LocalMode && !PortIsOpen()); }
inline bool HotKeysOn() { return CurrentUser.HotKeys != 0; }
inline bool HasCursorCode() { return !HookTable.HookGotoXYCode(1, 1).empty(); }
inline bool LineFeedOption() { return CurrentUser.Frames != 0; }
inline bool CallerMeets(uint16_t level, const std::string& flags) {
  return CurrentUser.Security >= level && FlagsMatch(CurrentUser.Flags.str(), flags);
}
inline std::string Color(uint8_t attr) { return HookTable.HookColorCode(attr); }
inline std::string Cut(const std::string& s, std::size_t n) { return s.substr(0, n); }
// A name or subject as a caller sees it: whoever wrote it (a reply packet,
// an outside tosser), none of its control bytes reaches the terminal (an
// escape sequence would clear or recolour the caller's screen); a ^A shows
// as "@".
inline std::string HeaderText(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b == 1)
      out += '@';
    else if (b >= 32 && b != 127)
      out += c;
  }
  return out;
}
inline bool SameName(const std::string& a, const std::string& b) {
  const std::string x = UpCaseStr(TrimSpaces(a));
  return !x.empty() && x == UpCaseStr(TrimSpaces(b));
}
inline bool IsCallerNameOrAlias(const std::string& s) {
  return SameName(s, CurrentUser.Name.str()) || SameName(s, CurrentUser.Alias.str());
}
// The security-low answer of every message command.
inline void SecurityLow() {
  if (HotKeysOn())
    NewLine();
  HookTable.HookPressEnter(L("SECURITYLOW"));
}

} // namespace vel::msgs
