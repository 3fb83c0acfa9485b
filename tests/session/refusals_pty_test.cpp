// Whole calls into the ways the board turns a caller away or falls back: a
// real veltrin process on a pseudo-terminal, driven by
// tests/session/refusals_call.py (python3-pexpect).  The logon's refusals,
// the forbidden password and the language list at registration, the menu
// engine's download limits, listings by area number, missing menus and the
// Enter redraw, and the reader's delete and first message.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/helpers/local_clock.h"
#include "foundation/user_base.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"
#include "session/sample_support.h"

namespace {

namespace fs = std::filesystem;

// Every refusal runs the "onexit" script; this one says so in the log.
const char* const kOnExitLine = "onexit ran";

veltest::TCtlKeys WithLog(veltest::TCtlKeys keys) {
  keys.insert(keys.begin(), {"LOGEVENTS", "+!#@*:~%&"});
  return keys;
}

// The sample system with every log level and an "onexit" script.
struct Board : veltest::SampleCopy {
  explicit Board(const veltest::TCtlKeys& keys = {}) : veltest::SampleCopy(WithLog(keys)) {
    std::ofstream(file("scripts/onexit.vrs"), std::ios::binary)
        << "PROGRAM\nLOG(\"" << kOnExitLine << "\")\nEND\n";
  }
};

// Runs the driver with the scenario and its arguments (each one word of
// the driver's command line); its exit status, the transcript shown on
// failure.
int Call(const veltest::SampleCopy& copy, const std::string& scenario,
         const std::vector<std::string>& args = {}) {
  std::string line = scenario;
  for (const std::string& a : args)
    line += " '" + a + "'";
  std::string transcript;
  const int rc = copy.Drive("refusals_call.py", line, transcript);
  if (rc != 0)
    std::cerr << veltest::DriverVerdict(transcript) << transcript << "\n----- log\n" << copy.log();
  return rc;
}

// The whole log line that holds `text`, its level character first; empty
// when none does.
std::string LogLine(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos)
    return {};
  const size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  return log.substr(from, log.find('\n', at) - from);
}

vel::TUserRec StoredUser(const veltest::SampleCopy& copy, const std::string& name) {
  vel::SetUserBaseName(copy.file("users.vel"));
  vel::TUserRec rec{};
  vel::FindUser(name, rec, false);
  return rec;
}

// "HH:MM" of the local time `hours` from now.
std::string ClockIn(int hours) {
  const time_t later = std::time(nullptr) + hours * 3600;
  std::tm t{};
  localtime_r(&later, &t);
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", t.tm_hour, t.tm_min);
  return text;
}

uint16_t NowHHMM() {
  const time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return static_cast<uint16_t>((t.tm_hour << 8) | t.tm_min);
}

// The refusals of the logon, each in a call of its own: what the caller is
// shown, the log line with its level, the "onexit" script, and the call not
// counted for the caller.
TEST(RefusalsCall, TheLogonTurnsCallersAway) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  // What the caller is shown and the log says.
  const char* const lockout = "Your access to this system has been withdrawn.";
  const char* const no_time = "Your time for today is used up. Goodbye!";
  const char* const too_slow = "Sorry, your connection is too slow for this system.";
  const char* const hours = "Sorry, you may not log on at this hour.";
  const char* const bad_user = "This name may not call this system.";
  const char* const locked_log = "The caller is locked out";
  const char* const time_log = "The caller's time limit is exceeded";
  const char* const slow_log = "The connection is too slow";
  const char* const hours_log = "The caller's security level may not log on at this time";
  const char* const bad_log = "The caller is on the bad users list";
  const veltest::TCtlKeys none;
  struct Case {
    const char* what;
    veltest::TCtlKeys keys;
    const char* limits;   // a section for level 30, the callers' level
    const char* name;     // "-": none is asked
    int security;         // -1: no record
    int32_t seconds_left; // of today, called today already
    bool counted;         // the call was logged on before it ended
    const char* shown;
    char level;
    const char* log;
  } cases[] = {
      {"locked out", none, "", "Locked Out", 0, 3600, false, lockout, '!', locked_log},
      {"no time left", none, "", "Time Spent", 30, 0, false, no_time, '+', time_log},
      // The time left is tested before the logon hours.
      {"no time left outside the hours", none, "LOGIN_TIME {in2}-{in3}\n", "Time Spent", 30, 0,
       false, no_time, '+', time_log},
      // The same limit in the call, from the watchdog.
      {"time up in the call", none, "", "Short Time", 30, 4, true, no_time, '+', time_log},
      {"too slow for the level", none, "MIN_SPEED 57600\n", "Slow Caller", 30, 3600, false,
       too_slow, '!', slow_log},
      {"outside the level's hours", none, "LOGIN_TIME {in2}-{in3}\n", "Night Owl", 30, 3600, false,
       hours, '+', hours_log},
      {"too slow before the logon",
       {{"MIN_SPEED", "57600"}},
       "",
       "-",
       -1,
       0,
       false,
       too_slow,
       '!',
       slow_log},
      {"on the bad users list", none, "", "Bad Guy", -1, 0, false, bad_user, '!', bad_log},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board copy(c.keys);
    std::string section = c.limits;
    section = veltest::ReplaceEvery(section, "{in2}", ClockIn(2));
    section = veltest::ReplaceEvery(section, "{in3}", ClockIn(3));
    std::ofstream(copy.file("limits.ctl"), std::ios::app)
        << "\n[Level 30]\nLEVEL 30\nTIMELIMIT 60\nKBLIMIT 1000\nMAX_SESSION 60\n"
        << (section.find("MIN_SPEED") == std::string::npos ? "MIN_SPEED 0\n" : "")
        << (section.find("LOGIN_TIME") == std::string::npos ? "LOGIN_TIME CM\n" : "") << section;
    std::ofstream(copy.file("badusers.ctl"), std::ios::binary) << "; not welcome\nBad Guy\n";
    const bool known = c.security >= 0;
    if (known) {
      vel::SetUserBaseName(copy.file("users.vel"));
      vel::TUserRec u{};
      u.Name = c.name;
      u.Security = static_cast<uint16_t>(c.security);
      u.Emulation = 1; // TTY
      u.Language = "ENGLISH";
      u.Calls = 4;
      u.FirstCallDay = vel::TodayDays() - 30;
      u.LastCallDay = vel::TodayDays();
      u.LastCallTime = NowHHMM();
      u.SecondsLeft = c.seconds_left;
      u.DLLimitKB = 1000;
      ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
      ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);
    }
    const std::string password = known ? "secret1" : "-";
    if (Call(copy, "refused", {c.name, password, c.shown, c.counted ? "in-call" : "at-logon"}) !=
        0) {
      ADD_FAILURE() << "the call did not go as expected";
      continue;
    }
    const std::string log = copy.log();
    const std::string line = LogLine(log, c.log);
    ASSERT_FALSE(line.empty()) << log;
    EXPECT_EQ(line[0], c.level) << line;
    EXPECT_EQ(log.find(c.log, log.find(c.log) + 1), std::string::npos) << "told twice\n" << log;
    EXPECT_NE(log.find(kOnExitLine, log.find(c.log)), std::string::npos) << log;
    if (known) {
      EXPECT_EQ(int32_t{StoredUser(copy, c.name).Calls}, c.counted ? 5 : 4)
          << "a call refused at the logon is not counted";
    }
  }
}

// A new caller's password on the bad-passwords list is named and chosen
// again; only the second is stored.
TEST(RefusalsCall, AForbiddenPasswordIsChosenAgainAtRegistration) {
  Board copy;
  std::ofstream(copy.file("badpasswords.ctl"), std::ios::binary) << "; too common\nsecret1\n";
  ASSERT_EQ(Call(copy, "forbidden-password"), 0);
  const vel::TUserRec u = StoredUser(copy, "New Caller");
  EXPECT_TRUE(vel::VerifyUserPassword(u, "okpass22"));
  EXPECT_FALSE(vel::VerifyUserPassword(u, "secret1"));
}

// Two languages installed: a new caller chooses from the list, ordered by
// the languages' names; a number outside the list keeps the language.
TEST(RefusalsCall, ANewCallerChoosesALanguage) {
  struct Case {
    const char* answer;
    const char* wanted; // the registration question in the language in use
    const char* stored;
  } cases[] = {
      {"1", "Register here as a new caller?", "alt"},
      {"7", "Would you like to register as a new user?", "ENGLISH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Board copy;
    std::string lng = veltest::TempDir::read(copy.file("lang/english.lng"));
    const std::string name = "\nLANGUAGE        English", ask = "Would you like to register as";
    ASSERT_NE(lng.find(name), std::string::npos);
    ASSERT_NE(lng.find(ask), std::string::npos);
    lng = veltest::ReplaceEvery(lng, name, "\nLANGUAGE        Alternative");
    lng = veltest::ReplaceEvery(lng, ask + std::string(" a new user?"),
                                "Register here as a new caller?");
    std::ofstream(copy.file("lang/alt.lng"), std::ios::binary) << lng;
    if (Call(copy, "language", {c.answer, c.wanted}) != 0) {
      ADD_FAILURE() << "the call did not go as expected";
      continue;
    }
    EXPECT_EQ(StoredUser(copy, "Word Smith").Language.str(), c.stored);
  }
}

// Items appended to the files menu of a board.
void AddFilesItems(const Board& copy, const std::string& items) {
  std::ofstream(copy.file("menus/files.mnu"), std::ios::app) << items;
}

// DownLoad of a mask: a file over the day's kilobytes, or over what the
// time left carries at the line's speed, is refused and left out; the one
// within both limits comes in the list.
TEST(RefusalsCall, ADownloadOverTheLimitsIsRefused) {
  struct Case {
    const char* what;
    int kb_limit; // the new callers' daily kilobytes
    int big_kb;   // the file that is refused
    const char* shown;
  } cases[] = {
      {"the day's kilobytes", 500, 600, "That would exceed your download limit for today."},
      // 30 minutes at 38400 bps carry 6750 KB.
      {"the time left", 100000, 8000, "There is not enough time left today for this download."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Board copy;
    std::string limits = veltest::TempDir::read(copy.file("limits.ctl"));
    ASSERT_NE(limits.find("KBLIMIT         500\n"), std::string::npos);
    limits = veltest::ReplaceEvery(limits, "KBLIMIT         500\n",
                                   "KBLIMIT         " + std::to_string(c.kb_limit) + "\n");
    std::ofstream(copy.file("limits.ctl"), std::ios::binary) << limits;
    fs::create_directories(copy.file("files/dl"));
    std::ofstream(copy.file("files/dl/big.bin"), std::ios::binary) << "";
    fs::resize_file(copy.file("files/dl/big.bin"), static_cast<uintmax_t>(c.big_kb) * 1024);
    std::ofstream(copy.file("files/dl/small.txt"), std::ios::binary) << "small\n";
    AddFilesItems(copy, "DownLoad \"" + copy.file("files/dl/*.*") + "\" 0 X\n");
    if (Call(copy, "download", {c.shown}) != 0) {
      ADD_FAILURE() << "the call did not go as expected";
      continue;
    }
  }
}

// FileList by number: an area below the caller's list security is refused
// and not listed; another is listed and the caller's own area is current
// again afterwards.
TEST(RefusalsCall, FileListByNumber) {
  Board copy;
  auto area = [&](const std::string& tag, const std::string& name, int list_security,
                  const std::string& files) {
    const std::string dir = copy.file("files/" + tag);
    fs::create_directories(dir);
    std::ofstream(dir + "/files.bbs", std::ios::binary) << files;
    std::ofstream(copy.file("fileareas.ctl"), std::ios::app)
        << "\n[" << tag << "]\nNAME \"" << name << "\"\nDLPATH " << dir << "\nULPATH "
        << copy.file("files/uploads") << "\nFILELIST " << dir
        << "/files.bbs\nFLIST_FORMAT FilesBbs\nLIST_SECURITY " << list_security
        << "\nDL_SECURITY 10\nUL_SECURITY 10\nSHOW_SECURITY 10\nMIN_SPEED 0\nGROUP GENERAL\n";
  };
  area("locked", "Locked files", 200, "SECRET.TXT    Not for the caller\n");
  area("numbered", "Numbered files", 10, "NUMBERED.TXT  Listed by number\n");
  std::ofstream(copy.file("files/numbered/numbered.txt"), std::ios::binary) << "numbered\n";
  std::ofstream(copy.file("files/locked/secret.txt"), std::ios::binary) << "secret\n";
  AddFilesItems(copy, "FileList \"2\" 0 X\nFileList \"3\" 0 Y\n");
  ASSERT_EQ(Call(copy, "file-list"), 0);
  const std::string log = copy.log();
  EXPECT_EQ(LogLine(log, "Listing file area Numbered files").substr(0, 1), "+") << log;
  EXPECT_EQ(log.find("Listing file area Locked files"), std::string::npos) << log;
}

// A missing menu: from a Gosub the menu below comes back, from a Goto (no
// menu below) the main menu; a missing configured main menu ends the call
// with exit code 204.
TEST(RefusalsCall, MissingMenusFallBackOrEndTheCall) {
  {
    Board copy;
    AddFilesItems(copy, "Gosub_Menu \"nothere\" 0 X\nGoto_Menu \"gone\" 0 Y\n");
    ASSERT_EQ(Call(copy, "missing-menus"), 0);
    const std::string log = copy.log();
    for (const char* name : {"nothere", "gone"}) {
      const std::string line = LogLine(log, "Menu file not found: " + copy.file("menus/") + name);
      EXPECT_EQ(line.substr(0, 1), "!") << name << "\n" << log;
    }
  }
  Board copy(veltest::TCtlKeys{{"MAINMENU", "top"}});
  ASSERT_EQ(Call(copy, "no-configured-main"), 0);
  EXPECT_EQ(LogLine(copy.log(),
                    "Main menu file not found, the program ends: " + copy.file("menus/top.mnu"))
                .substr(0, 1),
            "!")
      << copy.log();
}

// A key that is in no item: with CRINMENU the menu is drawn again once two
// seconds have passed since it was drawn, without it nothing happens.
TEST(RefusalsCall, EnterRedrawsTheMenuWithCrInMenu) {
  for (const char* on : {"Yes", "No"}) {
    SCOPED_TRACE(on);
    Board copy(veltest::TCtlKeys{{"CRINMENU", on}});
    EXPECT_EQ(Call(copy, "enter-in-menu", {on[0] == 'Y' ? "yes" : "no"}), 0);
  }
}

// The reader: no message before the first; the caller deletes the middle
// one, the highest and the last one left, each logged.
TEST(RefusalsCall, TheReaderDeletesToTheEndAndHasNoPrevious) {
  Board copy;
  ASSERT_EQ(Call(copy, "reader"), 0);
  const std::string log = copy.log();
  size_t at = 0;
  for (const char* n : {"2", "3", "1"}) {
    const std::string text = std::string("Message #") + n + " deleted in area General chat";
    at = log.find(text, at);
    ASSERT_NE(at, std::string::npos) << text << "\n" << log;
    EXPECT_EQ(LogLine(log, text).substr(0, 1), "+");
  }
  vel::TMsgBase* b = nullptr;
  ASSERT_TRUE(vel::OpenMsgBaseById(b, "J" + copy.file("msgbase/general"), true, vel::mkLocal));
  EXPECT_EQ(b->GetMsgCount(), 0);
  vel::CloseAndFreeMsgBase(b);
}

} // namespace
