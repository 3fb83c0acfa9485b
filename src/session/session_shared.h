// The small helpers of vMainOvr that the logon (logon.cpp) shares: the
// caller's output, the language and messages texts, the access lists and the
// ending of a call with a screen.  Only the session's own units include this.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "foundation/helpers/short_string.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "session/prompts.h" // LangText

namespace vel::ovr {

inline std::string Cut(const std::string& s, std::size_t n) { return s.substr(0, n); }
inline constexpr uint8_t kFull = ofMacros | ofBars | ofColors;
inline constexpr uint8_t kColor = ofBars | ofColors;

inline void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }
inline void PutLine(const std::string& s, uint8_t flags) { HookTable.HookWriteLine(s, flags); }
inline std::string L(const char* key) { return LangText(key); }
inline std::string M(int n) { return GetMessageText(n); }
inline bool Remote() { return !LocalMode; }

// Waits while the window goes on processing its messages; ends early on a
// hang-up.
void PauseMs(int32_t ms);
// The name is on the list file (none named: on no list).
bool Listed(const std::string& name, const ShortString<80>& list);
bool IsSysopName(const std::string& name);
uint16_t NowHHMM(); // hours in the high byte
// A text that names a screen file or script of the output processor.
bool HasExecOrFile(const std::string& s);
// Ends the call: the screen, the log line, a pause for a remote caller, the
// "onexit" script and the normal exit.
void EndWithScreen(const std::string& screen, int log_text, char level, int pause);

} // namespace vel::ovr
