// The archive view command in process: the entry line's columns, and the
// HatchWay shell's way of showing the result without waiting for Enter.
#include <gtest/gtest.h>

#include <string>

#include "files/archive_fixtures.h"
#include "foundation/global_state.h"
#include "session/transfers/archive_view.h"
#include "support/tempdir.h"

namespace {

using vel::HookTable;

// Runs the archive viewer against recorded output. The output hooks all append to one string: a
// colour becomes "<n>", a line ends in "\n" and a wait for Enter becomes "[enter:...]", so a test
// can tell shown text from a pause. SetUp fixes the colours and the date mask the expected text
// depends on, and points the current file area at a temporary directory.
struct ArcView : ::testing::Test {
  void SetUp() override {
    HookTable.HookColorCode = [](uint8_t attr) { return "<" + std::to_string(attr) + ">"; };
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t) { written += s; };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { written += s + "\n"; };
    HookTable.HookPressEnter = [this](const std::string& s) { written += "[enter:" + s + "]"; };
    vel::MainConfig.ARCVIEW_FILENAME = 15;
    vel::MainConfig.ARCVIEW_DATE = 11;
    vel::MainConfig.ARCVIEW_SIZE = 14;
    vel::MainConfig.ARCVIEW_COMPRESSED = 10;
    vel::MainConfig.LIST_SEPARATOR = 1;
    vel::MainConfig.DATE_MASK = "DD-MM-YYYY";
    vel::CurrentFileArea.DlPath = dir.path().string();
    vel::CurrentUser.More = 0;
    vel::CreateArchiveViewers();
  }
  // Three of the hooks capture the fixture's address, so they must be reset before it is
  // destroyed. HatchWayActive is global and would otherwise stay set for later tests.
  void TearDown() override {
    HookTable.HookColorCode.Reset();
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookPressEnter.Reset();
    vel::HatchWayActive = false;
  }
  std::string written;
  veltest::TempDir dir;
};

TEST_F(ArcView, EntryLineColumns) {
  struct Case {
    const char* name;
    const char* shown; // fitted to 42 columns
  } cases[] = {
      {"docs/guide.txt", "DOCS\\guide.txt"},
      {"README.TXT", "readme.txt"},
      {"a/very/deep/path/that/goes/on/and/on/to/the/file.txt",
       "A\\V..H\\THAT\\GOES\\ON\\AND\\ON\\TO\\THE\\file.txt"},
  };
  for (const auto& c : cases) {
    std::string line;
    vel::FormatArchiveLine(c.name, "03-04-21", 1234, line, 99);
    // Pads to the 42-column name field: "DOCS\guide.txt" has 14 characters and gets 28 blanks, the
    // shortened long path has exactly 42 and gets none. An expected name over 42 would wrap the
    // unsigned subtraction.
    const std::string shown =
        std::string(c.shown) + std::string(42 - std::string(c.shown).size(), ' ');
    // The date goes in month first, "03-04-21", and comes out through DATE_MASK as 04-03-2021.
    EXPECT_EQ(line, "<15>" + shown + " <11>04-03-2021 <14>1234        <10>99          ") << c.name;
  }
}

TEST_F(ArcView, InTheShellNothingWaitsForEnter) {
  const std::string zip_less = dir.write("notes.txt", "plain text\n");
  const std::string arc = dir.write("t.arc", veltest::ArcArchive({{{"a.txt", "aaaa"}, 2}}));
  vel::ViewArchive(zip_less);
  // A search that may only match at position 0 is a prefix test: the refusal is itself the text of
  // the Enter prompt, with nothing written before it.
  EXPECT_EQ(written.rfind("[enter:|", 0), 0u) << written;
  written.clear();
  vel::ViewArchive(arc);
  EXPECT_NE(written.find("T.ARC (ARC/PAK/ARC7)\n"), std::string::npos) << written;
  EXPECT_NE(written.find("<1>" + std::string(42, '\xC4') + " " + std::string(10, '\xC4')),
            std::string::npos);
  EXPECT_NE(written.find("a.txt"), std::string::npos);
  // The last 8 characters are a prompt with no text: a finished listing waits too.
  EXPECT_EQ(written.substr(written.size() - 8), "[enter:]") << written;

  vel::HatchWayActive = true;
  written.clear();
  vel::ViewArchive(zip_less);
  EXPECT_EQ(written.find("[enter:"), std::string::npos) << written;
  // The refusal is still shown, now through a plain write hook.
  EXPECT_EQ(written.rfind("|", 0), 0u);
  written.clear();
  vel::ViewArchive(arc);
  EXPECT_NE(written.find("a.txt"), std::string::npos);
  EXPECT_EQ(written.find("[enter:"), std::string::npos) << written;
  // Nothing at all for an empty name or the area's directory itself.
  written.clear();
  vel::ViewArchive("  ");
  vel::ViewArchive(dir.path().string());
  EXPECT_EQ(written, "");
}

} // namespace
