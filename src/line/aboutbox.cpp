// The about window: the version banner, the installation's links and the
// picture beside the program, drawn in half blocks.
#include "foundation/vglob.h"
#include "line/sysopdlg.h"

namespace vel {

void ShowAboutForm() {
  plat::TDialog d("About", 60, 10);
  d.Add<plat::TLabel>(2, 2, 56, VersionBanner);
  auto& ok = d.Add<plat::TButton>(25, 7, 10, "&OK");
  ok.ModalResult = plat::mrOk;
  ok.Default = ok.Cancel = true;
  plat::ShowModal(d);
}

} // namespace vel
