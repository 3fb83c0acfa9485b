// The HatchWay shell in process: drives and the judgement of every path, the
// command line's parts, the help, the dispatch with its refusals, and the
// small texts (digit groups, times).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <deque>
#include <filesystem>
#include <string>

#include "foundation/config/hatchway_config.h"
#include "foundation/config/main_control.h"
#include "foundation/global_state.h"
#include "foundation/log.h"
#include "session/shell/shell.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vel::HookTable;

void UnsetAllDrives() {
  for (bool again = true; again;) {
    again = false;
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("VELTRIN_DRIVE_", 0) == 0) {
        ::unsetenv(std::string(*e).substr(0, std::string(*e).find('=')).c_str());
        again = true;
        break;
      }
  }
}

// Two drives: D (open from level 10) and E (closed to the caller), a
// directory outside both, links from D into E and out, and F, a drive whose
// root lies inside D and is closed.
struct ShellDrives : ::testing::Test {
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    saved_cwd = buf;
    UnsetAllDrives();
    d = fs::canonical(dir.path()).string() + "/d";
    e = fs::canonical(dir.path()).string() + "/e";
    dir.write("d/file.txt", "x");
    dir.write("d/sub/inner.txt", "y");
    dir.write("d/closed/secret.txt", "z");
    dir.write("e/secret.txt", "s");
    dir.write("outside/o.txt", "o");
    fs::create_symlink(e, d + "/to_e");
    fs::create_symlink(e + "/secret.txt", d + "/secret_link.txt");
    fs::create_symlink(dir.file("outside"), d + "/to_outside");
    ::setenv("VELTRIN_DRIVE_D", d.c_str(), 1);
    ::setenv("VELTRIN_DRIVE_E", e.c_str(), 1);
    ::setenv("VELTRIN_DRIVE_F", (d + "/closed").c_str(), 1);
    vel::SetHatchWayDefaults(cfg);
    cfg.DriveLevel['D' - 'A'] = 10;
    cfg.DriveLevel['E' - 'A'] = 200;
    ASSERT_EQ(::chdir(d.c_str()), 0);
  }
  void TearDown() override {
    UnsetAllDrives();
    ASSERT_EQ(::chdir(saved_cwd.c_str()), 0);
  }
  veltest::TempDir dir;
  std::string d, e, saved_cwd;
  vel::THatchWayConfig cfg;
};

TEST_F(ShellDrives, EveryPathIsJudgedWhereItResolves) {
  struct Case {
    std::string path;
    bool follow_last;
    bool open;
    const char* why;
  } cases[] = {
      {"file.txt", true, true, "relative, on D"},
      {"sub\\inner.txt", true, true, "backslashes read as separators"},
      {"newdir/new.txt", true, true, "not there yet: judged where it would be"},
      {"D:\\sub", true, true, "a drive letter"},
      {"d:sub", true, true, "a small letter, no separator"},
      {"E:\\", true, false, "the closed drive"},
      {"E:", true, false, "the closed drive's root"},
      {"Z:\\x", true, false, "a letter no root is mapped to"},
      {"..", true, false, "above the root: no drive"},
      {"../e/secret.txt", true, false, "up and into the closed drive"},
      {"sub/../../e", true, false, "down, then up out of the drive"},
      {"", true, true, "the current directory"},
      {"/etc/passwd", true, false, "an absolute path on no drive"},
      {"to_e", true, false, "a link into the closed drive"},
      {"to_e/secret.txt", true, false, "through a link into the closed drive"},
      {"secret_link.txt", true, false, "a file link followed"},
      {"secret_link.txt", false, true, "the link itself (deleted, not followed)"},
      {"to_outside/o.txt", true, false, "a link out of every drive"},
      {"closed/secret.txt", true, false, "the longest root wins: F is closed"},
  };
  cases[11].path = "";
  for (const auto& c : cases)
    EXPECT_EQ(vel::PathOnOpenDrive(c.path, cfg, 50, c.follow_last), c.open)
        << c.path << ": " << c.why;
  // Absolute paths are judged like any other.
  EXPECT_TRUE(vel::PathOnOpenDrive(d + "/file.txt", cfg, 50));
  EXPECT_FALSE(vel::PathOnOpenDrive(e + "/secret.txt", cfg, 50));
  // The level decides: below D's level even D is closed.
  EXPECT_FALSE(vel::PathOnOpenDrive("file.txt", cfg, 9));
}

TEST_F(ShellDrives, RootsAndTheCallersForm) {
  EXPECT_EQ(vel::HatchWayDriveRoot('d'), d);
  EXPECT_EQ(vel::HatchWayDriveRoot('C'), "") << "C: is / only while no drive is mapped";
  EXPECT_EQ(vel::DriveOfResolvedPath(d + "/closed/x"), 'F');
  EXPECT_EQ(vel::DriveOfResolvedPath(d + "x"), 0) << "a root is a whole directory";
  EXPECT_EQ(vel::ShellPathText(d + "/sub"), "D:/sub");
  // A walk of all of D would reach into F, which the caller may not use.
  EXPECT_TRUE(vel::TreeHoldsClosedDrive(d, cfg, 50));
  EXPECT_FALSE(vel::TreeHoldsClosedDrive(d + "/sub", cfg, 50));
  EXPECT_FALSE(vel::TreeHoldsClosedDrive(d + "/closed", cfg, 50)) << "F's own root is judged as F";
  EXPECT_EQ(vel::ShellCurrentDir(), "D:/");
  EXPECT_EQ(vel::HatchWayNativePath("D:\\SUB\\INNER.TXT"), d + "/sub/inner.txt");
  UnsetAllDrives();
  EXPECT_EQ(vel::HatchWayDriveRoot('C'), "/");
  EXPECT_EQ(vel::HatchWayDriveRoot('D'), "");
}

// The text every command shows for a path (a listing's heading, a size, a
// deleted, renamed, found or edited name, the prompt): a link out of the
// drives, to a file or a directory, is named as the link, followed or not,
// and of a place no drive holds only the last name is given.
TEST_F(ShellDrives, PathTextNamesNothingOutsideTheDrives) {
  fs::create_symlink(dir.file("outside/o.txt"), d + "/o_link.txt");
  const std::string above = fs::canonical(dir.path()).filename().string();
  struct Case {
    std::string native;
    bool follow_last;
    std::string shown;
  } cases[] = {
      {d + "/o_link.txt", true, "D:/o_link.txt"},       // a link to a file outside
      {d + "/o_link.txt", false, "D:/o_link.txt"},      // the same, not followed
      {d + "/to_outside", true, "D:/to_outside"},       // a link to a directory outside
      {d + "/to_outside", false, "D:/to_outside"},      // the same, not followed
      {"to_outside", true, "D:/to_outside"},            // relative, from D:/
      {d + "/to_outside/o.txt", true, "o.txt"},         // through the link: outside
      {d + "/to_outside/o.txt", false, "o.txt"},        // the link is above the name
      {dir.file("outside"), true, "outside"},           // a directory no drive holds
      {d + "/..", true, above},                         // above D's root
      {"/etc/passwd", true, "passwd"},                  // an absolute path outside
      {d + "/sub/inner.txt", true, "D:/sub/inner.txt"}, // on the drive, as it is
  };
  for (const Case& c : cases)
    EXPECT_EQ(vel::ShellPathText(c.native, c.follow_last), c.shown)
        << c.native << (c.follow_last ? " followed" : " as itself");
}

TEST(ShellLine, SplitsIntoCommandParametersAndDriveChanges) {
  struct Case {
    const char* line;
    const char* command;
    const char* params;
    char drive;
    bool bad;
  } cases[] = {
      {"dir", "DIR", "", 0, false},     {"  copy  a.txt   b\\  ", "COPY", "a.txt   b\\", 0, false},
      {"d:", "D:", "", 'D', false},     {"E:\\", "E:\\", "", 'E', false},
      {"d: x", "D:", "x", 0, true},     {"1:", "1:", "", 0, true},
      {"c:\\x", "C:\\X", "", 0, false}, // longer than a drive change: a command
      {"", "", "", 0, false},
  };
  for (const auto& c : cases) {
    const vel::THatchWayLine l = vel::ParseHatchWayLine(c.line);
    EXPECT_EQ(l.Command, c.command) << c.line;
    EXPECT_EQ(l.Params, c.params) << c.line;
    EXPECT_EQ(l.Drive, c.drive) << c.line;
    EXPECT_EQ(l.BadDriveUse, c.bad) << c.line;
  }
  EXPECT_EQ(vel::FindHatchWayCommand("KILL"), vel::hwKill);
  EXPECT_EQ(vel::FindHatchWayCommand("kill"), -1) << "the loop upper-cases first";
  EXPECT_EQ(vel::HatchWayParamCount(" a  b c "), 3);
}

TEST(ShellTexts, DigitGroupsAndTimes) {
  struct Digits {
    const char* in;
    const char* out;
  } digits[] = {
      {"0", "0"},
      {"999", "999"},
      {"1000", "1\\15,\\10000"},
      {"1234567", "1\\15,\\10234\\15,\\10567"},
  };
  for (const auto& c : digits)
    EXPECT_EQ(vel::GroupDigits(c.in), c.out) << c.in;
  struct Time {
    const char* in;
    bool valid;
  } times[] = {
      {"12:30", true},   {"12:30:15", true}, {"12:3a", false},   {"12", false},
      {"12::30", false}, {":30", false},     {"1:2:3:4", false}, {"ab:cd", false},
  };
  for (const auto& c : times)
    EXPECT_EQ(vel::HatchWayTimeValid(c.in), c.valid) << c.in;
}

// The prompt loop fed with lines; the output collected.
struct ShellLoop : ShellDrives {
  void SetUp() override {
    ShellDrives::SetUp();
    HookTable.HookColorCode = [](uint8_t) { return std::string(); };
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t) { out += s; };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { out += s + "\n"; };
    HookTable.HookInputLine = [this](std::string& text, int, int, uint8_t) {
      text = lines.empty() ? "EXIT" : lines.front();
      if (!lines.empty())
        lines.pop_front();
    };
    vel::HatchWayConfig = cfg;
    vel::HatchWayConfig.CmdLevel[vel::hwMkdir] = 100;
    vel::HatchWayConfig.CmdLevel[vel::hwRmdir] = 10;
    vel::HatchWayConfig.CmdLevel[vel::hwCd] = 10;
    vel::CurrentUser.Security = 50;
  }
  void TearDown() override {
    HookTable.HookColorCode.Reset();
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookInputLine.Reset();
    ShellDrives::TearDown();
  }
  std::string out;
  std::deque<std::string> lines;
};

TEST_F(ShellLoop, HelpListsTwentyFourNamesInFourLines) {
  vel::ShowHatchWayHelp("");
  int rows = 0;
  for (size_t at = 0; (at = out.find("CLS       CD", at)) != std::string::npos; ++at)
    ++rows;
  EXPECT_EQ(rows, 1);
  EXPECT_NE(out.find("CLS       CD        DIR       TREE      MKDIR     RMDIR     \n"
                     "DIRSIZE   DEL       REN       COPY      ARCVIEW   TYPE      \n"
                     "LOCATE    SHELL     BOOT      DATE      TIME      XDEL      \n"
                     "UL        DL        EDIT      EXIT      TASKLIST  KILL      \n"),
            std::string::npos)
      << out;
  out.clear();
  vel::ShowHatchWayHelp(" copy ");
  EXPECT_EQ(out, "\\03|Copies file(s).\n|COPY [fromfilewildcard] [topath]\n");
  out.clear();
  vel::ShowHatchWayHelp("nosuch");
  EXPECT_EQ(out, "");
}

// A start directory that cannot be entered: the caller and the log learn
// why when it is the drive's doing, and the shell is left.
TEST_F(ShellLoop, AStartDirectoryThatCannotBeEnteredSaysWhy) {
  struct Case {
    std::string start;
    std::string told; // empty: the shell runs
  } cases[] = {
      {"D:\\sub", ""},
      {"D:\\nosuch", "D:/nosuch directory is invalid."},
      {"G:\\", "G:/ cannot be entered: drive G: has no directory (VELTRIN_DRIVE_G is not set "
               "where the node starts)."},
      {"E:\\", "E:/ cannot be entered: drive E: is not open to level 50 (DRIVE_E of the "
               "HatchWay configuration)."},
      // (A short path: a control value holds 80 characters, and the
      // temporary directory may be longer.)
      {"/proc", "/proc cannot be entered: it lies on no drive of the shell."},
  };
  std::string told;
  HookTable.HookPressEnter = [&](const std::string& s) { told = s; };
  // The configuration's path is a control value of 80 characters.
  const veltest::TempDir ctl{veltest::TempDir::ShortPath{}};
  const std::string log = dir.file("start.log");
  vel::LogOpen(log, "!", "");
  for (const Case& c : cases) {
    vel::MainConfig.HATCHWAY_CTL =
        ctl.write("hatchway.ctl", "[DRIVES]\nSTART_DIR " + c.start +
                                      "\nDRIVE_D 10\nDRIVE_E 200\n[RESTRICTIONS]\n"
                                      "ENTER_SECURITY 10\n");
    told.clear();
    out.clear();
    lines = {"exit"};
    vel::HatchWayShell();
    EXPECT_EQ(told, c.told) << c.start;
    EXPECT_EQ(out.find("D:/SUB>") != std::string::npos, c.told.empty()) << c.start << out;
    // The sysop's log names the cause as the caller was told it.
    if (c.told.find("cannot be entered: ") != std::string::npos) {
      EXPECT_NE(veltest::TempDir::read(log).find("HatchWay: the start directory " +
                                                 c.told.substr(0, c.told.size() - 1)),
                std::string::npos)
          << c.start;
    }
  }
  vel::LogDisable();
  HookTable.HookPressEnter.Reset();
}

TEST_F(ShellLoop, DelOfALinkNamesTheLinkAndLeavesItsTarget) {
  // The links point out of the drive: to the closed drive and to no drive.
  fs::permissions(e + "/secret.txt", fs::perms::owner_read);
  fs::create_symlink(dir.file("outside/o.txt"), d + "/o_link.txt");
  vel::HatchWayConfig.CmdLevel[vel::hwDel] = 10;
  lines = {"del secret_link.txt", "del o_link.txt", "exit"};
  vel::HatchWayCommandLoop();
  EXPECT_NE(out.find("D:/secret_link.txt deleted."), std::string::npos) << out;
  EXPECT_NE(out.find("D:/o_link.txt deleted."), std::string::npos) << out;
  for (const std::string& target : {e, dir.file("outside")})
    EXPECT_EQ(out.find(target), std::string::npos) << out;
  EXPECT_EQ(out.find("E:/"), std::string::npos) << out;
  EXPECT_FALSE(fs::is_symlink(d + "/secret_link.txt"));
  EXPECT_EQ(veltest::TempDir::read(e + "/secret.txt"), "s");
  EXPECT_EQ(veltest::ModeOf(e + "/secret.txt"), 0400) << "the target's mode is its own";
  EXPECT_EQ(veltest::TempDir::read(dir.file("outside/o.txt")), "o");
}

// Links out of the drive, to a file and a directory outside and into the
// closed drive: no command shows or logs where they lead, nor the size or
// date of what is there, nor the date of the directory above the drive.
TEST_F(ShellLoop, NothingOutsideTheDrivesIsShownOrLogged) {
  const std::string big(12345, 'o');
  dir.write("outside/big.txt", big);
  fs::create_symlink(dir.file("outside/big.txt"), d + "/o_link.txt");
  const std::string cyr = "\x8F\xE0\xA8\xA2\xA5\xE2.txt"; // CP866 "Привет.txt"
  dir.write("d/sub/" + cyr, "p");
  dir.write("d/sub/\xAF\xE0\xA8\xA2\xA5\xE2.txt", "another file in another case");
  const std::string log = dir.file("hatchway.log");
  vel::LogOpen(log, "+", "");
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20);
  for (const std::string& p :
       {dir.file("outside/big.txt"), dir.file("outside"), fs::canonical(dir.path()).string()})
    fs::last_write_time(p, long_ago);
  const std::time_t t = std::time(nullptr) - 20 * 365 * 86400;
  char old_date[16];
  std::strftime(old_date, sizeof old_date, "%d-%m-%y", std::localtime(&t));
  for (auto c : {vel::hwDir, vel::hwDirSize, vel::hwRen, vel::hwLocate, vel::hwType})
    vel::HatchWayConfig.CmdLevel[c] = 10;
  lines = {"dir",
           "dirsize .",
           "type o_link.txt",
           "type to_outside/o.txt",
           "dirsize to_outside",
           "locate *.txt",
           "ren o_link.txt renamed.txt",
           "ren secret_link.txt s_renamed.txt",
           "ren to_outside gone",
           "dir",
           "exit"};
  vel::HatchWayCommandLoop();
  vel::LogDisable();
  const std::string logged = veltest::TempDir::read(log);
  for (const std::string* text : {static_cast<const std::string*>(&out), &logged}) {
    SCOPED_TRACE(text == &out ? "shown" : "logged");
    const std::string& x = *text;
    EXPECT_EQ(x.find(fs::canonical(dir.path()).string()), std::string::npos) << x;
    EXPECT_EQ(x.find("E:/"), std::string::npos) << x;
    EXPECT_EQ(x.find("12345"), std::string::npos) << x;
    EXPECT_EQ(x.find("12,345"), std::string::npos) << x;
    EXPECT_EQ(x.find(old_date), std::string::npos) << x;
    EXPECT_EQ(x.find("big.txt"), std::string::npos) << x;
  }
  EXPECT_NE(logged.find("File D:/o_link.txt renamed to D:/renamed.txt"), std::string::npos)
      << logged;
  EXPECT_NE(out.find("File D:/secret_link.txt renamed to D:/s_renamed.txt"), std::string::npos)
      << out;
  EXPECT_NE(out.find("File D:/to_outside renamed to D:/gone"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_symlink(d + "/renamed.txt"));
  EXPECT_EQ(veltest::TempDir::read(dir.file("outside/big.txt")), big);
  // Found names keep their case: another case names another file here.
  EXPECT_NE(out.find("D:/sub/" + cyr + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("D:/o_link.txt\n"), std::string::npos) << out;
}

// DATE and TIME read ten characters: an answer typed ahead in one line with
// more behind it is cut there, as the line editor cuts to its buffer.
TEST_F(ShellLoop, DateAndTimeReadTenCharacters) {
  HookTable.HookInputLine = [this](std::string& text, int buffer, int, uint8_t) {
    text = lines.empty() ? "" : lines.front().substr(0, static_cast<size_t>(buffer));
    if (!lines.empty())
      lines.pop_front();
  };
  const auto saved_mask = vel::MainConfig.DATE_MASK;
  vel::MainConfig.DATE_MASK = "DD-MM-YY";
  lines = {"17-12-26  and more"};
  vel::HwDate("");
  EXPECT_NE(out.find("Current date is: "), out.rfind("Current date is: ")) << "taken: " << out;
  size_t asked = 0;
  for (size_t at = out.find("Enter new date"); at != std::string::npos;
       at = out.find("Enter new date", at + 1))
    ++asked;
  EXPECT_EQ(asked, 1u) << out;
  out.clear();
  lines = {"12:30     and more"};
  vel::HwTime("");
  EXPECT_EQ(out.find("Entered time is invalid."), std::string::npos) << out;
  vel::MainConfig.DATE_MASK = saved_mask;
}

TEST_F(ShellLoop, DispatchRefusesLowLevelsShortLinesAndUnknownWords) {
  lines = {"mkdir made", // below the command's level
           "rmdir",      // too few parameters
           "frobnicate", // no such command
           "d: x",       // a drive change with more words
           "e:",         // the closed drive
           "cd sub",     // allowed
           "rmdir ../closed/..",
           "exit"};
  vel::HatchWayCommandLoop();
  EXPECT_FALSE(fs::exists(d + "/made"));
  EXPECT_NE(out.find("Wrong number of parameters for command \\15RMDIR"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown command entered."), std::string::npos);
  EXPECT_NE(out.find("Incorrect usage."), std::string::npos);
  EXPECT_EQ(out.find("Drive changed to E:"), std::string::npos);
  EXPECT_NE(out.find("Directory changed to D:/SUB"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(d + "/closed")) << "a path through another drive is judged by it";
}

} // namespace
