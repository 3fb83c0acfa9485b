// The local AVATAR interpreter: text sent to an AVATAR caller (attributes,
// cursor moves, repeats, the pause), shown on a console model.  The first
// byte picks the console's size and whether the text comes byte by byte.
#include <cstdint>
#include <string_view>

#include "line/terminal/avatar.h"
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
  TAvatarInterpreter avt(con, attr);
  avt.WaitForEnter = [] {};
  if (how & 16) {
    for (char c : text)
      avt.Char(c);
  } else {
    for (std::size_t at = 0; at < text.size(); at += 61)
      avt.Write(text.substr(at, 61));
  }
  avt.Reset();
  avt.Write("\x16\x01\x07end");
  return 0;
}
