// Unit aboutbox.
// The about window: the version banner, the installation's links and the
// picture beside the program, drawn in half blocks.
#include <fstream>
#include <vector>

#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/startup.h"
#include "line/window/sysop_dialogs.h"
#include "line/window/url.h"
#include "platform/screen/jpeg_cells.h"

namespace vel {

namespace {

// The picture: "about.jpg" of the system's directory, else the program's.
std::string AboutPicture() {
  for (const std::string& dir : {MainConfig.PATH.str(), ProgramDir}) {
    const std::string p = dir + "about.jpg";
    if (!dir.empty() && IsFilePresent(p))
      return p;
  }
  return "";
}

// A label that draws the picture's cells.
class TPicture : public plat::TControl {
public:
  plat::TCellCanvas Cells;
  void Draw(plat::TCellCanvas& c, bool, const plat::TDialogColours&) const override {
    for (int y = 0; y < Cells.Rows(); ++y)
      for (int x = 0; x < Cells.Cols(); ++x)
        c.Set(X + x, Y + y, Cells.At(x, y));
  }
};

} // namespace

void ShowAboutForm() {
  plat::TDialog d("About", 72, 18);
  auto& pic = d.Add<TPicture>(2, 1, 24);
  const std::string path = AboutPicture();
  if (path.empty() || !plat::JpegFileToCells(path, 24, 12, pic.Cells))
    pic.Cells.Resize(0, 0);
  d.Add<plat::TLabel>(28, 2, 42, VersionBanner);
  d.Add<plat::TLabel>(28, 4, 34, "A bulletin-board system");
  // The installation's links: "about.url" beside the picture, one a line.
  std::vector<TURL> links;
  if (!path.empty()) {
    std::ifstream in(path.substr(0, path.size() - 3) + "url");
    std::string line;
    while (links.size() < 4 && std::getline(in, line)) {
      line = TrimSpaces(line);
      if (line.empty())
        continue;
      TURL u;
      u.SetURL(line);
      for (int t = 0; t <= static_cast<int>(TURLType::utWais); ++t) {
        const std::string prefix = TURL::Prefix(static_cast<TURLType>(t));
        if (line.rfind(prefix, 0) == 0) {
          u.SetURLType(static_cast<TURLType>(t));
          u.SetURL(line.substr(prefix.size()));
        }
      }
      links.push_back(u);
    }
  }
  for (size_t i = 0; i < links.size(); ++i) {
    const TURL& u = links[i];
    auto& b = d.Add<plat::TButton>(28, 7 + static_cast<int>(i) * 2, 34,
                                   "&" + std::to_string(i + 1) + " " + TURL::Prefix(u.URLType()) +
                                       u.URL());
    b.OnClick = [&u] { u.Execute(); };
  }
  auto& ok = d.Add<plat::TButton>(28, 14, 10, "&OK");
  ok.ModalResult = plat::mrOk;
  ok.Default = ok.Cancel = true;
  d.SetFocus(ok); // Enter closes; the links are chosen by their digits
  plat::ShowModal(d);
}

} // namespace vel
