// Unit Protocol.
// The caller's side of the transfers: the download command with its tag-list
// display and removal, and the copies of a local session.
#include <algorithm>
#include <cmath>

#include "files/lists/file_search.h"
#include "files/lists/files_bbs.h"
#include "foundation/config/area_selection.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "line/callerio/caller_io.h"
#include "line/multiline/last_callers.h"
#include "platform/application.h"
#include "session/prompts.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

namespace {

constexpr uint8_t kText = ofMacros | ofColors | ofBars;

std::string P(int n) { return GetPrompt(n); }
bool Terminated() { return plat::Application().Terminated(); }
void Write(const std::string& s) { HookTable.HookWriteStr(s, kText); }
void Line(const std::string& s) { HookTable.HookWriteLine(s, kText); }
// The index counts from 0, while the numbers the caller sees and types count from 1.
TTagEntry* TagAt(int32_t i) { return static_cast<TTagEntry*>(TagList.At(i)); }

std::string ReceiveDirOf() { return TransferReceiveDir(); }

// Tells whether dropping a tag may also erase its file. Both an owner and the private upload
// directory are required, so untagging an ordinary area file leaves the file on disk. The
// directories are compared in upper case with a closing separator.
bool InPrivUploads(const TTagEntry& e) {
  const std::string dir = UpCaseStr(AddBackSlash(PathDirectory(e.FileName)));
  return !e.Owner.str().empty() &&
         dir == UpCaseStr(AddBackSlash(MainConfig.PRIV_UPLOADS_DIR.str()));
}

void LocalCopyIn(const TSearchRec& found, const std::string& source_dir) {
  const std::string target = AddBackSlash(ReceiveDirOf()) + found.Name;
  if (!IsFilePresent(target) || MainConfig.UPLOAD_OVERWRITE != 0) {
    Write(P(157) + TrimSpaces(DisplayPath(AddBackSlash(source_dir) + found.Name, 30)) + "...");
    // Set before the copy, because in a local session LogTransferEvent takes the name and the size
    // it books from LocalFileName. Event 1 books the upload, event 2 records a failed one.
    LocalFileName = target;
    if (CopyFileTo(AddBackSlash(source_dir) + found.Name, target, true)) {
      Line(P(159));
      LogTransferEvent(1);
    } else {
      Line(P(160));
      LogTransferEvent(2);
    }
  } else {
    HookTable.HookPressEnter(P(82) + found.Name + P(200));
  }
}

} // namespace

namespace {
// The width of an answer's field after a prompt on a row of its own: it
// ends before the screen's last column and scrolls for the longer answers.
int FieldAfter(const std::string& prompt) {
  // A prompt showing 30 columns leaves a field of 49. Colour codes take no columns, so they are
  // stripped before counting, and a prompt of 79 or more still leaves one column.
  return std::max(1, 79 - static_cast<int>(StripColorCodes(prompt, true).size()));
}
} // namespace

// ---- local sessions ----

bool LocalDownload() {
  // Returns true once the copying has begun. On false TransferFiles returns at once, without its
  // closing steps, so the early exits for an empty or unknown directory call FinishTransfer
  // themselves.
  SetAppTitle("local mode download");
  Line("|" + P(151));
  Write(P(154));
  std::string dir;
  HookTable.HookInputLine(dir, 80, FieldAfter(P(154)), efEmptyOk | efScroll);
  if (Terminated())
    return false;
  // The sysop's directory is taken as typed: names here keep their case.
  dir = TrimSpaces(dir);
  if (dir.empty()) {
    FinishTransfer();
    return false;
  }
  if (!DirExists(dir)) {
    HookTable.HookPressEnter(P(155));
    FinishTransfer();
    return false;
  }
  if (!DirectTransfer)
    CollectTaggedDescriptions();
  // A single named file first; NextFileToSend offers it, then the tag list.
  while (NextFileToSend(LocalFileName)) {
    // NextFileToSend has just set LocalFileName and CurrentTagIndex. The copy uses the first, and
    // event 5 uses the second to book the right tag, so no other step may change them in between.
    LocalCopyOut(dir);
    if (Terminated())
      break;
  }
  return true;
}

// Copies LocalFileName into the directory under its own name. Event 5 books the file as sent,
// which marks its tag for removal; event 6 only logs the failure and leaves the tag unbooked.
void LocalCopyOut(const std::string& TargetDir) {
  Write(P(157));
  Line(TrimSpaces(DisplayPath(LocalFileName, 30)));
  Write(P(158));
  Line(TargetDir + "...");
  if (CopyFileTo(LocalFileName, AddBackSlash(TargetDir) + PathFileName(LocalFileName), true)) {
    Line(P(159));
    LogTransferEvent(5);
  } else {
    Line(P(160));
    LogTransferEvent(6);
  }
}

void LocalUpload() {
  SetAppTitle("local mode upload");
  Line("|" + P(152));
  Write(P(153));
  std::string spec;
  HookTable.HookInputLine(spec, 80, FieldAfter(P(153)), efEmptyOk | efScroll);
  spec = TrimSpaces(spec);
  if (Terminated() || spec.empty())
    return;
  // The answer may be a single file or a mask, and each match that is not a directory is copied in
  // turn. A hang-up ends the loop after the current file.
  TSearchRec sr;
  const uint8_t attr = faReadOnly | faHidden | faArchive;
  if (FindFirst(spec, attr, sr) != 0) {
    FindClose(sr);
    HookTable.HookPressEnter(P(156));
    return;
  }
  // A search result holds only the bare name, so the directory is taken from the answer; a name
  // without one means the current directory.
  const std::string source_dir = PathDirectory(spec).empty() ? "./" : PathDirectory(spec);
  do {
    if ((sr.Attr & faDirectory) == 0)
      LocalCopyIn(sr, source_dir);
  } while (!Terminated() && FindNext(sr) == 0);
  FindClose(sr);
}

// ---- the download command ----

void ShowTagList(bool clear) {
  (void)clear;
  HookTable.HookClearScreen();
  if (TagList.Count == 0) {
    Line(P(115));
    return;
  }
  LinesShown = 0;
  // The headings below move the user's own area and group to look up names. The selection is kept
  // here and put back after the loop, also when the caller stops at MorePrompt.
  const uint16_t area = CurrentUser.FileArea, group = CurrentUser.FileGroup;
  const TFileAreaRec rec = CurrentFileArea;
  const TAreaGroupRec group_rec = CurrentFileGroup;
  const int32_t rec_no = CurrentFileAreaRecNo;
  // No entry has this area or group, so the first entry gets a heading too.
  int32_t last_area = INT32_MIN, last_group = INT32_MIN;
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const TTagEntry& e = *TagAt(i);
    if (e.FileArea != last_area || e.FileGroup != last_group) {
      last_area = e.FileArea;
      last_group = e.FileGroup;
      HookTable.HookLineBreak();
      // These two area numbers stand for no file area and take their heading from a prompt. A
      // positive number is looked up for the area's name.
      if (e.FileArea == -20 || e.FileArea == -10) {
        Line("     " + HookTable.HookColorCode(MainConfig.LIST_ITEM) +
             P(e.FileArea == -20 ? 189 : 169));
      } else if (e.FileArea > 0) {
        if (e.FileGroup != CurrentUser.FileGroup)
          SetCurrentFileGroup(e.FileGroup);
        if (e.FileArea != CurrentUser.FileArea)
          SetCurrentFileArea(e.FileArea);
        Line(HookTable.HookColorCode(MainConfig.LIST_NUMBER) + PadLeft(NumToStr(e.FileArea), 3) +
             HookTable.HookColorCode(MainConfig.LIST_DOT) + ". " +
             HookTable.HookColorCode(MainConfig.LIST_ITEM) + CurrentFileArea.Name.str());
      }
      LinesShown = static_cast<uint8_t>(LinesShown + 3);
    }
    // The file's name and its sender's are callers' texts: written as they are.
    HookTable.HookWriteStr(HookTable.HookColorCode(MainConfig.FLIST_TAGNUM) +
                               PadLeftCh(NumToStr(i + 1), '0', 3) + " " +
                               HookTable.HookColorCode(MainConfig.FLIST_FILENAME),
                           0);
    std::string text = "  " + PadRightCh(SizeToStr(e.FileSize), ' ', 14);
    if (e.FreeDownload != 0)
      text += P(165);
    if (e.FileArea == -20)
      text += P(190);
    // The row stays inside 79 columns: a long file name or sender's name is
    // cut where it would run past the screen's edge and wrap under the list.
    const std::size_t used = 4 + StripColorCodes(text, true).size();
    const std::size_t room = used < 79 ? 79 - used : 0;
    std::string name = PadRightCh(UpCaseStr(PathFileName(e.FileName)), ' ', 12);
    name.resize(std::min(name.size(), room));
    std::string owner = e.FileArea == -20 ? e.Owner.str() : std::string();
    owner.resize(std::min(owner.size(), room - name.size()));
    HookTable.HookWriteStr(name, ofRaw);
    HookTable.HookWriteStr(text, ofMacros | ofColors);
    HookTable.HookWriteLine(owner, ofRaw);
    if (!MorePrompt())
      break;
  }
  CurrentUser.FileArea = area;
  CurrentUser.FileGroup = group;
  CurrentFileArea = rec;
  CurrentFileGroup = group_rec;
  CurrentFileAreaRecNo = rec_no;
}

// Marks the entry with an exclamation mark instead of deleting it, so the numbers on the caller's
// screen stay valid: the answer 2 3 removes the entries shown as 2 and 3. RemoveSentFiles takes
// the marked entries out later.
void RemoveTagEntry(int32_t n) {
  if (n < 1 || n > TagList.Count)
    return;
  TTagEntry& e = *TagAt(n - 1);
  // A number typed twice finds the mark and stops here, so its bytes are not subtracted from
  // TaggedBytes a second time.
  if (e.FileName == "!")
    return;
  TaggedBytes -= e.FileSize;
  if (InPrivUploads(e))
    EraseFile(e.FileName);
  e.FileName = "!";
}

void RemoveTagEntries() {
  Write(P(116));
  std::string answer;
  HookTable.HookInputLine(answer, 50, 50, 0);
  if (Terminated())
    return;
  const TCharSet delims(" ,");
  const int words = WordCount(answer, delims);
  for (int w = 1; w <= words; ++w) {
    const std::string word = ExtractWord(w, answer, delims).substr(0, 5);
    if (word.empty() || !AllCharsInSet(word, TCharSet("0123456789-")))
      continue;
    const size_t dash = word.find('-');
    if (dash == std::string::npos) {
      RemoveTagEntry(StrToIntDef0(word));
      continue;
    }
    const int32_t from = StrToIntDef0(word.substr(0, dash));
    const int32_t to = StrToIntDef0(word.substr(dash + 1));
    // A range must start at 1 or above and not run backwards: 3-5 removes 3, 4 and 5, while 5-3 is
    // skipped.
    if (from < 1 || to < from)
      continue;
    for (int32_t n = from; n <= to; ++n)
      RemoveTagEntry(n);
  }
  // Called once, after the last word, because it renumbers the list.
  RemoveSentFiles();
}

namespace {

// Adds the files of the current area the caller names.  False when the
// caller left the adding.
void AddFiles() {
  // Goes round again only when nothing typed matched a file. The area's access and speed rules are
  // tested anew on each round before the question.
  for (;;) {
    if (CurrentUser.Security < CurrentFileArea.DlLevel ||
        !FlagsMatch(CurrentUser.Flags.str(), CurrentFileArea.DlFlags.str())) {
      Line(P(10));
      return;
    }
    if (!LocalMode && HookTable.HookGetConnectSpeed() < CurrentFileArea.MinSpeed) {
      HookTable.HookPressEnter(std::string(1, '\x10') + std::string(79, ' ') + '\x10' + P(85));
      return;
    }
    Write(P(118));
    std::string answer;
    HookTable.HookInputLine(answer, 80, FieldAfter(P(118)), efEmptyOk | efScroll);
    if (Terminated())
      return;
    answer = UpCaseStr(TrimSpaces(answer));
    if (answer.empty())
      return;
    const TCharSet delims(" ,");
    const std::string paths = CurrentFileArea.DlPath.str();
    bool any = false;
    const int words = WordCount(answer, delims);
    // This first pass only finds out whether some word matches a file, and stops at the first hit.
    // The pass below searches again and asks about each file.
    for (int w = 1; w <= words && !any; ++w) {
      const std::string name = ExtractWord(w, answer, delims);
      mSearchRec sr;
      // Only bare names and masks: nothing outside the area's directories.
      if (IsBareFileName(name)) {
        MFindFirst(paths, name, faReadOnly | faArchive, sr);
        any = LastFileError == 0;
        MFindClose(sr);
      }
    }
    if (!any) {
      Line(P(119));
      continue;
    }
    for (int w = 1; w <= words; ++w) {
      const std::string name = ExtractWord(w, answer, delims);
      if (!IsBareFileName(name))
        continue;
      mSearchRec sr;
      bool quit = false;
      for (MFindFirst(paths, name, faReadOnly | faArchive, sr); LastFileError == 0 && !quit;
           MFindNext(sr)) {
        const std::string file = sr.Find.Name;
        // A file on disk without an entry in the area's list is passed over silently, so it cannot
        // be tagged by name.
        if (!IsInFilesBbs(file))
          continue;
        ShowFileEntry(file);
        const char yn = HookTable.HookAskYesNoQuit(P(9));
        if (Terminated() || yn == 0) {
          MFindClose(sr);
          return;
        }
        // Quitting ends the matches of this word only, and the next word is still searched. A
        // result of 0 above leaves the adding altogether.
        if (yn == 'q') {
          quit = true;
          break;
        }
        // A file tagged twice would also count twice in TaggedBytes, so it is skipped.
        if (yn != 'y' || IsFileTagged(sr.FullPath))
          continue;
        const int64_t size = sr.Find.Size;
        const bool free_dl = IsFreeDownload(file);
        const int32_t kb_today = CurrentUser.TodayKB;
        // Works in whole kilobytes, each part rounded down, and must stay below the limit: 300 for
        // the file, 500 today and 200 tagged make 1000, which fits a limit of 1001 but not one of
        // 1000. Free files skip the test.
        const bool dl_ok = free_dl || MainConfig.DONTUSEDLLIMITWHENTAGGING != 0 ||
                           size / 1024 + kb_today + TaggedBytes / 1024 < CurrentUser.DLLimitKB;
        if (!dl_ok) {
          HookTable.HookPressEnter(P(120));
          continue;
        }
        // Ten bits on the line are counted for each byte: 28800 bps for 600 seconds is 2880 * 600
        // / 1024 = 1687.5, rounded to 1688 kilobytes.
        const int64_t room =
            std::lround(HookTable.HookGetConnectSpeed() / 10.0 * HookSecondsLeft() / 1024.0);
        const bool time_ok = LocalMode || free_dl || MainConfig.DONTUSETIMELIMITWHENTAGGING != 0 ||
                             (size / 1024 + TaggedBytes / 1024) + kb_today < room;
        if (!time_ok) {
          HookTable.HookPressEnter(P(138));
          continue;
        }
        TTagEntry e{};
        e.FileName = sr.FullPath;
        e.FreeDownload = free_dl ? 1 : 0;
        // The field holds 32 bits, so a file of 3 GB is entered as 2147483647 bytes instead of
        // wrapping to a negative size.
        e.FileSize = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
        e.FileArea = CurrentUser.FileArea;
        e.FileGroup = CurrentUser.FileGroup;
        // The list gets a record of its own, since e lives only for this round. TaggedBytes grows
        // by the same clamped size that RemoveTagEntry later subtracts.
        TagList.Insert(CopyTagRecord(e));
        TaggedBytes += e.FileSize;
      }
      MFindClose(sr);
    }
    return;
  }
}

} // namespace

// Runs the tag list's menu. An empty list skips the menu on the first round and asks for files at
// once; adding, removing, listing and clearing return to the menu, and a transfer ends the
// command.
void DownloadCommand() {
  ShowTagList(false);
  bool add_first = TagList.Count == 0;
  for (;;) {
    int choice = 1;
    if (!add_first) {
      choice = HookTable.HookWaitForKeys(P(193) + std::string(1, '\x10'), "\r" + P(25));
      if (Terminated() || choice == 0)
        return;
    }
    switch (choice) {
    case 1:
      // The choice prompt leaves the cursor at its end: the name is asked
      // on a row of its own.
      if (!add_first)
        HookTable.HookWriteLine("", 0);
      add_first = false;
      AddFiles();
      // Nothing was added to an empty list: there is nothing to do here.
      if (TagList.Count == 0)
        return;
      break;
    case 2:
      // Shown afresh so that the numbers the caller types match the list as it now stands.
      ShowTagList(false);
      HookTable.HookLineBreak();
      RemoveTagEntries();
      break;
    case 3:
      return;
    case 4:
      ShowTagList(false);
      break;
    case 5: {
      // The question goes on a row of its own, not after the choice prompt
      // on its row, past the screen's edge.
      if (CurrentUser.Frames == 0 || HookTable.HookGotoXYCode(1, 1).empty())
        HookTable.HookWriteLine("", 0);
      if (HookTable.HookAskYesNo(P(121), false, 0)) {
        // The private uploads are erased first, while the list still holds their names; Done
        // empties it.
        for (int32_t i = 0; i < TagList.Count; ++i)
          if (InPrivUploads(*TagAt(i)))
            EraseFile(TagAt(i)->FileName);
        TagList.Done();
        TaggedBytes = 0;
      }
      ShowTagList(false);
      break;
    }
    case 6: {
      int32_t count = TagList.Count;
      if (count == 0 && TaggedBytes > 0)
        count = 1;
      if (LocalMode) {
        LogWrite(lvDebug,
                 NumToStr(count) + " files selected, total size: " + SizeToStr(TaggedBytes));
        LogWrite(lvDebug, "Download mode: LOCAL");
      }
      // An empty file spec with direction 0 sends the tag list rather than one named file.
      if (count > 0)
        TransferFiles("", 0, 1);
      else
        HookTable.HookPressEnter("\r" + P(115));
      return;
    }
    default:
      break;
    }
    if (Terminated())
      return;
  }
}

} // namespace vel
