// Unit vMenus.
// Lightbar menus and the user list with its profiles.
#include <algorithm>
#include <vector>

#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/multiline/multi_line.h"
#include "platform/application.h"
#include "session/menus/menu_engine.h"
#include "session/prompts.h"

namespace vel {

namespace {

// Runs a menu as a grid of cells with a movable selection, and shows the user list and single
// profiles. LightbarMenu sorts MenuItems into a local TLightbar, draws it, then reads keys: arrows
// go to MoveSelection, Enter and hot keys to ExecuteSelectedItem, while in tty emulation only hot
// keys act. The helpers share g_sel and g_bar, so they work only while LightbarMenu runs;
// LightbarIndex carries the selection from one run to the next. ShowUserInfo keeps users on the
// hidden list from callers other than the sysop.
bool OnHiddenList(const TStringCollection& hidden, const std::string& name) {
  const std::string want = UpCaseStr(TrimSpaces(name));
  for (int32_t i = 0; i < hidden.Count; ++i)
    if (UpCaseStr(TrimSpaces(CollectionItemOrEmpty(hidden, i))) == want)
      return true;
  return false;
}
bool Terminated() { return plat::Application().Terminated(); }
void Put(const std::string& s, uint8_t flags) { HookTable.HookWriteStr(s, flags); }

// Cells fill column by column: a1 columns of a2 rows, with the first cell at screen row a3 and
// column a4. The pointers refer to entries of MenuItems, so the bar is good only as long as that
// list stands.
struct TLightbar {
  std::vector<MenuItem*> items; // drawn and reachable first, moved ones after them
  int32_t reachable = 0;        // items not moved to the end
  int32_t visible = 0;
  int a1 = 0, a2 = 0, a3 = 0, a4 = 0, width = 0;
  bool tty = false;

  bool Skippable(const MenuItem& it) const {
    return it.Command == mcDisplay_Text || (MenuItemDenied(it) && MainConfig.SHOW_SECURED == 1);
  }
  // Item i stands in column i / a2, and one blank parts the columns, hence width + 1. With a2 = 5,
  // width = 20 and a4 = 3, item 7 is in the second column at 3 + 1 * 21 = 24.
  int X(int i) const {
    const uint8_t prod = static_cast<uint8_t>((i / a2) * width);
    return prod == 0 ? a4 : static_cast<uint8_t>(a4 + (i / a2) * (width + 1));
  }
  int Y(int i) const { return a3 + i % a2; }
  void LineStart(int n) const {
    if (!tty)
      Put(HookTable.HookGotoXYCode(a4, a3 + n), 0);
    else if (n < a2)
      Put("\n\r" + std::string(static_cast<std::size_t>(std::max(a4 - 1, 0)), ' '), 0);
    else
      HookTable.HookWriteLine("", 0);
  }
};

void IgnoreKeysUntilEnd() {
  while (!Terminated())
    GetKey();
}

int32_t g_sel = 0;
TLightbar* g_bar = nullptr;

// A message from another line reaches a caller at the bar as at a menu
// prompt: within a second while the caller sits there, and before a key
// typed meanwhile acts.  The menu is then drawn again, the key acting on it.
// With the cursor at a cell of the bar, the message stands below the bar
// (g_message_row), not over its rows.
bool g_message_shown = false;
int g_message_row = 0;
bool ShowMessageAtBar() {
  LineMessageRow = g_message_row;
  const bool shown = HookTable.HookShowIncomingMessage();
  LineMessageRow = 0;
  return shown;
}
bool ShowMessageWhileWaiting() {
  g_message_shown = ShowMessageAtBar();
  return g_message_shown;
}
// The check is installed for this one GetKey and taken out again, so that waits inside a command
// run from the bar do not use the bar's message row.
char LightbarKey() {
  g_message_shown = false;
  KeyWaitCheck = ShowMessageWhileWaiting;
  const char key = UpCaseCyr(GetKey());
  KeyWaitCheck = nullptr;
  return key;
}
// True when a message came during the wait or is waiting now; the key loops must then return so
// that the menu is drawn afresh. LightbarIndex keeps the selection for that. A key of 0 is not put
// back.
bool MessageShown(char key) {
  if (!g_message_shown && !ShowMessageAtBar())
    return false;
  LightbarIndex = g_sel;
  if (key != 0)
    StuffKeys(std::string(1, key));
  return true;
}

} // namespace

void MoveSelection(char key);
bool ExecuteSelectedItem(std::string& MenuName);

// Steps from g_sel until an item that may be selected is found. Up and down move by one and so run
// on into the next column; left and right move by a2. With a2 = 5 and 12 visible items, right from
// 3 gives 8; right again gives 13, past the end, and becomes 11 if that item is usable.
void MoveSelection(char key) {
  TLightbar& b = *g_bar;
  const int32_t old = g_sel;
  int32_t s = g_sel;
  while (s >= 0 && s < b.visible) {
    switch (key) {
    case KEYB_UP:
      --s;
      break;
    case KEYB_DOWN:
      ++s;
      break;
    case KEYB_RIGHT:
      s += b.a2;
      break;
    case KEYB_LEFT:
      s -= b.a2;
      break;
    case KEYB_HOME:
      // Home and End start outside the bar and turn into left and right, so that the edge case
      // below finds the first or last usable item.
      s = -1;
      key = KEYB_LEFT;
      break;
    case KEYB_END:
      s = b.visible;
      key = KEYB_RIGHT;
      break;
    default:
      return;
    }
    if (s < 0 || s >= b.visible) {
      if (key == KEYB_UP || key == KEYB_DOWN) {
        g_sel = old;
        return;
      }
      const int step = key == KEYB_RIGHT ? -1 : 1;
      s = key == KEYB_RIGHT ? b.visible - 1 : 0;
      // From the edge the search goes back inwards. Denied items are passed here whatever
      // SHOW_SECURED says, unlike in Skippable.
      while (s >= 0 && s < b.visible &&
             (MenuItemDenied(*b.items[s]) || b.items[s]->Command == mcDisplay_Text))
        s += step;
      g_sel = std::clamp<int32_t>(s, 0, std::max(b.visible - 1, 0));
      return;
    }
    if (!b.Skippable(*b.items[s])) {
      g_sel = s;
      return;
    }
  }
}

// False means the item was denied and only a bell was sent, so the bar stays in use. True means a
// command ran and LightbarMenu must return, as the screen and MenuName may have changed.
bool ExecuteSelectedItem(std::string& MenuName) {
  MenuItem& it = *g_bar->items[g_sel];
  if (MenuItemDenied(it)) {
    Put("\x07", 0);
    return false;
  }
  Put(HookTable.HookColorCode(7), 0);
  if (it.Command != mcGosub_Menu && it.Command != mcReturn && it.Command != mcGoto_Menu &&
      it.Command != mcExec_Script)
    HookTable.HookClearScreen();
  // Set before the command runs: commands that change the menu put LightbarIndex to 0 for the new
  // one, and setting it afterwards would undo that.
  LightbarIndex = g_sel;
  const MenuItem copy = it;
  LightbarShown = false;
  ExecuteMenuCommand(copy.Command, copy.Parameter.str(), MenuName);
  return true;
}

void LightbarMenu(std::string& MenuName) {
  TLightbar b;
  g_bar = &b;
  b.a1 = MenuHeaderData.ArrowsSetup[0];
  b.a2 = MenuHeaderData.ArrowsSetup[1];
  b.a3 = MenuHeaderData.ArrowsSetup[2];
  b.a4 = MenuHeaderData.ArrowsSetup[3];
  b.tty = CurrentUser.Emulation == emTty;
  std::vector<MenuItem*> moved;
  for (int32_t i = 0; i < MenuItems.Count; ++i) {
    MenuItem* it = &MenuItemAt(i);
    const bool denied = MenuItemDenied(*it);
    if (it->AutoRun != 0 && !denied) {
      const MenuItem copy = *it;
      ExecuteMenuCommand(copy.Command, copy.Parameter.str(), MenuName);
      if (Terminated())
        return;
      continue;
    }
    if (denied && (it->AutoRun != 0 || MainConfig.SHOW_SECURED == 2))
      continue;
    // An item without text has only its hot key. It goes to the end of items, where the key search
    // still finds it but no cell is drawn.
    if (it->Text.empty() && it->Command != mcDisplay_Text)
      moved.push_back(it);
    else
      b.items.push_back(it);
  }
  b.reachable = static_cast<int32_t>(b.items.size());
  b.visible = std::min<int32_t>(b.reachable, b.a1 * b.a2);
  b.items.insert(b.items.end(), moved.begin(), moved.end());
  // A zero in a1 or a2 makes visible 0 and ends here, before the divisions by them below.
  if (b.visible == 0) {
    IgnoreKeysUntilEnd();
    return;
  }
  int w = 0;
  for (int32_t i = 0; i < b.visible; ++i) {
    b.items[i]->Text = ReplaceAll(b.items[i]->Text.str(), "|", "");
    w = std::max<int>(w, static_cast<int>(StripColorCodes(b.items[i]->Text.str(), true).size()));
  }
  // The columns share 80 places less a4 and one blank each: with a1 = 3 and a4 = 2 a cell gets at
  // most (80 - 3 - 2) / 3 = 25.
  b.width = std::min(w, (80 - b.a1 - b.a4) / b.a1);

  // Drawing.
  if (!b.tty)
    Put(HookTable.HookGotoXYCode(b.X(0), b.Y(0)), 0);
  else
    Put(std::string(static_cast<std::size_t>(std::max(b.a4 - 1, 0)), ' '), 0);
  bool gap = false;
  for (int r = 1; r <= b.a2; ++r)
    for (int c = 1; c <= b.a1; ++c) {
      // The screen is written row by row while items run down the columns, so k, counted from 1,
      // jumps by a2 from cell to cell: with a2 = 5, row 2 of column 2 is k = 7.
      const int k = (c - 1) * b.a2 + r;
      // A short last column leaves holes. Such a row lacks the LineStart that its last cell would
      // have made, so the next cell drawn makes it first.
      if (k > b.visible) {
        gap = true;
        continue;
      }
      if (gap) {
        b.LineStart(r - 1);
        gap = false;
      }
      const MenuItem& it = *b.items[k - 1];
      std::string text = it.Text.str();
      if (MenuItemDenied(it) && MainConfig.SHOW_SECURED == 1) {
        if (b.tty) {
          text.clear();
        } else {
          Put(HookTable.HookColorCode(MainConfig.MENUS_HIDDEN), 0);
          text = StripColorCodes(text, false);
        }
      }
      WriteField(text, b.width, 1);
      if (c == b.a1)
        b.LineStart(r);
      else
        Put(" ", 0);
    }

  // An item run by its hot key from beyond the drawn cells has no cell to
  // come back to: the selection starts over.
  g_sel = LightbarIndex < b.visible ? LightbarIndex : 0;
  while (g_sel < b.visible &&
         (MenuItemDenied(*b.items[g_sel]) || b.items[g_sel]->Command == mcDisplay_Text))
    ++g_sel;
  if (g_sel >= b.visible) {
    IgnoreKeysUntilEnd();
    return;
  }
  ScreenChanged = true;
  // A message's four rows: one row below the bar, or the screen's last rows
  // when the bar reaches down there.
  const int screen_rows = CurrentUser.ScreenLines >= 4 ? CurrentUser.ScreenLines : 24;
  // With a3 = 5, a2 = 10 and 24 screen rows the message starts at row 16. With a3 = 10 and a2 =
  // 12, row 23 would leave too little room, so it starts at row 21.
  g_message_row =
      b.tty ? 0 : std::max(1, std::min(b.a3 + b.a2 + 1, screen_rows - kLineMessageRows + 1));
  // The bar is on the caller's screen until a command runs or the menu ends.
  struct TShown {
    TShown() { LightbarShown = true; }
    ~TShown() { LightbarShown = false; }
  } shown;
  int32_t drawn_at = SecsThisYear();
  // Due when two seconds or more have passed since the drawing or the last unanswered key; a
  // quicker key starts the count anew. SecsThisYear drops at the turn of the year, and now <
  // drawn_at counts as due then.
  auto crinmenu_due = [&] {
    const int32_t now = SecsThisYear();
    if (now - drawn_at >= 2 || now < drawn_at)
      return true;
    drawn_at = now;
    return false;
  };

  // There is no selection to move here: only hot keys act, and the key of a denied item is passed
  // over without a bell.
  if (b.tty) {
    for (;;) {
      const char key = LightbarKey();
      if (Terminated() || MessageShown(key))
        return;
      for (MenuItem* it : b.items) {
        if (static_cast<char>(it->Key) != key || key == 0 || MenuItemDenied(*it))
          continue;
        const MenuItem copy = *it;
        if (copy.Command != mcExec_Script)
          HookTable.HookClearScreen();
        LightbarShown = false;
        ExecuteMenuCommand(copy.Command, copy.Parameter.str(), MenuName);
        return;
      }
      if (MainConfig.CRINMENU != 0 && crinmenu_due())
        return;
    }
  }

  auto write_selected = [&](bool highlight) {
    const MenuItem& it = *b.items[g_sel];
    Put(HookTable.HookGotoXYCode(b.X(g_sel), b.Y(g_sel)), 0);
    if (highlight)
      Put(HookTable.HookColorCode(MenuHeaderData.ArrowsColor), 0);
    WriteField(StripPercentCodes(it.Text.str()), b.width, 2);
    Put(HookTable.HookGotoXYCode(b.X(g_sel), b.Y(g_sel)), 0);
    if (highlight)
      Put(HookTable.HookColorCode(7), 0);
  };
  for (;;) {
    write_selected(true);
    for (;;) {
      const int32_t before = g_sel;
      const char key = LightbarKey();
      if (Terminated() || MessageShown(key))
        return;
      if (key >= KEYB_UP && key <= KEYB_END) {
        MoveSelection(key);
      } else if (key == 13) {
        if (ExecuteSelectedItem(MenuName))
          return;
      } else {
        bool matched = false;
        for (std::size_t i = 0; i < b.items.size(); ++i) {
          MenuItem& it = *b.items[i];
          if (static_cast<char>(it.Key) != key || key == 0)
            continue;
          matched = true;
          if (MenuItemDenied(it) && MainConfig.SHOW_SECURED == 1) {
            Put("\x07", 0);
            break;
          }
          // The selection moves first, since ExecuteSelectedItem works on g_sel. With HotKeys off,
          // the key of a drawn item only selects it and Enter runs it.
          g_sel = static_cast<int32_t>(i);
          // An item past the bar's cells has no place to show the selection
          // at: its hot key runs it, as that of an item without text does.
          if (CurrentUser.HotKeys == 0 && !it.Text.empty() && g_sel < b.visible)
            break;
          if (ExecuteSelectedItem(MenuName))
            return;
          break;
        }
        if (!matched && MainConfig.CRINMENU != 0 && crinmenu_due())
          return;
      }
      if (g_sel != before) {
        const int32_t now_sel = g_sel;
        // write_selected draws at g_sel, so the old index is put back just long enough to take the
        // mark off the old cell.
        g_sel = before;
        write_selected(false);
        g_sel = now_sel;
        break;
      }
    }
  }
}

// ---- the user list and profiles ----

namespace {

bool IsSysopCaller() { return CurrentUser.Name.str() == MainConfig.SYSOP.str(); }
bool MeetsUserInfoSecurity() {
  return CurrentUser.Security >= MainConfig.USERINFO_MINSEC_LEVEL &&
         FlagsMatch(CurrentUser.Flags.str(), MainConfig.USERINFO_MINSEC_FLAGS.str());
}
std::string DateText(int32_t day) {
  // A date never given (a birth date left empty) shows as none.
  if (day == 0 || day == 0xFFFF)
    return {};
  return ConvertDateMask(DaysToMDYStr(day), "MM-DD-YYYY", MainConfig.DATE_MASK.str());
}
bool Hidden(const TStringCollection& hidden, const std::string& name) {
  return !IsSysopCaller() && OnHiddenList(hidden, name);
}
// The list shows each user's own number, so a number typed at it names the
// listed user who holds that number.
std::string ListedUserName(const TStringCollection& hidden, int32_t n) {
  const int32_t count = UserCount();
  for (int32_t i = 1; i <= count; ++i) {
    TUserRec u{};
    ReadUserRecord(i, u);
    if (u.Name.empty() || Hidden(hidden, u.Name.str()))
      continue;
    if (int32_t{u.UserNumber} == n)
      return u.Name.str();
  }
  return "";
}

void ShowProfile(const std::string& name, const TStringCollection& hidden) {
  HookTable.HookWriteLine("", 0);
  const bool aliases = MainConfig.ALIASES != 0;
  TUserRec u{};
  bool found = UserExists(name, aliases);
  if (found) {
    // The caller's own data comes from CurrentUser, which holds the state of this call, rather
    // than from the user base.
    if (UpCaseStr(name) == UpCaseStr(CurrentUser.Name.str()))
      u = CurrentUser;
    else
      FindUser(name, u, aliases);
    // Checked by the name in the record, since the one typed may be an alias. A hidden user gets
    // the same answer as one who does not exist.
    found = !Hidden(hidden, u.Name.str());
  }
  if (!found) {
    Put("\r" + LangText("USER"), 7);
    HookTable.HookWriteStr(name, ofRaw); // as the caller typed it
    HookTable.HookWriteLine(LangText("USER_NOT_FOUND"), 7);
    HookTable.HookPressEnter("");
    return;
  }
  HookTable.HookLineBreak();
  HookTable.HookClearScreen();
  Put("|" + LangText("INFONAME"), 7);
  HookTable.HookWriteStr(u.Name.str(), ofRaw);
  if (!u.Alias.empty())
    HookTable.HookWriteStr(" (" + u.Alias.str() + ")", ofRaw);
  HookTable.HookWriteLine("", 0);
  HookTable.HookWriteLine("", 0);
  const std::pair<const char*, std::string> rows[] = {
      {"INFOLOC", u.Location.str()},
      {"INFOORG", u.Organization.str()},
      {"INFOADDRESS1", u.Address1.str()},
      {"INFOADDRESS2", u.Address2.str()},
      {"INFOADDRESS3", u.Address3.str()},
      {"INFOHPHONE", u.HomePhone.str()},
      {"INFOBPHONE", u.BusinessPhone.str()},
      {"INFOFIRSTCALL", DateText(u.FirstCallDay)},
      {"INFOLASTCALL", DateText(u.LastCallDay)},
      {"INFOBIRTHDATE", DateText(u.BirthDay)},
      {"INFOSECURITY", NumToStr(u.Security)},
      {"INFOCALLNUM", NumToStr(u.Calls)},
  };
  for (const auto& [key, value] : rows) {
    Put(LangText(key), 7);
    HookTable.HookWriteStr(value, ofRaw);
    HookTable.HookWriteLine("", 0);
  }
  HookTable.HookPressEnter("");
}

} // namespace

void ShowUserInfo(const std::string& user_name) {
  SetInputCharSet(0, AllInputChars());
  if (Terminated())
    return;
  std::string name = TrimSpaces(user_name);
  TStringCollection hidden;
  LoadListFile(MainConfig.HIDEUSERS_LIST.str(), hidden);
  // To be called on each return after the list is loaded.
  auto release = [&] {
    hidden.FreeAll();
    hidden.DeleteAll();
  };
  if (!name.empty()) {
    ShowProfile(name, hidden);
    release();
    return;
  }
  HookTable.HookClearScreen();
  const int32_t count = UserCount();
  HookTable.HookWriteLine(LangText("USERS_HEAD"), 7);
  HookTable.HookWriteLine(HookTable.HookColorCode(MainConfig.LIST_SEPARATOR) +
                              std::string(4, '\xC4') + " " + std::string(36, '\xC4') + " " +
                              std::string(15, '\xC4') + " " + std::string(10, '\xC4') + " " +
                              std::string(10, '\xC4'),
                          7);
  ResetLineCount(ConsoleWhereY());
  const bool may_pick = MeetsUserInfoSecurity();
  std::string picked;
  bool stopped = false;
  for (int32_t i = 1; i <= count && !HookTable.HookCheckAbort(); ++i) {
    TUserRec u{};
    ReadUserRecord(i, u);
    if (u.Name.empty() || Hidden(hidden, u.Name.str()))
      continue;
    Put(HookTable.HookColorCode(MainConfig.USERLIST_NUMBERS) + PadLeft(NumToStr(u.UserNumber), 4) +
            " " + HookTable.HookColorCode(MainConfig.USERLIST_NAME),
        0);
    HookTable.HookWriteStr(PadRightCh(u.Name.str(), ' ', 36) + " ", ofRaw);
    Put(HookTable.HookColorCode(MainConfig.USERLIST_LOCATION), 0);
    HookTable.HookWriteStr(PadRightCh(u.Location.str().substr(0, 15), ' ', 15) + " ", ofRaw);
    Put(HookTable.HookColorCode(MainConfig.USERLIST_BIRTHDATE) +
            PadRightCh(DateText(u.BirthDay), ' ', 10) + " " +
            HookTable.HookColorCode(MainConfig.USERLIST_LASTDATE) + DateText(u.LastCallDay),
        0);
    HookTable.HookWriteLine("", 0);
    bool go_on = true;
    if (may_pick) {
      std::string answer;
      go_on = MorePromptWithInput(answer, 4, LangText("ENTER_USER_NUMS"));
      const int32_t n = StrToIntDef0(TrimSpaces(answer));
      // An empty answer lets the list go on. So does a number that names nobody listed, after the
      // line count is set to ScreenLines.
      if (go_on && !TrimSpaces(answer).empty()) {
        if (n >= 1)
          picked = ListedUserName(hidden, n);
        if (!picked.empty())
          break;
        ResetLineCount(CurrentUser.ScreenLines);
      }
    } else {
      go_on = MorePrompt();
    }
    if (!go_on) {
      stopped = true;
      break;
    }
  }
  // stopped is set only by a prompt that ended the list. After HookCheckAbort broke it off it is
  // still false, so the closing prompt comes as at the list's end.
  if (picked.empty() && !stopped && !Terminated()) {
    if (may_pick) {
      HookTable.HookWriteLine("", 0);
      Put(LangText("ENTER_USER_NUMS"), 7);
      std::string answer;
      HookTable.HookInputLine(answer, 255, 4, 2);
      const int32_t n = StrToIntDef0(TrimSpaces(answer));
      if (n >= 1)
        picked = ListedUserName(hidden, n);
    } else {
      HookTable.HookPressEnter("");
    }
  }
  if (!picked.empty() && !Terminated())
    ShowProfile(picked, hidden); // once; the command then ends
  release();
}

} // namespace vel
