// The upgrade manager on a fake clock: which event applies to which call,
// the level arithmetic, bad rules, upgrades for one day recorded and undone
// at a later day's first logon, a record that cannot be written, and the two
// ways of telling the caller.
#include <gtest/gtest.h>

#include "foundation/config/upgrade_rules.h"
#include "foundation/upgrader_support.h"

namespace vel {
namespace {

using veltest::TUpgradeFixtureRec;
using Recs = std::vector<TUpgradeFixtureRec>;

struct Date {
  int year, month, day;
};

TEST_F(UpgraderTest, WhichEventAppliesToWhichCall) {
  const std::string check = "[Check]\nREASON CALL(5)\nCHECK <100 !50\nSECURITY +1\n";
  const std::string call100 = "[Hundred]\nREASON CALL(100)\nSECURITY +7\n";
  const std::string xmas = "[Christmas]\nREASON DATE(25-12-?\?\?\?)\nSECURITY +3\n";
  const std::string birthday = "[Birthday]\nREASON BIRTHDAY\nSECURITY +4\n";
  // The second section has no MODE: it keeps TODAY of the first, which did
  // not apply.
  const std::string inherit =
      "[Never]\nREASON CALL(99)\nMODE TODAY\nSECURITY +5\n[Fifth]\nREASON CALL(5)\nSECURITY +10\n";
  struct Case {
    const char* what;
    std::string rules;
    uint16_t level;
    int32_t calls;
    bool called_today; // an earlier call today
    Date today;
    Date birth; // year 0: no birth date
    uint16_t want;
    bool recorded; // a TODAY upgrade in upgrdat.vel
  } cases[] = {
      {"below 100, not 50", check, 49, 5, false, {2026, 6, 1}, {1980, 7, 3}, 50, false},
      {"50 is left out", check, 50, 5, false, {2026, 6, 1}, {1980, 7, 3}, 50, false},
      {"99 is below 100", check, 99, 5, false, {2026, 6, 1}, {1980, 7, 3}, 100, false},
      {"100 is not below 100", check, 100, 5, false, {2026, 6, 1}, {1980, 7, 3}, 100, false},
      {"the hundredth call", call100, 10, 100, true, {2026, 6, 1}, {1980, 7, 3}, 17, false},
      {"the 99th call", call100, 10, 99, true, {2026, 6, 1}, {1980, 7, 3}, 10, false},
      {"the 101st call", call100, 10, 101, true, {2026, 6, 1}, {1980, 7, 3}, 10, false},
      {"first call of 25 December", xmas, 10, 5, false, {2026, 12, 25}, {1980, 7, 3}, 13, false},
      {"25 December of another year", xmas, 10, 5, false, {2031, 12, 25}, {1980, 7, 3}, 13, false},
      {"second call of 25 December", xmas, 10, 5, true, {2026, 12, 25}, {1980, 7, 3}, 10, false},
      {"a new user's very first call", xmas, 10, 1, true, {2026, 12, 25}, {1980, 7, 3}, 13, false},
      {"24 December", xmas, 10, 5, false, {2026, 12, 24}, {1980, 7, 3}, 10, false},
      {"birthday in a later year", birthday, 10, 5, false, {2026, 7, 3}, {1980, 7, 3}, 14, false},
      {"second call of the birthday", birthday, 10, 5, true, {2026, 7, 3}, {1980, 7, 3}, 10, false},
      {"not the birthday", birthday, 10, 5, false, {2026, 7, 4}, {1980, 7, 3}, 10, false},
      {"no birth date on 1 January", birthday, 10, 5, false, {2027, 1, 1}, {0, 0, 0}, 10, false},
      // A later call of the birthday still gets the events of its call count.
      {"call count on the birthday", check, 10, 5, true, {2026, 7, 3}, {1980, 7, 3}, 11, false},
      {"first call of the birthday, call count",
       check,
       10,
       5,
       false,
       {2026, 7, 3},
       {1980, 7, 3},
       11,
       false},
      {"MODE kept from a skipped section",
       inherit,
       10,
       5,
       true,
       {2026, 6, 1},
       {1980, 7, 3},
       20,
       true},
  };
  for (const auto& c : cases) {
    Today(c.today.year, c.today.month, c.today.day);
    Rules(c.rules);
    std::remove(UpgradeFile().c_str());
    CurrentUser.Security = c.level;
    CurrentUser.Calls = c.calls;
    CurrentUser.LastCallDay = c.called_today ? TodayDays() : TodayDays() - 3;
    CurrentUser.BirthDay =
        c.birth.year == 0 ? 0 : DMYToDays(c.birth.day, c.birth.month, c.birth.year);
    recalcs = 0;
    RunUpgradeManager();
    EXPECT_EQ(Level(), c.want) << c.what;
    EXPECT_EQ(recalcs, c.want != c.level ? 1 : 0) << c.what;
    const Recs want = c.recorded ? Recs{{"Ann Caller", TodayDays(), c.level}} : Recs{};
    EXPECT_EQ(Upgrades(), want) << c.what;
  }
}

TEST_F(UpgraderTest, LevelStaysWithinItsRangeAndBadValuesAreReported) {
  struct Case {
    const char* security;
    uint16_t level, want;
    bool reported;
  } cases[] = {
      {"+10", 10, 20, false},       {"-10", 30, 20, false},
      {"-10", 5, 0, false}, // not 65531
      {"+10", 65530, 65535, false}, {"+99999999", 1, 65535, false},
      {"-99999999", 100, 0, false}, {"70000", 10, 65535, false},
      {"0", 10, 0, false},   // a sysop may lock a caller out on purpose
      {"", 10, 10, false},   // no SECURITY: the caller is only told
      {"abc", 10, 10, true}, // as a number it would be 0: locked out
      {"1O", 10, 10, true},         {"+", 10, 10, true},
      {"+1-", 10, 10, true},
  };
  for (const auto& c : cases) {
    Rules(std::string("[e]\nREASON CALL(5)\nSECURITY ") + c.security + "\n");
    CurrentUser.Security = c.level;
    log.clear();
    RunUpgradeManager();
    EXPECT_EQ(Level(), c.want) << c.security;
    EXPECT_EQ(Logged('!', "UPGRADER.CTL (3): "), c.reported) << c.security << "\n" << Log();
  }
}

TEST_F(UpgraderTest, ABadSectionIsSkippedForTheNextOne) {
  Rules("[bad]\nREASON CALL(5)\nSECURITY ten\n[good]\nREASON CALL(5)\nSECURITY +3\n"
        "[bad check]\nREASON CALL(6)\nCHECK <1OO\nSECURITY +1\n");
  RunUpgradeManager();
  EXPECT_EQ(Level(), 13);
  EXPECT_TRUE(Logged('!', "UPGRADER.CTL (3): ")) << Log();
  CurrentUser.Calls = 6;
  log.clear();
  RunUpgradeManager();
  EXPECT_EQ(Level(), 13);
  EXPECT_TRUE(Logged('!', "UPGRADER.CTL (9): ")) << Log();
}

TEST_F(UpgraderTest, AnUpgradeForTodayIsUndoneAtTheFirstLogonOfALaterDay) {
  Rules("[today]\nREASON CALL(5)\nSECURITY +10\nMODE TODAY\nINFORM_VIA DISPLAY\n"
        "FILENAME /screens/raised\n");
  const int32_t day1 = TodayDays();
  WriteUpgrades({{"Bob Other", day1 - 2, 30}});
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
  EXPECT_EQ(shown, std::vector<std::string>{"/screens/raised"});
  EXPECT_TRUE(Logged('+', "Security level raised by 10")) << Log();
  EXPECT_EQ(Upgrades(), (Recs{{"Bob Other", day1 - 2, 30}, {"Ann Caller", day1, 10}}));

  // A later call the same day keeps it.
  CurrentUser.Calls = 6;
  CurrentUser.LastCallDay = day1;
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
  EXPECT_EQ(Upgrades().size(), 2u);

  // The next day: the old level, its limits and time, and the record gone;
  // another caller's record stays.
  Today(2026, 12, 25);
  CurrentUser.Calls = 7;
  CurrentUser.SecondsLeft = 5;
  recalcs = 0;
  RunUpgradeManager();
  EXPECT_EQ(Level(), 10);
  EXPECT_EQ(int32_t{TodayLimits.TimeLimit}, 30);
  EXPECT_EQ(recalcs, 1);
  EXPECT_EQ(Upgrades(), (Recs{{"Bob Other", day1 - 2, 30}}));
  EXPECT_FALSE(LockFileExists(kUpgradeLock));
}

TEST_F(UpgraderTest, RestoreTakesTheLevelOfARecordWrittenByteByByte) {
  const int32_t today = TodayDays();
  // Names compare without regard to case and blanks around them; records of
  // a damaged tail that is no whole record are left out.
  dir.write("upgrdat.vel", veltest::UpgradeRecBytes({"ANN CALLER ", today - 1, 12}) +
                               veltest::UpgradeRecBytes({"Cy Third", today - 1, 40}) +
                               std::string(20, 'x'));
  Rules("");
  CurrentUser.Security = 22;
  RestoreExpiredUpgrades();
  EXPECT_EQ(Level(), 12);
  EXPECT_EQ(int32_t{CurrentUser.SecondsLeft}, 30 * 60);
  EXPECT_EQ(veltest::TempDir::read(UpgradeFile()),
            veltest::UpgradeRecBytes({"Cy Third", today - 1, 40}));
  // Without a rules file the limits still follow the restored level.
  std::remove(dir.file("upgrader.ctl").c_str());
  WriteUpgrades({{"Ann Caller", today - 1, 100}});
  recalcs = 0;
  RunUpgradeManager();
  EXPECT_EQ(Level(), 100);
  EXPECT_EQ(recalcs, 1);
}

TEST_F(UpgraderTest, ATodayUpgradeThatCannotBeRecordedLeavesTheLevel) {
  Rules("[today]\nREASON CALL(5)\nSECURITY +10\nMODE TODAY\nINFORM_VIA DISPLAY\n"
        "FILENAME /screens/raised\n");
  WriteUpgrades({{"Bob Other", TodayDays() - 2, 30}});
  const std::string before = veltest::TempDir::read(UpgradeFile());
  // The copy beside the file cannot be made.
  std::filesystem::create_directory(dir.file("upgrdat.v$$"));
  std::filesystem::create_directory(dir.file("upgrdat.v$$/keep"));
  RunUpgradeManager();
  EXPECT_EQ(Level(), 10);
  EXPECT_EQ(recalcs, 0);
  EXPECT_TRUE(shown.empty());
  EXPECT_TRUE(Logged('!', "Can't write file " + UpgradeFile())) << Log();
  EXPECT_EQ(veltest::TempDir::read(UpgradeFile()), before);
  // FOREVER needs no record.
  Rules("[ever]\nREASON CALL(5)\nSECURITY +10\n");
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
}

TEST_F(UpgraderTest, TheCallerIsToldByAMessageInTheNamedArea) {
  const std::string body = dir.write("news.txt", "You were upgraded.\n");
  Rules("[msg]\nREASON CALL(5)\nSECURITY 20\nINFORM_VIA AREA(3)\nFILENAME " + body + "\n");
  CurrentMsgArea.UseAddress = TFidoAddress{2, 5020, 1, 4};
  struct Call {
    std::string file, from, subject, to;
    int32_t area;
    uint8_t options;
    TFidoAddress dest, orig;
  };
  std::vector<Call> calls;
  bool store = true;
  SaveMessageFileProc = [&](const std::string& file, int32_t area, const std::string& from,
                            uint8_t options, const TFidoAddress& dest, const TFidoAddress& orig,
                            const std::string& subject, const std::string& to) {
    calls.push_back({file, from, subject, to, area, options, dest, orig});
    return store;
  };
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
  EXPECT_TRUE(Logged('+', "Security level set to 20")) << Log();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, body);
  EXPECT_EQ(calls[0].area, 3);
  EXPECT_EQ(calls[0].from, "Board Sysop");
  EXPECT_EQ(calls[0].options, 1 | 4 | 8); // not private
  EXPECT_EQ(calls[0].subject, "Message from the Veltrin upgrade manager");
  EXPECT_EQ(calls[0].to, "Ann Caller");
  EXPECT_EQ(int{calls[0].dest.Net}, 5020);
  EXPECT_EQ(int{calls[0].orig.Point}, 4);
  EXPECT_TRUE(shown.empty());

  // Not stored: logged, the upgrade stays.
  store = false;
  CurrentUser.Security = 10;
  log.clear();
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
  EXPECT_TRUE(Logged('!', "not stored")) << Log();

  // A missing file: logged, the upgrade stays, nothing offered to store.
  Rules("[msg]\nREASON CALL(5)\nSECURITY 20\nINFORM_VIA AREA(3)\nFILENAME " + dir.file("gone") +
        "\n");
  calls.clear();
  CurrentUser.Security = 10;
  log.clear();
  RunUpgradeManager();
  EXPECT_EQ(Level(), 20);
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(Logged('!', "File " + dir.file("gone") + " cannot be found or opened")) << Log();
}

TEST_F(UpgraderTest, SearchesGoOnFromSectionToSection) {
  // Each search starts cleared; a section takes what an earlier section of
  // the same search gave a key it leaves out; the key read with a header
  // belongs to the next event.
  Rules("REASON CALL(5)\nSECURITY +1\nINFORM_VIA DISPLAY\n"
        "[two]\nREASON CALL(5)\nSECURITY +2\n"
        "[three]\nREASON CALL(9)\nFILENAME a-very-long-file-name-" +
        std::string(80, 'x') +
        "\n"
        "[four]\nREASON CALL(5)\n"
        "[five]\n");
  ASSERT_TRUE(OpenEventDefs(MainConfig.UPGRADER_CTL.str()));
  TUpgradeEvent ev;
  ASSERT_TRUE(NextApplicableEvent(5, ev));
  EXPECT_EQ(ev.Security.str(), "+1");
  ASSERT_TRUE(NextApplicableEvent(5, ev));
  EXPECT_EQ(ev.Security.str(), "+2");
  EXPECT_EQ(ev.InformVia.str(), "");
  ASSERT_TRUE(NextApplicableEvent(5, ev));
  EXPECT_EQ(ev.Reason.str(), "CALL(5)");
  EXPECT_EQ(ev.FileName.str().size(), 79u); // cut to its field
  EXPECT_FALSE(NextApplicableEvent(5, ev));
  EXPECT_FALSE(NextApplicableEvent(5, ev));
  CloseEventDefs();
  EXPECT_FALSE(OpenEventDefs(dir.file("missing.ctl")));
}

} // namespace
} // namespace vel
