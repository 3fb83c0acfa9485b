// Upgrades at logon in whole calls: a real veltrin process on a
// pseudo-terminal, driven by tests/session/upgrade_call.py (python3-pexpect).
// A rule for the third call raises the level for today only and shows its
// screen; the next day's first logon gives the old level back.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "foundation/helpers/local_clock.h"
#include "session/sample_support.h"
#include "support/tempdir.h"

namespace {

constexpr const char* kCaller = "Upgrade Walker";

std::string UpgradeRecBytes(const std::string& name, int32_t day, uint16_t level) {
  std::string b(43, '\0');
  b[0] = static_cast<char>(name.size());
  std::memcpy(&b[1], name.data(), name.size());
  std::memcpy(&b[37], &day, 4); // little-endian, as the machine
  b[41] = static_cast<char>(level & 0xFF);
  b[42] = static_cast<char>(level >> 8);
  return b;
}

// The caller's level in users.vel (offset 493 of a 624-byte record); -1
// when the caller is not there.
int LevelOf(const std::string& users, const std::string& name) {
  const std::string base = veltest::TempDir::read(users);
  for (size_t at = 0; at + 624 <= base.size(); at += 624)
    if (static_cast<uint8_t>(base[at]) == name.size() &&
        base.compare(at + 1, name.size(), name) == 0)
      return static_cast<uint8_t>(base[at + 493]) | static_cast<uint8_t>(base[at + 494]) << 8;
  return -1;
}

int Call(const veltest::SampleCopy& sys, const std::string& scenario) {
  std::string transcript;
  const int rc = sys.Drive("upgrade_call.py", scenario, transcript);
  if (rc != 0)
    std::cerr << veltest::DriverVerdict(transcript) << transcript << "\n--- log ---\n" << sys.log();
  return rc;
}

TEST(UpgradeCall, TheThirdCallIsRaisedForTodayAndTheNextDayRestores) {
  veltest::SampleCopy sys;
  const std::string root = sys.root();
  std::ofstream(sys.file("upgrader.ctl"), std::ios::binary | std::ios::trunc)
      << "[Third call]\nREASON CALL(3)\nSECURITY +10\nMODE TODAY\nINFORM_VIA DISPLAY\n"
         "FILENAME "
      << root << "/txt/upgraded\n";
  ASSERT_EQ(Call(sys, "plain"), 0);
  ASSERT_EQ(Call(sys, "plain"), 0);
  ASSERT_EQ(LevelOf(sys.file("users.vel"), kCaller), 10);
  ASSERT_EQ(Call(sys, "raised"), 0);
  EXPECT_EQ(LevelOf(sys.file("users.vel"), kCaller), 20);
  EXPECT_EQ(veltest::TempDir::read(sys.file("upgrdat.vel")),
            UpgradeRecBytes(kCaller, vel::TodayDays(), 10));
  EXPECT_NE(sys.log().find("Security level raised by 10"), std::string::npos) << sys.log();

  // As if the upgrade had been made yesterday.
  std::ofstream(sys.file("upgrdat.vel"), std::ios::binary | std::ios::trunc)
      << UpgradeRecBytes(kCaller, vel::TodayDays() - 1, 10);
  ASSERT_EQ(Call(sys, "plain"), 0);
  EXPECT_EQ(LevelOf(sys.file("users.vel"), kCaller), 10);
  EXPECT_EQ(veltest::TempDir::read(sys.file("upgrdat.vel")), "");
}

} // namespace
