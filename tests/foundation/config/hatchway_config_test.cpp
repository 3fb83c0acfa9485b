// HatchWay configuration: defaults, drives, the start directory, requirements
// and what an unlisted command or drive means.
#include "foundation/config/hatchway_config.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/helpers/paths_and_files.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/log.h"
#include "support/tempdir.h"

using namespace vel;

namespace {

// The settings come back by value, so no caller depends on the temporary directory, which is local
// to this call. The load is checked with EXPECT_TRUE because gtest's fatal ASSERT macros can only
// be used in functions returning void.
THatchWayConfig Load(const std::string& text) {
  // The parser holds a file's name in 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  THatchWayConfig cfg;
  EXPECT_TRUE(LoadHatchWayConfig(dir.write("hatchway.ctl", text), cfg));
  return cfg;
}

TEST(HatchWayConfig, UnlistedCommandsAndDrivesAreClosedForEveryone) {
  THatchWayConfig cfg = Load("[RESTRICTIONS]\nENTER_SECURITY 100\n");
  EXPECT_TRUE(HatchWayEnterAllowed(cfg, 100, ""));
  EXPECT_FALSE(HatchWayEnterAllowed(cfg, 99, ""));
  // The highest 16-bit level and every letter flag still open nothing but hwCls, whose default
  // level is 0. An unlisted command is therefore closed, not merely set to a high level.
  for (int cmd = 0; cmd < kHatchWayCommands; ++cmd)
    EXPECT_EQ(HatchWayCommandAllowed(cfg, cmd, 65535, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"), cmd == hwCls)
        << "command " << cmd;
  for (char d = 'A'; d <= 'Z'; ++d)
    EXPECT_FALSE(HatchWayDriveAllowed(cfg, d, 65535)) << d;
  EXPECT_EQ(+cfg.CmdLevel[hwDir], kHatchWayClosed);
  EXPECT_EQ(+cfg.CmdLevel[hwCls], 0);
}

TEST(HatchWayConfig, RequirementsAndDrives) {
  THatchWayConfig cfg = Load("[DRIVES]\n"
                             "DRIVE_c 10\n"
                             "DRIVE_1 5\n"      // no such drive: ignored
                             "DIR_SECURITY 1\n" // a restriction outside its section: ignored
                             "[RESTRICTIONS]\n"
                             "ENTER_SECURITY 50 S\n"
                             "DIR_SECURITY 20 Ab\n"
                             "KILL_SECURITY 65535\n"
                             "DRIVE_D 1\n"); // a drive outside its section: ignored
  EXPECT_TRUE(HatchWayDriveAllowed(cfg, 'C', 10));
  EXPECT_TRUE(HatchWayDriveAllowed(cfg, 'c', 11));
  EXPECT_FALSE(HatchWayDriveAllowed(cfg, 'C', 9));
  // DRIVE_D 1 was read under [RESTRICTIONS], so D keeps its closed default even though level 100
  // would satisfy it.
  EXPECT_FALSE(HatchWayDriveAllowed(cfg, 'D', 100));
  EXPECT_FALSE(HatchWayDriveAllowed(cfg, '1', 100));
  EXPECT_EQ(+cfg.EnterLevel, 50);
  EXPECT_EQ(cfg.EnterFlags, "S");
  EXPECT_FALSE(HatchWayEnterAllowed(cfg, 50, ""));
  EXPECT_TRUE(HatchWayEnterAllowed(cfg, 50, "S"));
  struct Case {
    uint16_t level;
    const char* flags;
    // In "20 Ab" the capital A must be held and the lower-case b must not be. Level 20 with "A"
    // passes, 19 fails on level, no flags fails for want of A, and "AB" fails because B is held.
    bool allowed;
  } dir_cases[] = {{20, "A", true}, {19, "A", false}, {20, "", false}, {20, "AB", false}};
  for (const auto& c : dir_cases)
    EXPECT_EQ(HatchWayCommandAllowed(cfg, hwDir, c.level, c.flags), c.allowed)
        << c.level << " " << c.flags;
  // A listed level of 65535 closes the command even to a caller at 65535, so the check is more
  // than caller level >= required level.
  EXPECT_FALSE(HatchWayCommandAllowed(cfg, hwKill, 65535, ""));
  // kHatchWayCommands is one past the last command number and must be refused like a closed
  // command.
  EXPECT_FALSE(HatchWayCommandAllowed(cfg, kHatchWayCommands, 65535, ""));
}

TEST(HatchWayConfig, StartDirectory) {
  struct Case {
    const char* value;
    const char* start;
  } cases[] = {
      {"C:\\TEMP\\", "C:/TEMP"},
      {"D:\\", "D:/"}, // a root keeps its separator
      {"/", "/"},
      {"../sample/", "../sample"},
      {"/srv/bbs", "/srv/bbs"},
  };
  for (const auto& c : cases) {
    THatchWayConfig cfg = Load(std::string("[DRIVES]\nSTART_DIR ") + c.value + "\n");
    EXPECT_EQ(cfg.StartDir, c.start) << c.value;
  }
}

TEST(HatchWayConfig, ErrorsAndMissingFile) {
  std::vector<std::string> log;
  // The hook holds a reference to the local log, so it has to be cleared before this test returns.
  LogViewHook = [&](const std::string& line) { log.push_back(line); };
  THatchWayConfig cfg = Load("[DRIVES]\nSTART_DIR " + std::string(81, 'x') +
                             "\nDRIVE_E lots\n[RESTRICTIONS]\nDIR_SECURITY 7\n");
  LogViewHook = nullptr;
  EXPECT_EQ(cfg.StartDir, "");                    // refused, not cut
  // Drives are indexed from A = 0, so E is 4.
  EXPECT_EQ(+cfg.DriveLevel[4], kHatchWayClosed); // a bad number keeps the default
  EXPECT_EQ(+cfg.CmdLevel[hwDir], 7);             // reading goes on
  // Fatal, because the checks below index log[0] and log[1].
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("HATCHWAY.CTL (2): Value of the parameter is a path longer than 80"),
            std::string::npos);
  EXPECT_NE(log[1].find("HATCHWAY.CTL (3): "), std::string::npos);

  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  THatchWayConfig kept;
  // A marker value, to show that a failed load leaves the caller's settings untouched instead of
  // resetting them to defaults.
  kept.CmdLevel[hwDir] = 42;
  EXPECT_FALSE(LoadHatchWayConfig(dir.file("missing.ctl"), kept));
  EXPECT_EQ(+kept.CmdLevel[hwDir], 42);
}

// The sample lets its sysop look at its files, and change nothing.
TEST(HatchWayConfig, SampleOpensTheLookingCommandsOnItsFilesDrive) {
  THatchWayConfig cfg;
  ASSERT_TRUE(LoadHatchWayConfig(VELTRIN_SOURCE_DIR "/sample/hatchway.ctl", cfg));
  const std::set<int> looking = {hwCls,     hwCd,      hwDir,  hwTree,
                                 hwDirSize, hwArcView, hwType, hwLocate};
  // Level 100 opens exactly the commands in the set, while 99 leaves only hwCls, so both sides of
  // the sample's threshold are covered for each command.
  for (int cmd = 0; cmd < kHatchWayCommands; ++cmd) {
    EXPECT_EQ(HatchWayCommandAllowed(cfg, cmd, 100, ""), looking.count(cmd) == 1) << cmd;
    EXPECT_EQ(HatchWayCommandAllowed(cfg, cmd, 99, ""), cmd == hwCls) << cmd;
  }
  EXPECT_TRUE(HatchWayDriveAllowed(cfg, 'D', 100));
  EXPECT_FALSE(HatchWayDriveAllowed(cfg, 'D', 99));
  EXPECT_FALSE(HatchWayDriveAllowed(cfg, 'C', 65535));
  // Upper-casing makes the comparison independent of the case of the drive letter.
  EXPECT_EQ(UpCaseStr(NativePath(cfg.StartDir.str())), "D:/");
}

} // namespace
