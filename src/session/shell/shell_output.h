// The HatchWay shell's output: what its commands write to the caller's
// terminal, through the hooks like the rest of the session.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "platform/application.h"

namespace vel::hwout {

inline bool Terminated() { return plat::Application().Terminated(); }
inline std::string Color(uint8_t attr) { return HookTable.HookColorCode(attr); }
inline void Put(const std::string& s, uint8_t flags = 0) { HookTable.HookWriteStr(s, flags); }
inline void PutLine(const std::string& s, uint8_t flags = 0) { HookTable.HookWriteLine(s, flags); }
inline void NewLine() { PutLine(""); }
// Names on disk are anybody's: a control byte in one never drives the
// caller's terminal.
inline std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<uint8_t>(c) < 32 || c == 127)
      c = '_';
  return text;
}
inline void PutRawLine(const std::string& s) { HookTable.HookWriteLine(Printable(s), ofRaw); }

} // namespace vel::hwout
