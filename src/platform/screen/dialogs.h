// The sysop's dialogs in the terminal: a framed box of controls (labels,
// masked edit fields, buttons, check boxes, radio groups, lists, memos) that
// takes the sysop's keys, and the alert box.  The model works without a
// screen; a dialog host shows it and feeds it keys while it is modal.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/screen/cell_canvas.h"
#include "platform/screen/console_view.h"

namespace vel::plat {

enum TModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// The attributes dialogs are drawn with.
struct TDialogColours {
  uint8_t Frame = 0x1F, Title = 0x1E, Input = 0x70, Scroller = 0x1B, Button = 0x30, Text = 0x1F;
  uint8_t AlertFrame = 0x4F, AlertText = 0x4F;
};
TDialogColours& DialogColours();

// Keys as characters.
inline constexpr uint8_t kChBackspace = 8, kChTab = 9, kChEnter = 13, kChEsc = 27;

class TDialog;

class TControl {
public:
  virtual ~TControl() = default;
  std::string Caption; // "&" marks the accelerator letter
  int X = 0, Y = 0, W = 0, H = 1;
  bool Enabled = true;
  bool Visible = true;
  std::string Hint;
  // The accelerator letter upper-cased, 0 for none.
  char Accel() const;
  virtual bool CanFocus() const { return false; }
  // A key for the focused control; true when it took it.
  virtual bool Key(const TKey&) { return false; }
  // The accelerator: buttons click, boxes toggle, others take the focus.
  virtual void Activate() {}
  virtual void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const;
  TDialog* Owner = nullptr;

protected:
  static std::string StripAccel(const std::string& s);
};

class TLabel : public TControl {};

class TButton : public TControl {
public:
  TModalResult ModalResult = mrNone;
  bool Default = false; // Enter anywhere clicks it
  bool Cancel = false;  // Esc clicks it
  std::function<void()> OnClick;
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Activate() override { Click(); }
  void Click();
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
};

class TCheckBox : public TControl {
public:
  bool Checked = false;
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Activate() override { Checked = !Checked; }
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
};

class TRadioGroup : public TControl {
public:
  std::vector<std::string> Items;
  int ItemIndex = -1;
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
};

// An edit field.  EditMask: "9" an optional digit, "0" a required digit, "L"
// a letter, "A" a letter or digit, "C" any character; other characters are
// literals kept in the text; a leading "!" is dropped (alignment only).  A
// mask without literals is a field of at most that many characters; one with
// literals is a fixed template typed over.  Input that the mask or MaxLength
// does not allow is refused, never wrapped.
class TMaskEdit : public TControl {
public:
  std::string EditMask;
  int MaxLength = 0;     // 0: the field's width (or the mask's)
  char PasswordChar = 0; // shown in place of each typed character
  // Shown while the field is empty and untouched (a password's fixed mask).
  std::string Placeholder;
  bool Modified = false;
  std::function<void()> OnEnter; // the field got the focus

  const std::string& Text() const { return text_; }
  void SetText(const std::string& s);
  // The limit of characters, from the mask or MaxLength.
  int Limit() const;
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
  int CursorPos() const { return pos_; }
  // The field got the focus: its text is a default again, the caret at its end.
  void Entered();
  // The text is a shown default: the first typed character replaces it.
  bool ShowsDefault() const { return default_; }

private:
  std::string Mask() const;
  bool HasLiterals() const;
  bool Fits(char mask_char, uint8_t ch) const;
  bool IsLiteral(size_t i) const;
  std::string text_;
  int pos_ = 0;
  bool default_ = false;
};

class TListBox : public TControl {
public:
  std::vector<std::string> Items;
  int ItemIndex = -1;
  std::function<void()> OnClick; // the selection moved
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
  int TopIndex = 0;
};

// Read-only lines that scroll.
class TMemo : public TControl {
public:
  std::vector<std::string> Lines;
  int TopLine = 0;
  std::function<void()> OnEnter;
  bool CanFocus() const override { return Enabled && Visible; }
  bool Key(const TKey& k) override;
  void Draw(TCellCanvas& c, bool focused, const TDialogColours& colours) const override;
};

class TDialog {
public:
  TDialog(std::string caption, int w, int h);
  virtual ~TDialog() = default;
  std::string Caption;
  int W, H;
  // Where it sits on the screen; -1 centres it.
  int Left = -1, Top = -1;
  TModalResult ModalResult = mrNone;
  bool Alert = false; // drawn in the alert colours
  std::function<void()> OnActivate;
  std::function<void()> OnClose;
  std::function<void()> OnChange; // something shown changed
  // Offered every key first; true takes it.
  std::function<bool(const TKey&)> OnKey;

  template <class T> T& Add(int x, int y, int w, std::string caption = {}) {
    auto p = std::make_unique<T>();
    p->X = x, p->Y = y, p->W = w, p->Caption = std::move(caption), p->Owner = this;
    T& ref = *p;
    controls_.push_back(std::move(p));
    return ref;
  }
  const std::vector<std::unique_ptr<TControl>>& Controls() const { return controls_; }
  TControl* Focused() const;
  void SetFocus(TControl& c);
  void FocusNext(int dir);
  // Every key of the sysop while the dialog is up.
  void Key(const TKey& k);
  void Draw(TCellCanvas& c) const;
  void Changed() {
    if (OnChange)
      OnChange();
  }
  // The caret's place inside the dialog, -1 when none.
  int CaretX() const, CaretY() const;

private:
  std::vector<std::unique_ptr<TControl>> controls_;
  int focus_ = -1;
};

// Shows modal dialogs and feeds them the sysop's keys.
class TDialogHost {
public:
  virtual ~TDialogHost() = default;
  virtual void DialogOpened(TDialog& d) = 0;
  virtual void DialogClosed(TDialog& d) = 0;
  virtual void DialogChanged(TDialog& d) = 0;
  // Waits for the sysop's next key or any event; false when no sysop can
  // answer any more (the dialog is then cancelled).
  virtual bool DialogPump(TDialog& d) = 0;
};
// No host (a node run as a service): modal dialogs end at once as cancelled.
void SetDialogHost(TDialogHost* host);
TDialogHost* DialogHost();

// Runs the dialog until a button or key sets its result; OnActivate first,
// OnClose after.
TModalResult ShowModal(TDialog& d);

enum TMsgDlgButtons : uint8_t { mbOK = 1, mbYesNo = 2, mbOKCancel = 3 };
// The alert box: the text (lines split at "\n") and its buttons.
TModalResult MessageDlg(const std::string& text, TMsgDlgButtons buttons,
                        const std::string& caption = "Veltrin");

// A host that draws the dialogs on a view and takes the view's keys while
// one is up; the application's loop waits in between.
class TViewDialogHost : public TDialogHost {
public:
  explicit TViewDialogHost(TConsoleView& view, std::function<bool()> wait);
  ~TViewDialogHost() override;
  void DialogOpened(TDialog& d) override;
  void DialogClosed(TDialog& d) override;
  void DialogChanged(TDialog& d) override;
  bool DialogPump(TDialog& d) override;
  // The terminal changed its size: every open dialog is placed anew.
  void Relayout();
  static constexpr int kFirstPane = 100;

private:
  void Redraw(TDialog& d, int index);
  TConsoleView& view_;
  std::function<bool()> wait_;
  std::vector<TDialog*> stack_;
  std::function<bool(const TKey&)> saved_filter_;
};

} // namespace vel::plat
