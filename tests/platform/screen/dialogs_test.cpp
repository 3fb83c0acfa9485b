/*
 * Drives the text-mode dialogs without a terminal: keys are passed straight to controls and
 * dialogs, or come from a scripted host, and drawing goes to a cell canvas whose text and
 * attributes are compared. A dialog passes a key to its focused control or to the control whose
 * letter matches, and a button ends the dialog by setting ModalResult. ShowModal works through the
 * host set by SetDialogHost, which is shared by the whole process, so a test that sets one clears
 * it before its local host goes out of scope.
 */
#include "platform/screen/dialogs.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace vel::plat;

// A character key has a zero virtual key code, and a virtual key has a zero character; the last
// field is the Alt state.
TKey Ch(char c) { return TKey{0, static_cast<uint8_t>(c), false}; }
TKey Alt(char c) { return TKey{0, static_cast<uint8_t>(c), true}; }
TKey Vk(uint16_t vk) { return TKey{vk, 0, false}; }

void Type(TControl& c, const std::string& s) {
  for (char ch : s)
    c.Key(Ch(ch));
}

// Plays the sysop: hands the open dialog one scripted key per wait.
struct ScriptedHost : TDialogHost {
  std::deque<TKey> keys;
  std::vector<std::string> opened;
  void DialogOpened(TDialog& d) override { opened.push_back(d.Caption); }
  void DialogClosed(TDialog&) override {}
  void DialogChanged(TDialog&) override {}
  bool DialogPump(TDialog& d) override {
    // An empty script returns false, which ends the modal loop with mrCancel; without it a dialog
    // that no key closes would wait forever.
    if (keys.empty())
      return false;
    TKey k = keys.front();
    keys.pop_front();
    d.Key(k);
    return true;
  }
};

TEST(MaskEdit, RefusesWhatTheMaskOrLimitDoesNotAllow) {
  struct Case {
    const char* what;
    const char* mask;
    int max_length;
    const char* typed;
    const char* text;
  } cases[] = {
      {"five digits, the sixth refused", "99999", 0, "123456", "12345"},
      {"a leading ! only aligns", "!99999", 0, "99999", "99999"},
      {"letters refused in a digit field", "999", 0, "1a2b3c4", "123"},
      {"a template keeps its literals", "!99/99/00", 0, "12311945", "12/31/19"},
      {"a free field stops at its length", "", 3, "abcdef", "abc"},
      {"the mask counts its own places", "999", 10, "12345", "123"},
  };
  // In the template case the mask has six digit places, so 123119 fills them, the slashes appear
  // by themselves, and the final 4 and 5 are refused. In the last case three mask places win over
  // a MaxLength of 10.
  for (const auto& c : cases) {
    TMaskEdit e;
    e.EditMask = c.mask;
    e.MaxLength = c.max_length;
    e.SetText("");
    Type(e, c.typed);
    EXPECT_EQ(e.Text(), c.text) << c.what;
  }
}

TEST(MaskEdit, EditingKeysAndModified) {
  TMaskEdit e;
  e.MaxLength = 10;
  e.SetText("hello");
  // Setting the text from code does not count as a change; only the keys that follow set Modified.
  EXPECT_FALSE(e.Modified);
  // End and Backspace turn hello into hell, Home and Delete leave ell, and the typed J goes in at
  // the front.
  e.Key(Vk(kVkEnd));
  e.Key(Ch(kChBackspace));
  e.Key(Vk(kVkHome));
  e.Key(Vk(kVkDelete));
  Type(e, "J");
  EXPECT_EQ(e.Text(), "Jell");
  EXPECT_TRUE(e.Modified);

  // A date template: backspace blanks a place and steps over the literal.
  TMaskEdit d;
  d.EditMask = "!99/99/00";
  // The separators given need not match the mask: the dots come out as the slashes of the
  // template.
  d.SetText("01.02.45");
  EXPECT_EQ(d.Text(), "01/02/45");
  d.Key(Vk(kVkEnd));
  d.Key(Ch(kChBackspace)); // the last digit
  d.Key(Ch(kChBackspace));
  d.Key(Ch(kChBackspace)); // over the "/" to the day's second digit
  // The first two presses blank 5 and 4; the third passes the slash and blanks the 2. The length
  // stays at eight because blanked places become spaces.
  EXPECT_EQ(d.Text(), "01/0 /  ");
}

// A value shown in a field: the first typed character replaces it, Enter
// keeps it, Backspace edits it from its end, a refused key leaves it.
TEST(MaskEdit, AShownValueIsReplacedByTypingAndEditedByBackspace) {
  struct Case {
    const char* what;
    const char* mask;
    const char* shown;
    std::vector<TKey> keys;
    const char* text;
  } cases[] = {
      {"typed over", "!99999", "32", {Ch('5'), Ch('5')}, "55"},
      {"Backspace five times, then typed",
       "!99999",
       "32",
       {Ch(kChBackspace), Ch(kChBackspace), Ch(kChBackspace), Ch(kChBackspace), Ch(kChBackspace),
        Ch('5'), Ch('5')},
       "55"},
      {"Backspace edits from the end", "!99999", "32", {Ch(kChBackspace), Ch('1')}, "31"},
      {"Enter keeps it", "!99999", "32", {Ch(kChEnter)}, "32"},
      {"a refused key keeps it", "9999999999", "0", {Ch('X'), Ch('7')}, "7"},
      {"a text field", "", "Springfield", {Ch('M'), Ch('o')}, "Mo"},
      {"after a cursor key typing inserts", "", "Tver", {Vk(kVkHome), Ch('x')}, "xTver"},
      {"a date template typed over",
       "!99.99.00",
       "03.17.20",
       {Ch('1'), Ch('2'), Ch('0'), Ch('1'), Ch('9'), Ch('9')},
       "12.01.99"},
  };
  // The value is set after the mask and the limit, and the keys follow at once, so the first key
  // meets a freshly shown value. Backspace presses beyond the two digits of 32 do nothing, and the
  // refused X leaves 0 waiting to be replaced by 7.
  for (const auto& c : cases) {
    TMaskEdit e;
    e.EditMask = c.mask;
    e.MaxLength = 20;
    e.SetText(c.shown);
    for (const TKey& k : c.keys)
      e.Key(k);
    EXPECT_EQ(e.Text(), c.text) << c.what;
  }
}

TEST(Dialog, TheFocusedFieldStandsOutAndHasTheCaret) {
  TDialog d("Two", 30, 6);
  auto& a = d.Add<TMaskEdit>(2, 1, 6, "&First");
  a.SetText("abc");
  auto& b = d.Add<TMaskEdit>(2, 2, 6, "&Other");
  b.SetText("xyz");
  // Focus has to be given by hand here because the dialog is drawn without ShowModal; from no
  // focus, one step forward lands on the first field.
  d.FocusNext(1);
  TCellCanvas c;
  d.Draw(c);
  EXPECT_NE(c.At(8, 1).Attr, c.At(8, 2).Attr) << "focused and not focused look apart";
  EXPECT_EQ(d.CaretY(), 1);
  // The field starts at column 8: the control's column 2, five letters of label and one space, the
  // ampersand not being drawn. The three characters of abc put the caret at 11.
  EXPECT_EQ(d.CaretX(), 8 + 3) << "after the value offered";
  d.Key(Ch(kChTab));
  d.Draw(c);
  EXPECT_EQ(c.At(8, 1).Attr, DialogColours().Input) << "the focus gone: a plain field";
  EXPECT_NE(c.At(8, 1).Attr, c.At(8, 2).Attr);
  EXPECT_EQ(d.CaretY(), 2);
}

TEST(MaskEdit, PasswordShowsAFixedMaskNeverALength) {
  TMaskEdit e;
  e.W = 15;
  e.PasswordChar = '*';
  // The placeholder stands in while the text is empty, so its eight stars say nothing about the
  // real value. Once typing starts, each typed character shows as one star.
  e.Placeholder = "********";
  e.SetText("");
  TCellCanvas c(20, 1);
  TDialogColours colours;
  e.Draw(c, false, colours);
  EXPECT_EQ(c.RowText(0).substr(0, 15), "********       ");
  Type(e, "ab");
  e.Draw(c, false, colours);
  EXPECT_EQ(c.RowText(0).substr(0, 15), "**             ");
  EXPECT_EQ(e.Text(), "ab");
}

TEST(Dialog, KeysReachControlsAndButtonsEndIt) {
  TDialog d("Test", 40, 10);
  auto& name = d.Add<TMaskEdit>(2, 1, 10, "&Name");
  auto& box = d.Add<TCheckBox>(2, 2, 20, "&Hotkeys");
  auto& list = d.Add<TListBox>(2, 3, 20);
  // With two visible rows and three items, moving to index 2 must scroll the list so that TopIndex
  // becomes 1. OnClick runs for moves made by key as well, three times for three presses.
  list.H = 2;
  list.Items = {"a", "b", "c"};
  int moved = 0;
  list.OnClick = [&] { ++moved; };
  auto& ok = d.Add<TButton>(2, 6, 8, "&OK");
  ok.ModalResult = mrOk;
  ok.Default = true;
  auto& cancel = d.Add<TButton>(12, 6, 8, "Cancel");
  cancel.ModalResult = mrCancel;
  cancel.Cancel = true;

  d.FocusNext(1);
  EXPECT_EQ(d.Focused(), &name);
  // The h is also the letter of the check box and the o that of the OK button, so the checks below
  // would notice if either key got past the edit field.
  Type(name, "h"); // a letter in an edit field is text, not an accelerator
  d.Key(Ch('o'));
  EXPECT_EQ(name.Text(), "ho");
  EXPECT_EQ(d.ModalResult, mrNone);
  d.Key(Alt('h')); // Alt and the letter toggle the box from anywhere
  EXPECT_TRUE(box.Checked);
  EXPECT_EQ(d.Focused(), &box);
  d.Key(Ch(' '));
  EXPECT_FALSE(box.Checked);
  d.Key(Ch(kChTab));
  EXPECT_EQ(d.Focused(), &list);
  d.Key(Vk(kVkDown));
  d.Key(Vk(kVkDown));
  d.Key(Vk(kVkDown));
  EXPECT_EQ(list.ItemIndex, 2);
  EXPECT_EQ(list.TopIndex, 1);
  EXPECT_EQ(moved, 3);
  d.Key(Vk(kVkBackTab));
  EXPECT_EQ(d.Focused(), &box);
  d.Key(Ch(kChEsc));
  EXPECT_EQ(d.ModalResult, mrCancel);
  // The result stays set once a button has ended the dialog, so it is cleared before each further
  // key to show what that key does.
  d.ModalResult = mrNone;
  d.Key(Ch(kChEnter)); // on the check box: the default button
  EXPECT_EQ(d.ModalResult, mrOk);
  d.ModalResult = mrNone;
  ok.Enabled = false;
  // The focus is still on the check box, where a plain letter does act as an accelerator; only the
  // disabled state keeps OK from being pressed.
  d.Key(Ch('o'));
  EXPECT_EQ(d.ModalResult, mrNone) << "a disabled button is not pressed";
}

TEST(Dialog, ShowModalWithAndWithoutASysop) {
  // Without a host ShowModal returns at once with mrCancel, yet OnClose still runs exactly once,
  // so clean-up placed there can be relied on.
  SetDialogHost(nullptr);
  int closed = 0;
  {
    TDialog d("Nobody", 20, 5);
    d.OnClose = [&] { ++closed; };
    EXPECT_EQ(ShowModal(d), mrCancel) << "a node run as a service has nobody to answer";
    EXPECT_EQ(closed, 1);
  }
  ScriptedHost host;
  SetDialogHost(&host);
  struct Case {
    const char* what;
    std::deque<TKey> keys;
    TModalResult result;
  } cases[] = {
      {"Yes by its letter", {Ch('y')}, mrYes},
      {"No by its letter", {Ch('n')}, mrNo},
      {"Enter takes the default Yes", {Ch(kChEnter)}, mrYes},
      {"Esc is No", {Ch(kChEsc)}, mrNo},
      {"Tab to No and Enter", {Ch(kChTab), Ch(kChEnter)}, mrNo},
      {"the sysop gone: cancelled", {}, mrCancel},
  };
  for (auto& c : cases) {
    host.keys = c.keys;
    EXPECT_EQ(MessageDlg("Lockout user?", mbYesNo), c.result) << c.what;
  }
  // One caption per case shows that the dialog was opened even when the script was empty.
  EXPECT_EQ(host.opened.size(), std::size(cases));
  SetDialogHost(nullptr);
}

// A view that keeps the panes it is given.
struct PaneView : THeadlessConsoleView {
  // Panes are held by id, so a redraw replaces the earlier picture and an empty map means that the
  // dialog removed its own.
  std::map<int, TCellCanvas> panes;
  int ScreenCols() const override { return 80; }
  int ScreenRows() const override { return 25; }
  void SetPane(int id, int, int, const TCellCanvas& c) override { panes[id] = c; }
  void RemovePane(int id) override { panes.erase(id); }
};

TEST(ViewDialogHost, TakesTheKeysWhileADialogIsUp) {
  PaneView view;
  int console_keys = 0;
  // Stands for the main window's filter and counts the keys that reach it.
  view.KeyFilter = [&](const TKey&) {
    ++console_keys;
    return false;
  };
  std::deque<TKey> script = {Ch('x'), Ch('o')};
  // The host calls this to wait for input. It looks up view.KeyFilter at each call, so the key
  // goes to whichever filter is installed at that moment.
  TViewDialogHost host(view, [&] {
    if (script.empty())
      return false;
    TKey k = script.front();
    script.pop_front();
    // True means the key was taken. Even x, which matches no button, is swallowed and does not
    // fall through to the console; the o then presses OK.
    EXPECT_TRUE(view.KeyFilter(k)); // the dialog's now
    return true;
  });
  SetDialogHost(&host);
  TDialog d("Shown", 30, 5);
  auto& ok = d.Add<TButton>(2, 2, 8, "&OK");
  ok.ModalResult = mrOk;
  bool seen = false;
  d.OnActivate = [&] { seen = true; };
  EXPECT_EQ(ShowModal(d), mrOk);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(view.panes.empty()) << "the pane goes with the dialog";
  view.KeyFilter(Ch('a'));
  // Only the key sent after the dialog closed is counted; the two scripted ones went to the
  // dialog.
  EXPECT_EQ(console_keys, 1) << "the main window's filter is back";
  SetDialogHost(nullptr);
}

TEST(Dialog, DrawsFrameTitleAndControls) {
  TDialog d("Security", 24, 5);
  auto& e = d.Add<TMaskEdit>(2, 1, 5, "&Level");
  e.EditMask = "!99999";
  e.SetText("20");
  d.Add<TButton>(2, 3, 8, "&OK");
  TCellCanvas c;
  d.Draw(c);
  // 0xC9 is the double-line upper left corner in code page 437; the cells hold PC character codes,
  // not Unicode.
  EXPECT_EQ(c.At(0, 0).Ch, 0xC9);
  EXPECT_NE(c.RowText(0).find(" Security "), std::string::npos);
  // Five letters of label, a space and the five-column field make eleven columns, the value
  // standing at the left despite the leading ! in the mask.
  EXPECT_EQ(c.RowText(1).substr(2, 11), "Level 20   ");
  // The button fills its width of 8: two brackets with the caption centred in the six columns
  // between them.
  EXPECT_EQ(c.RowText(3).substr(2, 8), "[  OK  ]");
}

} // namespace
