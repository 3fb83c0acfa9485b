// ansidraw: shows an ANSI screen file (CP866) on this terminal the way the
// sysop's console shows it to the sysop, through the local ANSI interpreter
// and the ncurses view.  A key ends it.
//
//   ansidraw FILE [GRID]
//
// With GRID, the console's grid is written there once drawn: the cursor
// column and row (0-based) on the first line, then the 25 rows in UTF-8, then
// 25 rows of attribute bytes, two hexadecimal digits per cell.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "line/terminal/ansi.h"
#include "line/terminal/console.h"
#include "platform/application.h"
#include "platform/screen/console_view_ncurses.h"
#include "platform/text_conversion.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ansidraw FILE [GRID]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "ansidraw: cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream bytes;
  bytes << in.rdbuf();

  auto view = vel::plat::TNcursesConsoleView::Open();
  if (!view) {
    std::fprintf(stderr, "ansidraw: no terminal\n");
    return 1;
  }
  vel::TColorConsole console;
  console.SetOptions({vel::coAutoTracking, vel::coLazyWrite});
  console.SetView(view.get());
  uint8_t attr = 7;
  console.SetTextAttr(attr);
  vel::TAnsiInterpreter ansi(&console, attr);
  ansi.Write(bytes.str());
  console.Idle();

  if (argc == 3) {
    // Written whole under another name first, so a reader never sees half.
    const std::string grid = argv[2], part = grid + ".part";
    {
      std::ofstream out(part, std::ios::binary);
      out << console.CursorX() << ' ' << console.CursorY() << '\n';
      for (int y = 0; y < console.Rows(); ++y) {
        std::string row;
        for (int x = 0; x < console.Cols(); ++x)
          row += static_cast<char>(console.CharAt(x, y));
        out << vel::plat::OemToUtf8(row) << '\n';
      }
      for (int y = 0; y < console.Rows(); ++y) {
        for (int x = 0; x < console.Cols(); ++x) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", console.AttrAt(x, y));
          out << hex;
        }
        out << '\n';
      }
    }
    std::rename(part.c_str(), grid.c_str());
  }

  console.SetPump(
      {nullptr, [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }, nullptr});
  console.ReadKey(); // the caret shows while it waits
  return 0;
}
