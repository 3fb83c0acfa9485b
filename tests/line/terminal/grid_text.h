// The local console's grid read as text, for the tests of what draws on it.
#pragma once
#include <string>

#include "line/terminal/console.h"

namespace calltest {

// Row y of the grid, its trailing blanks cut.
inline std::string Trimmed(const vel::TColorConsole& c, int y) {
  std::string s;
  for (int x = 0; x < c.Cols(); ++x)
    s += static_cast<char>(c.CharAt(x, y));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

} // namespace calltest
