// Avatar: the local AVATAR interpreter and the AVATAR sequence builders (avatar.h).
#include "line/terminal/avatar.h"

#include "foundation/global_state.h"

namespace vel {

namespace {
constexpr char CtrlA = 1, CtrlV = 22, CtrlY = 25, FF = 12;
} // namespace

TAvatarInterpreter::TAvatarInterpreter(TColorConsole* console, uint8_t& attr)
    : console_(console), attr_(attr) {}

void TAvatarInterpreter::Apply() {
  if (console_ != nullptr)
    console_->SetTextAttr(attr_);
}

void TAvatarInterpreter::Put(char c) {
  if (console_ != nullptr)
    console_->WriteChar(c);
}

void TAvatarInterpreter::Write(std::string_view s) {
  for (char c : s)
    Char(c);
}

// Works a byte at a time, with state_ kept between calls, so a sequence may be split over several
// writes. State 0 is plain text, 1 follows ^V, 2 awaits the first argument and 3 the last. The
// bytes 22, 8, 5, 10 pass through all four and end in GotoXY(9, 4): row 5, column 10.
void TAvatarInterpreter::Char(char c) {
  const auto b = static_cast<uint8_t>(c);
  switch (state_) {
  case 0:
    if (c == FF) {
      attr_ = 3;
      Apply();
      if (console_ != nullptr)
        console_->ClrScr();
    } else if (c == CtrlY) {
      // ^Y alone joins the two-argument path that ^V ^Y also takes: the character, then its count.
      command_ = 25;
      state_ = 2;
    } else if (c == CtrlV) {
      prefix_ = CtrlV;
      state_ = 1;
    } else if (c == CtrlA) {
      if (WaitForEnter)
        WaitForEnter();
    } else {
      Put(c);
    }
    return;
  case 1:
    // Cleared first, so that a command without arguments is already finished; the three that take
    // arguments set state 2 instead.
    state_ = 0;
    if (b == 1 || b == 8 || b == 25) {
      command_ = b;
      state_ = 2;
      return;
    }
    if (console_ == nullptr)
      return;
    {
      const int x = console_->CursorX(), y = console_->CursorY();
      switch (b) {
      case 2:
        attr_ |= 0x80;
        Apply();
        break;
      case 3:
        if (y > 0)
          console_->GotoXY(x, y - 1);
        break;
      case 4:
        // The limits are those of a 25 by 80 screen, counted from 0, whatever size the console
        // has.
        if (y < 24)
          console_->GotoXY(x, y + 1);
        break;
      case 5:
        if (x > 0)
          console_->GotoXY(x - 1, y);
        break;
      case 6:
        if (x < 79)
          console_->GotoXY(x + 1, y);
        break;
      case 7:
        console_->ClrEol();
        break;
      default:
        // An unknown command is shown as text, its prefix included.
        Put(prefix_);
        Put(c);
        break;
      }
    }
    return;
  case 2:
    if (command_ == 1) {
      // The whole byte is taken, so bit 7 (blink) may be set here as well as by command 2.
      attr_ = b;
      Apply();
      state_ = 0;
    } else {
      arg1_ = b;
      state_ = 3;
    }
    return;
  default:
    state_ = 0;
    if (command_ == 8) {
      if (console_ != nullptr)
        console_->GotoXY(b - 1, arg1_ - 1);
    } else if (command_ == 25) {
      // A count of 0 writes nothing. A repeated ^A waits once per repetition.
      for (int i = 0; i < b; ++i) {
        if (arg1_ == 1) {
          if (WaitForEnter)
            WaitForEnter();
        } else {
          Put(static_cast<char>(arg1_));
        }
      }
    }
    return;
  }
}

// ------------------------------------------------------------ the process's

TAvatarInterpreter& LocalAvatar() {
  static TAvatarInterpreter avatar = [] {
    TAvatarInterpreter a(nullptr, CurrentColorAttr);
    a.WaitForEnter = [] { HookTable.HookWaitForEnter(); };
    return a;
  }();
  // Set on each call, because the local console can be replaced or removed after the interpreter
  // was made.
  avatar.SetConsole(LocalConsole());
  return avatar;
}

void AvatarChar(char c) { LocalAvatar().Char(c); }
void AvatarWrite(std::string_view s) { LocalAvatar().Write(s); }

// ---------------------------------------------------------------- builders

namespace {
std::string Repeat(int count, char a, char b) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += a;
    s += b;
  }
  return s;
}
} // namespace

std::string AvatarGotoSeq(int col, int row) {
  // Row before column, the order in which Char reads them back.
  return {CtrlV, 8, static_cast<char>(row), static_cast<char>(col)};
}
std::string AvatarCursorUpSeq(int count) { return Repeat(count, CtrlV, 3); }
std::string AvatarCursorDownSeq(int count) { return Repeat(count, CtrlV, 4); }
std::string AvatarCursorLeftSeq(int count) { return Repeat(count, CtrlV, 5); }
std::string AvatarCursorRightSeq(int count) { return Repeat(count, CtrlV, 6); }

std::string AvatarColorSeq(uint8_t fg, uint8_t bg) {
  // The colour argument carries 7 bits, and the top background bit follows as command 2. Colour 14
  // on 9 gives 158: 30 is sent, then ^V 2 sets 0x80 again.
  const auto a = static_cast<uint8_t>(bg * 16 + (fg & 15));
  std::string s{CtrlV, CtrlA, static_cast<char>(a & 127)};
  if (a > 127) {
    s += CtrlV;
    s += '\x02';
  }
  return s;
}

} // namespace vel
