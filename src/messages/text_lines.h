// MbTextLine: the line reader shared by the Squish, Hudson and Fido bases,
// which hold a message's text in memory: lines of at most a width, broken
// after the last blank, as the JAM reader breaks them.
#pragma once
#include <cstdint>
#include <string>

namespace vel {

struct TTextLineRule {
  bool zero_ends_line = false; // a zero byte ends the line (Squish, Fido)
  bool ctl_ends_line = false;  // a ^A after two characters starts a new line (Squish)
};

// Reads the next line of `buf` from `pos` (moved past it) up to `end`.
// `wrapped` is the reader's LastLineWrapped: true on return when the line
// stopped at the width, false when a carriage return ended it.
// A control line (one that begins with ^A) is never broken at the width: its
// rest would read as visible text.  Only this bound cuts one.
inline constexpr size_t kMaxControlLine = 4096;

inline std::string ReadWrappedLine(const std::string& buf, size_t& pos, size_t end, uint16_t width,
                                   bool& wrapped, TTextLineRule rule = {}) {
  const bool continues = wrapped;
  wrapped = true;
  std::string line;
  size_t cut = 0, cut_pos = 0;
  bool dropped = false;
  if (end > buf.size())
    end = buf.size();
  const bool control = !continues && pos < end && buf[pos] == '\x01';
  while (line.size() < (control ? kMaxControlLine : width) && pos < end) {
    char c = buf[pos++];
    if (c == 0) {
      if (rule.zero_ends_line) {
        wrapped = false;
        break;
      }
      continue;
    }
    // Line feeds are padding; 8D hex is a letter of code page 866, never a
    // soft line break.
    if (c == '\n')
      continue;
    if (c == '\r') {
      wrapped = false;
      break;
    }
    if (c == '\x01' && rule.ctl_ends_line && line.size() >= 2) {
      --pos;
      wrapped = false;
      break;
    }
    if (c == ' ') {
      if (line.empty() && continues && !dropped) {
        dropped = true;
        continue;
      }
      line += c;
      cut = line.size();
      cut_pos = pos;
      continue;
    }
    line += c;
  }
  if (wrapped && pos < end && cut > 0 && !control) {
    line.resize(cut);
    pos = cut_pos;
  }
  if (line.compare(0, 9, "SEEN-BY: ") == 0)
    line.insert(line.begin(), '\x01');
  return line;
}

} // namespace vel
