// The page window.
#include "line/window/page_window.h"

#include "foundation/global_state.h"
#include "line/window/sysop_dialogs.h"

namespace vel {

bool PageAnswered = false;

TPlayerWave& WavePlayer() {
  static TPlayerWave player;
  return player;
}

TPageForm::TPageForm() : Dialog("Paging SysOp for a chat", 50, 7) {
  Topic = &Dialog.Add<plat::TLabel>(2, 2, 46);
  BitBtn1 = &Dialog.Add<plat::TButton>(10, 4, 12, "A&nswer");
  BitBtn1->Default = true;
  BitBtn1->ModalResult = plat::mrOk;
  BitBtn1->OnClick = [] { PageAnswered = true; };
  BitBtn2 = &Dialog.Add<plat::TButton>(28, 4, 12, "&Stop");
  BitBtn2->Cancel = true;
  BitBtn2->ModalResult = plat::mrCancel;
  BitBtn2->OnClick = [] { PageAnswered = false; };
  FormCreate();
}

void TPageForm::FormShow() {
  if (MainConfig.SOUND != 0)
    WavePlayer().Play();
}

void TPageForm::FormHide() { WavePlayer().Stop(); }

void TPageForm::Show() {
  // A second Show closes the first one, so the host gets a DialogClosed for each DialogOpened and
  // the sound starts afresh.
  if (shown_)
    Hide();
  Dialog.Caption = FormText(51, "Paging SysOp for a chat");
  // The one form is reused, and Visible() would stay false if the last button's result were left
  // here.
  Dialog.ModalResult = plat::mrNone;
  shown_ = true;
  // Kept so that Hide() closes the dialog on the host that opened it, even if DialogHost() has
  // changed since.
  host_ = plat::DialogHost();
  if (host_ != nullptr) {
    if (Dialog.Focused() == nullptr)
      Dialog.FocusNext(1);
    plat::TDialogHost* host = host_;
    Dialog.OnChange = [this, host] {
      if (host_ == host)
        host->DialogChanged(Dialog);
    };
    host->DialogOpened(Dialog);
  }
  FormShow();
}

void TPageForm::Hide() {
  if (!shown_)
    return;
  // Cleared first, so a further Hide() does nothing. OnChange goes before DialogClosed, so closing
  // cannot send the host a DialogChanged.
  shown_ = false;
  if (host_ != nullptr) {
    Dialog.OnChange = nullptr;
    host_->DialogClosed(Dialog);
    host_ = nullptr;
  }
  FormHide();
}

TPageForm& PageForm() {
  static TPageForm form;
  return form;
}

} // namespace vel
