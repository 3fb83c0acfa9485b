// Whole calls through the sample system's menus: a real veltrin process on a
// pseudo-terminal, driven by tests/session/menu_call.py (python3-pexpect).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "session/sample_support.h"
#include "support/processes.h"
#include "support/tempdir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

// The sample system in a temporary directory, its paths pointing there.
using TKeys = std::vector<std::pair<std::string, std::string>>;
struct SampleSystem {
  explicit SampleSystem(const TKeys& keys) {
    root = dir.file("sample");
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      const fs::path rel = fs::relative(e.path(), src);
      const fs::path to = fs::path(root) / rel;
      if (e.is_directory()) {
        fs::create_directories(to);
        continue;
      }
      const std::string name = rel.string();
      if ((name.rfind("veltrin.", 0) == 0 && name != "veltrin.ctl") || rel.extension() == ".vel" ||
          rel.extension().string().rfind(".b", 0) == 0 || name.rfind("flags/", 0) == 0)
        continue;
      std::string bytes = veltest::TempDir::read(e.path().string());
      if (rel.extension() == ".ctl" || rel.extension() == ".lng")
        bytes = ReplaceAll(bytes, "../sample", root);
      if (name == "veltrin.ctl")
        for (const auto& [key, value] : keys) {
          const size_t at = bytes.find("\n" + key + " ");
          if (at != std::string::npos)
            bytes.replace(at + 1, bytes.find('\n', at + 1) - at - 1,
                          key + std::string(16 - key.size(), ' ') + value);
        }
      std::ofstream(to, std::ios::binary) << bytes;
    }
    fs::create_directories(fs::path(root) / "flags");
    fs::copy_file(fs::path(VELTRIN_BINARY_DIR) / "veltrin.msg", fs::path(root) / "veltrin.msg",
                  fs::copy_options::overwrite_existing);
  }
  std::string ctl() const { return root + "/veltrin.ctl"; }
  std::string log() const { return veltest::TempDir::read(root + "/veltrin.log"); }
  // The board's control values are paths of 80 characters.
  ~SampleSystem() { veltest::ExpectNoExceptionInLogs(root); }
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  std::string root;
};

// Runs the driver; its exit status, -1 when it had to be stopped or when the
// program ran a placeholder in place of the caller's session.
int RunScenario(const SampleSystem& sys, const std::string& scenario) {
  const std::string script = std::string(VELTRIN_SOURCE_DIR) + "/tests/session/menu_call.py";
  const std::string out = sys.root + "/transcript.txt";
  std::vector<std::string> args = {"/usr/bin/python3", script, VELTRIN_BIN, sys.ctl(), scenario};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const veltest::LeftBehindGuard left_behind;
  const int rc = posix_spawnp(&pid, "/usr/bin/python3", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::cerr << veltest::TempDir::read(out);
  if (sys.log().find("The session main is not present yet") != std::string::npos) {
    ADD_FAILURE() << "the program ran without the caller's session";
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(MenuCall, ALightbarItemBeyondItsCellsLeavesTheBarTakingKeys) {
  SampleSystem sys(TKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  std::string items;
  for (char k = 'A'; k <= 'K'; ++k)
    items += std::string("System_Info 0 \"Item ") + k + "\" " + k + "\n";
  std::ofstream(sys.root + "/menus/wide.mnu", std::ios::binary)
      << "[Header]\nARROWS_SETUP 2 6 4 3 Blue\n\n[Menu]\n"
      << items << "Return 0 \"Back\" Q\nExec_Script \"doorrun\" 0 \"Run a door\" Z\n";
  std::ofstream(sys.root + "/menus/main.mnu", std::ios::app | std::ios::binary)
      << "Gosub_Menu \"wide\" 0 \"\" Y\n";
  std::ofstream(sys.root + "/scripts/doorrun.vrs", std::ios::binary)
      << "PROGRAM\n  EXEC(\"/bin/echo door ran\")\nEND\n";
  ASSERT_EQ(RunScenario(sys, "lightbar-beyond"), 0) << sys.log();
}

TEST(MenuCall, BackgroundsEightToFifteenAreBrightUnlessBlinking) {
  for (const char* blinking : {"No", "Yes"}) {
    SCOPED_TRACE(blinking);
    SampleSystem sys(TKeys{{"BLINKING", blinking}});
    std::ofstream(sys.root + "/menus/main.mnu", std::ios::app | std::ios::binary)
        << "Display_Text 0 \"\\07%09Light ground%00|\"\n";
    EXPECT_EQ(RunScenario(sys, std::string(blinking) == "No" ? "bright-ground" : "blinking-ground"),
              0);
  }
}

// A "logoff" script that hangs up ends the call itself; the log-off command
// then ends it again, which is logged and settles nothing twice.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

TEST(MenuCall, ASecondEndOfTheCallIsLoggedAndDoesNothingMore) {
  SampleSystem sys(TKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  std::ofstream(sys.root + "/scripts/logoff.vrs", std::ios::binary) << "PROGRAM\n  HANGUP\nEND\n";
  ASSERT_EQ(RunScenario(sys, "log-off"), 0) << sys.log();
  const std::string log = sys.log();
  EXPECT_EQ(Count(log, "fNormExit begin..."), 2) << log;
  EXPECT_EQ(Count(log, "NormExit now..."), 1) << log;
  EXPECT_EQ(Count(log, "Menu Walker logged off after"), 1) << log;
  EXPECT_EQ(Count(log, "Session finished"), 1) << log;
}

TEST(MenuCall, WalksTheSampleMenusAndLogsEachCommand) {
  SampleSystem sys(TKeys{{"LOGEVENTS", "+!#@*:~%&"}});
  const int rc = RunScenario(sys, "walk");
  ASSERT_EQ(rc, 0);
  const std::string log = sys.log();
  // Each command in the order the caller chose them; the secured shell
  // item never ran.
  const char* commands[] = {"System_Info",
                            "Todays_Callers",
                            "User_Info",
                            "News",
                            "Gosub_Menu (files)",
                            "Next_FileArea",
                            "Return",
                            "Gosub_Menu (msgs)",
                            "Display_File (msgs)",
                            "Return",
                            "Gosub_Menu (files)",
                            "Goto_Menu (main)",
                            "Gosub_Menu (board)",
                            "System_Info",
                            "Goto_Menu (main)",
                            "Change_Param (K)",
                            "Gosub_Menu (board)",
                            "System_Info",
                            "Return",
                            "Re_Login",
                            "Todays_Callers",
                            "LogOff"};
  size_t at = 0;
  for (const char* c : commands) {
    const size_t found = log.find(std::string(" ") + c + "\n", at);
    ASSERT_NE(found, std::string::npos) << c << " after offset " << at << "\n" << log;
    EXPECT_EQ(log[log.rfind('\n', found) + 1], '&') << c;
    at = found + 1;
  }
  EXPECT_EQ(log.find(" Shell\n"), std::string::npos);
}

TEST(MenuCall, SecuredItemsHiddenOrLeftOut) {
  for (const char* mode : {"Hidden", "No"}) {
    SampleSystem sys(TKeys{{"SHOW_SECURED", mode}});
    const int rc = RunScenario(sys, std::string("secured-") + (mode[0] == 'H' ? "hidden" : "no"));
    EXPECT_EQ(rc, 0) << mode;
  }
}

// Every session macro named on one screen file, shown in a whole call: the
// caller's record, areas and groups, tagged file and protocol give each key
// a value of its own.
TEST(MenuCall, AScreenFileShowsEveryUserMacroWithItsValue) {
  veltest::SampleCopy sys(veltest::TCtlKeys{{"SCAN_NEWFILES", "No"}});
  const std::string root = sys.root();
  // File areas: two of three seen in the one group.  Message areas: four of
  // six seen in the first of two groups.
  auto file_area = [&](const std::string& tag, int show) {
    fs::create_directories(root + "/files/" + tag);
    std::ofstream(root + "/files/" + tag + "/files.bbs") << "";
    std::ofstream(sys.file("fileareas.ctl"), std::ios::app)
        << "\n[" << tag << "]\nNAME \"" << tag << " files\"\nDLPATH " << root << "/files/" << tag
        << "\nULPATH " << root << "/files/uploads\nFILELIST " << root << "/files/" << tag
        << "/files.bbs\nLIST_SECURITY 10\nDL_SECURITY 10\nUL_SECURITY 10\nSHOW_SECURITY " << show
        << "\nGROUP GENERAL\n";
  };
  file_area("Texts", 10);
  file_area("Staff", 200);
  for (const char* tag : {"Second", "Third", "Fourth", "Secret", "Net"})
    veltest::AddMsgArea(root, tag, "JAM", root + "/msgbase/" + tag,
                        std::string("GROUP ") + (std::string(tag) == "Net" ? "NET" : "LOCAL") +
                            "\n" + (std::string(tag) == "Secret" ? "SHOW_SECURITY 200\n" : ""));
  std::ofstream(sys.file("msggroups.ctl"), std::ios::app)
      << "\n[Net]\nNAME \"Net areas\"\nGROUP_TAG NET\nSHOW_SECURITY 10\n";
  // A file of 500 KB to tag: at the caller's 1000 bytes a second, 9 minutes.
  std::ofstream(root + "/files/general/big.bin", std::ios::binary) << std::string(512000, 'b');
  std::ofstream(root + "/files/general/files.bbs", std::ios::app) << "BIG.BIN     A big file\n";

  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  vel::SetUserBaseName(sys.file("users.vel"));
  vel::TUserRec u;
  u.Name = "Macro Walker";
  u.Alias = "Mac";
  u.Location = "Springfield";
  u.Organization = "Acme";
  u.Address1 = "1 Main Street";
  u.Address2 = "Floor 2";
  u.Address3 = "Box 3";
  u.Comment = "Nice caller";
  u.HomePhone = "555-1111";
  u.BusinessPhone = "555-2222";
  u.Flags = "AB";
  u.Security = 20;
  u.Emulation = 1; // TTY
  u.ScreenLines = 23;
  u.HotKeys = 1;
  u.FSEditor = 1;
  u.Protocol = '7';
  u.Calls = 8;
  u.Uploads = 3;
  u.Downloads = 4;
  u.UploadKB = 30;
  u.DownloadKB = 40;
  u.MsgsPosted = 6;
  u.LastCPS = 1000;
  u.BirthDay = vel::DMYToDays(1, 2, 1980);
  u.FirstCallDay = vel::DMYToDays(2, 3, 2020);
  u.LastCallDay = vel::DMYToDays(3, 4, 2021);
  u.LastCallTime = 13 << 8 | 14;
  u.FileArea = u.FileGroup = u.MsgArea = u.MsgGroup = 1;
  ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
  ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);

  const char* keys[] = {"NAME", "FNAM", "LNAM", "ALAS", "PSWD", "DAOB", "LOCA", "ORGZ", "HPHN",
                        "BPHN", "ADR1", "ADR2", "ADR3", "CMNT", "LINS", "SECR", "FARE", "MARE",
                        "FNUM", "FGRN", "MNUM", "MGRN", "FGRP", "MGRP", "ULDS", "DNLS", "TTME",
                        "ETME", "CALN", "FDTE", "LDTE", "LTME", "PROT", "EMUL", "MORE", "HKEY",
                        "FRAM", "FSED", "LANG", "DATE", "TIME", "SELK", "SELN", "LIMK", "ETTM",
                        "DLKB", "ULKB", "LFKB", "FLGS", "OTME", "DLTK", "MSGP", "FAGR", "FAMT",
                        "FGAM", "MAGR", "MAMT", "MGAM"};
  std::string screen;
  for (const char* k : keys)
    screen += std::string(k) + "=[$" + k + "]\r\n";
  std::ofstream(sys.file("txt/macros.asc"), std::ios::binary) << screen;
  std::ofstream(sys.file("menus/files.mnu"), std::ios::app) << "Display_File \"macros\" 0 X\n";

  std::string transcript;
  ASSERT_EQ(sys.Drive("menu_call.py", "macros", transcript), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%d-%m-%y", std::localtime(&now));
  struct Case {
    const char* key;
    std::string value; // a pattern
  } cases[] = {
      {"NAME", "Macro Walker"},
      {"FNAM", "Macro"},
      {"LNAM", "Walker"},
      {"ALAS", "Mac"},
      {"PSWD", ""}, // the password is kept only as a hash
      {"DAOB", "01-02-80"},
      {"LOCA", "Springfield"},
      {"ORGZ", "Acme"},
      {"HPHN", "555-1111"},
      {"BPHN", "555-2222"},
      {"ADR1", "1 Main Street"},
      {"ADR2", "Floor 2"},
      {"ADR3", "Box 3"},
      {"CMNT", "Nice caller"},
      {"LINS", "23"},
      {"SECR", "20"},
      {"FARE", "General files"},
      {"MARE", "General chat"},
      {"FNUM", "1"},
      {"FGRN", "1"},
      {"MNUM", "1"},
      {"MGRN", "1"},
      {"FGRP", "General files"},
      {"MGRP", "Local areas"},
      {"ULDS", "3"},
      {"DNLS", "4"},
      {"TTME", "90"},          // the daily limit of level 20
      {"ETME", "(8[0-9]|90)"}, // the call's minutes so far gone
      {"CALN", "9"},           // this call counted
      {"FDTE", "02-03-20"},
      {"LDTE", "03-04-21"},
      {"LTME", "13:14"},
      {"PROT", "ZMODEM"},
      {"EMUL", "TTY"},
      {"MORE", "No"},
      {"HKEY", "Yes"},
      {"FRAM", "No"},
      {"FSED", "Yes"},
      {"LANG", "English"},
      {"DATE", today},
      {"TIME", "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]"},
      {"SELK", "500"},
      {"SELN", "1"},
      {"LIMK", "5000"}, // a new day: the level's kilobytes
      {"ETTM", "9"},
      {"DLKB", "40"},
      {"ULKB", "30"},
      {"LFKB", "4500"},
      {"FLGS", "AB"},
      {"OTME", "[0-9]"},
      {"DLTK", "0"},
      {"MSGP", "6"},
      {"FAGR", "2"},
      {"FAMT", "3"},
      {"FGAM", "1"},
      {"MAGR", "4"},
      {"MAMT", "6"},
      {"MGAM", "2"},
  };
  ASSERT_EQ(std::size(cases), std::size(keys));
  for (const Case& c : cases)
    EXPECT_TRUE(std::regex_search(transcript,
                                  std::regex(std::string("\n") + c.key + "=\\[" + c.value + "\\]")))
        << c.key << " is not [" << c.value << "]";
  EXPECT_EQ(transcript.find("[$"), std::string::npos) << transcript;
}

// A number typed at the user list names the listed user who holds it: not
// a hidden one, and not the user whose record stands at that place.
TEST(MenuCall, TheUserListPicksTheUserByTheNumberItShows) {
  veltest::SampleCopy sys;
  // The sample's HIDEUSERS_LIST.
  std::ofstream(sys.file("hideusers.ctl")) << "Ann Hidden\n";
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  vel::SetUserBaseName(sys.file("users.vel"));
  struct Listed {
    const char* name;
    int32_t number;
    uint16_t security;
  } users[] = {{"Ann Hidden", 1, 10}, {"Bob Listed", 7, 10}, {"Pick Walker", 3, 20}};
  for (const Listed& l : users) {
    vel::TUserRec u;
    u.Name = l.name;
    u.Security = l.security;
    u.Emulation = 1;
    u.HotKeys = 1;
    u.Location = std::string(l.name).substr(0, 3) + " Town";
    u.FileArea = u.FileGroup = u.MsgArea = u.MsgGroup = 1;
    ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
    ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);
    vel::FindUser(l.name, u, false);
    u.UserNumber = l.number;
    ASSERT_TRUE(vel::SaveUser(u));
  }
  std::string transcript;
  ASSERT_EQ(sys.Drive("menu_call.py", "user-pick", transcript), 0)
      << veltest::DriverVerdict(transcript) << transcript << sys.log();
}

TEST(MenuCall, NoMainMenuEndsWith204) {
  SampleSystem sys(TKeys{});
  fs::remove(fs::path(sys.root) / "menus" / "main.mnu");
  const int rc = RunScenario(sys, "no-main-menu");
  ASSERT_EQ(rc, 0);
  EXPECT_NE(sys.log().find("Main menu file not found"), std::string::npos);
}

} // namespace
