/*
 * Runs modal dialogs drawn in text cells. A TDialog keeps its controls in order, turns each key
 * into a focus move, a control action or a ModalResult, and draws itself into a canvas. ShowModal
 * hands the dialog to the shared host set by SetDialogHost and pumps that host until ModalResult
 * is set; with no host the answer is mrCancel. TViewDialogHost shows its stack of dialogs as panes
 * of a console view, takes over the view's key filter while the stack is not empty, and redraws a
 * dialog when told that it changed.
 */
#include "platform/screen/dialogs.h"

#include <algorithm>
#include <cctype>

namespace vel::plat {

namespace {
TDialogHost* g_host = nullptr;

// Upper case in CP866, where the lower-case Cyrillic letters lie in two blocks at different
// distances: 0xA0 becomes 0x80, but 0xE0 becomes 0x90.
uint8_t UpOem(uint8_t c) {
  if (c >= 'a' && c <= 'z')
    return static_cast<uint8_t>(c - 32);
  if (c >= 0xA0 && c <= 0xAF) // CP866 lower-case а..п
    return static_cast<uint8_t>(c - 0x20);
  if (c >= 0xE0 && c <= 0xEF) // р..я
    return static_cast<uint8_t>(c - 0x50);
  return c;
}
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }
// The gap from 0xB0 to 0xDF is left out because CP866 keeps its box-drawing characters there.
bool IsLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x80 && c <= 0xAF) ||
         (c >= 0xE0 && c <= 0xF1);
}
bool Printable(uint8_t c) { return c >= 32 && c != 127 && c != 255; }
// The focused field stands out as the focused button does: its colours swapped.
uint8_t FocusedAttr(uint8_t attr) { return static_cast<uint8_t>((attr & 0x0F) << 4 | (attr >> 4)); }
// Any other mask character is a literal: in "99/99" the slash at index 2 is fixed and the rest are
// places to type in.
bool IsMaskPlace(char m) {
  return m == '9' || m == '0' || m == 'L' || m == 'l' || m == 'A' || m == 'a' || m == 'C' ||
         m == 'c' || m == '#';
}
} // namespace

TDialogColours& DialogColours() {
  static TDialogColours colours;
  return colours;
}

void SetDialogHost(TDialogHost* host) { g_host = host; }
TDialogHost* DialogHost() { return g_host; }

// ---- controls

std::string TControl::StripAccel(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size()) {
      r += s[++i];
      continue;
    }
    r += s[i];
  }
  return r;
}

// Gives the marked letter in upper case, or 0 when there is none. A doubled ampersand is skipped
// as a pair, so its second half is not taken for a mark.
char TControl::Accel() const {
  for (size_t i = 0; i + 1 < Caption.size(); ++i) {
    if (Caption[i] == '&') {
      if (Caption[i + 1] == '&') {
        ++i;
        continue;
      }
      return static_cast<char>(UpOem(static_cast<uint8_t>(Caption[i + 1])));
    }
  }
  return 0;
}

void TControl::Draw(TCellCanvas& c, bool, const TDialogColours& colours) const {
  if (!Visible)
    return;
  c.Put(X, Y, StripAccel(Caption), colours.Text, W > 0 ? W : -1);
}

void TButton::Click() {
  if (!Enabled)
    return;
  if (OnClick)
    OnClick();
  // Read after OnClick, so a handler can set the button's ModalResult to mrNone to keep the dialog
  // open. Otherwise it replaces a result the handler gave the dialog.
  if (ModalResult != mrNone && Owner != nullptr)
    Owner->ModalResult = ModalResult;
}

bool TButton::Key(const TKey& k) {
  if (k.Vk == 0 && (k.Ch == kChEnter || k.Ch == ' ')) {
    Click();
    return true;
  }
  return false;
}

void TButton::Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const {
  if (!Visible)
    return;
  const std::string text = StripAccel(Caption);
  // Room for both brackets and a space beside each, even when W is smaller. "OK" with W 8 starts
  // at (8 - 2) / 2 = 3 and gives "[  OK  ]".
  const int w = std::max(W, static_cast<int>(text.size()) + 4);
  const uint8_t attr = focused ? FocusedAttr(colours.Button) : colours.Button;
  std::string face(static_cast<size_t>(w), ' ');
  face[0] = '[';
  face[static_cast<size_t>(w - 1)] = ']';
  face.replace(static_cast<size_t>((w - static_cast<int>(text.size())) / 2), text.size(), text);
  // A disabled button keeps its background and gets foreground 8.
  c.Put(X, Y, face, Enabled ? attr : static_cast<uint8_t>((attr & 0xF0) | 0x08));
}

bool TCheckBox::Key(const TKey& k) {
  if (k.Vk == 0 && k.Ch == ' ') {
    Checked = !Checked;
    return true;
  }
  return false;
}

void TCheckBox::Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const {
  if (!Visible)
    return;
  c.Put(X, Y, Checked ? "[X] " : "[ ] ", focused ? colours.Input : colours.Text);
  c.Put(X + 4, Y, StripAccel(Caption), colours.Text, W > 4 ? W - 4 : -1);
}

// The choice wraps at both ends: with three items, up from 0 goes to 2 and down from 2 goes to 0.
// An index of -1, nothing chosen, moves to the last item or the first. An empty group takes no
// key.
bool TRadioGroup::Key(const TKey& k) {
  const int n = static_cast<int>(Items.size());
  if (n == 0)
    return false;
  if (k.Vk == kVkUp || k.Vk == kVkLeft) {
    ItemIndex = ItemIndex <= 0 ? n - 1 : ItemIndex - 1;
    return true;
  }
  if (k.Vk == kVkDown || k.Vk == kVkRight || (k.Vk == 0 && k.Ch == ' ')) {
    ItemIndex = ItemIndex < 0 || ItemIndex >= n - 1 ? 0 : ItemIndex + 1;
    return true;
  }
  return false;
}

void TRadioGroup::Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const {
  if (!Visible)
    return;
  c.Put(X, Y, StripAccel(Caption), colours.Text);
  int x = X + static_cast<int>(StripAccel(Caption).size()) + (Caption.empty() ? 0 : 1);
  for (size_t i = 0; i < Items.size(); ++i) {
    const bool on = static_cast<int>(i) == ItemIndex;
    c.Put(x, Y, on ? "(*) " : "( ) ", focused && on ? colours.Input : colours.Text);
    c.Put(x + 4, Y, Items[i], colours.Text);
    // Four cells of marker, the text, and one blank before the next item.
    x += 5 + static_cast<int>(Items[i].size());
  }
}

// ---- masked edit

std::string TMaskEdit::Mask() const {
  std::string m = EditMask;
  if (!m.empty() && m[0] == '!')
    m.erase(0, 1);
  return m;
}

bool TMaskEdit::IsLiteral(size_t i) const {
  const std::string m = Mask();
  return i < m.size() && !IsMaskPlace(m[i]);
}

// The most characters the field holds: the mask's length, else MaxLength, else its width, else
// 255.
int TMaskEdit::Limit() const {
  const std::string m = Mask();
  if (!m.empty())
    return static_cast<int>(m.size());
  if (MaxLength > 0)
    return MaxLength;
  return W > 0 ? W : 255;
}

bool TMaskEdit::Fits(char m, uint8_t ch) const {
  switch (m) {
  case '9':
  case '0':
  case '#':
    return IsDigit(ch) || (m == '#' && (ch == '+' || ch == '-'));
  case 'L':
  case 'l':
    return IsLetter(ch);
  case 'A':
  case 'a':
    return IsLetter(ch) || IsDigit(ch);
  default:
    return Printable(ch);
  }
}

// Decides how the field edits. With literals the text is a template of fixed length whose places
// are overwritten; without them, as with "999", it is plain text that grows up to Limit().
bool TMaskEdit::HasLiterals() const {
  const std::string m = Mask();
  for (size_t i = 0; i < m.size(); ++i)
    if (IsLiteral(i))
      return true;
  return false;
}

void TMaskEdit::SetText(const std::string& s) {
  const std::string m = Mask();
  if (HasLiterals()) {
    // A template: the literals stand where the mask has them.
    text_ = s.substr(0, m.size());
    text_.resize(m.size(), ' ');
    for (size_t i = 0; i < m.size(); ++i)
      if (IsLiteral(i))
        text_[i] = m[i];
  } else {
    text_ = s.substr(0, static_cast<size_t>(Limit()));
  }
  Modified = false;
  Entered();
}

// default_ marks the offered value. A template holding just blanks and literals counts as empty,
// and the caret then goes to its first place: index 1 for "(999)".
void TMaskEdit::Entered() {
  // As the sysop's dialogs always did: a value shown in a field is offered
  // whole, so that typing replaces it and Backspace edits it from its end.
  default_ = false;
  for (size_t i = 0; i < text_.size(); ++i)
    default_ = default_ || (text_[i] != ' ' && !IsLiteral(i));
  // An empty template is typed from its first place.
  pos_ = 0;
  while (!default_ && pos_ < static_cast<int>(text_.size()) && IsLiteral(static_cast<size_t>(pos_)))
    ++pos_;
  if (default_)
    pos_ = static_cast<int>(text_.size());
}

// Returns true for a key the field uses up, including a refused character, so that the dialog does
// not act on it. False leaves the key to the dialog, as for Enter, Tab, Esc, Up and Down.
bool TMaskEdit::Key(const TKey& k) {
  const std::string m = Mask();
  const bool literals = HasLiterals();
  // The text does not fit the mask yet, so it is laid into the template first. SetText clears
  // Modified, hence the saved copy.
  if (literals && text_.size() != m.size()) {
    const bool was = Modified;
    SetText(text_);
    Modified = was;
  }
  int n = static_cast<int>(text_.size());
  // Steps over literals in the given direction, stopping at -1 or n. Without literals p comes back
  // unchanged. It sees n by reference, so it follows the reset to 0 below.
  auto skip = [&](int p, int dir) {
    while (literals && p >= 0 && p < n && IsLiteral(static_cast<size_t>(p)))
      p += dir;
    return p;
  };
  const bool typed = k.Vk == 0 && !k.Alt && Printable(k.Ch);
  // Only the old value is cleared here; the character itself is stored by the ordinary typing code
  // further down. Typing 5 over an offered "12/45" first leaves "  /  " and then "5 /  ". A
  // refused character returns before default_ is cleared, so the offer stands.
  if (default_ && typed) {
    // The first character typed replaces the shown value, unless the field
    // refuses it (then the value stays).
    const int first = skip(0, 1);
    const char mc = literals    ? (first < n ? m[static_cast<size_t>(first)] : 'C')
                    : m.empty() ? 'C'
                                : m[0];
    if (!Fits(mc, k.Ch))
      return true;
    if (literals) {
      for (int i = 0; i < n; ++i)
        if (!IsLiteral(static_cast<size_t>(i)))
          text_[static_cast<size_t>(i)] = ' ';
    } else {
      text_.clear();
      n = 0;
    }
    pos_ = first < 0 ? 0 : (literals ? first : 0);
    Modified = true;
  }
  // Any key the field takes ends the offer; Enter, Tab and Esc leave it.
  if (typed || k.Vk == kVkLeft || k.Vk == kVkRight || k.Vk == kVkHome || k.Vk == kVkEnd ||
      k.Vk == kVkDelete || (k.Vk == 0 && !k.Alt && k.Ch == kChBackspace))
    default_ = false;
  if (k.Vk == kVkLeft) {
    // From index 3 of "12/45" this lands on 1, past the slash. At the first place the result is -1
    // and the caret stays.
    int p = skip(pos_ - 1, -1);
    if (p >= 0)
      pos_ = p;
    return true;
  }
  if (k.Vk == kVkRight) {
    int p = skip(pos_ + 1, 1);
    if (p <= n)
      pos_ = std::max(0, p);
    return true;
  }
  if (k.Vk == kVkHome) {
    pos_ = skip(0, 1);
    return true;
  }
  if (k.Vk == kVkEnd) {
    pos_ = n;
    return true;
  }
  if (k.Vk == kVkDelete) {
    // In a template a place is blanked and nothing moves, as the later characters belong to their
    // own places; plain text closes up.
    if (literals) {
      if (pos_ < n && !IsLiteral(static_cast<size_t>(pos_)))
        text_[static_cast<size_t>(pos_)] = ' ';
    } else if (pos_ < n) {
      text_.erase(static_cast<size_t>(pos_), 1);
    }
    Modified = true;
    return true;
  }
  if (k.Vk != 0 || k.Alt)
    return false;
  if (k.Ch == kChBackspace) {
    if (literals) {
      // Finds the place before the caret across literals: at index 3 of "12/45" it blanks the 2
      // and leaves the caret on index 1.
      int p = skip(pos_ - 1, -1);
      if (p >= 0) {
        text_[static_cast<size_t>(p)] = ' ';
        pos_ = p;
      }
    } else if (pos_ > 0) {
      text_.erase(static_cast<size_t>(--pos_), 1);
    }
    Modified = true;
    return true;
  }
  if (!Printable(k.Ch))
    return false;
  if (literals) {
    pos_ = skip(pos_, 1);
    if (pos_ >= n || !Fits(m[static_cast<size_t>(pos_)], k.Ch))
      return true; // refused
    text_[static_cast<size_t>(pos_)] = static_cast<char>(k.Ch);
    Modified = true;
    // The caret jumps the separator: after the second digit of "99/99" it stands on index 3.
    pos_ = skip(pos_ + 1, 1); // past the last place further typing is refused
    return true;
  }
  if (n >= Limit())
    return true; // full: refused, never wrapped
  const char mc = m.empty() ? 'C' : m[static_cast<size_t>(std::min(pos_, Limit() - 1))];
  if (!Fits(mc, k.Ch))
    return true;
  text_.insert(static_cast<size_t>(pos_), 1, static_cast<char>(k.Ch));
  ++pos_;
  Modified = true;
  return true;
}

// W counts the input cells alone, with the caption drawn before them. CaretX of the dialog repeats
// this layout, so the two must change together.
void TMaskEdit::Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const {
  if (!Visible)
    return;
  int x = X;
  if (!Caption.empty()) {
    c.Put(x, Y, StripAccel(Caption), colours.Text);
    x += static_cast<int>(StripAccel(Caption).size()) + 1;
  }
  const int w = W > 0 ? W : Limit();
  std::string shown = text_;
  if (PasswordChar != 0)
    shown.assign(text_.size(), PasswordChar);
  if (text_.empty() && !Modified && !Placeholder.empty())
    shown = Placeholder;
  // The end of a long text stays in sight while it is typed; an offered
  // value shows from its start.
  const int first = !default_ && pos_ >= w ? pos_ - w + 1 : 0;
  shown = shown.substr(std::min(shown.size(), static_cast<size_t>(first)));
  shown.resize(static_cast<size_t>(w), ' ');
  c.Put(x, Y, shown,
        !Enabled  ? colours.Text
        : focused ? FocusedAttr(colours.Input)
                  : colours.Input);
}

// ---- list and memo

bool TListBox::Key(const TKey& k) {
  const int n = static_cast<int>(Items.size());
  int i = ItemIndex;
  if (k.Vk == kVkUp)
    i = std::max(0, i - 1);
  else if (k.Vk == kVkDown)
    i = std::min(n - 1, i + 1);
  else if (k.Vk == kVkHome)
    i = 0;
  else if (k.Vk == kVkEnd)
    i = n - 1;
  else if (k.Vk == kVkPrior)
    i = std::max(0, i - std::max(1, H));
  else if (k.Vk == kVkNext)
    i = std::min(n - 1, i + std::max(1, H));
  else
    return false;
  if (n == 0)
    return true;
  if (i < 0)
    i = 0;
  if (i != ItemIndex) {
    ItemIndex = i;
    // Scrolls just far enough to show the selection: with H 5 and TopIndex 0, moving to item 5
    // makes TopIndex 1.
    if (ItemIndex < TopIndex)
      TopIndex = ItemIndex;
    if (ItemIndex >= TopIndex + H)
      TopIndex = ItemIndex - H + 1;
    if (OnClick)
      OnClick();
  }
  return true;
}

void TListBox::Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const {
  if (!Visible)
    return;
  for (int r = 0; r < H; ++r) {
    const int i = TopIndex + r;
    std::string line = i < static_cast<int>(Items.size()) ? Items[static_cast<size_t>(i)] : "";
    // Padded or cut to W, so each row overwrites its full width; rows past the last item are
    // blank.
    line.resize(static_cast<size_t>(W), ' ');
    const bool sel = i == ItemIndex && i < static_cast<int>(Items.size());
    c.Put(X, Y + r, line, sel && focused ? colours.Input : sel ? colours.Scroller : colours.Text);
  }
}

bool TMemo::Key(const TKey& k) {
  const int n = static_cast<int>(Lines.size());
  const int max_top = std::max(0, n - H);
  if (k.Vk == kVkUp)
    TopLine = std::max(0, TopLine - 1);
  else if (k.Vk == kVkDown)
    TopLine = std::min(max_top, TopLine + 1);
  else if (k.Vk == kVkPrior)
    TopLine = std::max(0, TopLine - H);
  else if (k.Vk == kVkNext)
    TopLine = std::min(max_top, TopLine + H);
  else if (k.Vk == kVkHome)
    TopLine = 0;
  else if (k.Vk == kVkEnd)
    TopLine = max_top;
  else
    return false;
  return true;
}

void TMemo::Draw(TCellCanvas& c, bool, const TDialogColours& colours) const {
  if (!Visible)
    return;
  for (int r = 0; r < H; ++r) {
    const size_t i = static_cast<size_t>(TopLine + r);
    std::string line = i < Lines.size() ? Lines[i] : "";
    line.resize(static_cast<size_t>(W), ' ');
    c.Put(X, Y + r, line, colours.Text);
  }
}

// ---- dialog

TDialog::TDialog(std::string caption, int w, int h) : Caption(std::move(caption)), W(w), H(h) {}

TControl* TDialog::Focused() const {
  if (focus_ < 0 || focus_ >= static_cast<int>(controls_.size()))
    return nullptr;
  return controls_[static_cast<size_t>(focus_)].get();
}

// Does nothing for a control that is not in this dialog or cannot take focus. Focusing an edit
// field again also calls Entered, so its value is offered anew.
void TDialog::SetFocus(TControl& c) {
  for (size_t i = 0; i < controls_.size(); ++i) {
    if (controls_[i].get() == &c && c.CanFocus()) {
      focus_ = static_cast<int>(i);
      if (auto* e = dynamic_cast<TMaskEdit*>(&c)) {
        e->Entered();
        if (e->OnEnter)
          e->OnEnter();
      }
      if (auto* m = dynamic_cast<TMemo*>(&c); m && m->OnEnter)
        m->OnEnter();
      return;
    }
  }
}

void TDialog::FocusNext(int dir) {
  const int n = static_cast<int>(controls_.size());
  if (n == 0)
    return;
  int i = focus_;
  for (int step = 0; step < n; ++step) {
    // Adding n keeps the sum from going negative before the remainder. With no focus yet, forward
    // starts at control 0 and backward at the last. After n steps the search has come round to its
    // start and gives up if none can take focus.
    i = ((i < 0 ? (dir > 0 ? -1 : 0) : i) + dir + n) % n;
    if (controls_[static_cast<size_t>(i)]->CanFocus()) {
      SetFocus(*controls_[static_cast<size_t>(i)]);
      return;
    }
  }
}

// The order decides who gets a key: OnKey, accelerators, Tab, the focused control, the arrows as
// focus moves, then Enter and Esc. Because the control comes before the last two steps, a focused
// button answers Enter itself instead of the default button, and a list keeps its arrows.
void TDialog::Key(const TKey& k) {
  if (focus_ < 0)
    FocusNext(1);
  if (OnKey && OnKey(k))
    return;
  TControl* f = Focused();
  // Alt and a letter always reach the control it marks; a plain letter does
  // when the focused control takes no text.
  const bool takes_text = dynamic_cast<TMaskEdit*>(f) != nullptr;
  if (k.Vk == 0 && k.Ch > ' ' && (k.Alt || !takes_text)) {
    const char up = static_cast<char>(UpOem(k.Ch));
    for (auto& c : controls_) {
      if (c->Accel() == up && c->Enabled && c->Visible) {
        if (c->CanFocus())
          SetFocus(*c);
        c->Activate();
        Changed();
        return;
      }
    }
    // A label's letter focuses the control after it.
    for (size_t i = 0; i + 1 < controls_.size(); ++i) {
      if (!controls_[i]->CanFocus() && controls_[i]->Accel() == up &&
          controls_[i + 1]->CanFocus()) {
        SetFocus(*controls_[i + 1]);
        Changed();
        return;
      }
    }
    // An Alt key that marks nothing is dropped, not passed on as a plain letter.
    if (k.Alt)
      return;
  }
  if (k.Vk == kVkBackTab || (k.Vk == 0 && k.Ch == kChTab)) {
    FocusNext(k.Vk == kVkBackTab ? -1 : 1);
    Changed();
    return;
  }
  if (f != nullptr && f->Key(k)) {
    Changed();
    return;
  }
  if (k.Vk == kVkDown || k.Vk == kVkUp) {
    FocusNext(k.Vk == kVkDown ? 1 : -1);
    Changed();
    return;
  }
  if (k.Vk == 0 && (k.Ch == kChEnter || k.Ch == kChEsc)) {
    // The first enabled button with the matching role is clicked. Esc with no such button cancels
    // the dialog; Enter with none leaves it open.
    for (auto& c : controls_) {
      auto* b = dynamic_cast<TButton*>(c.get());
      if (b != nullptr && b->Enabled &&
          ((k.Ch == kChEnter && b->Default) || (k.Ch == kChEsc && b->Cancel))) {
        b->Click();
        Changed();
        return;
      }
    }
    if (k.Ch == kChEsc)
      ModalResult = mrCancel;
    Changed();
  }
}

void TDialog::Draw(TCellCanvas& c) const {
  const TDialogColours& colours = DialogColours();
  const uint8_t frame = Alert ? colours.AlertFrame : colours.Frame;
  c.Resize(W, H, frame);
  c.Frame(0, 0, W, H, frame, Caption, Alert ? colours.AlertFrame : colours.Title);
  // A copy, so the alert's text colour does not leak into the colours all dialogs share.
  TDialogColours inner = colours;
  if (Alert)
    inner.Text = colours.AlertText;
  for (size_t i = 0; i < controls_.size(); ++i)
    controls_[i]->Draw(c, static_cast<int>(i) == focus_, inner);
}

// Column of the caret inside the dialog, or -1 when the focused control is not an edit field.
int TDialog::CaretX() const {
  auto* e = dynamic_cast<const TMaskEdit*>(Focused());
  if (e == nullptr)
    return -1;
  // Counts the raw caption and takes one off for its ampersand: "&Name" gives 5 + 1 - 1 = 5, the
  // same as the four drawn letters and a blank.
  int x = e->X + (e->Caption.empty() ? 0 : static_cast<int>(e->Caption.size()) + 1);
  if (e->Caption.find('&') != std::string::npos)
    --x;
  const int w = e->W > 0 ? e->W : e->Limit();
  return x + std::min(e->CursorPos(), w - 1);
}
int TDialog::CaretY() const {
  auto* e = dynamic_cast<const TMaskEdit*>(Focused());
  return e == nullptr ? -1 : e->Y;
}

// Blocks until the dialog has a result. OnActivate runs after the result is reset, so a result it
// sets ends the dialog without a pump. OnClose runs in every case, also when there is no host.
TModalResult ShowModal(TDialog& d) {
  d.ModalResult = mrNone;
  if (d.OnActivate)
    d.OnActivate();
  if (g_host == nullptr) {
    d.ModalResult = mrCancel;
  } else {
    if (d.Focused() == nullptr)
      d.FocusNext(1);
    auto saved_change = d.OnChange;
    // Each change now reaches the dialog's own handler first and then the host, which redraws. The
    // original handler is put back after closing, so showing the dialog again does not stack
    // wrappers.
    d.OnChange = [&d, saved_change] {
      if (saved_change)
        saved_change();
      if (g_host != nullptr)
        g_host->DialogChanged(d);
    };
    // Kept in a local so that the dialog is opened, pumped and closed by one host, even if
    // SetDialogHost is called meanwhile.
    TDialogHost* host = g_host;
    host->DialogOpened(d);
    while (d.ModalResult == mrNone) {
      if (!host->DialogPump(d))
        d.ModalResult = mrCancel;
    }
    host->DialogClosed(d);
    d.OnChange = saved_change;
  }
  if (d.OnClose)
    d.OnClose();
  return d.ModalResult;
}

// Splits the text at newlines, one label to a line; an empty text still gives one empty line. The
// dialog lives on this stack frame, which is enough because ShowModal returns after it is closed.
TModalResult MessageDlg(const std::string& text, TMsgDlgButtons buttons,
                        const std::string& caption) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos)
      break;
    start = nl + 1;
  }
  int w = 24;
  for (auto& l : lines)
    w = std::max(w, static_cast<int>(l.size()) + 4);
  // The four extra rows are the frame's two, a blank one and the buttons. One line of text makes a
  // height of 5, with the text on row 1 and the button on row 3.
  TDialog d(caption, w, static_cast<int>(lines.size()) + 4);
  d.Alert = true;
  for (size_t i = 0; i < lines.size(); ++i)
    d.Add<TLabel>(2, 1 + static_cast<int>(i), w - 4, lines[i]);
  const int y = static_cast<int>(lines.size()) + 2;
  auto add = [&](int x, const char* cap, TModalResult r, bool def, bool cancel) {
    auto& b = d.Add<TButton>(x, y, 8, cap);
    b.ModalResult = r, b.Default = def, b.Cancel = cancel;
  };
  switch (buttons) {
  case mbOK:
    // The single button is both default and cancel, so Enter and Esc both answer mrOk.
    add(w / 2 - 4, "&OK", mrOk, true, true);
    break;
  case mbYesNo:
    // Two buttons 8 wide on either side of the middle: at width 24 they start at columns 3 and 13.
    // Esc answers mrNo here.
    add(w / 2 - 9, "&Yes", mrYes, true, false);
    add(w / 2 + 1, "&No", mrNo, false, true);
    break;
  case mbOKCancel:
    add(w / 2 - 9, "&OK", mrOk, true, false);
    add(w / 2 + 1, "Cancel", mrCancel, false, true);
    break;
  }
  return ShowModal(d);
}

// ---- the view's host

TViewDialogHost::TViewDialogHost(TConsoleView& view, std::function<bool()> wait)
    : view_(view), wait_(std::move(wait)) {}

// The installed filter holds a pointer to this host, so it must leave the view before the host
// does. The view has to outlive the host for the same reason.
TViewDialogHost::~TViewDialogHost() {
  for (size_t i = 0; i < stack_.size(); ++i)
    view_.RemovePane(kFirstPane + static_cast<int>(i));
  if (!stack_.empty())
    view_.KeyFilter = saved_filter_;
}

void TViewDialogHost::Redraw(TDialog& d, int index) {
  TCellCanvas c;
  d.Draw(c);
  // Placed by the terminal's size of now: centred, or where it was put as
  // far as it fits; one wider than the terminal starts at its left edge.
  const int cols = view_.ScreenCols(), rows = view_.ScreenRows();
  // On 80 columns a dialog 24 wide is centred at 28, and one placed at 70 is pulled back to 56. A
  // negative Left or Top asks for centring.
  const int left = std::max(0, d.Left >= 0 ? std::min(d.Left, cols - d.W) : (cols - d.W) / 2);
  const int top = std::max(0, d.Top >= 0 ? std::min(d.Top, rows - d.H) : (rows - d.H) / 2);
  view_.SetPane(kFirstPane + index, top, left, c);
  // Only the topmost dialog may show a caret, as it is the one that gets the keys.
  const bool top_dialog = index == static_cast<int>(stack_.size()) - 1;
  view_.SetPaneCaret(kFirstPane + index, top_dialog && d.CaretX() >= 0, d.CaretX(), d.CaretY());
  view_.Update();
}

// Places every open dialog again from the bottom up, for use after the terminal's size has
// changed.
void TViewDialogHost::Relayout() {
  for (size_t i = 0; i < stack_.size(); ++i)
    Redraw(*stack_[i], static_cast<int>(i));
}

void TViewDialogHost::DialogOpened(TDialog& d) {
  // Only the first dialog saves and replaces the filter. A nested one would save the host's own
  // filter and lose the original.
  if (stack_.empty()) {
    saved_filter_ = view_.KeyFilter;
    // While a dialog is up every key is the dialog's.
    view_.KeyFilter = [this](const TKey& k) {
      // The top of the stack is looked up for each key, so a dialog opened from within another
      // takes over at once.
      if (!stack_.empty())
        stack_.back()->Key(k);
      return true;
    };
  }
  // The place in the stack gives the pane its id, and the view draws panes by rising id, so a
  // later dialog lies above the earlier ones.
  stack_.push_back(&d);
  Redraw(d, static_cast<int>(stack_.size()) - 1);
}

// A dialog that is not on the stack is ignored. The saved filter returns when the last one goes.
void TViewDialogHost::DialogClosed(TDialog& d) {
  auto it = std::find(stack_.begin(), stack_.end(), &d);
  if (it == stack_.end())
    return;
  view_.RemovePane(kFirstPane + static_cast<int>(it - stack_.begin()));
  stack_.erase(it);
  if (stack_.empty())
    view_.KeyFilter = saved_filter_;
  else
    Redraw(*stack_.back(), static_cast<int>(stack_.size()) - 1); // its caret again
  view_.InvalidateAll();
  view_.Update();
}

void TViewDialogHost::DialogChanged(TDialog& d) {
  auto it = std::find(stack_.begin(), stack_.end(), &d);
  if (it != stack_.end())
    Redraw(d, static_cast<int>(it - stack_.begin()));
}

// Waits through the callback given to the constructor, which has to let the view poll its input
// for keys to arrive. False makes ShowModal cancel the dialog.
bool TViewDialogHost::DialogPump(TDialog&) { return wait_(); }

} // namespace vel::plat
