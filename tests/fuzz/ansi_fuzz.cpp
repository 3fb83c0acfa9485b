// The local ANSI interpreter: a screen file or anything else sent to an
// ANSI caller, shown on a console model.  The first byte picks the
// console's size, and whether the text comes byte by byte or in runs.
#include <cstdint>
#include <string_view>

#include "line/terminal/ansi.h"
#include "line/terminal/console.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TColorConsole* con = new TColorConsole;
  if (size == 0)
    return 0;
  const uint8_t how = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  con->SetSize(how & 1 ? 132 : 80, how & 2 ? 50 : 25);
  con->ResetScreen();
  uint8_t attr = 7;
  TAnsiInterpreter ansi(con, attr);
  ansi.Bell = [] {};
  ansi.BellInReplay = how & 4;
  ansi.ClearBlinkOnReverse = how & 8;
  if (how & 16) {
    for (char c : text)
      ansi.Char(c);
  } else {
    // Runs of up to 61 bytes: a sequence may fall across two writes.
    for (std::size_t at = 0; at < text.size(); at += 61)
      ansi.Write(text.substr(at, 61));
  }
  ansi.Reset();
  ansi.Write("\x1b[u\x1b[0mend");
  return 0;
}
