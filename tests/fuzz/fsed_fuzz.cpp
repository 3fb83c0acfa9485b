// The message editors driven by a caller's bytes as they come off the line
// (text, Enter, Backspace as BS and DEL, Tab, the cursor, Home, End, Delete
// and page keys as terminals send them, the editors' control keys) on a
// console model of the caller's screen.
//
// Full-screen editor, after every key: no exception, the cursor on a line
// of the buffer and inside it (at most one past its end) and inside the
// window, no line wider than the window, the window's rows on the screen
// showing the buffer's lines and the screen's cursor where the editor's
// stands; at every exit key the text stored, read back, is the text it
// held.  The editor is started again after each exit, as posting does after
// Esc, until the caller has nothing more to send (the line goes).
//
// Line editor (the message one and the HatchWay EDIT one with their command
// prompts): the text stored has at most 255 lines of at most 100
// characters.
//
// Input: an option byte, the caller's bytes, then "@@SPLIT@@" and the text
// loaded first (a quote; control bytes shown as "."; none: an empty text).
// Option bits: 0-1 the screen's width (40, 80, 132, 80), 2 the cursor starts
// below the text, 3 a nearly full buffer (250 lines before the loaded
// text), 4 the line editor, 5 its HatchWay prompt, 6-7 the window's top row
// (1, 5, 12, 21).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "fuzz/caller_line.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/port_line.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/terminal/grid_text.h"
#include "line/velinout_support.h"
#include "platform/clock.h"
#include "session/messages/editors.h"
#include "session/prompts.h"
#include "session/shell/shell.h"

using namespace vel;

namespace {

struct TCallerGone {};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fsed: %s\n", what);
  std::abort();
}

std::string RTrim(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

struct TWindow {
  int left = 1, top = 1, right = 79, bottom = 22;
  int Width() const { return right - left; }
  int Rows() const { return bottom - top + 1; }
};

// What the editor held after its last key.
std::vector<std::string> g_lines;
bool g_modified = false;

void CheckKey(const calltest::Call& call, const TWindow& w, const TEditLines& ed,
              const TFullScreenCursor& c) {
  static const bool trace = std::getenv("VELTRIN_FUZZ_TRACE") != nullptr;
  if (trace) {
    std::fprintf(stderr, "-- cursor %d:%d, top %d\n", c.Line, c.Column, c.TopLine);
    for (int n = 1; n <= ed.Count; ++n)
      std::fprintf(stderr, "%3d %s\n", n, ed.Lines[static_cast<std::size_t>(n)].c_str());
  }
  if (ed.Count < 1 || ed.Count > kEditMaxLines)
    Fail("line count outside the buffer");
  if (c.Line < 1 || c.Line > ed.Count)
    Fail("cursor on no line of the buffer");
  const int len = static_cast<int>(ed.Lines[static_cast<std::size_t>(c.Line)].size());
  if (c.Column < 1 || c.Column > len + 1)
    Fail("cursor outside its line");
  if (c.TopLine < 1 || c.Line < c.TopLine || c.Line >= c.TopLine + w.Rows())
    Fail("cursor outside the window");
  const std::size_t width =
      std::min<std::size_t>(static_cast<std::size_t>(w.Width()), kEditLineLen);
  for (int n = 1; n <= ed.Count; ++n) {
    const std::string& l = ed.Lines[static_cast<std::size_t>(n)];
    if (l.size() > width) {
      std::fprintf(stderr, "line %d of %d holds %zu characters: \"%s\"\n", n, ed.Count, l.size(),
                   l.c_str());
      Fail("a line wider than the window");
    }
    for (char ch : l)
      if (static_cast<uint8_t>(ch) < 32)
        Fail("a control byte in the text");
  }
  for (int r = 0; r < w.Rows(); ++r) {
    const int n = c.TopLine + r;
    const std::string want = n <= ed.Count ? RTrim(ed.Lines[static_cast<std::size_t>(n)]) : "";
    std::string row = calltest::Trimmed(call.con, w.top + r - 1);
    row = row.size() > static_cast<std::size_t>(w.left - 1) ? row.substr(w.left - 1) : "";
    if (row != want) {
      std::fprintf(stderr, "row %d shows \"%s\"\nline %d holds \"%s\"\n", r, row.c_str(), n,
                   want.c_str());
      Fail("the window shows other text than the buffer holds");
    }
  }
  if (call.con.WhereX() != w.left + c.Column - 1 || call.con.WhereY() != w.top + c.Line - c.TopLine)
    Fail("the screen's cursor is not where the editor's stands");
  g_lines.assign(ed.Lines.begin() + 1, ed.Lines.begin() + ed.Count + 1);
  g_modified = ed.Modified;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (char ch : text)
    out += ch == '\r' || ch == '\n' || static_cast<uint8_t>(ch) >= 32 ? ch : '.';
  return out;
}

// The file split at its line ends.
std::vector<std::string> StoredLines(const std::string& path) {
  std::vector<std::string> lines;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr)
    Fail("no text stored");
  std::string cur;
  for (int ch; (ch = std::fgetc(f)) != EOF;) {
    if (ch == '\n') {
      if (cur.empty() || cur.back() != '\r')
        Fail("a line end without CR");
      cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(ch);
    }
  }
  std::fclose(f);
  if (!cur.empty())
    Fail("a last line without its end");
  return lines;
}

void FullScreen(calltest::Call& call, const TWindow& w, const std::string& path, bool below) {
  FullScreenKeyCheck = [&](const TEditLines& ed, const TFullScreenCursor& c) {
    CheckKey(call, w, ed, c);
  };
  TCharSet exits;
  exits.add('\x15').add('\x1A').add('\x1B');
  for (;;) {
    const uint8_t key = EditMsgFullScreen(
        path, exits, 0x0E, 0x07, static_cast<uint8_t>(w.left), static_cast<uint8_t>(w.top),
        static_cast<uint8_t>(w.right), static_cast<uint8_t>(w.bottom), below);
    if (key == 0)
      Fail("the editor ended with the line still there");
    if (g_modified && StoredLines(path) != g_lines)
      Fail("the text stored is not the text the editor held");
  }
}

void ByLines(const std::string& path, bool hatchway) {
  const TEditMenu post{"|Post: ", "SACELD", "Text:", true};
  const TEditCommandPrompt prompt =
      hatchway ? TEditCommandPrompt(EditorCommandPrompt)
               : [&](std::string& work) { return EditMenuPrompt(post, work); };
  for (;;) {
    const int code = EditMsgByLines(path, prompt, EditLineInput, 0x0E, 0x07);
    if (code != ecSave)
      continue;
    const std::vector<std::string> stored = StoredLines(path);
    if (stored.size() > static_cast<std::size_t>(kEditMaxLines))
      Fail("more lines stored than the buffer holds");
    for (const std::string& l : stored)
      if (l.size() > kEditLineLen)
        Fail("a stored line longer than the buffer's lines");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TPortLine* line = &fuzz::CallerLine();
  const uint8_t how = fuzz::TakeByte(data, size);
  const auto parts = fuzz::SplitInput(data, size, 2);
  static const int widths[] = {40, 80, 132, 80};
  static const int tops[] = {1, 5, 12, 21};
  const int cols = widths[how & 3];
  TWindow w;
  w.right = cols - 1;
  w.top = tops[how >> 6];

  calltest::Call call(emAnsi);
  call.con.SetSize(cols, 25);
  call.con.ResetScreen();
  MainConfig = TMainConfig{};
  InstallPromptHooks();
  CurrentUser.ScreenLines = 24;
  SetInputSources(false, true);
  std::string text;
  if (how & 8)
    for (int i = 1; i <= 250; ++i)
      text += "line " + std::to_string(i) + "\r\n";
  text += Printable(parts[1]);
  const std::string path = fuzz::WriteScratch("msg.txt", text);
  g_lines.clear();
  g_modified = false;
  // The watchdog's tick ends the call once the caller has sent everything.
  SessionTickProc = [] {
    if (!KeyAvailable())
      throw TCallerGone{};
  };
  // A form feed from the caller is written back to it, which clears an
  // ANSI caller's own screen under whatever it shows: no screen can keep
  // its picture then, so the caller here types none.
  std::string bytes = parts[0];
  std::erase(bytes, '\x0c');
  line->Feed(bytes);
  try {
    if (how & 16)
      ByLines(path, how & 32);
    else
      FullScreen(call, w, path, how & 4);
  } catch (const TCallerGone&) {
  }
  SessionTickProc.Reset();
  FullScreenKeyCheck = nullptr;
  InputHistory.Done();
  return 0;
}
