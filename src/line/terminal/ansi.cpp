// Ansi: the local ANSI interpreter and the ANSI sequence builders (ansi.h).
#include "line/terminal/ansi.h"

#include <algorithm>

namespace vel {

namespace {

// ANSI colour number to PC colour index, and back (the table is its own inverse).
constexpr uint8_t kAnsiToPc[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr char ESC = 27, BEL = 7, FF = 12, LF = 10;

uint8_t Swap(uint8_t a) { return static_cast<uint8_t>((a << 4) | (a >> 4)); }

} // namespace

TAnsiInterpreter::TAnsiInterpreter(TColorConsole* console, uint8_t& attr)
    : console_(console), attr_(attr) {}

void TAnsiInterpreter::Reset() {
  state_ = 0;
  count_ = 1;
  for (int i = 0; i < 5; ++i) {
    param_digits_[i] = param_value_[i] = 0;
    param_[i] = 0;
    defaulted_[i] = false;
  }
  saved_.clear();
}

void TAnsiInterpreter::Apply() {
  if (console_ != nullptr)
    console_->SetTextAttr(attr_);
}

void TAnsiInterpreter::DoBell() {
  if (Bell)
    Bell();
  else if (console_ != nullptr && console_->View() != nullptr)
    console_->View()->Beep();
}

void TAnsiInterpreter::DoClear() {
  if (Clear)
    Clear();
  else if (console_ != nullptr)
    console_->ResetScreen();
}

// Text reaches the console here; a scroll moves the saved cursor with its line.
void TAnsiInterpreter::Put(std::string_view text) {
  if (console_ == nullptr || text.empty())
    return;
  uint64_t before = console_->ScrollCount();
  console_->WriteString(text);
  SavedY -= static_cast<int>(console_->ScrollCount() - before);
}

// A whole "ESC [ ... letter" sequence of one of the commands, at s[i] and
// within s, is gathered at once: what Char gathers a character at a time,
// without the characters kept for a replay (none of these replays).  The
// index after it; npos to leave the sequence to Char.
std::size_t TAnsiInterpreter::WholeCommand(std::string_view s, std::size_t i) {
  if (i + 2 >= s.size() || s[i + 1] != '[')
    return std::string_view::npos;
  int digits[5] = {}, values[5] = {};
  int count = 1, state = 2;
  std::size_t j = i + 2;
  for (; j < s.size(); ++j) {
    const char c = s[j];
    if (c >= '0' && c <= '9') {
      if (digits[count - 1] < 5) {
        ++digits[count - 1];
        values[count - 1] = values[count - 1] * 10 + (c - '0');
      }
      state = 4;
    } else if (c == ';') {
      if (state != 3) {
        state = 3;
        if (++count > 5)
          return std::string_view::npos;
      }
    } else if (c != '=' && c != '?') {
      break;
    }
  }
  if (j == s.size())
    return std::string_view::npos;
  switch (s[j]) {
  case 'A':
  case 'B':
  case 'C':
  case 'D':
  case 'H':
  case 'f':
  case 'J':
  case 'K':
  case 'm':
  case 'l':
  case 's':
  case 'u':
    break;
  default:
    return std::string_view::npos;
  }
  std::copy(digits, digits + 5, param_digits_);
  std::copy(values, values + 5, param_value_);
  count_ = count;
  state_ = state;
  saved_.clear();
  Command(s[j]);
  return j + 1;
}

void TAnsiInterpreter::Write(std::string_view s) {
  // Plain text between sequences goes to the console in one piece, straight
  // from what was written.
  std::size_t i = 0;
  while (i < s.size()) {
    if (state_ == 0 && s[i] == ESC) {
      const std::size_t after = WholeCommand(s, i);
      if (after != std::string_view::npos) {
        i = after;
        continue;
      }
    }
    if (state_ == 0) {
      // The codes looked for are all below 32: printable runs are passed whole.
      // A line feed scrolls a black row in: where the background is black
      // already (and the console shows the colour kept), it is text too.
      const bool plain_lf =
          (attr_ & 0xF0) == 0 && console_ != nullptr && console_->TextAttrIs(attr_);
      std::size_t j = i + PrintableRun(s.data() + i, s.size() - i);
      while (j < s.size() && s[j] != ESC && s[j] != BEL && s[j] != FF && (s[j] != LF || plain_lf))
        j += 1 + PrintableRun(s.data() + j + 1, s.size() - j - 1);
      if (j > i) {
        Put(s.substr(i, j - i));
        i = j;
        continue;
      }
    }
    Char(s[i++]);
  }
}

void TAnsiInterpreter::Replay() {
  std::string s;
  s.swap(saved_);
  for (char c : s) {
    if (c == BEL) {
      if (BellInReplay)
        DoBell();
    } else if (c == FF) {
      DoClear();
    } else {
      Put(std::string_view(&c, 1));
    }
  }
  Reset();
}

void TAnsiInterpreter::Char(char c) {
  if (saved_.size() < 10)
    saved_ += c;
  switch (state_) {
  case 0:
    if (c == ESC) {
      state_ = 1;
    } else if (c == BEL) {
      DoBell();
    } else if (c == FF) {
      DoClear();
    } else if (c == LF) {
      // A row scrolled in comes up black.
      uint8_t keep = attr_;
      attr_ &= 0x0F;
      Apply();
      Put("\n");
      attr_ = keep;
      Apply();
    } else {
      Put(std::string_view(&c, 1));
    }
    saved_.clear();
    return;
  case 1:
    if (c == '[')
      state_ = 2;
    else
      Replay();
    return;
  default:
    break;
  }
  if (c >= '0' && c <= '9') {
    const int k = count_ - 1;
    if (param_digits_[k] < 5) {
      ++param_digits_[k];
      param_value_[k] = param_value_[k] * 10 + (c - '0');
    }
    state_ = 4;
  } else if (c == '=' || c == '?') {
  } else if (c == ';') {
    if (state_ == 3)
      return;
    state_ = 3;
    if (++count_ > 5)
      Replay();
  } else {
    Command(c);
  }
}

void TAnsiInterpreter::Command(char final) {
  for (int i = 0; i < 5; ++i) {
    defaulted_[i] = param_digits_[i] == 0;
    param_[i] = defaulted_[i] ? 1 : param_value_[i];
  }
  if (defaulted_[0] && (final == 'J' || final == 'K' || final == 'm'))
    param_[0] = 0;
  if (param_[0] == 0 && final >= 'A' && final <= 'D')
    param_[0] = 1;
  if (console_ == nullptr) {
    Reset();
    return;
  }
  const int p1 = param_[0], p2 = param_[1];
  const int x = console_->WhereX(), y = console_->WhereY();
  auto go = [&](int col, int row) { console_->GotoXY(std::max(col, 1) - 1, std::max(row, 1) - 1); };
  switch (final) {
  case 'A':
    go(x, y - p1);
    break;
  case 'B':
    go(x, y + p1);
    break;
  case 'C':
    go(x + p1, y);
    break;
  case 'D':
    go(x - p1, y);
    break;
  case 'H':
  case 'f':
    go(p2, p1);
    break;
  case 'J':
    if (p1 == 0)
      ClearRegion(x, y, 80, 25);
    else if (p1 == 1)
      ClearRegion(1, 1, x, y);
    else if (p1 == 2)
      DoClear();
    break;
  case 'K':
    if (p1 == 0)
      ClearRegion(x, y, 80, y);
    else if (p1 == 1)
      ClearRegion(1, y, x, y);
    else if (p1 == 2)
      ClearRegion(1, y, 80, y);
    break;
  case 'm':
  case 'l':
    Sgr();
    break;
  case 's':
    SavedX = x;
    SavedY = y;
    break;
  case 'u':
    go(SavedX, SavedY);
    break;
  default:
    Replay();
    return;
  }
  Reset();
}

void TAnsiInterpreter::Sgr() {
  for (int i = 0; i < count_; ++i) {
    const int p = param_[i];
    if (reverse_)
      attr_ = Swap(attr_);
    if (p == 0) {
      attr_ = 7;
      reverse_ = bold_ = blink_ = false;
    } else if (p == 1 || p == 4) {
      bold_ = true;
    } else if (p == 5 || p == 6) {
      blink_ = true;
    } else if (p == 7) {
      reverse_ = true;
    } else if (p == 8) {
      attr_ = 0;
    } else if (p == 27) {
      reverse_ = false;
    } else if (p >= 30 && p <= 37) {
      attr_ = static_cast<uint8_t>((attr_ & 0xF0) | kAnsiToPc[p - 30]);
    } else if (p >= 40 && p <= 47) {
      attr_ = static_cast<uint8_t>((attr_ & 0x0F) | kAnsiToPc[p - 40] << 4);
    } else if (p >= 100 && p <= 107) {
      // A bright background: the attribute's high background bit.
      attr_ = static_cast<uint8_t>((attr_ & 0x0F) | (kAnsiToPc[p - 100] | 8) << 4);
    }
    if (reverse_) {
      attr_ = Swap(attr_);
      if (ClearBlinkOnReverse)
        attr_ &= 0x7F;
    }
    if (bold_)
      attr_ |= 0x08;
    if (blink_)
      attr_ |= 0x80;
  }
  Apply();
}

// The cells from (x1, y1) to (x2, y2) in reading order (1-based, inclusive)
// become blank in the colours as they are without the reverse swap.
void TAnsiInterpreter::ClearRegion(int x1, int y1, int x2, int y2) {
  const int cx = console_->CursorX(), cy = console_->CursorY();
  const uint8_t keep = attr_;
  attr_ = reverse_ ? Swap(attr_) : attr_;
  Apply();
  for (int y = y1; y <= y2; ++y) {
    const int from = y == y1 ? x1 : 1, to = y == y2 ? x2 : 80;
    console_->GotoXY(from - 1, y - 1);
    if (to >= 80)
      console_->ClrEol();
    else if (to >= from)
      console_->WriteString(std::string(static_cast<size_t>(to - from + 1), ' '));
  }
  console_->GotoXY(cx, cy);
  attr_ = keep;
  Apply();
}

// ------------------------------------------------------------ the process's

TAnsiInterpreter& LocalAnsi() {
  static TAnsiInterpreter ansi(nullptr, CurrentColorAttr);
  ansi.SetConsole(LocalConsole());
  return ansi;
}

void AnsiChar(char c) { LocalAnsi().Char(c); }
void AnsiWrite(std::string_view s) { LocalAnsi().Write(s); }
void SetBellProc(std::function<void()> bell) { LocalAnsi().Bell = std::move(bell); }

// ---------------------------------------------------------------- builders

namespace {
std::string Csi(int n, char final) { return std::string("\x1b[") + std::to_string(n) + final; }
} // namespace

std::string AnsiGotoSeq(int col, int row) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}
std::string AnsiCursorUpSeq(int count) { return Csi(count, 'A'); }
std::string AnsiCursorDownSeq(int count) { return Csi(count, 'B'); }
std::string AnsiCursorRightSeq(int count) { return Csi(count, 'C'); }
std::string AnsiCursorLeftSeq(int count) { return Csi(count, 'D'); }

std::string AnsiColorSeq(uint8_t fg, uint8_t bg, bool blink) {
  std::string s = "\x1b[";
  s += bg > 7 && blink ? "5;" : "0;";
  s += fg > 7 ? "1;" : "2;";
  s += std::to_string(30 + kAnsiToPc[fg % 8]);
  s += ";";
  s += std::to_string(40 + kAnsiToPc[bg % 8]);
  if (bg > 7 && !blink)
    s += ";" + std::to_string(100 + kAnsiToPc[bg % 8]);
  s += "m";
  return s;
}

} // namespace vel
