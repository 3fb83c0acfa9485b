// Whole calls through the file areas: a real veltrin process on a
// pseudo-terminal, driven by tests/session/files_call.py (python3-pexpect).
// Two file areas in two groups, the second in both: the listing with its
// page prompt and tagging, the search, the new-files scan, and the tag list
// saved at the hang-up and restored at the next call.  And the areas and
// groups of both kinds stepped, chosen and set by number.
#include <gtest/gtest.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "session/sample_support.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

time_t LocalTime(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

// The sample system in a temporary directory with a second file area.
struct FileSystemSample {
  FileSystemSample() : copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}}), root(copy.root()) {
    std::ofstream(root + "/fileareas.ctl", std::ios::app)
        << "\n[Texts]\nNAME \"Texts\"\nDLPATH " << root << "/files/texts\nULPATH " << root
        << "/files/uploads\nFILELIST " << root
        << "/files/texts/files.bbs\nFLIST_FORMAT FilesBbs\nLIST_SECURITY 10\nDL_SECURITY 10\n"
           "UL_SECURITY 10\nSHOW_SECURITY 10\nMIN_SPEED 0\nSCAN_NEWFILES Yes\nGROUP "
           "GENERAL,EXTRA\n";
    std::ofstream(root + "/filegroups.ctl", std::ios::app)
        << "\n[Extra]\nNAME \"Extra files\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
    const time_t old = LocalTime(2020, 6, 1), fresh = LocalTime(2025, 1, 2);
    std::string list;
    auto add = [&](const std::string& name, time_t when, const std::string& desc) {
      const std::string p = root + "/files/texts/" + name;
      std::ofstream(p, std::ios::binary) << std::string(100, 'x');
      utimbuf u{when, when};
      utime(p.c_str(), &u);
      list += vel::UpCaseStr(name) + std::string(14 - name.size(), ' ') + desc + "\n";
    };
    fs::create_directories(root + "/files/texts");
    for (int i = 1; i <= 30; ++i)
      add("note" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", old,
          "Note number " + std::to_string(i));
    add("tool.zip", old, "A tool [FREE]");
    add("new1.txt", fresh, "New one");
    add("new2.txt", fresh, "New two");
    std::ofstream(root + "/files/texts/files.bbs", std::ios::binary) << list;
    const std::string readme = root + "/files/general/readme.txt";
    utimbuf u{old, old};
    utime(readme.c_str(), &u);
  }
  std::string ctl() const { return root + "/veltrin.ctl"; }
  std::string log() const { return veltest::TempDir::read(root + "/veltrin.log"); }
  std::string tags() const {
    return root + "/tags/" + vel::LongToHex(vel::StrCrc32("Files Walker")) + ".lst";
  }
  veltest::SampleCopy copy;
  std::string root;
};

int RunScenario(const FileSystemSample& sys, const std::string& scenario) {
  std::string transcript;
  const int rc = sys.copy.Drive("files_call.py", scenario, transcript);
  if (rc != 0)
    std::cerr << veltest::DriverVerdict(transcript) << transcript;
  return rc;
}

// The caller's record in users.vel: its last new-files scan day.
int32_t LastScanDayOf(const std::string& users, const std::string& name) {
  const std::string base = veltest::TempDir::read(users);
  for (size_t at = 0; at + 624 <= base.size(); at += 624)
    if (base.compare(at + 1, name.size(), name) == 0 &&
        static_cast<uint8_t>(base[at]) == name.size()) {
      int32_t day = 0;
      std::memcpy(&day, base.data() + at + 596, 4);
      return day;
    }
  return -1;
}

TEST(FilesCall, ListTagSearchScanAndTheSavedTagList) {
  FileSystemSample sys;
  ASSERT_EQ(RunScenario(sys, "first"), 0);
  const std::string log = sys.log();
  const std::string texts = sys.root + "/files/texts/";
  for (const char* f : {"note01.txt", "note02.txt", "note03.txt", "note05.txt", "tool.zip"})
    EXPECT_NE(log.find("Added file: \"" + texts + f + "\""), std::string::npos) << f << log;
  EXPECT_NE(log.find("Search mask: \"*.TXT\""), std::string::npos);
  EXPECT_EQ(LastScanDayOf(sys.root + "/users.vel", "Files Walker"), vel::TodayDays());
  const std::string saved = veltest::TempDir::read(sys.tags());
  const std::string block = "; Files Walker\n+" + texts + "note01.txt\n+" + texts +
                            "note02.txt\n+" + texts + "note03.txt\n+" + texts + "note05.txt\n#" +
                            texts + "tool.zip\n";
  EXPECT_EQ(saved, block);
  // The next call restores them (the file is erased) and saves them again.
  ASSERT_EQ(RunScenario(sys, "second"), 0);
  // The restored list opened the download command, which the caller left.
  EXPECT_EQ(sys.log().find("The download command is not present yet"), std::string::npos);
  EXPECT_EQ(veltest::TempDir::read(sys.tags()), block);
}

// Areas and groups stepped, chosen from the lists and set by record number,
// each in order of its control file: an area or group the caller may not
// see (level 200) and an area of another group lie between the ones the
// steps reach.  The menus' prompts name the current group and area.
TEST(FilesCall, AreasAndGroupsSteppedChosenAndSetByNumber) {
  veltest::SampleCopy copy(veltest::TCtlKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const std::string root = copy.root();
  for (const char* d : {"hidden", "net", "second"})
    fs::create_directories(root + "/msgbase/" + d);
  veltest::AddMsgArea(root, "Hidden", "JAM", root + "/msgbase/hidden/hidden", "GROUP LOCAL\n");
  veltest::AddMsgArea(root, "Net only", "JAM", root + "/msgbase/net/net", "GROUP NET\n");
  veltest::AddMsgArea(root, "Second", "JAM", root + "/msgbase/second/second", "GROUP LOCAL,NET\n");
  std::string ctl = veltest::TempDir::read(copy.file("msgareas.ctl"));
  ctl = veltest::ReplaceEvery(ctl, "SHOW_SECURITY 10\nGROUP LOCAL\n",
                              "SHOW_SECURITY 200\nGROUP LOCAL\n");
  std::ofstream(copy.file("msgareas.ctl"), std::ios::binary) << ctl;
  std::ofstream(copy.file("msggroups.ctl"), std::ios::app)
      << "\n[Staff]\nNAME \"Staff areas\"\nGROUP_TAG STAFF\nSHOW_SECURITY 200\n"
      << "\n[Net]\nNAME \"Net areas\"\nGROUP_TAG NET\nSHOW_SECURITY 10\n";
  // The hidden area's one file is also beyond the caller's download level.
  auto file_area = [&](const std::string& name, int show, const std::string& group) {
    const std::string dir = root + "/files/" + veltest::ReplaceEvery(name, " ", "_");
    fs::create_directories(dir);
    std::ofstream(dir + "/files.bbs", std::ios::binary)
        << (show > 10 ? "SECRET.TXT  Staff only\n" : "");
    if (show > 10)
      std::ofstream(dir + "/secret.txt", std::ios::binary) << "The secret text\n";
    std::ofstream(copy.file("fileareas.ctl"), std::ios::app)
        << "\n[" << veltest::ReplaceEvery(name, " ", "_") << "]\nNAME \"" << name << "\"\nDLPATH "
        << dir << "\nULPATH " << root << "/files/uploads\nFILELIST " << dir
        << "/files.bbs\nFLIST_FORMAT FilesBbs\nLIST_SECURITY 10\nDL_SECURITY " << show << "\n"
        << "UL_SECURITY 10\nSHOW_SECURITY " << show << "\nMIN_SPEED 0\nGROUP " << group << "\n";
  };
  file_area("Hidden files", 200, "GENERAL");
  file_area("Extra only", 10, "EXTRA");
  file_area("Texts", 10, "GENERAL,EXTRA");
  std::ofstream(copy.file("filegroups.ctl"), std::ios::app)
      << "\n[Staff]\nNAME \"Staff files\"\nGROUP_TAG STAFF\nSHOW_SECURITY 200\n"
      << "\n[Extra]\nNAME \"Extra files\"\nGROUP_TAG EXTRA\nSHOW_SECURITY 10\n";
  auto menu = [&](const std::string& name, const std::string& from, const std::string& to,
                  const std::string& items) {
    const std::string text = veltest::TempDir::read(copy.file("menus/" + name + ".mnu"));
    ASSERT_NE(text.find(from), std::string::npos) << name;
    std::ofstream(copy.file("menus/" + name + ".mnu"), std::ios::binary)
        << veltest::ReplaceEvery(text, from, to) << items;
  };
  menu("msgs", "Messages\\07 - your choice: ", "Messages <$MGRP/$MARE> - your choice: ",
       "Change_Msg_Area \"2\" 0 \"\" X\nChange_Msg_Area \"9\" 0 \"\" Z\n");
  menu("files", "Files\\07 - your choice: ", "Files <$FGRP/$FARE> - your choice: ",
       "Change_FArea \"2\" 0 X\nChange_FGroup \"1\" 0 Y\nChange_FArea \"9\" 0 Z\n");
  std::string transcript;
  const int rc = copy.Drive("files_call.py", "steps", transcript);
  ASSERT_EQ(rc, 0) << veltest::DriverVerdict(transcript) << transcript << copy.log();
}

} // namespace
