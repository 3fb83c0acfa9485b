// Last callers and the system record: today's calls only, the booking of a
// call's counts under the lock by several processes at once, a short
// system.vel, and the temporary copies beside the files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/macro_dictionary.h"
#include "line/multiline/last_callers.h"
#include "support/tempdir.h"

namespace {

using namespace vel;

class LastCall : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("flags"));
    MainConfig.PATH = dir.file("");
    MainConfig.FlagsDir = dir.file("flags/");
    MainConfig.BBS_MIDNIGHT = 0;
    NodeNumber = 1;
  }
  std::vector<TLastCallRec> Records() {
    std::vector<TLastCallRec> out;
    std::ifstream in(dir.file("lastcall.vel"), std::ios::binary);
    TLastCallRec r{};
    while (in.read(reinterpret_cast<char*>(&r), sizeof r))
      out.push_back(r);
    return out;
  }
  TUserRec User(const std::string& name) {
    TUserRec u{};
    u.Name = name;
    return u;
  }
  // PATH and FLAGSDIR are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
};

TEST_F(LastCall, FirstCallOfANewDayLeavesOneRecord) {
  for (int i = 0; i < 3; ++i)
    AddLastCaller(User("Old Caller"), 1, "10:00", TodayDays() - 1, 5, 0, 0);
  AddLastCaller(User("John Smith"), 2, "00:01", TodayDays(), 7, 12, 34);
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Name.str(), "John Smith");
  EXPECT_EQ(recs[0].Line, 2);
  EXPECT_EQ(recs[0].Minutes, 7);
  EXPECT_EQ(recs[0].KbReceived, 12);
  EXPECT_EQ(recs[0].KbSent, 34);
  // The copy is made beside the file and gone once it replaced it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("lastcall.v$$")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("flags/lcfile.vbf")));

  TLastCallRec r{};
  ASSERT_TRUE(LastCallersRead(r, 0));
  EXPECT_TRUE(LastCallersRead(r, 2));
  EXPECT_FALSE(LastCallersRead(r, 2));
  LastCallersRead(r, 3);
  EXPECT_FALSE(std::filesystem::exists(dir.file("flags/lcfile.vbf")));
}

TEST_F(LastCall, TheFileIsReadableByTheBoardUserOnly) {
  veltest::UsualUmask umask;
  AddLastCaller(User("John Smith"), 2, "00:01", TodayDays(), 7, 12, 34);
  EXPECT_EQ(veltest::ModeOf(dir.file("lastcall.vel")), 0600);
}

TEST_F(LastCall, ShortSystemFileIsErasedAndCountsStayZero) {
  std::ofstream(dir.file("system.vel")) << "abc";
  TSysRecord rec{};
  rec.Calls = 99;
  EXPECT_FALSE(ReadSysRecord(rec, dir.file("system.vel")));
  EXPECT_EQ(rec.Calls, 99) << "the target is left alone";
  EXPECT_FALSE(std::filesystem::exists(dir.file("system.vel")));
}

// Two processes book their calls at the same time: no call is lost from
// either file.
TEST_F(LastCall, TwoProcessesBookingAtOnceLoseNothing) {
  constexpr int kCalls = 40;
  TSysRecord zero{};
  ASSERT_TRUE(WriteSysRecord(zero, dir.file("system.vel")));
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = fork();
    if (kids[k] == 0) {
      NodeNumber = static_cast<uint8_t>(k + 1);
      for (int i = 0; i < kCalls; ++i) {
        AddLastCaller(User("Caller " + std::to_string(k)), NodeNumber, "12:00", TodayDays(), 1, 0,
                      0);
        // Each process read the totals at its start, then counts a call.
        SysStatsAtStart = SysStats = TSysRecord{};
        SysStats.Calls = 1;
        SysStats.Uploads = 2;
        if (!BookSysStats(dir.file("system.vel")))
          _exit(1);
      }
      _exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(Records().size(), 2u * kCalls);
  TSysRecord total{};
  ASSERT_TRUE(ReadSysRecord(total, dir.file("system.vel")));
  EXPECT_EQ(total.Calls, 2 * kCalls);
  EXPECT_EQ(total.Uploads, 4 * kCalls);
}

// The booking adds this call's counts to what the other lines stored
// meanwhile, never writes back the totals read at start-up.
TEST_F(LastCall, BookingKeepsOtherLinesCounts) {
  TSysRecord start{};
  start.Calls = 10;
  ASSERT_TRUE(WriteSysRecord(start, dir.file("system.vel")));
  SysStatsAtStart = SysStats = start;
  TSysRecord other = start;
  other.Calls = 15; // five calls on other lines during this one
  other.MsgsPosted = 3;
  ASSERT_TRUE(WriteSysRecord(other, dir.file("system.vel")));
  SysStats.Calls += 1;
  SysStats.Downloads += 2;
  ASSERT_TRUE(BookSysStats(dir.file("system.vel")));
  TSysRecord got{};
  ASSERT_TRUE(ReadSysRecord(got, dir.file("system.vel")));
  EXPECT_EQ(got.Calls, 16);
  EXPECT_EQ(got.MsgsPosted, 3);
  EXPECT_EQ(got.Downloads, 2);
  // A second booking of the same process adds nothing twice.
  ASSERT_TRUE(BookSysStats(dir.file("system.vel")));
  ASSERT_TRUE(ReadSysRecord(got, dir.file("system.vel")));
  EXPECT_EQ(got.Calls, 16);
}

} // namespace

namespace {

TEST(UserMacros, NamePartsAndMaskedPassword) {
  struct Case {
    const char* name;
    const char* first;
    const char* last;
  } cases[] = {
      {"John Smith", "John", "Smith"},
      {"Madonna", "Madonna", "Madonna"}, // one word: the last name is the name
      {"Jean Luc Picard", "Jean", "Luc Picard"},
  };
  for (const auto& c : cases) {
    vel::CurrentUser = {};
    vel::CurrentUser.Name = c.name;
    vel::RefreshUserMacros();
    vel::TMacroDict* dict = vel::CallerOutput().Dict;
    ASSERT_NE(dict, nullptr);
    ASSERT_NE(dict->Find("FNAM"), nullptr);
    EXPECT_EQ(dict->Find("NAME")->Value, c.name);
    EXPECT_EQ(dict->Find("FNAM")->Value, c.first) << c.name;
    EXPECT_EQ(dict->Find("LNAM")->Value, c.last) << c.name;
    // The password exists only as a hash: nothing of it is shown.
    EXPECT_EQ(dict->Find("PSWD")->Value, "");
  }
}

} // namespace
