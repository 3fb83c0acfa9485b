// MainComm's chat: the sysop and the caller type to each other, in two
// windows of the caller's screen or line by line, with the chat log.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/multiline/chat.h"
#include "platform/application.h"

namespace vel {

namespace {

bool Terminated() { return plat::Application().Terminated(); }
void Code(const std::string& s) { HookTable.HookWriteStr(s, 0); }
// What either side typed goes out as it is.
void Typed(const std::string& s) { HookTable.HookWriteStr(s, ofRaw); }

// A line wraps only when it exceeds this, and the 79th character is shown before it moves on, so
// typing still stays inside an 80-column row.
constexpr int kLineModeWidth = 78;

// The caller's cursor belongs at the end of the unfinished `line`, on the row below the finished
// lines. The column is counted from the line's bytes: with X1 at 2 and five characters typed it is
// 7.
struct TChatWindowState {
  TChatRect rect;
  std::string line;
  int shown = 0; // finished lines on the window's rows, from 0
  // The last finished lines: no more than the window's rows are ever drawn
  // again, so no more are kept.
  std::vector<std::string> history;
  int Width() const { return rect.Width(); }
  int Row() const { return rect.Y1 + shown; }
  void GoToCursor() const {
    Code(HookTable.HookGotoXYCode(rect.X1 + static_cast<int>(line.size()), Row()));
  }
};

struct TChatState {
  // 0 is the sysop's window, 1 the caller's, 2 the line shared by both in line-by-line chat, whose
  // rect is never set.
  TChatWindowState windows[3];
  // The split window the caller's cursor stands in. It must follow every cursor move between
  // windows, or keys are echoed in the wrong one.
  int current = 0;
  std::FILE* log = nullptr;
};
TChatState g_chat;

// The trailing blanks wipe what a longer line left on the same row. A text already as wide comes
// back uncut, which also keeps the unsigned subtraction from wrapping.
std::string Padded(const std::string& s, int width) {
  return s.size() >= static_cast<std::size_t>(width) ? s : s + std::string(width - s.size(), ' ');
}

// Does nothing without an open log, so callers need not ask. Each line is flushed at once and
// survives a call that ends abruptly.
void LogLine(const std::string& text) {
  if (g_chat.log != nullptr) {
    std::fputs((text + "\r\n").c_str(), g_chat.log);
    std::fflush(g_chat.log);
  }
}

int WidthOf(int window) { return window == 2 ? kLineModeWidth : g_chat.windows[window].Width(); }

// Draws the window's finished lines on its rows, the last that fit.
void DrawHistory(const TChatWindowState& w, int rows) {
  const int have = static_cast<int>(w.history.size());
  const int first = std::max(0, have - rows);
  for (int i = first; i < have; ++i) {
    Code(HookTable.HookGotoXYCode(w.rect.X1, w.rect.Y1 + (i - first)));
    Typed(Padded(w.history[i], w.Width()));
  }
}

// Rebuilds both windows from the kept lines and the unfinished ones. The cursor ends in window 0,
// so the caller's next key finds `current` different and moves it back.
void Redraw() {
  HookTable.HookShowFile("chtframe");
  Code(HookTable.HookColorCode(MainConfig.CHAT_TEXT));
  for (int i = 0; i < 2; ++i) {
    const TChatWindowState& w = g_chat.windows[i];
    DrawHistory(w, w.shown);
    Code(HookTable.HookGotoXYCode(w.rect.X1, w.Row()));
    Typed(w.line);
  }
  g_chat.current = 0;
  g_chat.windows[0].GoToCursor();
}

// Backs over n characters, blanks them and backs up again, so the cursor stays where the erased
// text began.
void EraseOnScreen(std::size_t n) {
  const std::string back(n, '\b');
  Code(back + std::string(n, ' ') + back);
}

void OpenChatLog() {
  const std::string name = MainConfig.CHAT_LOG.str();
  if (name.empty())
    return;
  const std::string path = ResolvePath(name);
  // Asked before the open, which creates a missing file. An existing log gets a blank line ahead
  // of the new chat.
  const bool existed = IsFilePresent(path);
  // What the caller and the sysop said is the board's user's alone.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  g_chat.log = fd >= 0 ? fdopen(fd, "ab") : nullptr;
  // A failed fdopen leaves the descriptor with this function; otherwise fclose in CloseChatLog
  // closes it.
  if (fd >= 0 && g_chat.log == nullptr)
    close(fd);
  if (g_chat.log == nullptr) {
    LogWrite(lvError, "The chat log cannot be written: " + path);
    // With the name blanked, later chats return at the check above instead of logging the same
    // error again.
    MainConfig.CHAT_LOG = "";
    return;
  }
  if (existed)
    LogLine("");
}

void CloseChatLog() {
  if (g_chat.log == nullptr)
    return;
  std::fputs(("\r\n" + GetMessageText(226) + "\r\n").c_str(), g_chat.log);
  std::fclose(g_chat.log);
  g_chat.log = nullptr;
}

std::string ChatHeader() {
  std::string h = GetMessageText(225);
  h = ReplaceAll(h, "%ver%", VersionBanner);
  h = ReplaceAll(h, "%username%", CurrentUser.Name.str());
  h = ReplaceAll(h, "%timestamp%",
                 ConvertDateMask(TodayDMY(), "DD-MM-YYYY", MainConfig.DATE_MASK.str()) + " " +
                     NowHMS());
  return h;
}

// One loop serves both sides, and LastKeyLocal tells whose key it was. The windows are emptied
// first because g_chat outlives a chat.
void SplitScreenChat() {
  for (int i = 0; i < 2; ++i) {
    g_chat.windows[i].line.clear();
    g_chat.windows[i].shown = 0;
    g_chat.windows[i].history.clear();
  }
  HookTable.HookShowFile("chtframe");
  Code(HookTable.HookColorCode(MainConfig.CHAT_TEXT));
  g_chat.current = 0;
  g_chat.windows[0].GoToCursor();
  while (!Terminated()) {
    const char key = GetKey();
    // GetKey can return because the program is ending; its result is then no key to act on.
    if (Terminated())
      break;
    const int window = LastKeyLocal ? 0 : 1;
    if (window == 0 && key == 27)
      break;
    if (g_chat.current != window) {
      g_chat.current = window;
      g_chat.windows[window].GoToCursor();
    }
    // When the caller may not leave, the Escape goes on to ChatKey, which ignores it.
    if (window == 1 && key == 27 && MainConfig.CHAT_USER_CAN_ESCAPE != 0)
      break;
    ChatKey(key, window);
  }
  for (auto& w : g_chat.windows)
    w.history.clear();
}

// False when the call ended.
bool LineModeChat() {
  LogLine("");
  // Lines are as wide as the screen allows from its first column: typing
  // starts on a row of its own, not after the chat's opening text.
  HookTable.HookWriteLine("", 0);
  Code(HookTable.HookColorCode(14));
  TChatWindowState& w = g_chat.windows[2];
  w.line.clear();
  // Neither side, so the first key sets its writer's colour.
  int writer = -1;
  for (;;) {
    const char key = GetKey();
    if (Terminated())
      return false;
    const bool sysop = LastKeyLocal;
    if (key == 27 && (sysop || MainConfig.CHAT_USER_CAN_ESCAPE != 0))
      return true;
    const auto k = static_cast<uint8_t>(key);
    // Ignored keys are dropped before the writer changes, so they send no colour code. This also
    // keeps the bell, redraw and erase-line keys of ChatKey out of line mode.
    if (k == 0 || k == 10 || (k < 32 && k != 8 && k != 13 && k != 127))
      continue;
    if (writer != (sysop ? 0 : 1)) {
      writer = sysop ? 0 : 1;
      Code(HookTable.HookColorCode(sysop ? 15 : 14));
    }
    ChatKey(key, 2);
  }
}

// The part of an over-long line that goes on to the next line.
std::string WrappedPart(std::string& line, int width) {
  std::string moving;
  if (WordCount(line, csBlank) < 2) {
    moving = line.substr(static_cast<std::size_t>(width));
  } else if (line[static_cast<std::size_t>(width)] != ' ') {
    moving = line.substr(line.find_last_of(' ') + 1);
  }
  line.resize(line.size() - moving.size());
  return moving;
}

} // namespace

// The bytes are top, bottom, left and right. A bottom with its high bit set counts back from the
// screen's height: 0xFE is -2, giving row 23 on 25 lines.
TChatRect ChatWindowRect(const uint8_t value[4], uint8_t screen_lines) {
  TChatRect r;
  r.X1 = value[2];
  r.Y1 = value[0];
  r.X2 = value[3];
  r.Y2 = value[1];
  // Counted in int: a caller's screen of more than 127 lines would wrap a
  // byte into a row above the screen.
  if (value[1] & 0x80)
    r.Y2 = static_cast<int8_t>(value[1]) + static_cast<int>(screen_lines);
  return r;
}

void ChatKey(char key, int window) {
  TChatWindowState& w = g_chat.windows[window];
  const int width = WidthOf(window);
  // Unsigned, so characters from 128 up are not taken for control codes below.
  const auto k = static_cast<uint8_t>(key);
  switch (k) {
  case 7:
    Code("\x07");
    return;
  case 8:
  case 127: // the Backspace of most terminals
    if (!w.line.empty()) {
      w.line.pop_back();
      Code("\b \b");
    }
    return;
  case 13:
    // ChatNewLine still reads the line to keep and log it, so the clearing comes after.
    ChatNewLine(window);
    w.line.clear();
    return;
  case 18:
    if (window != 2)
      Redraw();
    return;
  case 24:
    EraseOnScreen(w.line.size());
    w.line.clear();
    return;
  default:
    break;
  }
  if (k < 32)
    return;
  w.line += key;
  Typed(std::string(1, key));
  if (static_cast<int>(w.line.size()) <= width)
    return;
  // The new character is already on the screen, so the moved part, including it, is erased there
  // first. The shortened line is then finished and the rest typed on the new row.
  const std::string moving = WrappedPart(w.line, width);
  EraseOnScreen(moving.size());
  ChatNewLine(window);
  w.line = moving;
  Typed(moving);
}

// Finishes the window's line but leaves w.line filled; the caller must replace or clear it.
void ChatNewLine(int window) {
  TChatWindowState& w = g_chat.windows[window];
  if (window == 2) {
    LogLine(w.line);
    HookTable.HookWriteLine("", 0);
    return;
  }
  ++w.shown;
  w.history.push_back(w.line);
  const int height = w.rect.Height();
  if (w.history.size() > static_cast<std::size_t>(height) + 1)
    w.history.erase(w.history.begin());
  // The window is full and scrolls. At height 5 the sixth finished line makes shown 6: the last
  // five are drawn again from the top, the bottom row is blanked for typing, and shown returns to
  // 5.
  if (w.shown > height) {
    DrawHistory(w, height);
    Code(HookTable.HookGotoXYCode(w.rect.X1, w.rect.Y2));
    Code(std::string(static_cast<std::size_t>(w.Width()), ' ') +
         std::string(static_cast<std::size_t>(w.Width()), '\b'));
    --w.shown;
  }
  Code(HookTable.HookGotoXYCode(w.rect.X1, w.Row()));
  if (g_chat.log != nullptr)
    LogLine("*** [ " + (window == 0 ? MainConfig.SYSOP.str() : CurrentUser.Name.str()) +
            " ]: " + w.line);
}

void InternalChat() {
  ChatActive = true;
  OpenChatLog();
  const std::string header = ChatHeader();
  HookTable.HookWriteStr(GetPrompt(LangPromptSlot("BEGIN_CHAT")), 7);
  LogLine(header);
  bool ended_here = true;
  const uint8_t lines = CurrentUser.ScreenLines;
  g_chat.windows[0].rect = ChatWindowRect(MainConfig.CHAT_SYSOP_WINDOW, lines);
  g_chat.windows[1].rect = ChatWindowRect(MainConfig.CHAT_USER_WINDOW, lines);
  // A window that leaves no room to type in makes the chat a line-by-line one.
  const bool split = CurrentUser.Emulation != emTty && MainConfig.CHAT_STYLE == 1 &&
                     g_chat.windows[0].rect.Usable() && g_chat.windows[1].rect.Usable();
  if (split)
    SplitScreenChat();
  else
    ended_here = LineModeChat();
  // The split chat returns the same way whether a key or the program's end stopped it, so
  // Terminated is asked here too.
  if (ended_here && !Terminated())
    HookTable.HookWriteStr(GetPrompt(LangPromptSlot("END_CHAT")), 7);
  ChatActive = false;
  CloseChatLog();
}

void ChatWithSysop() {
  if (SysopStartedChat)
    HookTable.HookSaveScreen();
  Code(HookTable.HookColorCode(7));
  if (LightbarShown && SysopStartedChat)
    HookTable.HookClearScreen();
  else
    HookTable.HookLineBreak();
  ChatStartTime = SessionNow();
  // Read once, so the freeze and the unfreeze stay paired even if the setting changes during the
  // chat.
  const bool suspend = MainConfig.CHAT_TIME_SUSPEND != 0;
  if (suspend)
    HookTable.HookFreezeTime();
  const std::string external = MainConfig.EXTERNAL_CHAT.str();
  if (external.empty()) {
    InternalChat();
  } else {
    HookTable.HookRunExternal(HookTable.HookBuildDoorCmdLine(external), true, true);
  }
  if (suspend)
    HookTable.HookUnfreezeTime();
  if (SysopStartedChat)
    HookTable.HookRestoreScreen(false);
  PageRequested = false;
}

} // namespace vel
