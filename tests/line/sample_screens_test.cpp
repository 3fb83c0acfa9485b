// The sample system's screens: every ANSI screen has its AVATAR and TTY
// forms, and the AVATAR one draws what the ANSI one draws, cell by cell.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "line/terminal/ansi.h"
#include "line/terminal/avatar.h"
#include "line/terminal/console.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// Characters and colours of the whole grid after drawing `bytes`.
template <class Interpreter> std::string Drawn(const std::string& bytes) {
  vel::TColorConsole con;
  uint8_t attr = 7;
  con.SetTextAttr(attr);
  Interpreter draw(&con, attr);
  draw.Write(bytes);
  std::string cells;
  for (int y = 0; y < con.Rows(); ++y) {
    for (int x = 0; x < con.Cols(); ++x) {
      cells += static_cast<char>(con.CharAt(x, y));
      cells += static_cast<char>(con.CharAt(x, y) == ' ' ? 0 : con.AttrAt(x, y));
    }
    cells += '\n';
  }
  return cells;
}

TEST(SampleScreens, AvatarScreensDrawWhatTheAnsiScreensDraw) {
  int screens = 0;
  for (const auto& e : fs::directory_iterator(fs::path(VELTRIN_SOURCE_DIR) / "sample" / "txt")) {
    if (e.path().extension() != ".ans")
      continue;
    ++screens;
    fs::path avt = e.path(), asc = e.path();
    avt.replace_extension(".avt");
    asc.replace_extension(".asc");
    SCOPED_TRACE(e.path().filename().string());
    ASSERT_TRUE(fs::exists(avt)) << "scripts/ans2avt writes it";
    EXPECT_TRUE(fs::exists(asc));
    EXPECT_EQ(Drawn<vel::TAvatarInterpreter>(veltest::TempDir::read(avt.string())),
              Drawn<vel::TAnsiInterpreter>(veltest::TempDir::read(e.path().string())));
  }
  EXPECT_GT(screens, 0);
}

} // namespace
