// The page window: the sysop's notice of a caller paging for a chat, with
// the caller's topic, a looping sound, and the buttons that answer or stop
// the page.  It stays up while the page waits (the session goes on ticking
// under it); without a sysop's screen it is the same form, not drawn.
#pragma once
#include <string>

#include "line/window/wave_player.h"
#include "platform/screen/dialogs.h"

namespace vel {

// The page window's verdict: true when the sysop answered.
extern bool PageAnswered;

// The main window's wave player (the page sound).
TPlayerWave& WavePlayer();

class TPageForm {
public:
  TPageForm();
  plat::TDialog Dialog;
  plat::TLabel* Topic;
  plat::TButton* BitBtn1; // "A&nswer"
  plat::TButton* BitBtn2; // "&Stop"
  // Shows the form without waiting on it; a button or Esc closes it.
  void Show();
  void Hide();
  // Shown and not yet closed by a button.
  bool Visible() const { return shown_ && Dialog.ModalResult == plat::mrNone; }
  void FormCreate() { PageAnswered = false; }
  void FormShow(); // the page sound starts when SOUND is on
  void FormHide(); // and stops

private:
  bool shown_ = false;
  plat::TDialogHost* host_ = nullptr;
};

TPageForm& PageForm();

} // namespace vel
