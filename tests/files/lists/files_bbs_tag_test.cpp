// The tagging query over a listing and the download checks of each file.
#include <gtest/gtest.h>

#include <algorithm>

#include "files/files_support.h"
#include "files/lists/files_bbs.h"
#include "foundation/global_state.h"

namespace vel {
namespace {

struct TagQuery : veltest::FileAreaFixture {
  // Ten listed files: f01.zip, f02.txt, f03.zip, ... (odd numbers .zip).
  void SetUp() override {
    FileAreaFixture::SetUp();
    std::string list;
    for (int i = 1; i <= 10; ++i) {
      const std::string name =
          "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + (i % 2 ? ".zip" : ".txt");
      AddFile(name, 2048);
      list += UpCaseStr(name) + " file\n";
    }
    WriteList(list);
    bool any = false;
    NewCurrentFileList();
    ListFiles("*.*", "", true, any, false); // keeps the list for the query
    out.clear();
  }
  std::vector<std::string> Tagged() const {
    std::vector<std::string> names;
    for (int32_t i = 0; i < TagList.Count; ++i)
      names.push_back(PathFileName(static_cast<TTagEntry*>(TagList.At(i))->FileName));
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Query(const std::string& answer) {
    TagList.Done();
    TaggedBytes = 0;
    lines_typed = {answer};
    EXPECT_TRUE(TagFilesQuery());
    return Tagged();
  }
};

TEST_F(TagQuery, NumbersRangesAndMasks) {
  using V = std::vector<std::string>;
  const std::string forty(40, '9');
  struct Case {
    std::string answer;
    V tagged;
  } cases[] = {
      {"1-3,7 *.zip", {"f01.zip", "f02.txt", "f03.zip", "f05.zip", "f07.zip", "f09.zip"}},
      {"5-2", {}},                               // a range that runs backwards tags nothing
      {"-3", {"f01.zip", "f02.txt", "f03.zip"}}, // a missing first number is 0
      {"10 11 0", {"f10.txt"}},                  // beyond the list: nothing
      {forty, {}},                               // 40 digits: clamped, no overflow
      {"9-" + forty, {"f09.zip", "f10.txt"}},    // the range ends with the list
      {"2 2", {"f02.txt"}},                      // tagged twice: one entry
  };
  for (const Case& c : cases)
    EXPECT_EQ(Query(c.answer), c.tagged) << c.answer;
  Query("2 2");
  EXPECT_EQ(TaggedBytes, 2048);
  lines_typed = {"  "};
  EXPECT_FALSE(TagFilesQuery()); // an empty answer ends the queries
}

TEST_F(TagQuery, DownloadChecks) {
  // 2048 bytes are 2 KB; the limit must stay above what is downloaded.
  struct Case {
    const char* what;
    int32_t limit_kb, today_kb;
    int32_t seconds_left;
    bool local;
    const char* list_line; // the files.bbs line of F01.ZIP
    int32_t to_event;      // -1: no event
    bool tagged;
    const char* message;
  } cases[] = {
      {"under the limit", 10, 7, 3600, false, "F01.ZIP file", -1, true, ""},
      {"limit exactly reached", 10, 8, 3600, false, "F01.ZIP file", -1, false, "Over the limit"},
      {"free passes the limit", 10, 8, 3600, false, "F01.ZIP file [FREE]", -1, true, ""},
      {"free passes the time", 1000, 0, 0, false, "F01.ZIP file [FREE]", -1, true, ""},
      {"no time left", 1000, 0, 0, false, "F01.ZIP file", -1, false, "Not enough time"},
      {"local passes the time", 1000, 0, 0, true, "F01.ZIP file", -1, true, ""},
      {"local not the limit", 10, 8, 3600, true, "F01.ZIP file", -1, false, "Over the limit"},
      // 2 KB at 2400 bps need 8.5 s; an event in 5 minutes leaves 70 KB.
      {"event far enough", 1000, 0, 3600, false, "F01.ZIP file", 300, true, ""},
      {"event too near", 1000, 74, 3600, false, "F01.ZIP file", 300, false, "Not enough time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteList(std::string(c.list_line) + "\n");
    CurrentUser.DLLimitKB = c.limit_kb;
    CurrentUser.TodayKB = c.today_kb;
    CurrentUser.SecondsLeft = c.seconds_left;
    LocalMode = c.local;
    HookTable.HookGetConnectSpeed = [] { return int32_t{2400}; };
    const int32_t ev = c.to_event;
    HookSecondsToEvent = [ev] { return ev; };
    out.clear();
    EXPECT_EQ(Query("1"),
              c.tagged ? std::vector<std::string>{"f01.zip"} : std::vector<std::string>{});
    EXPECT_EQ(out.find(c.message) != std::string::npos, true) << out;
    if (c.tagged) {
      EXPECT_EQ(static_cast<TTagEntry*>(TagList.At(0))->FreeDownload,
                std::string(c.list_line).find("[FREE]") != std::string::npos);
    }
    EXPECT_EQ(TagRefusalShown(), !c.tagged);
  }
}

// A file already in the list (here restored from the last call) is not
// counted a second time: tagging it again near the limit is no refusal.
TEST_F(TagQuery, AFileAlreadyTaggedIsNotCountedTwice) {
  TagList.Done();
  TTagEntry restored{};
  restored.FileName = static_cast<const TListedFile*>(ListedFileAt(0))->FileName;
  restored.FileArea = -10;
  restored.FileSize = 2048;
  TagList.Insert(CopyTagRecord(restored));
  TaggedBytes = 2048;
  CurrentUser.DLLimitKB = 10;
  CurrentUser.TodayKB = 6; // 6 + 2 in the list: no room for another 2 KB file
  lines_typed = {"1"};
  out.clear();
  EXPECT_TRUE(TagFilesQuery());
  EXPECT_FALSE(TagRefusalShown()) << out;
  EXPECT_EQ(TagList.Count, 1);
  EXPECT_EQ(TaggedBytes, 2048);
  lines_typed = {"2"};
  EXPECT_TRUE(TagFilesQuery());
  EXPECT_TRUE(TagRefusalShown()) << out;
  EXPECT_EQ(TagList.Count, 1);
}

TEST_F(TagQuery, SecurityAndSpeedAreToldOncePerQuery) {
  CurrentFileArea.DlLevel = 200;
  EXPECT_EQ(Query("1 2 3"), std::vector<std::string>{});
  EXPECT_EQ(out.find("Security too low"), out.rfind("Security too low")) << out;
  EXPECT_NE(out.find("Security too low"), std::string::npos);
  CurrentFileArea.DlLevel = 0;
  CurrentFileArea.MinSpeed = 9600;
  HookTable.HookGetConnectSpeed = [] { return int32_t{2400}; };
  out.clear();
  EXPECT_EQ(Query("1 2"), std::vector<std::string>{});
  EXPECT_EQ(out.find("Too slow"), out.rfind("Too slow"));
  LocalMode = true; // a local session is never too slow
  EXPECT_EQ(Query("1"), std::vector<std::string>{"f01.zip"});
}

TEST_F(TagQuery, AFileGoneSinceTheListingIsSkippedSilently) {
  std::filesystem::remove(dir.path() / "files" / "f01.zip");
  EXPECT_EQ(Query("1 2"), std::vector<std::string>{"f02.txt"});
  EXPECT_EQ(out.find("f01"), std::string::npos);
}

using FreeFixture = veltest::FileAreaFixture;
TEST_F(FreeFixture, IsFreeDownloadComparesTheFirstWord) {
  WriteList("ABCDEFGHIJKLMN.ZIP a long name [FREE]\n"
            "SHORT.ZIP    not free\n"
            "LONGER-THAN-TWELVE.ZIP [FREE]\n"
            " INDENTED.ZIP [FREE] a comment, not an entry\n");
  struct Case {
    const char* name;
    bool free_dl;
  } cases[] = {
      {"ABCDEFGHIJKLMN.ZIP", true},
      {"ABCDEFGHIJKL", false}, // the first twelve columns of a longer name
      {"abcdefghijklmn.zip", true},
      {"SHORT.ZIP", false},
      {"LONGER-THAN-TWELVE.ZIP", true},
      {"INDENTED.ZIP", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsFreeDownload(c.name), c.free_dl) << c.name;
  MainConfig.DLFREE_KEY = "";
  EXPECT_FALSE(IsFreeDownload("ABCDEFGHIJKLMN.ZIP")); // no key: nothing is free
}

} // namespace
} // namespace vel
