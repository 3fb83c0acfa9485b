// Unit vel32u.
#include "line/window/window_parts.h"

#include <algorithm>
#include <cmath>

#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"

namespace vel {

namespace {

// Keeps the state of the sysop's window and draws it into cell canvases: tabs and button bar on
// top, status rows below, the active page between. The constructor fills the button and menu
// tables, Localize replaces captions, and key lookup, enabling and drawing read those tables.
// ButtonPanelResize has to run before DrawTop, which takes each button's place and width from it.
// Log lines and transfer figures are stored in the window's fields, and Changed() is called so
// that a later draw shows them. TTransferPanel turns transfer snapshots into those fields and
// keeps the last percentages and file name to tell what is new.
std::string NoAccel(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    // The character after "&" is copied unexamined, so "TagLis&t" gives "TagList" and "&&" gives
    // one "&". A "&" at the very end has nothing to mark and stays as text.
    if (s[i] == '&' && i + 1 < s.size())
      ++i;
    r += s[i];
  }
  return r;
}

// Returns the marked letter in upper case, to be compared with an upper-cased key, or 0 for a
// caption without one.
char AccelOf(const std::string& s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (s[i] == '&' && s[i + 1] != '&')
      return static_cast<char>(std::toupper(static_cast<unsigned char>(s[i + 1])));
  return 0;
}

// What a button shows on the bar, by how much room there is: 0 its key and
// its caption ("F1 Help", "S Security"), 1 the function keys only, the Alt
// letter marked in the caption ("F1 Help", "Security"), 2 the caption alone.
std::string Face(const TKeyButton& b, int detail) {
  const std::string caption = NoAccel(b.Caption);
  if (b.KeyLabel[0] != 0)
    return detail < 2 ? std::string(b.KeyLabel) + " " + caption : caption;
  // For "TagLis&t" detail 0 gives "T TagList", 9 columns, and the higher details give "TagList", 7
  // columns.
  if (detail == 0 && AccelOf(b.Caption) != 0)
    return std::string(1, AccelOf(b.Caption)) + " " + caption;
  return caption;
}

// Where the Alt letter stands in a caption without its "&", or -1.
int AccelIndex(const std::string& caption) {
  // Counts the characters NoAccel would have put out so far, so the result indexes its string and
  // not the raw caption: "Show f&ile" gives 6, the "i" of "Show file".
  int shown = 0;
  for (size_t i = 0; i < caption.size(); ++i, ++shown) {
    if (caption[i] != '&' || i + 1 >= caption.size())
      continue;
    if (caption[i + 1] != '&')
      return shown;
    // A "&&" pair takes two raw characters but shows as one, so i moves twice and shown once.
    ++i;
  }
  return -1;
}

} // namespace

TMainWindow::TMainWindow() {
  WorkButtons = {
      {"HelpButton", "Help", "F1", cmHelp, cgHelp},
      {"UserInfoButton", "Info", "F2", cmUserInfo, cgUserInfo},
      {"EditUserButton", "&Edit", "", cmEditUser, cgEditUser},
      {"SecurityButton", "&Security", "", cmSecurity, cgSecurity},
      {"TagListButton", "TagLis&t", "", cmTagList, cgTagList},
      {"SendFileButton", "Send", "PgUp", cmSendFile, cgSendFile},
      {"ShowFileButton", "Show f&ile", "", cmShowFile, cgShowFile},
      {"ChatButton", "&Chat", "", cmChat, cgChat},
      {"BugEmuButton", "Bu&gs", "", cmBugEmu, cgBugEmu},
      {"LockoutButton", "&Lockout", "", cmLockout, cgLockout},
      {"FontButton", "F&ont", "", cmFont, cgFont},
      {"ExitButton", "&Hangup", "", cmExit, cgExit},
  };
  // Exit here and Hangup in WorkButtons share cmExit and cgExit, so enabling or disabling that
  // group affects both.
  WaitButtons = {
      {"InitButton", "&Init", "", cmInit, cgInit},
      {"AnswerButton", "&Answer", "", cmAnswer, cgAnswer},
      {"BreakButton", "&Break", "", cmBreak, cgBreak},
      {"LocalButton", "&Local", "", cmLocal, cgLocal},
      {"wExitButton", "E&xit", "", cmExit, cgExit},
  };
  // The first string is the key Localize matches on, not a caption; renaming it there or here
  // alone leaves the item untranslated. A group of -1 belongs to no control group, and
  // CommandEnabled reports such an item as enabled.
  WorkMenu = {
      {"Sendfile1", "Send file", cmSendFile, cgSendFile},
      {"Showfile1", "Show file", cmShowFile, cgShowFile},
      {"Taggedfiles1", "Tagged files", cmTagList, cgTagList},
      {"Exit1", "Exit", cmExit, cgExit},
      {"Viewinfo1", "View info", cmUserInfo, cgUserInfo},
      {"Setsecuritylevel1", "Set security level", cmSecurity, cgSecurity},
      {"Editusersparameters1", "Edit user's parameters", cmEditUser, cgEditUser},
      {"Chatwiththeuser1", "Chat with the user", cmChat, cgChat},
      {"Bugs1", "Bugs", cmBugEmu, cgBugEmu},
      {"Increasetimeby1min1", "Increase time by 1 min", cmIncTime},
      {"Decreasetimeby1min1", "Decrease time by 1 min", cmDecTime},
      {"Increasefilesby50K", "Increase files by 50K ", cmIncFiles},
      {"Decreasefilesby50K", "Decrease files by 50K ", cmDecFiles},
      {"Lockout1", "Lockout", cmLockout, cgLockout},
      {"Hangup1", "Hangup", cmExit, cgExit},
      {"Showstatusbar1", "Show status bar", cmShowStatusbar, -1, true},
      {"Showtoolbar1", "Show toolbar", cmShowToolbar, -1, true},
      {"Autoalignwindow1", "Auto align window", cmAutoAlign, -1, true},
      {"Alignwindow1", "Align window", cmAlign},
      {"Font1", "Font", cmFont, cgFont},
      {"Programkeys1", "Program keys", cmHelp, cgHelp},
      {"Commandline1", "Command line", cmCommandLine},
      {"About1", "About", cmAbout},
  };
  WaitMenu = {
      {"Localmode1", "Local mode", cmLocal, cgLocal},
      {"Exit2", "Exit", cmExit, cgExit},
      {"Initialize1", "Initialize", cmInit, cgInit},
      {"Answer1", "Answer", cmAnswer, cgAnswer},
      {"Break1", "Break", cmBreak, cgBreak},
      {"Showstatusbar2", "Show status bar", cmShowStatusbar, -1, true},
      {"Showtoolbar2", "Show toolbar", cmShowToolbar, -1, true},
      {"Autoalignwindow2", "Auto align window", cmAutoAlign, -1, true},
      {"Commandline1", "Command line", cmCommandLine},
      {"About1", "About", cmAbout},
  };
  // Every control group starts enabled; SetEnabled changes them one at a time.
  enabled_.fill(true);
}

// Asks the callback for each message number and stores what comes back as menu captions and
// protocol labels. Button captions are left alone, so the Alt letters and the bar's widths do not
// depend on the messages file. Align window and About have no row and keep their built-in
// captions.
void TMainWindow::Localize(const std::function<std::string(int)>& text) {
  struct Row {
    const char* name;
    int number;
  } rows[] = {
      {"Localmode1", 374},
      {"Exit1", 375},
      {"Exit2", 375},
      {"Showstatusbar1", 376},
      {"Showstatusbar2", 376},
      {"Showtoolbar1", 377},
      {"Showtoolbar2", 377},
      {"Autoalignwindow1", 378},
      {"Autoalignwindow2", 378},
      {"Initialize1", 379},
      {"Answer1", 380},
      {"Break1", 381},
      {"Sendfile1", 382},
      {"Showfile1", 383},
      {"Taggedfiles1", 384},
      {"Viewinfo1", 386},
      {"Setsecuritylevel1", 387},
      {"Editusersparameters1", 388},
      {"Chatwiththeuser1", 389},
      {"Bugs1", 390},
      {"Increasetimeby1min1", 391},
      {"Decreasetimeby1min1", 392},
      {"Increasefilesby50K", 405},
      {"Decreasefilesby50K", 406},
      {"Lockout1", 393},
      {"Hangup1", 394},
      {"Font1", 395},
      {"Programkeys1", 397},
      {"Commandline1", 398},
  };
  // The protocol page's captions, without their colons.
  const int prot_numbers[plCount] = {95, 93, 98, 97, 101, 103, 99, 100, 105, 104, 106, 194, 199};
  // The index is also the label's place in ProtLabels, so the numbers above must stay in the order
  // of the pl constants.
  for (int i = 0; i < plCount; ++i) {
    std::string t = text(prot_numbers[i]);
    // Removes colons anywhere in the text, then the blanks around it. A text that is empty after
    // that leaves the built-in label in place.
    t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
    t = TrimSpaces(t);
    if (!t.empty())
      ProtLabels[static_cast<size_t>(i)] = t;
  }
  for (const Row& r : rows) {
    const std::string t = text(r.number);
    if (t.empty())
      continue; // an older messages file: the built-in caption stays
    // Both menus are searched to the end without stopping at a match, because "Commandline1"
    // stands in both and one row has to translate the two.
    for (auto* menu : {&WorkMenu, &WaitMenu})
      for (TMenuItem& m : *menu)
        if (std::string(m.Name) == r.name)
          m.Caption = t;
  }
}

void TMainWindow::SetEnabled(TControlGroup g, bool on) {
  // A call that changes nothing stops here, so repeating the same state causes no Changed().
  if (enabled_[g] == on)
    return;
  enabled_[g] = on;
  Changed();
}

// Looks for the command among the buttons of both bars first, then in both menus, whichever bar is
// showing. The first match decides, so entries sharing a command should share a group, as cmExit's
// do. A command found nowhere counts as enabled.
bool TMainWindow::CommandEnabled(TMainCommand c) const {
  for (const auto* list : {&WorkButtons, &WaitButtons})
    for (const TKeyButton& b : *list)
      if (b.Command == c)
        return enabled_[b.Group];
  for (const auto* menu : {&WorkMenu, &WaitMenu})
    for (const TMenuItem& m : *menu)
      if (m.Command == c)
        return m.Group < 0 || enabled_[static_cast<size_t>(m.Group)];
  return true;
}

void TMainWindow::SelectPage(TMainPage p) {
  // A hidden page cannot be selected and the request is dropped, so a caller has to set
  // PageVisible first, as TTransferPanel::Status does.
  if (!PageVisible[p])
    return;
  ActivePage = p;
  Changed();
}

void TMainWindow::ButtonPanelResize(int width) {
  // The most the bar has room for, with at least one blank between two
  // buttons and at the ends; the room left is shared out as equal gaps.
  const int n = static_cast<int>(WorkButtons.size());
  int sum = 0;
  // Tries the fullest faces first and stops at the first detail that fits; n buttons need n + 1
  // blanks. With the built-in captions the faces take 94, 76 and 65 columns, so the 12 buttons
  // need widths of 107, 89 and 78. An 80-column window therefore ends at detail 2.
  for (BarDetail = 0; BarDetail < 3; ++BarDetail) {
    sum = 0;
    for (const TKeyButton& b : WorkButtons)
      sum += static_cast<int>(Face(b, BarDetail).size());
    if (sum + n + 1 <= width)
      break;
  }
  if (BarDetail < 3) {
    // The division drops the remainder, which stays blank at the right end: at width 80 the gap is
    // (80 - 65) / 13 = 1 and two columns are left over.
    const int gap = (width - sum) / (n + 1);
    int left = gap;
    for (TKeyButton& b : WorkButtons) {
      b.Width = static_cast<int>(Face(b, BarDetail).size());
      b.Left = left;
      left += b.Width + gap;
    }
  } else {
    // Too narrow for the captions: equal cells, each cut to its room.
    BarDetail = 2;
    // Blanks are kept while each button can still have one column of its own, for 12 buttons from
    // width 25 on. At width 60 each cell gets (60 - 13) / 12 = 3 columns.
    const int gap = width >= 2 * n + 1 ? 1 : 0;
    const int button = std::max(1, (width - gap * (n + 1)) / std::max(1, n));
    int left = gap;
    for (TKeyButton& b : WorkButtons) {
      b.Left = left;
      b.Width = button;
      left += button + gap;
    }
  }
  // The wait page has few buttons: each gets its caption's room.
  int left = 1;
  for (TKeyButton& b : WaitButtons) {
    // DrawTop shows these at detail 0, where the Alt letter and a blank take two of the six extra
    // columns; the rest is padding. "Init" gets 10 columns at 1, and the next button starts at 12.
    b.Width = static_cast<int>(NoAccel(b.Caption).size()) + 6;
    b.Left = left;
    left += b.Width + 1;
  }
}

// Maps a key to a command without asking whether it is enabled; CommandEnabled answers that. Alt
// with a character is settled by the bar on show, so Alt-L is Lockout in a call and Local while
// waiting. Alt with a key that has no character goes on to the function keys.
TMainCommand TMainWindow::CommandForKey(const plat::TKey& k) const {
  if (k.Alt && k.Ch != 0) {
    const char up = static_cast<char>(std::toupper(k.Ch));
    const auto& list = InCall ? WorkButtons : WaitButtons;
    for (const TKeyButton& b : list)
      if (AccelOf(b.Caption) == up)
        return b.Command;
    // No button of the call bar is marked X, so this keeps Alt-X working during a call; on the
    // wait bar the Exit button has already matched.
    if (up == 'X')
      return cmExit;
    return cmNone;
  }
  // The keys below act on a caller, so outside a call they give no command.
  if (!InCall)
    return cmNone;
  switch (k.Vk) {
  case plat::kVkF1:
    return cmHelp;
  case plat::kVkF1 + 1:
    return cmUserInfo;
  case plat::kVkF1 + 2:
    return cmDecTime;
  case plat::kVkF1 + 3:
    return cmIncTime;
  case plat::kVkF1 + 4:
    return cmDecFiles;
  case plat::kVkF1 + 5:
    return cmIncFiles;
  case plat::kVkF10:
    return cmShowStatusbar;
  default:
    return cmNone;
  }
}

void TMainWindow::AddLogLine(const std::string& line) {
  LogLines.push_back(line);
  // Drops the oldest lines, keeping the newest kLogKeep, so a long-running window does not grow
  // without limit.
  if (LogLines.size() > kLogKeep)
    LogLines.erase(LogLines.begin(), LogLines.begin() + (LogLines.size() - kLogKeep));
  // Other pages do not show the log, so a line added behind them needs no redraw.
  if (ActivePage == pgLog)
    Changed();
}

void TMainWindow::AddProtocolLine(const std::string& line) {
  Memo2.push_back(line);
  if (Memo2.size() > kLogKeep)
    Memo2.erase(Memo2.begin(), Memo2.begin() + static_cast<long>(Memo2.size() - kLogKeep));
  Changed();
}

void TMainWindow::DrawTop(plat::TCellCanvas& c, int width) const {
  const TMainConfig& m = MainConfig;
  c.Resize(width, TopRows(), m.MS_FRAME);
  // Indexed by page number, so the names must stand in the order of TMainPage.
  static const char* kTabs[pgCount] = {"Main Screen", "Log", "Protocol", "Waiting"};
  int x = 0;
  for (int p = 0; p < pgCount; ++p) {
    if (!PageVisible[static_cast<size_t>(p)])
      continue;
    // The number is the page's own and not its place among the visible tabs, so hiding a page does
    // not renumber the others.
    const std::string t = "Alt-" + std::to_string(p + 1) + " " + kTabs[p];
    const bool on = p == ActivePage;
    c.Put(x, 0, on ? "[" + t + "]" : " " + t + " ", on ? m.MS_HEADERS : m.MS_FRAME);
    // Brackets or blanks add two columns and one more separates the tabs: "Alt-1 Main Screen" has
    // 17 characters, so the next tab starts 20 further on. Selecting a tab does not shift its
    // neighbours.
    x += static_cast<int>(t.size()) + 3;
  }
  const std::string menu = "Alt+letter: buttons  F9 Menu";
  if (x + static_cast<int>(menu.size()) + 1 <= width) // never over the tabs
    c.Put(width - static_cast<int>(menu.size()) - 1, 0, menu, m.MS_HEADERS);
  if (!ShowToolbar || Compact)
    return;
  const auto& list = InCall ? WorkButtons : WaitButtons;
  for (const TKeyButton& b : list) {
    // The key first: a function key, else the Alt letter, as room allows.
    std::string face = Face(b, InCall ? BarDetail : 0);
    // Pads the face to its cell or cuts it when the bar is too narrow, so the colour covers
    // exactly the button's width.
    face.resize(static_cast<size_t>(std::max(0, b.Width)), ' ');
    const bool on = enabled_[b.Group];
    // An enabled button swaps the frame's foreground and background, 0x1F becoming 0xF1; a
    // disabled one keeps the background and gets dark grey text, 0x18.
    const uint8_t attr = on ? static_cast<uint8_t>((m.MS_FRAME & 0x0F) << 4 | (m.MS_FRAME >> 4))
                            : static_cast<uint8_t>((m.MS_FRAME & 0xF0) | 0x08);
    c.Put(b.Left, 1, face, attr);
    // The Alt letter stands out in the caption, as an underline would.
    const std::string caption = NoAccel(b.Caption);
    const int at = AccelIndex(b.Caption);
    // The face may begin with a key and a blank, whose length is the face less the caption. "T
    // TagList" gives 9 - 7 + 6 = 8, the final "t". The test below skips a letter that was cut off
    // with the end of its cell.
    const int x = static_cast<int>(Face(b, InCall ? BarDetail : 0).size() - caption.size()) + at;
    if (on && at >= 0 && x < b.Width)
      c.Put(b.Left + x, 1, caption.substr(static_cast<size_t>(at), 1),
            static_cast<uint8_t>((attr & 0xF0) | 0x0E));
  }
}

void TMainWindow::DrawBottom(plat::TCellCanvas& c, int width) const {
  const TMainConfig& m = MainConfig;
  c.Resize(width, BottomRows(), m.MS_STATUS);
  if (!ShowStatusBar)
    return;
  std::string lamps;
  int x = width;
  // Runs from the right edge leftwards. An absent lamp still uses up its room, so the others keep
  // their columns; x ends at the leftmost lamp's place and limits Label1.
  for (int i = 6; i >= 0; --i) {
    const std::string name = kLampNames[i];
    x -= static_cast<int>(name.size()) + 1;
    if (Lamps[static_cast<size_t>(i)] == TLamp::Absent)
      continue;
    c.Put(x, 0, name, Lamps[static_cast<size_t>(i)] == TLamp::On ? m.MS_HIGHLAMPS : m.MS_LAMPS);
  }
  c.Put(1, 0, Label1, m.MS_STATUS, std::max(0, x - 2));
  // The title at the right of the second row, after the time status.
  const int title_at = std::max(width / 2, width - 1 - static_cast<int>(Title.size()));
  c.Put(1, 1, Label2, m.MS_STATUSFLAGS, (Title.empty() ? width : title_at) - 2);
  c.Put(title_at, 1, Title, m.MS_STATUS, width - 1 - title_at);
}

void TMainWindow::DrawPage(plat::TCellCanvas& c, int width, int height) const {
  const TMainConfig& m = MainConfig;
  switch (ActivePage) {
  case pgLog: {
    c.Resize(width, height, m.MS_LOG);
    const int n = static_cast<int>(LogLines.size());
    // Shows the tail of the log: the last height lines, or all of them from the top when there are
    // fewer.
    const int first = std::max(0, n - height);
    for (int i = first; i < n; ++i)
      c.Put(0, i - first, LogLines[static_cast<size_t>(i)], m.MS_LOG, width);
    break;
  }
  case pgProtocol: {
    c.Resize(width, height, m.PROT_TEXT);
    // The panel: two banner lines, the file's figures and the two bars,
    // inside its frame; the transfer log under it.
    constexpr int kPanelRows = 15;
    c.Frame(0, 0, width, std::min(height, kPanelRows), m.PROT_FRAME, TrimSpaces(ProtBox),
            m.PROT_HEADER);
    // The values stand one column past the longest caption.
    std::size_t longest = 0;
    for (const std::string& l : ProtLabels)
      longest = std::max(longest, l.size());
    // Counts at most 24 columns for the captions, so a long translation is cut instead of pushing
    // the values off the panel. A longest caption of 14 puts the values at column 17.
    const int vc = 3 + static_cast<int>(std::min<std::size_t>(longest, 24));
    const int vw = std::max(0, width - vc - 2);
    c.Put(2, 1, ProtLabels[plProtocol], m.PROT_TEXT, vc - 3);
    c.Put(vc, 1, ProtText1, m.PROT_HEADER, vw);
    c.Put(vc, 2, ProtText2, m.PROT_NOTICE, vw);
    // Must follow the order of the labels from plFileName on, since the loop below pairs the two
    // by position.
    const std::string* values[] = {&FileName, &FileDate, &Size, &Time, &TimeLeft,
                                   &Block,    &Errors,   &Rate, &FPos};
    int y = 3;
    for (int i = 0; i < 9; ++i) {
      c.Put(2, y, ProtLabels[static_cast<size_t>(plFileName + i)], m.PROT_TEXT, vc - 3);
      c.Put(vc, y++, *values[i], m.PROT_VALUES, vw);
    }
    auto bar = [&](int row, const std::string& label, int pct) {
      c.Put(2, row, label, m.PROT_TEXT, vc - 3);
      // Leaves room at the right for the percentage. At width 80 with the values at 17 the bar has
      // 52 cells; 45 percent fills 23 of them. The clamp applies to the bar, while the number is
      // printed as given.
      const int w = std::max(0, width - vc - 11);
      const int fill = w * std::clamp(pct, 0, 100) / 100;
      c.Fill(vc, row, fill, 1, 0xDB, m.PROT_SCROLLBAR);
      c.Fill(vc + fill, row, w - fill, 1, 0xB0, m.PROT_SCROLLBAR);
      c.Put(vc + 1 + w, row, std::to_string(pct) + "%", m.PROT_VALUES);
    };
    // The bars stand on the panel's last inner rows and are left out when the window is too low
    // for the whole panel.
    if (height >= kPanelRows) {
      bar(12, ProtLabels[plFileProgress], FileBar);
      bar(13, ProtLabels[plTotalProgress], TotalBar);
    }
    const int memo_top = kPanelRows + 1;
    // Zero or negative in a low window; the loop's test on rows then keeps it from drawing any
    // transfer lines.
    const int rows = height - memo_top;
    c.Put(2, memo_top - 1, ProtLabels[plStatus], m.PROT_TEXT, vc - 3);
    c.Put(vc, memo_top - 1, "Alt-Z Cancel", m.PROT_NOTICE);
    const int n = static_cast<int>(Memo2.size());
    for (int i = std::max(0, n - rows), y2 = memo_top; i < n && rows > 0; ++i)
      c.Put(1, y2++, Memo2[static_cast<size_t>(i)], m.PROT_MESSAGES, width - 2);
    break;
  }
  case pgAutonomous: {
    c.Resize(width, height, m.MS_STATISTICS);
    c.Frame(0, 0, width, height, m.MS_FRAME, "Today's callers", m.MS_HEADERS);
    // Keeps 28 columns for the totals, but starts them no further left than column 30. At width 80
    // they start at 52 and the caller list gets 48 columns.
    const int right = std::max(30, width - 28);
    for (int i = 0; i < static_cast<int>(LastList.size()) && i < height - 2; ++i)
      c.Put(2, 1 + i, LastList[static_cast<size_t>(i)], m.MS_STATISTICS, right - 4);
    struct Total {
      const char* label;
      int32_t value;
    } totals[] = {{"Calls:", TotalCalls},
                  {"Users:", TotalUsers},
                  {"Messages:", MsgsPosted},
                  {"Uploads:", TotalULs},
                  {"Downloads:", TotalDLs}};
    int y = 1;
    for (const Total& t : totals) {
      c.Put(right, y, t.label, m.MS_HEADERS);
      c.Put(right + 12, y++, std::to_string(t.value), m.MS_STATISTICS);
    }
    c.Put(right, y + 1, Status, m.MS_STATUS, width - right - 1);
    c.Put(right, y + 2, ModemResult, m.MS_STATUSFLAGS, width - right - 1);
    break;
  }
  default:
    c.Resize(0, 0);
  }
}

// ---- transfer panel

void TTransferPanel::Status(const TTransferSnapshot& s, uint16_t options, int64_t batch_done_bytes,
                            TMainWindow& w) {
  // Options 1 opens a batch, 2 closes it, and other values are progress reports. The bars and the
  // remembered percentages are reset together because later reports write a bar only when its
  // percentage differs from the remembered one. Clearing LastShownFile makes the first file count
  // as new even if it has the name of the last one shown.
  if (options == 1) {
    TotalBatchBytes = batch_done_bytes; // the caller passes TaggedBytes at a batch start
    w.FileBar = w.TotalBar = 0;
    LastFilePct = LastTotalPct = 0;
    LastShownFile.clear();
    // Must come before SelectPage, which ignores a hidden page. The page stays visible after the
    // batch, so its log can still be opened.
    w.PageVisible[pgProtocol] = true;
    w.SelectPage(pgProtocol);
    w.ProtText1 = std::string(VersionBanner) + " Internal " + s.ProtocolName;
    w.ProtText2 = "Alt-Z cancels the transfer; the caller's screen returns after it.";
    w.Changed();
    return;
  }
  if (options == 2) {
    w.SelectPage(pgMainScreen);
    w.Changed();
    return;
  }
  if (s.FileName.empty())
    return;
  // A changed name marks a new file: the date lookup and the log lines below are done once per
  // file, not at each report.
  if (s.FileName != LastShownFile) {
    std::string shown = DisplayPath(s.FileName, 28);
    w.FileName = UpCaseStr(TrimSpaces(shown));
    w.FileBar = 0;
    LastFilePct = 0;
    uint32_t packed = s.FileDate;
    // A snapshot without a date falls back to the file on disk, if a lookup was set. When that
    // gives none either, the panel shows "Unknown".
    if (packed == 0 && DateOnDisk)
      packed = DateOnDisk(s.FileName);
    const TDateTimeRec dt = UnpackDateTime(packed);
    if (packed != 0 && dt.Year != 0) {
      char buf[40]; // room for any field values, so nothing is ever cut
      std::snprintf(buf, sizeof buf, "%02d-%02d-%04d %02d:%02d:%02d", dt.Month, dt.Day, dt.Year,
                    dt.Hour, dt.Min, dt.Sec);
      w.FileDate = buf;
    } else {
      w.FileDate = "Unknown";
    }
    LastShownFile = s.FileName;
    if (s.Receiving) {
      w.AddProtocolLine(Text(201) + UpCaseStr(PathFileName(s.FileName)) + " (" +
                        std::to_string(s.FileLength) + Text(34) + ")");
    } else {
      // For a file being sent the logged size comes from the disk when a lookup is set, else from
      // the snapshot; a received file is logged with the length in the snapshot.
      const int64_t on_disk = SizeOnDisk ? SizeOnDisk(s.FileName) : s.FileLength;
      w.AddProtocolLine(Text(200) + s.FileName + " (" + std::to_string(on_disk) + Text(34) + ")");
    }
    if (s.InitialPosition > 0)
      w.AddProtocolLine(Text(198) + " " + std::to_string(s.InitialPosition));
  }
  w.Size = std::to_string(s.FileLength);
  int64_t rate = 0;
  if (s.ElapsedTicks > 0) {
    // The ticks run at 18.2 a second. Bytes already there when a transfer resumes are taken off,
    // or they would inflate the rate: 50000 bytes reached from position 20000 in 182 ticks is
    // 30000 in 10 seconds, 3000 a second.
    rate = static_cast<int64_t>(static_cast<double>(s.BytesTransferred - s.InitialPosition) /
                                (static_cast<double>(s.ElapsedTicks) / 18.2));
    if (rate < 0)
      rate = 0;
  }
  auto est = [&](int64_t bytes) {
    // A rate of 0, as before the first tick, shows zero time instead of dividing by it. At 3000 a
    // second an 80000-byte file with 50000 done shows 26 seconds in all and 10 left.
    return rate > 0 ? SecsToHMSStr(static_cast<int32_t>(bytes / rate)) : SecsToHMSStr(0);
  };
  w.Time = est(s.FileLength);
  w.TimeLeft = est(std::max<int64_t>(0, s.FileLength - s.BytesTransferred));
  w.Block = std::to_string(s.BlockLength);
  w.Errors = std::to_string(s.TotalErrors);
  w.Rate = std::to_string(rate);
  w.FPos = std::to_string(s.BytesTransferred);
  // An empty or unknown length gives no percentage, and the bar keeps its value.
  if (s.FileLength > 0) {
    const int pct = static_cast<int>(static_cast<double>(s.BytesTransferred) /
                                     (static_cast<double>(s.FileLength) / 100.0));
    if (pct != LastFilePct)
      w.FileBar = LastFilePct = pct;
  }
  // Adds the current file's bytes to those of the finished files: 80000 done and 50000 of this
  // file out of 200000 gives 65 percent. A batch of unknown size leaves the total bar alone.
  if (TotalBatchBytes > 0) {
    // A report of a file already booked would count it twice.
    const int pct =
        std::min(100, static_cast<int>(static_cast<double>(s.BytesTransferred + batch_done_bytes) /
                                       (static_cast<double>(TotalBatchBytes) / 100.0)));
    if (pct != LastTotalPct)
      w.TotalBar = LastTotalPct = pct;
  }
  w.Changed();
}

void TTransferPanel::FileEnded(const TTransferSnapshot& s, bool ok, int64_t batch_done_bytes,
                               TMainWindow& w) {
  // Progress comes at intervals: the last one may be long before the end.
  if (ok) {
    // A failed file skips this and keeps the figures of its last report.
    w.FileBar = LastFilePct = 100;
    w.FPos = std::to_string(s.FileLength);
    w.TimeLeft = SecsToHMSStr(0);
  }
  if (TotalBatchBytes > 0) {
    // Uses batch_done_bytes alone, where Status adds the current file's bytes, so the ended file
    // counts here only if the caller has already added it. The limit of 100 is applied before
    // narrowing to int.
    w.TotalBar = LastTotalPct = static_cast<int>(std::min<int64_t>(
        100, static_cast<int64_t>(static_cast<double>(batch_done_bytes) /
                                  (static_cast<double>(TotalBatchBytes) / 100.0))));
  }
  w.Changed();
}

} // namespace vel
