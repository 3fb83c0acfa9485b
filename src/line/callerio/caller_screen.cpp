// MainComm, second half: the terminal-code hooks of the caller's terminal
// type, the output targets, screen files and the input frame.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/ansi.h"
#include "line/terminal/avatar.h"
#include "line/terminal/console.h"

namespace vel {

bool LastShowFound = false;
bool NumberedShow = false;

namespace {
constexpr char kBel = 7, kFormFeed = 12, kEsc = 27;

uint8_t Emulation() { return CurrentUser.Emulation; }
bool SoundOn() { return MainConfig.SOUND != 0; }

// A colour code "\NN" or "%NN" (NN 00..15) starts at text[i].
bool ColorCodeAt(std::string_view text, std::size_t i, bool percent_only) {
  if (i + 3 > text.size())
    return false;
  const char lead = text[i];
  if (lead != '%' && (percent_only || lead != '\\'))
    return false;
  const char a = text[i + 1], b = text[i + 2];
  if (a < '0' || a > '1' || b < '0' || b > '9')
    return false;
  return (a - '0') * 10 + (b - '0') <= 15;
}

std::string Repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += piece;
  return s;
}
} // namespace

std::string EmulationExtension(uint8_t emulation) {
  switch (emulation) {
  case emAnsi:
    return "ans";
  case emTty:
    return "asc";
  case emAvatar:
    return "avt";
  default:
    return {};
  }
}

// ---------------------------------------------------------- terminal codes

std::string TermColorCode(uint8_t attr) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiColorSeq(attr & 15, attr >> 4, MainConfig.BLINKING != 0);
  case emAvatar:
    return AvatarColorSeq(attr & 15, attr >> 4);
  default:
    return {};
  }
}

std::string TermGotoXYCode(int column, int row) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiGotoSeq(column, row);
  case emAvatar:
    return AvatarGotoSeq(column, row);
  default:
    return {};
  }
}

std::string TermCursorLeftCode(int n) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiCursorLeftSeq(n);
  case emTty:
    return std::string(static_cast<std::size_t>(std::max(n, 0)), '\b');
  case emAvatar:
    return AvatarCursorLeftSeq(n);
  default:
    return {};
  }
}

std::string TermCursorRightCode(int n) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiCursorRightSeq(n);
  case emTty:
    return std::string(static_cast<std::size_t>(std::max(n, 0)), ' ');
  case emAvatar:
    return AvatarCursorRightSeq(n);
  default:
    return {};
  }
}

std::string TermCursorUpCode(int n) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiCursorUpSeq(n);
  case emAvatar:
    return AvatarCursorUpSeq(n);
  default:
    return {};
  }
}

std::string TermCursorDownCode(int n) {
  switch (Emulation()) {
  case emAnsi:
    return AnsiCursorDownSeq(n);
  case emAvatar:
    return AvatarCursorDownSeq(n);
  default:
    return {};
  }
}

std::string TermClearScreenCode() {
  switch (Emulation()) {
  case emAnsi:
    return std::string(1, kEsc) + "[2J";
  case emTty:
  case emAvatar:
    return std::string(1, kFormFeed);
  default:
    return {};
  }
}

std::string TermClearEolCode() {
  switch (Emulation()) {
  case emAnsi:
    return std::string(1, kEsc) + "[K";
  case emTty: {
    const int n = 79 - ConsoleWhereX();
    if (n <= 0)
      return {};
    return std::string(static_cast<std::size_t>(n), ' ') +
           std::string(static_cast<std::size_t>(n), '\b');
  }
  case emAvatar:
    return std::string{22, 7};
  default:
    return {};
  }
}

// ----------------------------------------------------------- output targets

namespace {
// The last three bytes sent to the caller.  Screens drawn for ANSI.SYS take
// "ESC [ 2 J" to send the cursor home as well; xterm and its kin leave it
// where it was, so an ANSI caller gets "ESC [ H" after every erase.
char g_sent_tail[3] = {};

bool EndsErase(char c) {
  const bool erase =
      c == 'J' && g_sent_tail[0] == kEsc && g_sent_tail[1] == '[' && g_sent_tail[2] == '2';
  g_sent_tail[0] = g_sent_tail[1];
  g_sent_tail[1] = g_sent_tail[2];
  g_sent_tail[2] = c;
  return erase && Emulation() == emAnsi;
}

const std::string kHome = std::string(1, kEsc) + "[H";
} // namespace

void RemotePutChar(char c) {
  PortPutChar(c);
  if (EndsErase(c))
    PortPutString(kHome);
}

void RemotePutString(const std::string& s) {
  // Only a "J" can end an erase: the text between them goes as it is.
  const bool ansi = Emulation() == emAnsi;
  const auto before = [&](std::size_t i, std::size_t k) {
    return i >= k ? s[i - k] : g_sent_tail[3 - k + i];
  };
  std::size_t from = 0;
  for (std::size_t i = s.find('J'); i != std::string::npos; i = s.find('J', i + 1))
    if (ansi && before(i, 3) == kEsc && before(i, 2) == '[' && before(i, 1) == '2') {
      PortPutString(s.substr(from, i + 1 - from) + kHome);
      from = i + 1;
    }
  // The last three bytes sent, for a sequence split between two writes.
  const std::size_t n = s.size();
  char tail[3];
  for (std::size_t k = 0; k < 3; ++k)
    tail[k] = before(n, 3 - k);
  std::copy(tail, tail + 3, g_sent_tail);
  if (from == 0)
    PortPutString(s);
  else if (from < s.size())
    PortPutString(s.substr(from));
}

void LocalPutChar(char c) {
  switch (Emulation()) {
  case emAnsi:
    AnsiChar(c);
    return;
  case emAvatar:
    AvatarChar(c);
    return;
  default:
    if (TColorConsole* con = LocalConsole()) {
      if (c != kBel || SoundOn())
        con->WriteChar(c);
    }
  }
}

void LocalPutString(const std::string& s) {
  switch (Emulation()) {
  case emAnsi:
    AnsiWrite(s);
    return;
  case emAvatar:
    AvatarWrite(s);
    return;
  default: {
    std::string_view rest(s);
    const std::size_t ff = rest.rfind(kFormFeed);
    if (ff != std::string_view::npos) {
      ConsoleResetScreen();
      rest.remove_prefix(ff + 1);
    }
    TColorConsole* con = LocalConsole();
    if (con == nullptr)
      return;
    // A BEL sounds only when the sysop wants sounds, as in the char path.
    if (!SoundOn() && rest.find(kBel) != std::string_view::npos) {
      std::string quiet;
      for (char c : rest)
        if (c != kBel)
          quiet += c;
      con->WriteString(quiet);
      return;
    }
    con->WriteString(rest);
  }
  }
}

// ------------------------------------------------------------- screen files

namespace {
std::string ScreenFilePath(const std::string& name) {
  return BuildFileName(name.substr(0, 80), EmulationExtension(Emulation()), GetPrompt(1));
}
} // namespace

bool ShowScreenFile(const std::string& file_name) {
  std::string name = file_name;
  NumberedShow = !name.empty() && name[0] == '~';
  if (NumberedShow)
    name.erase(0, 1);
  if (NumberedShow && name.size() < 8) {
    for (int i = 0; i <= 9; ++i) {
      const std::string candidate = i == 0 ? name : name + static_cast<char>('0' + i);
      const std::string path = ScreenFilePath(candidate);
      if (!path.empty() && IsFilePresent(path))
        ShowTextFile(path);
    }
    return LastShowFound;
  }
  const std::string path = ScreenFilePath(name);
  LastShowFound = !path.empty() && IsFilePresent(path);
  if (LastShowFound)
    ShowTextFile(path);
  return LastShowFound;
}

void ShowTextFile(const std::string& path) {
  SetShownFileName(path);
  std::FILE* f = std::fopen(ResolvePath(path).c_str(), "rb");
  if (f == nullptr) {
    LogWrite(lvError, GetMessageText(87) + path);
    return;
  }
  RefreshUserMacrosProc();
  // The caller is sent the screen in large pieces (see PortGatherOn).
  struct Gather {
    Gather() { PortGatherOn(); }
    ~Gather() { PortGatherOff(); }
  } gather;
  TMacroOutput& out = CallerOutput();
  out.BufferOn();
  out.MacrosOn = true;
  // The file is read in large pieces and taken a block at a time from them.
  constexpr std::size_t kBlock = 1024;
  std::vector<char> piece(64 * kBlock);
  std::size_t at = 0, got = 0;
  for (;;) {
    if (at == got) {
      at = 0;
      got = std::fread(piece.data(), 1, piece.size(), f);
    }
    const std::size_t n = std::min(kBlock, got - at);
    const std::string_view block(piece.data() + at, n);
    at += n;
    SessionTick();
    if (HookTable.HookCheckAbort())
      break;
    out.PutText(block);
    if (n < kBlock)
      break;
  }
  out.EndPendingMacro();
  out.FlushUnbuffered();
  out.MacrosOn = false;
  std::fclose(f);
  if (TColorConsole* con = LocalConsole()) {
    con->ShowCursor();
    con->Idle();
  }
}

bool IsBareName(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

void MacroFileHandler(const std::string& name) {
  if (name.empty())
    return;
  if (!IsBareName(name)) {
    LogWrite(lvError, "Screen file name refused in $FILE: " + name);
    return;
  }
  HookTable.HookShowFile(name);
}

void MacroExecHandler(const std::string& name) {
  if (name.empty())
    return;
  if (!IsBareName(name)) {
    LogWrite(lvError, "Script name refused in $EXEC: " + name);
    return;
  }
  PortGatherSuspended([&] { HookTable.HookRunScript(name); });
  if (MacroOut != nullptr)
    MacroOut->MacrosOn = MacroOut->FgCodesOn = MacroOut->BgCodesOn = true;
}

// -------------------------------------------------------------------- texts

std::string StripColorCodes(std::string_view text, bool also_bars) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ColorCodeAt(text, i, false)) {
      i += 2;
      continue;
    }
    if (also_bars && text[i] == '|')
      continue;
    out += text[i];
  }
  return out;
}

std::string StripPercentCodes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ColorCodeAt(text, i, true)) {
      i += 2;
      continue;
    }
    if (text[i] == '|')
      continue;
    out += text[i];
  }
  return out;
}

namespace {
// The local console's row of the last frame's input row (0: none).  The
// console follows the caller's screen, so the cursor's row tells whether it
// still stands in that frame or on its bottom border.
int g_frame_row = 0;
} // namespace

bool InInputFrame() { return g_frame_row != 0 && ConsoleWhereY() == g_frame_row; }

void LeaveInputFrame() {
  // The line end after the answer puts the cursor on the bottom border:
  // whatever comes next goes below it.
  if (g_frame_row != 0 && ConsoleWhereY() == g_frame_row + 1 && ConsoleWhereX() == 1)
    HookTable.HookWriteLine("", 0);
  g_frame_row = 0;
}

bool DrawInputFrame() {
  if (!CurrentUser.Frames || HookTable.HookGotoXYCode(1, 1).empty())
    return false;
  // Text written in the frame before its input (a line's number) stays in it.
  if (InInputFrame() && ConsoleWhereX() > 1)
    return true;
  LeaveInputFrame();
  const uint8_t saved = CurrentColorAttr;
  const std::string bar = Repeat("\xC4", 76);
  // The frame stands near the foot of the caller's screen.  Where the text
  // already reaches down there it follows the text instead: it covers
  // nothing, and the terminal scrolls it into view.
  const int row = std::max(static_cast<int>(CurrentUser.ScreenLines) - 4, 1);
  std::string place;
  if (ConsoleWhereY() <= row)
    place = HookTable.HookGotoXYCode(1, row);
  else
    place = ConsoleWhereX() > 1 ? "\r\n" : "\r";
  HookTable.HookWriteLine(
      HookTable.HookColorCode(MainConfig.FRAMES_COLOR) + place + "\xD6" + bar + "\xB7", 0);
  HookTable.HookWriteLine("\xBA" + std::string(76, ' ') + "\xBA", 0);
  HookTable.HookWriteLine("\xD3" + bar + "\xBD" + HookTable.HookColorCode(saved), 0);
  // The last line end leaves a row below the frame on the screen; a warning
  // shown while the caller types goes there.
  HookTable.HookWriteStr(HookTable.HookCursorUpCode(2) + HookTable.HookCursorRightCode(2), 0);
  g_frame_row = ConsoleWhereY();
  return true;
}

std::string FramedPrompt(const std::string& prompt) {
  const std::size_t start = prompt.find_first_not_of("|\r\n");
  return start == std::string::npos ? std::string() : prompt.substr(start);
}

} // namespace vel
