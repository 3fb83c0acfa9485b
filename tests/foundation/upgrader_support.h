// What the upgrade-manager tests share: a base directory with a limits file
// and a rules file, the caller in CurrentUser, a clock set to a chosen day,
// the hooks watched, and "upgrdat.vel" written and read byte by byte from
// its layout (43 bytes: name string[36], day number, level before).
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/config/upgrade_rules.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/level_upgrades.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "platform/clock.h"
#include "support/tempdir.h"

namespace veltest {

// Local noon of a day on the fake clock (which keeps local time as UTC).
inline int64_t Noon(int year, int month, int day) {
  // tm counts years from 1900 and months from 0, so 24 December 2026 is stored as 126, 11, 24.
  // timegm reads the fields as UTC whatever time zone the machine has.
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  return static_cast<int64_t>(timegm(&t));
}

// The decoded form of one record. Tests compare it field by field, so the unused bytes after a
// name play no part in equality.
struct TUpgradeFixtureRec {
  std::string name;
  int32_t day;
  uint16_t level;
  bool operator==(const TUpgradeFixtureRec&) const = default;
};

inline std::string UpgradeRecBytes(const TUpgradeFixtureRec& r) {
  // Starts as zeros, so the tail of a short name is zero. The name may have at most 36 bytes, as
  // the day number begins at offset 37.
  std::string b(43, '\0');
  b[0] = static_cast<char>(r.name.size());
  std::memcpy(&b[1], r.name.data(), r.name.size());
  // Low byte first: day 46000 is B3B0 hex and is stored as B0 B3 00 00. The cast to unsigned lets
  // a negative day go out as its two's complement bytes.
  for (int i = 0; i < 4; ++i)
    b[37 + i] = static_cast<char>((static_cast<uint32_t>(r.day) >> (8 * i)) & 0xFF);
  b[41] = static_cast<char>(r.level & 0xFF);
  b[42] = static_cast<char>(r.level >> 8);
  return b;
}

inline std::vector<TUpgradeFixtureRec> ParseUpgradeRecs(const std::string& bytes) {
  std::vector<TUpgradeFixtureRec> out;
  // Takes whole records only. A file of 100 bytes gives two records and its last 14 bytes are
  // ignored; an empty file gives an empty list.
  for (std::size_t at = 0; at + 43 <= bytes.size(); at += 43) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    TUpgradeFixtureRec r;
    // The length byte is capped at 36, so a damaged length cannot pull the day number into the
    // name.
    r.name.assign(bytes, at + 1, std::min<std::size_t>(p[0], 36));
    // The top byte is made unsigned before the shift by 24, because as an int a value of 128 or
    // more would run into the sign bit.
    r.day =
        static_cast<int32_t>(p[37] | p[38] << 8 | p[39] << 16 | static_cast<uint32_t>(p[40]) << 24);
    r.level = static_cast<uint16_t>(p[41] | p[42] << 8);
    out.push_back(r);
  }
  return out;
}

} // namespace veltest

namespace vel {

// The saved_ members are filled while the fixture is constructed, which gtest does before SetUp,
// so they hold the globals as they were before the test. TearDown puts them back.
struct UpgraderTest : ::testing::Test {
  // The upgrader's files are control values of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  plat::TFakeClock clock{veltest::Noon(2026, 12, 24)};
  std::vector<std::string> log;
  std::vector<std::string> shown;
  int recalcs = 0;
  TMainConfig saved_cfg = MainConfig;
  uint8_t saved_node = NodeNumber;
  TUserRec saved_user = CurrentUser;
  TLimitsRec saved_limits = TodayLimits;

  static void SetUpTestSuite() {
    // The messages file is opened once per process, however often this runs, and the fixture
    // leaves it open.
    static bool opened = false;
    if (!opened)
      OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
    opened = true;
  }
  void SetUp() override {
    // Installed first, so that the TodayDays call below is made under the fake clock. The global
    // keeps a pointer to this member, which is why TearDown clears it before the fixture is
    // destroyed.
    plat::SetClock(&clock);
    MainConfig.PATH = dir.path().string() + "/";
    MainConfig.FlagsDir = dir.path().string() + "/";
    MainConfig.UPGRADER_CTL = dir.file("upgrader.ctl");
    MainConfig.LIMITS_FILE = dir.file("limits.ctl");
    MainConfig.DATE_MASK = "DD-MM-YYYY";
    MainConfig.SYSOP = "Board Sysop";
    NodeNumber = 1;
    dir.write("limits.ctl", "[a]\nLEVEL 10\nTIMELIMIT 30\n[b]\nLEVEL 20\nTIMELIMIT 90\n"
                            "[c]\nLEVEL 100\nTIMELIMIT 1440\n");
    // Starts from an empty record, so no field set by an earlier test carries over. Security 10
    // matches the level of the first entry in the limits file.
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Ann Caller";
    CurrentUser.Security = 10;
    CurrentUser.Calls = 5;
    CurrentUser.LastCallDay = TodayDays() - 1;
    CurrentUser.BirthDay = DMYToDays(3, 7, 1980);
    // This lambda and the two hooks below capture the fixture, so they must not outlive it;
    // TearDown removes all three.
    LogViewHook = [this](const std::string& line) { log.push_back(line); };
    HookTable.HookShowFile = [this](const std::string& name) {
      shown.push_back(name);
      return true;
    };
    HookTable.HookRecalcLimits = [this] { ++recalcs; };
  }
  void TearDown() override {
    CloseEventDefs();
    // SetUp does not set this one; the reset covers a test that installs it itself.
    SaveMessageFileProc.Reset();
    HookTable.HookRecalcLimits.Reset();
    HookTable.HookShowFile.Reset();
    LogViewHook = nullptr;
    CurrentUser = saved_user;
    TodayLimits = saved_limits;
    NodeNumber = saved_node;
    MainConfig = saved_cfg;
    plat::SetClock(nullptr);
  }

  // A copy: the record's fields are packed.
  static uint16_t Level() { return CurrentUser.Security; }
  // Moves the clock that is already installed, so a test can change the day midway without another
  // SetClock.
  void Today(int year, int month, int day) { clock.SetUnix(veltest::Noon(year, month, day)); }
  void Rules(const std::string& text) const { dir.write("upgrader.ctl", text); }
  std::string UpgradeFile() const { return dir.file("upgrdat.vel"); }
  // Replaces the whole file. An empty list leaves an empty file, which is not the same as having
  // none.
  void WriteUpgrades(const std::vector<veltest::TUpgradeFixtureRec>& recs) const {
    std::string bytes;
    for (const auto& r : recs)
      bytes += veltest::UpgradeRecBytes(r);
    dir.write("upgrdat.vel", bytes);
  }
  std::vector<veltest::TUpgradeFixtureRec> Upgrades() const {
    return veltest::ParseUpgradeRecs(veltest::TempDir::read(UpgradeFile()));
  }
  // The first character of a log line is its level, and the text may stand anywhere in the line.
  bool Logged(char level, const std::string& text) const {
    for (const auto& l : log)
      if (l[0] == level && l.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : log)
      all += l + "\n";
    return all;
  }
};

} // namespace vel
