// "upgrdat.vel" between real processes: a line recording upgrades while
// another restores expired ones loses no record of either.
#include <gtest/gtest.h>

#include <set>

#include "foundation/upgrader_support.h"
#include "foundation/users_support.h"

namespace vel {
namespace {

using veltest::TUpgradeFixtureRec;

TEST_F(UpgraderTest, LinesRecordingAndRestoringAtOnceLoseNoRecord) {
  constexpr int kEach = 40;
  const int32_t today = TodayDays();
  // "Keeper" has expired too, but neither process logs on under that name, so its record must
  // outlast all the rewriting.
  std::vector<TUpgradeFixtureRec> old{{"Keeper", today - 1, 7}};
  for (int i = 0; i < kEach; ++i)
    old.push_back({"Old " + std::to_string(i), today - 1, static_cast<uint16_t>(1000 + i)});
  WriteUpgrades(old);
  Rules("");
  // Each child process has its own CurrentUser and NodeNumber; the two share only the files.
  const pid_t recorder = veltest::StartChild([] {
    NodeNumber = 1;
    for (int i = 0; i < kEach; ++i) {
      CurrentUser.Name = "New " + std::to_string(i);
      CurrentUser.Security = static_cast<uint16_t>(i);
      if (!RecordUpgrade())
        return 1;
    }
    return 0;
  });
  const pid_t restorer = veltest::StartChild([] {
    NodeNumber = 2;
    for (int i = 0; i < kEach; ++i) {
      CurrentUser.Name = "Old " + std::to_string(i);
      CurrentUser.Security = 5;
      RestoreExpiredUpgrades();
      // Security was set to 5 just before, so a lost record shows up as a level that was not
      // restored.
      if (CurrentUser.Security != 1000 + i)
        return 2;
    }
    return 0;
  });
  // Both children must have ended before the file is read, or records still being written would
  // seem lost.
  EXPECT_EQ(veltest::Reap(recorder), 0);
  EXPECT_EQ(veltest::Reap(restorer), 0);
  std::set<std::string> names;
  for (const auto& r : Upgrades())
    names.insert(r.name);
  std::set<std::string> want{"Keeper"};
  for (int i = 0; i < kEach; ++i)
    want.insert("New " + std::to_string(i));
  EXPECT_EQ(names, want);
  // The set hides duplicates, so the count shows that no record was written twice.
  EXPECT_EQ(Upgrades().size(), want.size());
  EXPECT_FALSE(LockFileExists(kUpgradeLock));
}

} // namespace
} // namespace vel
