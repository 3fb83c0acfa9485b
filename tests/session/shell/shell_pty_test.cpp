// The HatchWay shell in a whole call: a real veltrin process on a
// pseudo-terminal, driven by tests/session/shell_call.py (python3-pexpect),
// with rz and sz on the caller's side for DL and UL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "session/sample_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

bool HavePeers() {
  return std::system("command -v sz >/dev/null && command -v rz >/dev/null && "
                     "/usr/bin/python3 -c 'import pexpect, pyte' 2>/dev/null") == 0;
}

const char* const kHatchWayCtl = R"([DRIVES]
START_DIR        D:\
DRIVE_D          100
DRIVE_E          200

[RESTRICTIONS]
ENTER_SECURITY   100
CHDIR_SECURITY   100
DIR_SECURITY     100
TREE_SECURITY    100
MKDIR_SECURITY   100
RMDIR_SECURITY   100
DIRSIZE_SECURITY 100
DEL_SECURITY     100
REN_SECURITY     100
COPY_SECURITY    100
ARCVIEW_SECURITY 100
TYPE_SECURITY    100
LOCATE_SECURITY  100
SHELL_SECURITY   100
BOOT_SECURITY    100
DATE_SECURITY    100
TIME_SECURITY    100
XDEL_SECURITY    100
UL_SECURITY      100
DL_SECURITY      100
EDIT_SECURITY    100
TASKLIST_SECURITY 100
KILL_SECURITY    200
)";

// d/ is drive D (open), e/ drive E (closed to the sysop's level 100);
// outside/ is on no drive.
struct ShellSample {
  ShellSample() : copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}}) {
    d = fixture.file("d");
    e = fixture.file("e");
    fixture.write("d/readme.txt", "Read me first.\r\n");
    fixture.write("d/unix.txt", "first\nsecond\n");
    fixture.write("d/wide.txt", "short\n" + std::string(79, 'w') + "\n");
    fixture.write("d/sub/a.txt", std::string(5000, 'a'));
    fixture.write("d/xtree/inner/x.txt", "x");
    fixture.write("e/secret.txt", "TOP SECRET");
    fixture.write("outside/keep.txt", "keep me");
    fixture.write("caller/ul/up.bin", std::string(7777, '\x01') + std::string(300, '\xff'));
    fs::create_directories(fixture.file("caller/dl"));
    ::mkfifo((d + "/fifo").c_str(), 0600);
    std::system(("python3 -c 'import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],\"w\"); "
                 "z.writestr(\"inside.txt\", \"packed\"); z.close()' '" +
                 d + "/pack.zip'")
                    .c_str());
    fs::create_symlink(e, d + "/to_e");
    fs::create_symlink(fixture.file("outside"), d + "/xtree/link_out");
    std::ofstream(copy.file("hatchway.ctl"), std::ios::binary) << kHatchWayCtl;
    // A trusted caller registers with the sysop's level and flags.
    std::ofstream(copy.file("goodusers.ctl"), std::ios::app) << "\nShell Tester\n";
  }
  int Run(const std::string& scenario = "all") {
    std::string transcript;
    const std::string env = "VELTRIN_DRIVE_D='" + d + "' VELTRIN_DRIVE_E='" + e + "'";
    const int rc =
        copy.Drive("shell_call.py",
                   scenario + " '" + fixture.path().string() + "' '" + fixture.file("caller") + "'",
                   transcript, 240, env);
    if (rc != 0)
      std::cerr << transcript << "\n---- log ----\n" << copy.log();
    return rc;
  }
  veltest::TempDir fixture;
  veltest::SampleCopy copy;
  std::string d, e;
};

TEST(ShellCall, EveryCommandOnTwoDrives) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  ShellSample sys;
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(sys.Run(), 0);
  const std::string log = sys.copy.log();
  // Every change is logged.
  for (const char* line :
       {"+ ", "HatchWay: drive changed to D:", "HatchWay: Directory changed to D:/SUB",
        "HatchWay: Directory newdir has been created.", "HatchWay: Directory newdir deleted.",
        "HatchWay: file(s) readme.txt copied to sub", "renamed to",
        "HatchWay: D:/sub/renamed.txt deleted.", "HatchWay: Showing directory of D:/*.*",
        "HatchWay: Showing directory tree", "HatchWay: directory xtree deleted with subdirs",
        "HatchWay: exec shell \"echo hello from the shell; echo second line\"",
        "HatchWay: date changed, new date is ", "HatchWay: system time set to ",
        "HatchWay: file D:/readme.txt edited"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // Refusals leave no trace in the log.
  for (const char* word : {"HatchWay: drive changed to E", "to_e", "secret", "kill", "KILL"})
    EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
  // XDEL took the tree and left what its link pointed at.
  EXPECT_FALSE(fs::exists(sys.d + "/xtree"));
  EXPECT_EQ(veltest::TempDir::read(sys.fixture.file("outside/keep.txt")), "keep me");
  // The copy onto itself kept the file; the edit added its line.
  // The edits kept each file's line ends and added no empty line; the
  // file the editor would have cut stayed as it was.
  const std::string readme = veltest::TempDir::read(sys.d + "/readme.txt");
  EXPECT_EQ(readme, "Read me first.\r\nan added line\r\n");
  EXPECT_EQ(veltest::TempDir::read(sys.d + "/unix.txt"), "first\nsecond\nthird\n");
  EXPECT_EQ(veltest::TempDir::read(sys.d + "/wide.txt"), "short\n" + std::string(79, 'w') + "\n");
  EXPECT_EQ(veltest::TempDir::read(sys.fixture.file("e/secret.txt")), "TOP SECRET");
  EXPECT_FALSE(fs::exists(sys.d + "/piped.txt"));
  EXPECT_FALSE(fs::exists(sys.d + "/stolen.txt"));
  // DL and UL moved the files byte for byte.
  EXPECT_TRUE(veltest::TempDir::read(sys.fixture.file("caller/dl/readme.txt")) == readme);
  EXPECT_TRUE(veltest::TempDir::read(sys.fixture.file("caller/dl/a.txt")) ==
              std::string(5000, 'a'));
  // The receiver names the upload as it names every upload (in capitals).
  EXPECT_TRUE(veltest::TempDir::read(sys.d + "/UP.BIN") ==
              veltest::TempDir::read(sys.fixture.file("caller/ul/up.bin")));
  // SHELL left no output file behind.
  for (const auto& entry : fs::directory_iterator(sys.copy.file("temp")))
    EXPECT_EQ(entry.path().filename().string().find("velshell"), std::string::npos) << entry.path();
  // DATE and TIME left the clock alone.
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(after, before);
  EXPECT_LT(after - before, 600);
}

TEST(ShellCall, FullScreenEditSavesOrLeavesTheFileWhole) {
  if (!HavePeers())
    VELTRIN_SKIP_WITHOUT_PEER("lrzsz or python3-pexpect is missing");
  ShellSample sys;
  ASSERT_EQ(sys.Run("ansi"), 0);
  const std::string readme = veltest::TempDir::read(sys.d + "/readme.txt");
  EXPECT_NE(readme.find("typed on the screen"), std::string::npos) << readme;
  EXPECT_EQ(readme.find("thrown away"), std::string::npos) << readme;
  EXPECT_NE(readme.find("Read me first."), std::string::npos) << readme;
  EXPECT_NE(sys.copy.log().find("HatchWay: file D:/readme.txt edited"), std::string::npos);
  EXPECT_NE(sys.copy.log().find("HatchWay: exec shell \"seq 1 60\""), std::string::npos);
  for (const auto& entry : fs::directory_iterator(sys.copy.file("temp")))
    EXPECT_EQ(entry.path().filename().string().find("velshell"), std::string::npos) << entry.path();
}

} // namespace
