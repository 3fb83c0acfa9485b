#include "platform/screen/console_view.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/screen/console_view_ncurses.h"

namespace vel::plat {

std::unique_ptr<TConsoleView> CreateConsoleView(bool stdio_is_line) {
  // A terminal named for the window is the sysop's choice even where the
  // nodes are headless by default (a service, run-node).
  if (const char* tty = std::getenv("VELTRIN_TTY"); tty != nullptr && *tty != '\0') {
    FILE* f = std::fopen(tty, "r+");
    if (f != nullptr) {
      if (auto view = TNcursesConsoleView::Open(f, f, true))
        return view;
    }
    return std::make_unique<THeadlessConsoleView>();
  }
  const char* ui = std::getenv("VELTRIN_UI");
  if (ui != nullptr && std::strcmp(ui, "none") == 0)
    return std::make_unique<THeadlessConsoleView>();
  if (!stdio_is_line && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO)) {
    if (auto view = TNcursesConsoleView::Open())
      return view;
  }
  return std::make_unique<THeadlessConsoleView>();
}

} // namespace vel::plat
