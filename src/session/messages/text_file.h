// Reading the board's text files (news, command output, bulletins) line by
// line for display.
#pragma once
#include <cstdio>
#include <string>

namespace vel {

// The next line without its end, carriage returns dropped and cut at 255
// characters; false at the end of the file.
inline bool ReadTextLine(std::FILE* f, std::string& line) {
  line.clear();
  int c = 0;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n')
      break;
    if (c != '\r' && line.size() < 255)
      line += static_cast<char>(c);
  }
  return any;
}

} // namespace vel
