// Current area and group selection: the numbers a caller sees map to the
// records of the areas the caller may see, hidden ones never counted.
#include "foundation/config/area_selection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "foundation/config/area_definitions.h"
#include "foundation/global_state.h"
#include "support/tempdir.h"

using namespace vel;

namespace {

class SelectionTest : public ::testing::Test {
protected:
  void SetUp() override {
    saved_config_ = MainConfig;
    saved_user_ = CurrentUser;
    NodeNumber = 1;
    MainConfig.MSGGROUPS_FILE = "";
    MainConfig.FILEGROUPS_FILE = "";
    FirstVisibleMsgGroup(); // no group current
    FirstVisibleFileGroup();
    CurrentMsgArea = TMsgAreaRec{};
    CurrentFileArea = TFileAreaRec{};
    CurrentMsgAreaRecNo = CurrentFileAreaRecNo = 0;
    VisibleMsgAreas = VisibleFileAreas = 0;
    Caller(10, "");
    CurrentUser.MsgArea = 0;
    CurrentUser.FileArea = 0;
  }
  void TearDown() override {
    MainConfig = saved_config_;
    CurrentUser = saved_user_;
  }

  static void Caller(uint16_t level, const char* flags) {
    CurrentUser.Security = level;
    CurrentUser.Flags = flags;
  }
  void MsgAreas(const std::string& text) {
    MainConfig.MSGAREAS_FILE = dir_.write("msgareas.ctl", text);
  }
  void MsgGroups(const std::string& text) {
    MainConfig.MSGGROUPS_FILE = dir_.write("msggroups.ctl", text);
  }

  // The definitions files are control values of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};

private:
  TMainConfig saved_config_;
  TUserRec saved_user_;
};

// Records 1 and 2 hidden by level, 4 by a forbidden flag, 6 without a name;
// the caller sees records 3, 5 and 7 as areas 1, 2 and 3.
const char* kMixedAreas = "[1]\nNAME \"Sysop only\"\nSHOW_SECURITY 100\n"
                          "[2]\nNAME \"Staff\"\nSHOW_SECURITY 50\n"
                          "[3]\nNAME \"General\"\nSHOW_SECURITY 10\n"
                          "[4]\nNAME \"Not for X\"\nSHOW_SECURITY 10 x\n"
                          "[5]\nNAME \"Chat\"\n"
                          "[6]\nSHOW_SECURITY 0\n"
                          "[7]\nNAME \"Files talk\"\nSHOW_SECURITY 5\n";

TEST_F(SelectionTest, VisibleNumbersSkipHiddenAreas) {
  MsgAreas(kMixedAreas);
  Caller(10, "X");
  SetCurrentMsgGroup(0); // no group file: counts the areas of "no group"
  ASSERT_EQ(VisibleMsgAreas, 3);
  struct Case {
    int32_t visible;
    int32_t record;
    const char* name;
  } cases[] = {{1, 3, "General"}, {2, 5, "Chat"}, {3, 7, "Files talk"}};
  for (const auto& c : cases) {
    SetCurrentMsgArea(c.visible);
    EXPECT_EQ(CurrentMsgAreaRecNo, c.record) << c.visible;
    EXPECT_EQ(CurrentMsgArea.Name, c.name) << c.visible;
    EXPECT_EQ(+CurrentUser.MsgArea, c.visible);
    EXPECT_EQ(MsgAreaRecNo(1, c.visible), c.record) << c.visible;
  }
  EXPECT_EQ(MsgAreaRecNo(1, 99), 3); // beyond the areas: the first

  // A caller without the forbidden flag sees record 4 as well.
  Caller(10, "");
  CountVisibleMsgAreas();
  EXPECT_EQ(VisibleMsgAreas, 4);
  EXPECT_EQ(MsgAreaRecNo(1, 2), 4);
}

TEST_F(SelectionTest, StoredNumberAndNumbersThatNoLongerExist) {
  MsgAreas(kMixedAreas);
  Caller(10, "X");
  CurrentUser.MsgArea = 2;
  SetCurrentMsgGroup(0);
  SetCurrentMsgArea(0); // the stored number
  EXPECT_EQ(CurrentMsgAreaRecNo, 5);

  SetCurrentMsgArea(9); // no such area: the current one stays
  EXPECT_EQ(CurrentMsgAreaRecNo, 5);
  EXPECT_EQ(+CurrentUser.MsgArea, 2);

  CurrentMsgAreaRecNo = 0; // none current: the first visible one
  CurrentMsgArea = TMsgAreaRec{};
  SetCurrentMsgArea(9);
  EXPECT_EQ(CurrentMsgAreaRecNo, 3);
  EXPECT_EQ(+CurrentUser.MsgArea, 1);

  // Areas removed since they were counted: the first visible one, not none.
  SetCurrentMsgArea(3);
  MsgAreas("[1]\nNAME \"Only\"\n");
  SetCurrentMsgArea(3);
  EXPECT_EQ(CurrentMsgArea.Name, "Only");
  EXPECT_EQ(+CurrentUser.MsgArea, 1);
  EXPECT_EQ(VisibleMsgAreas, 1);
}

TEST_F(SelectionTest, NothingVisibleMeansNoArea) {
  MsgAreas("[1]\nNAME \"Sysop only\"\nSHOW_SECURITY 100\n");
  SetCurrentMsgGroup(0);
  EXPECT_EQ(VisibleMsgAreas, 0);
  SetCurrentMsgArea(1);
  EXPECT_EQ(CurrentMsgAreaRecNo, 0);
  EXPECT_TRUE(CurrentMsgArea.Name.empty());
  EXPECT_EQ(MsgAreaRecNo(1, 1), 0);

  MainConfig.MSGAREAS_FILE = dir_.file("gone.ctl");
  CurrentUser.MsgArea = 0;
  SetCurrentMsgArea(1);
  EXPECT_EQ(CurrentMsgAreaRecNo, 0);
}

TEST_F(SelectionTest, GroupFilter) {
  MsgAreas("[1]\nNAME \"Local one\"\nGROUP LOCAL\n"
           "[2]\nNAME \"Fido one\"\nGROUP fido\n"
           "[3]\nNAME \"Everywhere\"\n"
           "[4]\nNAME \"Both\"\nGROUP fido, local\n");
  MsgGroups("[G1]\nNAME \"Local\"\nGROUP_TAG LOCAL\n"
            "[G2]\nNAME \"Fido\"\nGROUP_TAG FIDO\n"
            "[G3]\nNAME \"All\"\n");
  struct Case {
    int32_t group;
    int32_t visible;
    int32_t second_record; // the caller's area 2 in that group
  } cases[] = {{1, 3, 3}, {2, 3, 3}, {3, 4, 2}};
  for (const auto& c : cases) {
    SetCurrentMsgGroup(c.group);
    EXPECT_EQ(+CurrentUser.MsgGroup, c.group);
    EXPECT_EQ(VisibleMsgGroups, 3);
    EXPECT_EQ(VisibleMsgAreas, c.visible) << "group " << c.group;
    SetCurrentMsgArea(2);
    EXPECT_EQ(CurrentMsgAreaRecNo, c.second_record) << "group " << c.group;
    EXPECT_EQ(MsgAreaRecNo(c.group, 2), c.second_record) << "group " << c.group;
  }
  EXPECT_EQ(MsgAreaRecNo(7, 2), 3); // no such group: the first
}

TEST_F(SelectionTest, HiddenGroupsComeFirst) {
  MsgAreas("[1]\nNAME \"A\"\n");
  MsgGroups("[G1]\nNAME \"Staff\"\nGROUP_TAG STAFF\nSHOW_SECURITY 50\n"
            "[G2]\nNAME \"Flag\"\nGROUP_TAG FLAG\nSHOW_SECURITY 0 F\n"
            "[G3]\nNAME \"Public\"\nGROUP_TAG PUBLIC\n");
  for (int32_t n : {3, 1, 0}) {
    CurrentUser.MsgGroup = 0;
    SetCurrentMsgGroup(n);
    EXPECT_EQ(CurrentMsgGroup.Name, "Public") << n;
    EXPECT_EQ(+CurrentUser.MsgGroup, 1) << n;
    EXPECT_EQ(VisibleMsgGroups, 1) << n;
  }
  Caller(10, "F");
  SetCurrentMsgGroup(2);
  EXPECT_EQ(CurrentMsgGroup.Name, "Public");

  MsgGroups("[G1]\nNAME \"Staff\"\nSHOW_SECURITY 50\n");
  FirstVisibleMsgGroup();
  EXPECT_TRUE(CurrentMsgGroup.Name.empty());
  EXPECT_EQ(+CurrentUser.MsgGroup, 0);
}

TEST_F(SelectionTest, FileAreasAndGroups) {
  MainConfig.FILEAREAS_FILE = dir_.write("fileareas.ctl", "[1]\nNAME \"Hidden\"\nSHOW_SECURITY 20\n"
                                                          "[2]\nNAME \"Games\"\nGROUP GAMES\n"
                                                          "[3]\nNAME \"Tools\"\nGROUP TOOLS\n");
  MainConfig.FILEGROUPS_FILE =
      dir_.write("filegroups.ctl", "[T]\nNAME \"Tools\"\nGROUP_TAG TOOLS\n");
  SetCurrentFileGroup(1);
  EXPECT_EQ(CurrentFileGroup.GroupTag, "TOOLS");
  EXPECT_EQ(VisibleFileAreas, 1);
  SetCurrentFileArea(1);
  EXPECT_EQ(CurrentFileAreaRecNo, 3);
  EXPECT_EQ(+CurrentUser.FileArea, 1);
}

// Another node's sysop rewrites a definitions file while this node walks
// the areas (another process, the file's date moved on as an editor's
// would be): the walk sees the change within a second, the next walk at
// once.
TEST_F(SelectionTest, DefinitionsChangedByAnotherProcessReachAWalk) {
  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  struct Case {
    const char* what;
    const char* defs;
    int32_t visible;    // the caller's areas after the change
    const char* second; // the caller's area 2 after it
  } cases[] = {
      {"an area renamed", "[1]\nNAME \"One\"\n[2]\nNAME \"Renamed\"\n", 2, "Renamed"},
      {"an area added before", "[0]\nNAME \"New\"\n[1]\nNAME \"One\"\n[2]\nNAME \"Two\"\n", 3,
       "One"},
      {"an area hidden", "[1]\nNAME \"One\"\nSHOW_SECURITY 90\n[2]\nNAME \"Two\"\n", 1, "Two"},
  };
  int age = 0;
  for (const auto& c : cases) {
    for (bool next_walk : {false, true}) {
      const std::string defs = dir_.file("msgareas.ctl");
      MsgAreas("[1]\nNAME \"One\"\n[2]\nNAME \"Two\"\n");
      fs::last_write_time(defs, fs::file_time_type::clock::now() - std::chrono::hours(++age));
      auto walk = std::make_unique<TAreaWalk>();
      SetCurrentMsgGroup(0);
      SetCurrentMsgArea(2);
      ASSERT_EQ(CurrentMsgArea.Name, "Two") << c.what;
      const pid_t pid = fork();
      if (pid == 0) {
        std::ofstream(defs, std::ios::trunc) << c.defs;
        std::error_code ec;
        fs::last_write_time(defs, fs::file_time_type::clock::now() + 2s, ec);
        _exit(0);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      if (next_walk) {
        walk.reset();
        walk = std::make_unique<TAreaWalk>();
      }
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      bool seen = false;
      do {
        CountVisibleMsgAreas();
        if (VisibleMsgAreas >= 2)
          SetCurrentMsgArea(2);
        seen = VisibleMsgAreas == c.visible &&
               (c.visible < 2 || CurrentMsgArea.Name == std::string(c.second));
        if (!seen && next_walk)
          break; // a new walk looks at the dates at once
        if (!seen)
          std::this_thread::sleep_for(50ms);
      } while (!seen && std::chrono::steady_clock::now() < deadline);
      EXPECT_TRUE(seen) << c.what << (next_walk ? ", the next walk" : ", the same walk");
    }
  }
}

// What the caller may see is worked out once for the records in memory; a
// change of the caller's level, flags or group must not keep the old
// answer, in a walk or out of one.
TEST_F(SelectionTest, VisibleAreasFollowTheCallerMidWalk) {
  MsgGroups("[G1]\nNAME \"All\"\n[G2]\nNAME \"Chat\"\nGROUP_TAG CHAT\n");
  // Areas 8 and 9 belong to groups; the others to none, so to every group.
  MsgAreas(std::string(kMixedAreas) + "[8]\nNAME \"Chat only\"\nGROUP CHAT\n"
                                      "[9]\nNAME \"Elsewhere\"\nGROUP ELSE\n");
  const TAreaWalk walk;
  struct Case {
    const char* what;
    uint16_t level;
    const char* flags;
    int32_t group;
    int32_t visible;
  } cases[] = {
      {"level 10", 10, "", 1, 6},
      {"flag X forbids area 4", 10, "X", 1, 5},
      {"level 100 sees all", 100, "", 1, 8},
      {"group CHAT", 100, "", 2, 7},
      {"back to level 10", 10, "", 2, 5},
  };
  for (const auto& c : cases) {
    Caller(c.level, c.flags);
    SetCurrentMsgGroup(c.group);
    EXPECT_EQ(VisibleMsgAreas, c.visible) << c.what;
    SetCurrentMsgArea(c.visible);
    EXPECT_EQ(+CurrentUser.MsgArea, c.visible) << c.what;
  }
}

} // namespace
