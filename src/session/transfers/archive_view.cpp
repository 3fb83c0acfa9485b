// The archive view command.
#include "session/transfers/archive_view.h"

#include <algorithm>
#include <vector>

#include "files/archives/archive_formats.h"
#include "files/archives/archive_viewer.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/caller_io.h"
#include "platform/application.h"
#include "session/prompts.h"

namespace vel {

namespace {

constexpr int kNameColumns = 42;
constexpr int kSizeColumns = 12;
const char kRule = static_cast<char>(0xC4);

bool Terminated() { return plat::Application().Terminated(); }

// Names and type texts come from the archive, that is from whoever made
// it: they are written as they are, and a control byte in them is shown
// as "_" so that it can never drive the caller's terminal.
std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<uint8_t>(c) < 32 || c == 127)
      c = '_';
  return text;
}

// With HatchWayActive the message is only written; otherwise it goes through the press-Enter
// prompt.
void NotAnArchive() {
  const std::string text = "|" + LangText("NOT_ARCHIVE");
  if (HatchWayActive)
    HookTable.HookWriteStr(text, 7);
  else
    HookTable.HookPressEnter(text);
}

} // namespace

// Line is replaced, not added to. The name is cut to 42 columns after its slashes are turned, and
// then has its control bytes masked.
void FormatArchiveLine(const std::string& Name, const std::string& DateText, uint32_t Unpacked,
                       std::string& Line, uint32_t Packed) {
  std::string name = Name;
  std::replace(name.begin(), name.end(), '/', '\\');
  const std::string date = ConvertDateMask(DateText, "MM-DD-YY", MainConfig.DATE_MASK.str());
  Line = HookTable.HookColorCode(MainConfig.ARCVIEW_FILENAME) +
         Printable(DisplayPath(name, kNameColumns)) + " " +
         HookTable.HookColorCode(MainConfig.ARCVIEW_DATE) + date + " " +
         HookTable.HookColorCode(MainConfig.ARCVIEW_SIZE) +
         PadRightCh(NumToStr(Unpacked), ' ', kSizeColumns) +
         HookTable.HookColorCode(MainConfig.ARCVIEW_COMPRESSED) +
         PadRightCh(NumToStr(Packed), ' ', kSizeColumns);
}

void ViewArchive(const std::string& FileName) {
  const std::string name = TrimSpaces(FileName);
  const std::string dirs = CurrentFileArea.DlPath.str();
  // Without a name or a current area path, or when the name is just that path, there is nothing to
  // open and no message is shown.
  if (name.empty() || dirs.empty() || UpCaseStr(name) == UpCaseStr(dirs))
    return;
  std::vector<std::string> lines;
  ArchiveLineHook = FormatArchiveLine;
  TArchiveViewer* viewer = nullptr;
  if (!DetectArchive(name, viewer)) {
    NotAnArchive();
    return;
  }
  viewer->ScanArchive();
  if (viewer->Damaged) {
    NotAnArchive();
    return;
  }
  // The local vector is reached through a global pointer while the entries are read. The pointer
  // is cleared right after the loop, since it would dangle once this function returns.
  ArchiveLineList = &lines;
  viewer->ReadFirstEntry();
  while (!viewer->EndReached) {
    viewer->EmitEntry();
    viewer->GetEntryName();
    viewer->ReadNextEntry();
  }
  ArchiveLineList = nullptr;

  HookTable.HookWriteLine("", 0);
  HookTable.HookWriteStr(LangText("ARCNAME"), 7);
  HookTable.HookWriteStr(Printable(UpCaseStr(PathFileName(name))), ofRaw);
  HookTable.HookWriteLine(" (" + Printable(viewer->TypeText) + ")", ofRaw);
  HookTable.HookWriteLine(LangText("ARC_HEAD"), 7);
  // A mask of ten characters such as MM-DD-YYYY needs a rule of ten; other masks get eight.
  const bool long_date = MainConfig.DATE_MASK.str().size() == 10;
  HookTable.HookWriteStr(HookTable.HookColorCode(MainConfig.LIST_SEPARATOR), 0);
  // The rules match the entry columns: 42 + 1 + 8 + 1 + 11 + 1 + 12 makes 76 columns, or 78 with a
  // long date.
  HookTable.HookWriteLine(std::string(42, kRule) + " " + std::string(long_date ? 10 : 8, kRule) +
                              " " + std::string(11, kRule) + " " + std::string(12, kRule),
                          0);
  // The page count starts at 3 for the heading already on the screen, so the first MorePrompt
  // pause does not push it away.
  ResetLineCount(3);
  for (const std::string& line : lines) {
    // The colour codes were already expanded by FormatArchiveLine, so the row is written raw and a
    // bar or macro inside a file name stays plain text.
    HookTable.HookWriteLine(line, ofRaw);
    if (!MorePrompt() || Terminated())
      return;
  }
  if (!HatchWayActive && !Terminated())
    HookTable.HookPressEnter("");
}

} // namespace vel
