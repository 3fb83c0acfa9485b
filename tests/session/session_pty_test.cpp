// Whole calls to a real veltrin process over a pseudo-terminal, driven by a
// scripted caller (python3-pexpect): registration broken off and resumed,
// logon, hang-ups, wrong passwords and the refusals; then the records the
// calls leave behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "line/multiline/last_callers.h"
#include "line/multiline/multi_line.h"
#include "line/startup.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"
#include "session/session_main.h"
#include "support/processes.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;

namespace {

// A copy of the sample system in a temporary directory, its paths pointing
// there.
class SampleSystem {
public:
  SampleSystem() {
    const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
    for (const char* name : {"veltrin.ctl", "limits.ctl", "fileareas.ctl", "msgareas.ctl",
                             "filegroups.ctl", "msggroups.ctl", "protocol.ctl", "goodusers.ctl"})
      Copy(src / name, name);
    Copy(src / "lang" / "english.lng", "lang/english.lng");
    for (const char* d : {"txt", "menus"}) {
      fs::create_directories(dir_.path() / d);
      if (fs::exists(src / d))
        for (const auto& e : fs::directory_iterator(src / d))
          if (e.is_regular_file())
            fs::copy_file(e.path(), dir_.path() / d / e.path().filename());
    }
    for (const char* d : {"temp", "flags", "doorinfo", "tags", "files/general", "files/private",
                          "files/uploads", "msgbase", "bin"})
      fs::create_directories(dir_.path() / d);
    fs::copy_file("/proc/self/exe", dir_.path() / "bin" / "veltrin");
    fs::permissions(dir_.path() / "bin" / "veltrin", fs::perms::owner_all);
    fs::copy_file(fs::path(VELTRIN_BIN).parent_path() / "veltrin.msg",
                  dir_.path() / "bin" / "veltrin.msg");
  }
  std::string Ctl() const { return dir_.file("veltrin.ctl"); }
  std::string File(const std::string& name) const { return dir_.file(name); }
  std::string Log() const { return veltest::TempDir::read(dir_.file("veltrin.log")); }

  // One call; the scenario's exit status (the process's own where it ends
  // the call).
  int Call(const std::string& scenario, const std::string& extra_arg = "") const {
    const std::string script = std::string(VELTRIN_SOURCE_DIR) + "/tests/session/session_call.py";
    const std::string out = dir_.file("call-" + scenario + ".txt");
    const std::string cmd = "VELTRIN_SESSION_NODE=1 timeout 150 /usr/bin/python3 '" + script +
                            "' '" + dir_.file("bin/veltrin") + "' '" + Ctl() + "' " + scenario +
                            (extra_arg.empty() ? "" : " '" + extra_arg + "'") + " > '" + out +
                            "' 2>&1";
    const int rc = veltest::RunLeavingNothing(cmd);
    transcript_ = veltest::TempDir::read(out);
    fs::remove(out); // the transcript holds what the caller typed
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  const std::string& Transcript() const { return transcript_; }

  bool AnyFileHolds(const std::string& text) const {
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.is_regular_file() && e.path().parent_path().filename() != "bin" &&
          veltest::TempDir::read(e.path().string()).find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  void Copy(const fs::path& from, const std::string& to) {
    std::string text = veltest::TempDir::read(from.string());
    if (text.empty() && !fs::exists(from))
      return;
    std::string::size_type p = 0;
    const std::string root = dir_.path().string();
    while ((p = text.find("../sample", p)) != std::string::npos) {
      text.replace(p, 9, root);
      p += root.size();
    }
    dir_.write(to, text);
  }

  // The board's control file and values are paths of 80 characters.
  veltest::TempDir dir_{veltest::TempDir::ShortPath{}};
  mutable std::string transcript_;
};

std::vector<vel::TLastCallRec> LastCallers(const std::string& path) {
  std::vector<vel::TLastCallRec> recs;
  std::ifstream in(path, std::ios::binary);
  vel::TLastCallRec r;
  while (in.read(reinterpret_cast<char*>(&r), sizeof r))
    recs.push_back(r);
  return recs;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    ++n;
  return n;
}

vel::TUserRec User(const SampleSystem& sys, const std::string& name, bool& found) {
  vel::SetUserBaseName(sys.File("users.vel"));
  vel::TUserRec rec;
  found = vel::UserExists(name, false);
  vel::FindUser(name, rec, false);
  return rec;
}

// A caller in the board's base before the call; no password where `password`
// is empty.
void AddUser(const SampleSystem& sys, const char* name, uint16_t security,
             const std::string& password, uint8_t emulation = 0) {
  vel::SetUserBaseName(sys.File("users.vel"));
  vel::TUserRec u;
  u.Name = name;
  u.Security = security;
  u.Emulation = emulation;
  if (!password.empty()) {
    ASSERT_TRUE(vel::SetUserPassword(u, password));
  }
  ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);
}

// Gives a key of the board's main control file (one the sample sets) a value.
void SetKey(const SampleSystem& sys, const std::string& key, const std::string& value) {
  const std::string ctl = veltest::TempDir::read(sys.Ctl());
  const std::regex line("\n" + key + " +[^\r\n]*");
  ASSERT_TRUE(std::regex_search(ctl, line)) << key;
  std::ofstream(sys.Ctl(), std::ios::binary | std::ios::trunc)
      << std::regex_replace(ctl, line, "\n" + key + " " + value);
}

// Sounds on, played by an aplay on PATH that notes what it was given in the
// file "played"; the wave files named are made.
void FakePlayer(const SampleSystem& sys, std::initializer_list<const char*> waves) {
  ASSERT_NO_FATAL_FAILURE(SetKey(sys, "SOUND", "Yes"));
  for (const char* wave : waves)
    std::ofstream(sys.File(wave), std::ios::binary) << "RIFF";
  fs::create_directories(sys.File("player"));
  std::ofstream(sys.File("player/aplay"))
      << "#!/bin/sh\necho \"$@\" >> '" << sys.File("played") << "'\n";
  fs::permissions(sys.File("player/aplay"), fs::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";
  if (path.rfind(sys.File("player") + ":", 0) != 0)
    setenv("PATH", (sys.File("player") + ":" + path).c_str(), 1);
}

// What the player was given, once a whole line of it is there (the player
// may still be writing when the call has ended).
std::string Played(const SampleSystem& sys) {
  for (int i = 0;
       i < 100 && veltest::TempDir::read(sys.File("played")).find('\n') == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return veltest::TempDir::read(sys.File("played"));
}

TEST(SessionCall, RegisterResumeLogOnAndFailPasswords) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;

  // A new caller hangs up at the birth-date question: nothing is registered,
  // the answers so far are kept for the next call under the same name.
  ASSERT_EQ(sys.Call("register-and-hang-up"), 0) << sys.Transcript();
  bool found = true;
  User(sys, "John Smith", found);
  EXPECT_FALSE(found);
  EXPECT_GT(fs::file_size(sys.File("resreg.vel")), 0u);
  EXPECT_NE(sys.Log().find("# "), std::string::npos);

  // The next call resumes, finishes the registration and logs off.
  ASSERT_EQ(sys.Call("resume-registration"), 0) << sys.Transcript() << sys.Log();
  EXPECT_NE(sys.Transcript().find("broken off"), std::string::npos);
  vel::TUserRec u = User(sys, "John Smith", found);
  ASSERT_TRUE(found);
  EXPECT_EQ(int32_t{u.Calls}, 1);
  EXPECT_EQ(uint16_t{u.Security}, 10);
  EXPECT_EQ(u.Location.str(), "Springfield");
  EXPECT_EQ(u.HomePhone.str(), "555-1234");
  EXPECT_EQ(uint8_t{u.Emulation}, 1);  // TTY
  EXPECT_EQ(int32_t{u.UserNumber}, 1); // the first user of the base
  EXPECT_TRUE(vel::VerifyUserPassword(u, "secret1"));
  EXPECT_NE(int32_t{u.FirstCallDay}, 1); // the first logon replaced the mark by today
  EXPECT_NE(sys.Log().find("@ "), std::string::npos);

  // A known caller logs on and hangs up.
  ASSERT_EQ(sys.Call("logon-and-hang-up"), 0) << sys.Transcript();
  u = User(sys, "John Smith", found);
  EXPECT_EQ(int32_t{u.Calls}, 2);
  EXPECT_GT(int32_t{u.LastCallDay}, 0);
  const auto calls = LastCallers(sys.File("lastcall.vel"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Name.str(), "John Smith");
  vel::TSysRecord stats;
  ASSERT_TRUE(vel::ReadSysRecord(stats, sys.File("system.vel")));
  EXPECT_EQ(stats.Calls, 2);

  // Three wrong passwords end the call; nothing is counted or booked.
  const int wrong_before = Count(sys.Log(), "Wrong password");
  ASSERT_EQ(sys.Call("bad-password"), 0) << sys.Transcript();
  EXPECT_EQ(Count(sys.Log(), "Wrong password") - wrong_before, 3);
  EXPECT_EQ(int32_t{User(sys, "John Smith", found).Calls}, 2);
  EXPECT_EQ(LastCallers(sys.File("lastcall.vel")).size(), 2u);
  ASSERT_TRUE(vel::ReadSysRecord(stats, sys.File("system.vel")));
  EXPECT_EQ(stats.Calls, 2);

  // No password, typed right or wrong, in any case, in any file.
  for (const char* secret : {"secret1", "SECRET1", "Secret1", "wrongpw9", "WRONGPW9"})
    EXPECT_FALSE(sys.AnyFileHolds(secret)) << secret;
}

TEST(SessionCall, RemoteRefusals) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  // A record without a password (not a guest) would let anyone choose it.
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "Open Door", 20, ""));

  struct Case {
    const char* scenario;
    const char* log_text;
    const char* absent_user; // never registered
  } cases[] = {
      {"sysop-name", "sysop's name refused", "Sample Sysop"},
      {"no-password", "has no password", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(sys.Call(c.scenario), 0) << sys.Transcript();
    const std::string log = sys.Log();
    const auto at = log.find(c.log_text);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log[log.rfind('\n', at) + 1], '!');
    if (c.absent_user != nullptr) {
      bool found = true;
      User(sys, c.absent_user, found);
      EXPECT_FALSE(found);
    }
  }
  bool found = false;
  vel::TUserRec still = User(sys, "Open Door", found);
  EXPECT_FALSE(vel::UserHasPassword(still));
}

// Names at the logon: the prompt takes the characters of names only, a
// name that only looks like a user's or the sysop's is refused, a call
// tries a bounded number of names, and whoever fails the password leaves
// at most a private comment that says so.
TEST(SessionCall, NamesAndFailedPasswordsAtTheLogon) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "John Smith", 10, "secret1", 1)); // TTY

  struct Case {
    const char* scenario;
    const char* log_text; // nullptr: the call itself shows it
    const char* arg = "";
  } cases[] = {
      {"look-alike", "looks like a user's"},
      {"sysop-look-alike", "sysop's name refused"},
      {"name-chars", nullptr},
      {"preset-name", "characters a name may not have", "-UBob_9smith"},
      {"many-names", "Too many names tried"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(sys.Call(c.scenario, c.arg), 0) << sys.Transcript() << sys.Log();
    if (c.log_text != nullptr) {
      EXPECT_NE(sys.Log().find(c.log_text), std::string::npos) << sys.Log();
    }
  }
  vel::SetUserBaseName(sys.File("users.vel"));
  EXPECT_EQ(vel::UserCount(), 1); // nobody registered

  // Three wrong passwords: the comment is private, to the sysop, and its
  // sender is no user's name.
  ASSERT_EQ(sys.Call("bad-password-comment"), 0) << sys.Transcript() << sys.Log();
  vel::TMsgBase* b = nullptr;
  ASSERT_TRUE(vel::OpenMsgBaseById(b, "J" + sys.File("msgbase/general"), true, vel::mkLocal))
      << sys.Log();
  ASSERT_TRUE(vel::MsgSeekAtOrAfter(*b, 1));
  b->ReadMsgHeader();
  EXPECT_EQ(b->GetSender(), "John Smith (not logged on)");
  EXPECT_EQ(b->GetRecipient(), "Sample Sysop");
  EXPECT_TRUE(b->GetPrivateFlag());
  b->SeekNextMsg();
  EXPECT_FALSE(b->SeekSucceeded()); // one message
  vel::CloseAndFreeMsgBase(b);
  bool found = false;
  EXPECT_EQ(int32_t{User(sys, "John Smith", found).MsgsPosted}, 0);
}

TEST(SessionCall, TheAfterCallCommandRunsWithoutAShell) {
  // "-A" words are the program and its arguments as they stand: a ";" is
  // part of a file name, never a second command.
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "Open Door", 20, ""));
  const std::string a = sys.File("a"), b = sys.File("b");
  EXPECT_EQ(sys.Call("no-password", "-A/usr/bin/touch_" + a + ";touch_" + b), 0)
      << sys.Transcript();
  // It is started without waiting for it.
  for (int i = 0; i < 250 && !fs::exists(a + ";touch"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(a + ";touch")) << "the command did not run\n" << sys.Log();
  EXPECT_FALSE(fs::exists(a)) << "a shell split the command";
  EXPECT_TRUE(fs::exists(b)) << "an argument was lost";
}

// News for new items only: an item is new when it is later than the minute
// of the caller's last call, on that day as on any other.  A news file that
// cannot be opened is logged with the result of the opening.
TEST(SessionCall, NewNewsItemsAreThoseLaterThanTheLastCallsMinute) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(SetKey(sys, "LOGEVENTS", "+!#@*:~%&"));
  ASSERT_NO_FATAL_FAILURE(SetKey(sys, "NEWS_PAUSE_ASK", "No"));
  const std::time_t now = std::time(nullptr);
  auto day_of = [&](int days_back, std::tm& t) {
    const std::time_t when = now - days_back * 86400;
    localtime_r(&when, &t);
    char text[16];
    std::strftime(text, sizeof text, "%d-%m-%y", &t);
    return std::string(text);
  };
  std::tm last{}, before{}, today{};
  const std::string last_day = day_of(1, last), day_before = day_of(2, before),
                    this_day = day_of(0, today);
  vel::SetUserBaseName(sys.File("users.vel"));
  vel::TUserRec u;
  u.Name = "John Smith";
  u.Security = 10;
  u.Emulation = 1; // TTY
  u.Calls = 4;
  u.LastCallDay = vel::DMYToDays(last.tm_mday, last.tm_mon + 1, last.tm_year + 1900);
  u.FirstCallDay = u.LastCallDay - 30;
  u.LastCallTime = 10 << 8; // 10:00
  ASSERT_TRUE(vel::SetUserPassword(u, "secret1"));
  ASSERT_EQ(vel::AddNewUser(u, false), vel::TAddUserResult::Added);
  struct Item {
    std::string header;
    const char* text;
    bool shown;
  } items[] = {
      {day_before + " 23:59", "Late the day before", false},
      {last_day + " 09:59", "A minute before the last call", false},
      {last_day + " 10:00", "In the minute of the last call", false},
      {last_day + " 10:01", "A minute after the last call", true},
      {last_day + " 9:30", "Half an hour before, written short", false},
      {this_day + " 00:00", "At midnight after it", true},
  };
  std::string news;
  for (const Item& i : items)
    news += "/***/\r\n" + i.header + "\r\n" + i.text + "\r\n";
  std::ofstream(sys.File("txt/news"), std::ios::binary) << news;
  ASSERT_EQ(sys.Call("logon-and-hang-up"), 0) << sys.Transcript();
  for (const Item& i : items)
    EXPECT_EQ(sys.Transcript().find(i.text) != std::string::npos, i.shown) << i.header;

  // The language names the news file.
  struct Unreadable {
    std::string path;
    int result;
  } unreadable[] = {
      {sys.File("nonews"), 2},        // no such file
      {sys.File("txt/news/news"), 3}, // under a file: no such directory
      {sys.File("txt"), 5},           // a directory
  };
  const std::string lng = veltest::TempDir::read(sys.File("lang/english.lng"));
  const std::regex news_line("\nNEWS +[^\r\n]*");
  ASSERT_TRUE(std::regex_search(lng, news_line));
  for (const Unreadable& c : unreadable) {
    SCOPED_TRACE(c.path);
    std::ofstream(sys.File("lang/english.lng"), std::ios::binary | std::ios::trunc)
        << std::regex_replace(lng, news_line, "\nNEWS " + c.path);
    const size_t from = sys.Log().size();
    ASSERT_EQ(sys.Call("logon-and-hang-up"), 0) << sys.Transcript();
    const std::string log = sys.Log().substr(from);
    const size_t at = log.find("IOResult: ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at), "IOResult: " + std::to_string(c.result));
    EXPECT_NE(log.find(c.path), std::string::npos) << log;
  }
}

TEST(SessionCall, APasswordPutOnTheForbiddenListIsReplacedAtTheLogon) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "John Smith", 10, "secret1", 1)); // TTY
  std::ofstream(sys.File("badpasswords.ctl")) << "; chosen before the list named it\nsecret1\n";
  ASSERT_EQ(sys.Call("forbidden-password"), 0) << sys.Transcript() << sys.Log();
  bool found = false;
  const vel::TUserRec u = User(sys, "John Smith", found);
  ASSERT_TRUE(found);
  EXPECT_TRUE(vel::VerifyUserPassword(u, "newpass2"));
  EXPECT_FALSE(vel::VerifyUserPassword(u, "secret1"));
  EXPECT_EQ(int32_t{u.Calls}, 1);
  EXPECT_FALSE(sys.AnyFileHolds("newpass2"));
}

// The logon starts on a cleared screen in a terminal type the board allows;
// a caller on the VIP list is announced in the log and by its sound.
TEST(SessionCall, TheLogonClearsTheScreenAndAnnouncesAVip) {
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "John Smith", 10, "secret1", 1)); // TTY
  std::ofstream(sys.File("vip.ctl")) << "John Smith\n";
  ASSERT_NO_FATAL_FAILURE(FakePlayer(sys, {"vip.wav"}));
  ASSERT_EQ(sys.Call("logon-and-hang-up"), 0) << sys.Transcript() << sys.Log();
  const std::string& seen = sys.Transcript();
  const auto logo = seen.find("Veltrin Sample BBS");
  ASSERT_NE(logo, std::string::npos) << seen;
  EXPECT_NE(seen.rfind('\f', logo), std::string::npos) << "no form feed before the logo";
  EXPECT_EQ(Count(sys.Log(), "A VIP caller is online!"), 1) << sys.Log();
  EXPECT_EQ(Played(sys), "-q -- " + sys.File("vip.wav") + "\n");

  // The terminal found plain (TTY) where the board allows only ANSI and
  // AVATAR: the last of those allowed, ANSI, clears the screen and shows the
  // logo.
  ASSERT_NO_FATAL_FAILURE(SetKey(sys, "EMU_ALLOW", "ANSI AVATAR"));
  ASSERT_EQ(sys.Call("sysop-name"), 0) << sys.Transcript() << sys.Log();
  const std::string& ansi = sys.Transcript();
  const auto ansi_logo = ansi.find("\x1b[0;1;36m\r\n   Veltrin Sample BBS");
  ASSERT_NE(ansi_logo, std::string::npos) << ansi;
  EXPECT_NE(ansi.rfind("\x1b[2J", ansi_logo), std::string::npos) << ansi;
}

TEST(SessionCall, SignalsEndTheCallWithItsBooking) {
  // A hang-up of a line that is the node's controlling terminal is carrier
  // loss (the normal exit); SIGTERM and SIGINT end the call through the
  // abnormal exit and the process by the signal, a fault of the program
  // through the abnormal exit with its run-time error and exit code 211.
  // Each way the call is booked for the caller and the run flag is gone; the
  // abnormal exits play the last sound.
  vel::SetPasswordHashLimits(vel::InteractiveHashLimits());
  SampleSystem sys;
  ASSERT_NO_FATAL_FAILURE(AddUser(sys, "John Smith", 10, "secret1", 1)); // TTY
  ASSERT_NO_FATAL_FAILURE(FakePlayer(sys, {"theend.wav"}));
  struct Case {
    const char* scenario;
    int status; // as the shell gives it
    const char* log_text;
    bool abnormal;
    const char* setting = nullptr; // "KEY value" of the control file for this call
    const char* node_arg = "";     // a line number, for the line list's lock
    bool leaves_line_list = false; // the line's record is checked gone
  } cases[] = {
      // The input may see the line gone before the watchdog does: either way
      // the normal exit settles the call.
      {"logon-and-tty-hang-up", 0, "NormExit now...", false},
      {"logon-and-terminate", 128 + SIGTERM, "Call ended by SIGTERM", true},
      // In a door: the door ends with the call (it would run for minutes),
      // and the line leaves the line list.
      {"door-and-terminate", 128 + SIGTERM, "Call ended by SIGTERM", true, nullptr, "-N2", true},
      // A stop while the node waits for a lost carrier to return ends the
      // call within seconds (the scenario times it), not after the delay.
      {"hang-up-and-terminate", 128 + SIGTERM, "Call ended by SIGTERM", true,
       "CARRIER_LOST_DELAY 40", "-N2", true},
      {"logon-and-interrupt", 128 + SIGINT, "Call ended by SIGINT", true},
  // A sanitized program reports its own faults.
#ifndef __SANITIZE_ADDRESS__
      {"logon-and-fault", 211, "Fatal run-time error 216", true},
      // A settling that cannot finish is cut off, with the same exit code.
      {"logon-and-fault-while-locked", 211, "Fatal run-time error 216", true, nullptr, "-N2"},
#endif
      // Silent after the logon: warned, then hung up, and the log says why.
      {"logon-and-stay-idle", 0, "Caller inactive, hanging up", false, "INACTIVE_TIME 10"},
  };
  std::ofstream(sys.File("door.sh")) << "echo the door runs\nexec sleep 600\n";
  std::ofstream(sys.File("menus/main.mnu"), std::ios::app)
      << "Exec \"/bin/sh door.sh\" 0 \"Door|\" X\n";
  int32_t calls = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    fs::remove(sys.File("played"));
    if (c.setting != nullptr) {
      const std::string kv = c.setting;
      ASSERT_NO_FATAL_FAILURE(SetKey(sys, kv.substr(0, kv.find(' ')), kv.substr(kv.find(' ') + 1)));
    }
    EXPECT_EQ(sys.Call(c.scenario, c.node_arg), c.status) << sys.Transcript() << sys.Log();
    ++calls;
    bool found = false;
    EXPECT_EQ(int32_t{User(sys, "John Smith", found).Calls}, calls);
    const auto last = LastCallers(sys.File("lastcall.vel"));
    ASSERT_EQ(last.size(), static_cast<size_t>(calls));
    EXPECT_EQ(last.back().Name.str(), "John Smith");
    EXPECT_NE(sys.Log().find(c.log_text), std::string::npos) << sys.Log();
    // The player outlives the process that started it.
    EXPECT_EQ(c.abnormal ? Played(sys) : veltest::TempDir::read(sys.File("played")),
              c.abnormal ? "-q -- " + sys.File("theend.wav") + "\n" : "");
    for (const auto& e : fs::directory_iterator(sys.File("flags")))
      for (const char* flag : {"vel_run", "!mena"})
        EXPECT_NE(e.path().filename().string().rfind(flag, 0), 0u) << e.path();
    if (c.leaves_line_list) {
      EXPECT_TRUE(vel::ParseLineList(veltest::TempDir::read(sys.File("flags/!llist.vel"))).empty());
    }
  }
}

} // namespace

// The node: a copy of this program, started with VELTRIN_SESSION_NODE set,
// runs the program's own start-up and line engine with the caller's session
// installed, as the veltrin executable does once its main installs the
// session.  (The copy sits beside the messages file, which the start-up reads
// from the program's directory.)
int main(int argc, char** argv) {
  if (std::getenv("VELTRIN_SESSION_NODE") != nullptr) {
    vel::InstallCallerSession();
    return vel::ProgramMain(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
