// The archive view command in a whole call: a real veltrin process on a
// pseudo-terminal, driven by tests/session/arcview_call.py (python3-pexpect)
// in a file area of the test's own holding a ZIP made by zip, a text file
// and a damaged RAR.
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "files/archive_fixtures.h"
#include "session/sample_support.h"
#include "support/peers.h"
#include "support/runprogram.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;

TEST(ArcViewCall, ListsAZipAndRefusesWhatIsNoArchive) {
  if (veltest::RunProgram({"/bin/sh", "-c", "command -v zip >/dev/null"}, "/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("zip is not installed");
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const std::string root = copy.root(), area = root + "/files/archives";
  std::ofstream(root + "/fileareas.ctl", std::ios::app)
      << "\n[Archives]\nNAME \"Archives\"\nDLPATH " << area << "\nULPATH " << root
      << "/files/uploads\nFILELIST " << area
      << "/files.bbs\nFLIST_FORMAT FilesBbs\nLIST_SECURITY 10\nDL_SECURITY 10\n"
         "UL_SECURITY 10\nSHOW_SECURITY 10\nMIN_SPEED 0\nSCAN_NEWFILES No\nGROUP GENERAL\n";
  // Thirty entries dated 2021-03-04 (more than a screenful), one whose name
  // holds the output markup and one with a control byte.
  const std::string src = area + "/src";
  fs::create_directories(src);
  std::tm when{};
  when.tm_year = 121;
  when.tm_mon = 2;
  when.tm_mday = 4;
  when.tm_hour = 12;
  when.tm_isdst = -1;
  const time_t t = std::mktime(&when);
  std::string names;
  auto add = [&](const std::string& name) {
    const std::string p = src + "/" + name;
    std::ofstream(p, std::ios::binary) << std::string(100 + names.size(), 'x');
    utimbuf u{t, t};
    utime(p.c_str(), &u);
    names += " '" + name + "'";
  };
  for (int i = 1; i <= 30; ++i)
    add(std::string("entry") + (i < 10 ? "0" : "") + std::to_string(i) + ".txt");
  add("a|b$DATE\\12.txt");
  add("esc\x1b[2J.txt");
  ASSERT_EQ(veltest::RunProgram({"/bin/sh", "-c", "cd '" + src + "' && zip -q ../tool.zip" + names},
                                "/dev/null"),
            0);
  std::ofstream(area + "/notes.txt") << "Just a text file.\n";
  const std::string rar = veltest::RarArchive({{"readme.txt", std::string(500, 'r')}});
  std::ofstream(area + "/broken.rar", std::ios::binary) << rar.substr(0, rar.size() - 300);
  std::ofstream(area + "/files.bbs")
      << "TOOL.ZIP      A tool\nNOTES.TXT     Some notes\nBROKEN.RAR    Cut short\n";

  std::string transcript;
  const int rc = copy.Drive("arcview_call.py", "view", transcript);
  if (rc != 0)
    std::cerr << veltest::DriverVerdict(transcript) << transcript;
  EXPECT_EQ(rc, 0);
}

} // namespace
