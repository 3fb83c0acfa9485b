// The files.bbs writers: upload entries, download counters (also from
// several processes at once) and "file_id.1".
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files/files_support.h"
#include "files/lists/files_bbs.h"
#include "foundation/global_state.h"

namespace vel {
namespace {

using Writers = veltest::FileAreaFixture;

// A short name is padded to 12 characters and followed by a blank, so NEW.ZIP gets six blanks; a
// longer name gets one. CR and LF in a description each become a blank, so its text can't form a
// second entry.
TEST_F(Writers, AppendFilesBbsEntry) {
  struct Case {
    const char* what;
    const char* before; // nullptr: no list
    const char* name;
    const char* desc;
    const char* after;
  } cases[] = {
      {"missing list", nullptr, "NEW.ZIP", "New", "NEW.ZIP      New\n"},
      {"empty list", "", "NEW.ZIP", "New", "NEW.ZIP      New\n"},
      {"unterminated last line", "OLD.ZIP Old", "NEW.ZIP", "New",
       "OLD.ZIP Old\nNEW.ZIP      New\n"},
      {"the list's own line ends", "OLD.ZIP Old\r\n", "NEW.ZIP", "New",
       "OLD.ZIP Old\r\nNEW.ZIP      New\r\n"},
      {"13 characters", "", "ABCDEFGHI.ZIP", "Tool", "ABCDEFGHI.ZIP Tool\n"},
      {"a long Linux name", "", "release-notes-2024.tar.gz", "Notes",
       "release-notes-2024.tar.gz Notes\n"},
      {"line breaks never start an entry", "", "NEW.ZIP", "one\r\nEVIL.ZIP two",
       "NEW.ZIP      one  EVIL.ZIP two\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case leaves a list behind, so it is removed first; otherwise the missing-list case
    // would find the previous one.
    std::filesystem::remove(dir.file("files.bbs"));
    if (c.before != nullptr)
      WriteList(c.before);
    EXPECT_TRUE(AppendFilesBbsEntry(dir.file("files.bbs"), c.name, c.desc));
    EXPECT_EQ(List(), c.after);
  }
}

// A new counter goes after the name, or after size and date in a CD-LIST line, with one blank on
// each side. An existing counter is changed where it stands, and the blanks before it are kept.
TEST_F(Writers, BumpDownloadCounter) {
  struct Case {
    const char* mask;
    bool cd_list;
    const char* line;
    const char* once;
    const char* twice;
  } cases[] = {
      {"[##*]", false, "TOOL.ZIP Tool", "TOOL.ZIP [001] Tool", "TOOL.ZIP [002] Tool"},
      {"[**#]", false, "TOOL.ZIP      Tool", "TOOL.ZIP [  1] Tool", "TOOL.ZIP [  2] Tool"},
      {"[##*]", false, "TOOL.ZIP", "TOOL.ZIP [001]", "TOOL.ZIP [002]"},
      {"[##*]", false, "TOOL.ZIP      [998] Tool", "TOOL.ZIP      [999] Tool",
       "TOOL.ZIP      [000] Tool"}, // 999 + 1 starts again at 0
      {"[##*]", true, "TOOL.ZIP 100 05-03-24 Tool", "TOOL.ZIP 100 05-03-24 [001] Tool",
       "TOOL.ZIP 100 05-03-24 [002] Tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // These lines must come through byte for byte. "tool.zipper" begins with the wanted name, so a
    // match on the start of the line alone would count the wrong entry. The tail has a
    // continuation, a tab and a last line without a line end.
    const std::string head = "; comment\r\n OTHER.ZIP\r\ntool.zipper not this one\r\n";
    const std::string tail = "\r\n" + std::string(30, ' ') + "continued\r\nLAST.ZIP\tx";
    WriteList(head + c.line + tail);
    ASSERT_TRUE(BumpDownloadCounter("tool.zip", dir.file("files.bbs"), c.mask, c.cd_list));
    EXPECT_EQ(List(), head + c.once + tail);
    // The second call uses other letter case and a trailing blank and must reach the same entry.
    // It also has to read back the counter that the first call wrote.
    ASSERT_TRUE(BumpDownloadCounter("TOOL.ZIP ", dir.file("files.bbs"), c.mask, c.cd_list));
    EXPECT_EQ(List(), head + c.twice + tail);
  }
  // No matching entry and no list at all are both reported as false.
  EXPECT_FALSE(BumpDownloadCounter("NONE.ZIP", dir.file("files.bbs"), "[##]", false));
  EXPECT_FALSE(BumpDownloadCounter("X", dir.file("nolist.bbs"), "[##]", false));
}

// One call handles several names. It returns true if at least one was found, so none.zip doesn't
// spoil the batch, but alone it gives false.
TEST_F(Writers, BumpDownloadCountersOfABatch) {
  WriteList("A.ZIP [01] a\r\nB.ZIP b\r\nC.ZIP [05] c\r\nA.ZIP [07] a again\r\n");
  // "a.zip" and "A.ZIP" are one name sent twice, so [01] becomes [03]. C.ZIP goes from [05] to
  // [06], and the later A.ZIP entry stays at [07].
  ASSERT_TRUE(BumpDownloadCounters({"a.zip", "c.zip", "A.ZIP", "none.zip"}, dir.file("files.bbs"),
                                   "[##]", false));
  // A name sent twice counts twice, in its first entry only.
  EXPECT_EQ(List(), "A.ZIP [03] a\r\nB.ZIP b\r\nC.ZIP [06] c\r\nA.ZIP [07] a again\r\n");
  EXPECT_FALSE(BumpDownloadCounters({"none.zip"}, dir.file("files.bbs"), "[##]", false));
}

TEST_F(Writers, TheCopyIsMadeBesideTheList) {
  // A TEMPDIR on another file system, or none at all, never touches the list.
  MainConfig.TEMPDIR = "/proc/";
  WriteList("TOOL.ZIP Tool\n");
  ASSERT_TRUE(BumpDownloadCounter("TOOL.ZIP", dir.file("files.bbs"), "[##]", false));
  EXPECT_EQ(List(), "TOOL.ZIP [01] Tool\n");
  // Nothing is left beside it.
  int entries = 0;
  // Each name that contains "files.bbs" adds one, so a leftover copy named after the list would
  // make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    entries += e.path().filename().string().find("files.bbs") != std::string::npos;
  EXPECT_EQ(entries, 1);
}

// Two processes bump and two append, all on the same list. An update based on an outdated copy
// would lose a count or an entry.
TEST_F(Writers, ProcessesBumpingAndAppendingLoseNothing) {
  WriteList("TOOL.ZIP Tool\n");
  constexpr int kEach = 15;
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each child takes its own node number, as separate nodes would have.
      NodeNumber = static_cast<uint8_t>(k + 1);
      // A failed check in a child wouldn't reach the parent's test result, so success is gathered
      // here and passed on as the exit status.
      bool ok = true;
      for (int i = 0; i < kEach; ++i)
        ok &= k < 2 ? BumpDownloadCounter("TOOL.ZIP", dir.file("files.bbs"), "[###]", false)
                    : AppendFilesBbsEntry(dir.file("files.bbs"),
                                          "N" + std::to_string(k) + "_" + std::to_string(i), "x");
      // Leaves without running destructors or exit handlers, so the child doesn't go through the
      // cleanup that belongs to the parent.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // The list may be read only after the children have ended, or the counts below could be taken
    // too early.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string list = List();
  // Two processes with 15 bumps each give 30.
  EXPECT_EQ(list.substr(0, list.find('\n')), "TOOL.ZIP [030] Tool");
  for (int k = 2; k < 4; ++k)
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(list.find("\nN" + std::to_string(k) + "_" + std::to_string(i) + " "),
                std::string::npos);
}

TEST_F(Writers, FileIdCollectsTheTaggedEntries) {
  MainConfig.DLDESCRIPTIONS = kAskYes;
  MainConfig.DATE_MASK = "DD-MM-YY";
  // TWO.ZIP is never tagged and stands between two entries that are, so copying must stop after
  // ONE.ZIP's continuations. In the result, size and date are gone and lines end in CR LF, but the
  // mark and the indent are kept.
  WriteList("ONE.ZIP 100 05-03-24 First\n+ more of one\n" + std::string(30, ' ') +
            "and more\nTWO.ZIP 200 05-03-24 Second\nTHREE.ZIP 300 05-03-24 Third\n");
  CurrentFileArea.FlistFormat = flCdList;
  auto tag = [](const std::string& path, int32_t area) {
    TTagEntry e{};
    e.FileName = path;
    e.FileSize = 100;
    e.FileArea = area;
    // The record is local to this call, so a copy goes into the list.
    TagList.Insert(CopyTagRecord(e));
  };
  tag("/x/ONE.ZIP", CurrentUser.FileArea = 1);
  tag("/x/THREE.ZIP", 1);
  tag("/x/RESTORED.ZIP", -10); // restored files carry no area: not copied
  // The entries were inserted directly, so the total is set by hand: 3 files of 100 bytes.
  TaggedBytes = 300;
  CollectTaggedDescriptions();
  EXPECT_EQ(veltest::TempDir::read(FileIdPath()), "ONE.ZIP First\r\n+ more of one\r\n" +
                                                      std::string(30, ' ') +
                                                      "and more\r\nTHREE.ZIP Third\r\n");
  // The three tagged files and the generated file_id.1.
  ASSERT_EQ(TagList.Count, 4);
  bool found = false;
  for (int32_t i = 0; i < TagList.Count; ++i) {
    const auto* e = static_cast<TTagEntry*>(TagList.At(i));
    if (e->FileName == FileIdPath()) {
      found = true;
      const int32_t area = e->FileArea; // a packed field
      EXPECT_EQ(e->FreeDownload, 1);
      EXPECT_EQ(area, 0);
    }
  }
  // Without this check the loop would pass unnoticed if no entry had that path.
  EXPECT_TRUE(found);
  EXPECT_EQ(TaggedBytes, 300); // file_id.1 is free and not counted
  // A second download starts a new file_id.1 and keeps one entry of it.
  CollectTaggedDescriptions();
  EXPECT_EQ(TagList.Count, 4);
}

TEST_F(Writers, FileIdWithNoIndentStopsAtTheNextEmptyLine) {
  MainConfig.LONG_DESC_POS = 0; // every line would continue the entry
  // The empty line is the one sign that ONE.ZIP's text is over; without that stop, TWO.ZIP and
  // THREE.ZIP would be copied too. The empty line itself isn't copied.
  WriteList("ONE.ZIP First\nmore of one\n\nTWO.ZIP Second\nTHREE.ZIP Third\n");
  AppendFileIdEntry(dir.file("files.bbs"), "one.zip");
  EXPECT_EQ(veltest::TempDir::read(FileIdPath()), "ONE.ZIP First\r\nmore of one\r\n");
}

} // namespace
} // namespace vel
