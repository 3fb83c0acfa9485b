// The screens a caller drives key by key, read from the caller's bytes as
// they come off the line, on a model of an 80x24 ANSI terminal that follows
// every byte sent to the caller: the prompts' scrolling input fields
// (PromptInputField), the HatchWay command line after its directory
// prompt, the teleconference's input line with lines of other callers
// arriving while the caller types, and a numbered choice list (the area
// and group choice) of long names, a lightbar menu of any layout that
// fits the screen, the user list with its number prompts over a user base
// of long names and locations, the download command's tag list with its
// choice, add and remove prompts, and the sysop chat with the caller's
// keys in split-screen windows of any configured size or line by line.
//
// Checks: no exception; the cursor never leaves the screen (no position,
// move or backspace outside it); no character written past the screen's
// last column; not a byte written once the caller's carrier is gone: it
// goes at a watchdog tick the input picks, or once every key is read, and
// the call ends as a lost carrier ends it.
//
// Input: a selector byte (bits 0-2 the screen; bits 3-7 a size: the
// prompt's length and the field's width, the bar's columns and rows), the
// caller's bytes, then "@@SPLIT@@" and text the screen shows (the default
// answer, the directory, the lines of the other callers, the list's names,
// the bar's items, the users as "name|location", the tagged files as
// "path|owner", the chat windows' four bytes each; one per line); then,
// optionally, "@@SPLIT@@" and the number of the watchdog's tick at which the
// carrier goes (digits only; keys may still be waiting then).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "foundation/config/language_files.h"
#include "foundation/global_state.h"
#include "foundation/helpers/collections.h"
#include "foundation/user_base.h"
#include "fuzz/caller_line.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/port_line.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/multiline/chat.h"
#include "line/multiline/multi_line.h"
#include "line/velinout_support.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "session/menus/menu_engine.h"
#include "session/menus/menu_file.h"
#include "session/prompts.h"
#include "session/transfers/transfer_driver.h"

using namespace vel;

namespace {

std::string g_tail; // the last bytes sent to the caller, for a finding's report

[[noreturn]] void Fail(const char* what) {
  std::string shown;
  for (char c : g_tail)
    shown += static_cast<uint8_t>(c) < 32 ? "^" + std::string(1, static_cast<char>(c + 64))
                                          : std::string(1, c);
  std::fprintf(stderr, "screens: %s\nlast bytes sent: %s\n", what, shown.c_str());
  std::abort();
}

// The caller's terminal as far as where its cursor stands: columns and rows
// from 1, a character in the last column leaving the cursor there with the
// next character due on the next row (which the checks refuse).
class TTerminal {
public:
  static constexpr int kCols = 80, kRows = 24;
  bool Gone = false;

  void Write(const std::string& bytes) {
    if (Gone && !bytes.empty()) {
      g_tail += "[carrier gone]" + bytes;
      Fail("a byte written after the caller's carrier went");
    }
    for (char c : bytes) {
      g_tail += c;
      if (g_tail.size() > 1200)
        g_tail.erase(0, g_tail.size() - 800);
      Byte(static_cast<uint8_t>(c));
    }
  }

private:
  int x_ = 1, y_ = 1, saved_x_ = 1, saved_y_ = 1;
  bool pending_ = false; // a character stands in the last column
  enum { kText, kEsc, kCsi } state_ = kText;
  std::string params_;

  void Move(int x, int y) {
    if (x < 1 || x > kCols || y < 1 || y > kRows)
      Fail("the cursor sent outside the screen");
    x_ = x;
    y_ = y;
    pending_ = false;
  }
  int Param(std::size_t i, int def) const {
    std::size_t at = 0;
    for (std::size_t n = 0; n < i; ++n) {
      at = params_.find(';', at);
      if (at == std::string::npos)
        return def;
      ++at;
    }
    const std::string p = params_.substr(at, params_.find(';', at) - at);
    return p.empty() ? def : std::atoi(p.c_str());
  }
  void Csi(char final) {
    switch (final) {
    case 'H':
    case 'f':
      Move(Param(1, 1), Param(0, 1));
      break;
    case 'A':
      Move(x_, y_ - Param(0, 1));
      break;
    case 'B':
      Move(x_, y_ + Param(0, 1));
      break;
    case 'C':
      Move(x_ + Param(0, 1), y_);
      break;
    case 'D':
      Move(x_ - Param(0, 1), y_);
      break;
    case 's':
      saved_x_ = x_;
      saved_y_ = y_;
      break;
    case 'u':
      Move(saved_x_, saved_y_);
      break;
    case 'J':
      if (Param(0, 0) == 2)
        Move(1, 1);
      break;
    default: // colours, erasing: the cursor stays
      break;
    }
  }
  void Byte(uint8_t c) {
    if (state_ == kEsc) {
      state_ = c == '[' ? kCsi : kText;
      params_.clear();
      return;
    }
    if (state_ == kCsi) {
      if (c >= 0x40 && c <= 0x7E) {
        state_ = kText;
        Csi(static_cast<char>(c));
      } else {
        params_ += static_cast<char>(c);
      }
      return;
    }
    switch (c) {
    case 27:
      state_ = kEsc;
      return;
    case '\r':
      x_ = 1;
      pending_ = false;
      return;
    case '\n':
      y_ = std::min(y_ + 1, kRows); // the screen scrolls at its last row
      pending_ = false;
      return;
    case '\b':
      if (pending_) {
        pending_ = false;
        return;
      }
      if (x_ == 1)
        Fail("a backspace at the first column");
      --x_;
      return;
    case 7:
    case 0:
      return;
    case 12:
      Move(1, 1);
      return;
    default:
      break;
    }
    if (c < 32)
      return;
    if (pending_)
      Fail("a row written past the screen's width");
    if (x_ == kCols)
      pending_ = true;
    else
      ++x_;
  }
};

TTerminal* g_term = nullptr;
std::deque<std::string> g_conference;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(cur);
      cur.clear();
    } else if (c != '\r') {
      cur += static_cast<uint8_t>(c) < 32 ? '.' : c;
    }
  }
  if (!cur.empty())
    out.push_back(cur);
  return out;
}

// A lightbar menu: `size` picks its columns and rows, its first row and
// column keep it inside the screen; every item goes to a menu (the bar is
// drawn again), an item without text is reached by its key alone.
void Lightbar(int size, const std::vector<std::string>& shown) {
  MenuHeaderData = MenuHeader{};
  const int cols = 1 + size % 4, rows = 1 + (size / 4) % 8;
  MenuHeaderData.ArrowsSetup[0] = static_cast<uint8_t>(cols);
  MenuHeaderData.ArrowsSetup[1] = static_cast<uint8_t>(rows);
  MenuHeaderData.ArrowsSetup[2] = static_cast<uint8_t>(1 + size % (24 - rows + 1));
  MenuHeaderData.ArrowsSetup[3] = static_cast<uint8_t>(1 + size % 20);
  MenuHeaderData.ArrowsColor = 0x1F;
  while (MenuItems.Count > 0)
    MenuItems.FreeAt(MenuItems.Count - 1);
  for (std::size_t i = 0; i < shown.size() && i < 40; ++i) {
    MenuItem item;
    item.Command = shown[i].rfind("--", 0) == 0 ? mcDisplay_Text : mcGoto_Menu;
    item.Parameter = std::string("main");
    // "$", "\", "%" and "|" in an item's text are the output codes of the
    // sysop's menu file (macros, colours, line ends): the cell is measured
    // on what they show, so the items here are plain text.
    std::string text = shown[i].substr(0, 200);
    for (char& ch : text)
      if (ch == '$' || ch == '\\' || ch == '%' || ch == '|')
        ch = '.';
    item.Text = text;
    item.Key = shown[i].empty() ? 0 : static_cast<uint8_t>(UpCaseCyr(shown[i][0]));
    MenuItems.Insert(CopyMenuItemRecord(&item));
  }
  std::string menu = "main";
  LightbarMenu(menu);
}

// The user base the list reads: a user for each line, "name|location",
// numbered from `size` on so a few numbers are typed at the list; the
// caller may pick users by number when `size` is odd.
void UserList(int size, const std::vector<std::string>& shown) {
  fuzz::ClearScratch();
  std::string base;
  for (std::size_t i = 0; i < shown.size() && i < 30; ++i) {
    const std::string& line = shown[i];
    const std::size_t bar = line.find('|');
    TUserRec u{};
    u.Name = line.substr(0, std::min<std::size_t>(bar, 35));
    if (bar != std::string::npos)
      u.Location = line.substr(bar + 1, 50);
    u.UserNumber = static_cast<int32_t>(size + i);
    u.BirthDay = static_cast<int32_t>(i * 4099 % 70000);
    u.LastCallDay = static_cast<int32_t>(i * 7919 % 70000);
    u.Security = 10;
    base.append(reinterpret_cast<const char*>(&u), sizeof u);
  }
  SetUserBaseName(fuzz::WriteScratch("users.vel", base));
  CurrentUser.Name = "Fuzz Caller";
  CurrentUser.Security = 100;
  MainConfig.USERINFO_MINSEC_LEVEL = size & 1 ? 0 : 255;
  MainConfig.DATE_MASK = "MM-DD-YYYY";
  ShowUserInfo("");
}

// The download command over a tag list of a file for each line,
// "path|owner", restored from the saved list or uploaded for the caller.
void TagListScreen(int size, const std::vector<std::string>& shown) {
  TagList.Done();
  TaggedBytes = 0;
  MainConfig.PRIV_UPLOADS_DIR = fuzz::ScratchDir() + "/priv/";
  for (std::size_t i = 0; i < shown.size() && i < 60; ++i) {
    const std::string& line = shown[i];
    const std::size_t bar = line.find('|');
    TTagEntry e{};
    // Under the scratch directory only: clearing the list and removing an
    // entry delete a personal upload's file.
    std::string name = line.substr(0, bar);
    std::replace(name.begin(), name.end(), '/', '_');
    e.FileName = (MainConfig.PRIV_UPLOADS_DIR.str() + name).substr(0, 80);
    if (bar != std::string::npos)
      e.Owner = line.substr(bar + 1, 30);
    e.FileArea = bar != std::string::npos ? -20 : -10;
    e.FreeDownload = static_cast<uint8_t>((i + size) & 1);
    e.FileSize = static_cast<int32_t>((i + 1) * 1000003u % 900000000u);
    TagList.Insert(CopyTagRecord(e));
    TaggedBytes += e.FileSize;
  }
  DownloadCommand();
}

// The sysop chat as the caller types it: the sysop's and the caller's
// window from the first line's eight bytes, each kept inside the screen
// (the windows are the sysop's own setting), split-screen when `size` is
// odd, else line by line.
void Chat(int size, const std::vector<std::string>& shown) {
  std::string w = shown.empty() ? std::string() : shown[0];
  w.resize(8, '\0');
  uint8_t* windows[2] = {MainConfig.CHAT_SYSOP_WINDOW, MainConfig.CHAT_USER_WINDOW};
  for (int i = 0; i < 2; ++i) {
    const auto b = [&](int n) {
      return static_cast<uint8_t>(w[static_cast<std::size_t>(4 * i + n)]);
    };
    const int x1 = 1 + b(0) % 79, y1 = 1 + b(2) % 24;
    windows[i][2] = static_cast<uint8_t>(x1);
    windows[i][3] = static_cast<uint8_t>(x1 + 1 + b(1) % (80 - x1));
    windows[i][0] = static_cast<uint8_t>(y1);
    windows[i][1] = static_cast<uint8_t>(y1 + b(3) % (25 - y1));
  }
  MainConfig.CHAT_STYLE = size & 1;
  MainConfig.CHAT_USER_CAN_ESCAPE = (size >> 1) & 1;
  InternalChat();
}

void Run(uint8_t how, const std::vector<std::string>& shown) {
  const int size = how >> 3; // 0..31
  const std::string first = shown.empty() ? std::string() : shown[0];
  while (!plat::Application().Terminated()) {
    switch (how & 7) {
    case 0: {
      // A prompt of up to 62 characters and a field that scrolls: the
      // field's end stays inside the row.
      const std::string prompt(static_cast<std::size_t>(size * 2), 'P');
      const int field = std::max(1, 78 - size * 2 - (size & 7) * 2);
      PromptInputField(prompt, 255, field, efEmptyOk | efScroll, first);
      break;
    }
    case 1: {
      // The HatchWay's prompt: the directory (at most 55 characters), ">"
      // and the command's field up to column 79.
      const std::string dir = first.substr(0, 55);
      HookTable.HookWriteLine("", 0);
      HookTable.HookWriteStr(dir + ">", ofRaw);
      std::string text;
      InputLine(text, 255, std::min(60, 79 - static_cast<int>(dir.size()) - 1), 10 | efScroll);
      break;
    }
    case 2: {
      // The teleconference: what others say arrives while the caller types.
      TeleconferenceActive = true;
      for (std::size_t i = 1; i < shown.size(); ++i)
        g_conference.push_back(shown[i]);
      HookTable.HookWriteStr("> ", 0);
      std::string text;
      InputLine(text, 255, 76 - size % 40, 0);
      break;
    }
    case 4:
      Lightbar(size, shown);
      break;
    case 5:
      UserList(size, shown);
      break;
    case 6:
      TagListScreen(size, shown);
      break;
    case 7:
      Chat(size, shown);
      break;
    default: {
      TStringCollection list;
      for (const std::string& name : shown)
        CollectionInsertString(list, name);
      if (list.Count == 0)
        CollectionInsertString(list, "General");
      SelectFromList("Message areas", "Select area: ", list);
      break;
    }
    }
  }
}

// The watchdog's ticks of the run and the one at which the carrier goes
// (0: once the caller has sent everything).
int g_ticks = 0, g_drop_at = 0;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::TPortLine* line = &fuzz::CallerLine();
  const uint8_t how = fuzz::TakeByte(data, size);
  auto parts = fuzz::SplitInput(data, size, 3);
  g_drop_at = 0;
  if (!parts[2].empty() && parts[2].size() <= 6 &&
      std::all_of(parts[2].begin(), parts[2].end(), [](char c) { return c >= '0' && c <= '9'; }))
    g_drop_at = std::atoi(parts[2].c_str());
  else if (!parts[2].empty())
    parts[1] += std::string(fuzz::kSplit) + parts[2]; // the text shown holds a separator
  calltest::Call call(emAnsi);
  TTerminal term;
  g_term = &term;
  g_tail.clear();
  call.remote.clear();
  MacroOut->RemoteChar = [](char c) { g_term->Write(std::string(1, c)); };
  MacroOut->RemoteString = [](const std::string& s) { g_term->Write(s); };
  MainConfig = TMainConfig{};
  InstallPromptHooks();
  CurrentUser.ScreenLines = 24;
  CurrentUser.HotKeys = 0;
  StackedCommand.clear();
  InputHistory.Done();
  SetInputSources(false, true);
  g_conference.clear();
  HookTable.HookReadLineMessage = [](TLineMessage& m, int mode) {
    if (g_conference.empty())
      return false;
    // As long as the other side's line editor lets a text be: 76 minus
    // the sender's name.
    m.SenderName = mode == 1 ? "Other Caller" : "Sysop";
    m.Text = g_conference.front().substr(0, 76 - m.SenderName.size());
    g_conference.pop_front();
    return true;
  };
  // The watchdog's tick: at the chosen tick, or once the caller has sent
  // everything, the carrier goes and the call ends as the watchdog ends it;
  // a screen must then come back without a word to the caller.
  g_ticks = 0;
  SessionTickProc = [] {
    if (g_term->Gone) {
      if (++g_ticks > 100000)
        Fail("the screen went on after the caller's carrier went");
      return;
    }
    ++g_ticks;
    if (g_ticks == g_drop_at || !KeyAvailable()) {
      g_term->Gone = true;
      g_ticks = 0;
      plat::Application().Terminate();
    }
  };
  // A form feed from the caller is written back to it, which clears an
  // ANSI caller's own screen under whatever it shows: no screen can keep
  // its picture then, so the caller here types none.
  std::string bytes = parts[0];
  std::erase(bytes, '\x0c');
  line->Feed(bytes);
  Run(how, Lines(parts[1]));
  plat::Application().ClearTerminated();
  SessionTickProc.Reset();
  while (MenuItems.Count > 0)
    MenuItems.FreeAt(MenuItems.Count - 1);
  HookTable.HookReadLineMessage.Reset();
  TeleconferenceActive = false;
  ChatActive = false;
  TagList.Done();
  TaggedBytes = 0;
  InputHistory.Done();
  g_term = nullptr;
  return 0;
}
