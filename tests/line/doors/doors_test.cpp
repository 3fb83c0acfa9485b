// Drop files against golden bytes written from their published layouts, the
// door codes of a command line, and a door run over the caller's line: the
// door reads door.sys and talks to the caller through the node's bridge, a
// door that ignores the hang-up is ended, and its exit code comes back.
#include "line/doors/doors.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "files/program_launcher.h"
#include "foundation/global_state.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "line/callerio/device_layer.h"
#include "line/callerio/watchdog.h"
#include "line/multiline/last_callers.h"
#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"
#include "support/tempdir.h"

namespace {
using namespace vel;

time_t FixedNow() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 6;
  t.tm_mday = 4;
  t.tm_hour = 14;
  t.tm_min = 35;
  // Half a minute in: the call's start, worked out from the session's
  // clock in whole seconds, stays in its minute while a test runs.
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

struct DropFiles : ::testing::Test {
  void SetUp() override {
    saved_config = MainConfig;
    saved_user = CurrentUser;
    MainConfig.PORT = 2;
    MainConfig.PARITY = "NONE";
    MainConfig.BAUDRATE = 57600;
    MainConfig.SOUND = 1;
    MainConfig.SYSOP = "Ivan Petrov";
    MainConfig.PATH = "/bbs/";
    MainConfig.BBSNAME = "Veltrin Test";
    MainConfig.DATABITS = 8;
    MainConfig.STOPBITS = 1;
    MainConfig.DOORINFODIR = dir.path().string() + "/";
    TUserRec u{};
    u.Name = "John Smith";
    u.Location = "Moscow";
    u.HomePhone = "123-4567";
    u.BusinessPhone = "765-4321";
    u.Security = 100;
    u.Calls = 7;
    u.LastCallDay = DMYToDays(3, 11, 2026);
    u.LastCallTime = (19 << 8) | 16;
    u.FirstCallDay = DMYToDays(1, 2, 2025);
    u.Emulation = 0;
    u.ScreenLines = 24;
    u.UserNumber = 5;
    u.Protocol = '7';
    u.Uploads = 2;
    u.Downloads = 4;
    u.TodayKB = 12;
    u.BirthDay = DMYToDays(9, 2, 1970);
    u.Alias = "Johnny";
    u.UploadKB = 300;
    u.DownloadKB = 400;
    u.Comment = "note";
    u.SecondsToday = 600;
    CurrentUser = u;
    HookTable.HookGetConnectSpeed = [] { return int32_t{33600}; };
    HookSecondsLeft = [] { return int32_t{1800}; };
    DropFileClock = FixedNow;
    SessionStartTime = SessionNow() - 1800; // the call began at 14:05:30
    TodayLimits.TimeLimit = 90;
    TodayLimits.KbLimit = 70000; // only its low 16 bits are stored
    SysStats.Calls = 1234;
    // The protocol chosen in this call, not the one of the caller's record.
    DoorProtocolKey = [] { return 'E'; };
  }
  void TearDown() override {
    MainConfig = saved_config;
    CurrentUser = saved_user;
    LocalMode = false;
    NodeNumber = 0;
    PageRequested = false;
    DoorProtocolKey.Reset();
  }
  std::string Read(const std::string& name) { return veltest::TempDir::read(dir.file(name)); }
  static std::string Lines(std::initializer_list<const char*> lines) {
    std::string s;
    for (const char* l : lines)
      s += std::string(l) + "\r\n";
    return s;
  }

  // DOORINFODIR is a control value of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  TMainConfig saved_config;
  TUserRec saved_user;
};

TEST_F(DropFiles, DoorSysRemoteNodeFive) {
  NodeNumber = 5;
  WriteDoorSys();
  EXPECT_EQ(
      Read("door.sys"),
      Lines(
          {"COM2:",      "33600", "N",          "5",          "57600",    "Y",        "N",
           "Y",          "Y",     "JOHN SMITH", "MOSCOW",     "123-4567", "765-4321", "",
           "100",        "7",     "11/03/2026", "1800",       "30",       "GR",       "24",
           "N",          "",      "",           "",           "5",        "E",        "2",
           "4",          "10",    "12",         "02/09/1970", "/bbs/",    "/bbs/",    "Ivan Petrov",
           "Johnny",     "00:00", "Y",          "N",          "N",        "3",        "0",
           "11/03/2026", "14:05", "19:16",      "999",        "4",        "300",      "400",
           "note",       "0",     "0"}));
  struct stat st {};
  ASSERT_EQ(stat(dir.file("door.sys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DropFiles, DoorSysLocalNodeZeroTty) {
  LocalMode = true;
  MainConfig.SOUND = 0;
  CurrentUser.Emulation = 1;
  CurrentUser.Name = "Cher";
  WriteDoorSys();
  const std::string s = Read("door.sys");
  EXPECT_EQ(s.substr(0, s.find("CHER")),
            Lines({"COM0:", "33600", "N", "1", "57600", "Y", "N", "N", "N"}));
  EXPECT_NE(s.find("\r\n30\r\nNG\r\n"), std::string::npos);
}

TEST_F(DropFiles, DorInfoNamesAndLines) {
  NodeNumber = 5;
  WriteDorInfo();
  EXPECT_EQ(Read("dorinfo5.def"),
            Lines({"VELTRIN TEST", "IVAN", "PETROV", "COM2", "33600 BAUD,N,8,1", "0", "JOHN",
                   "SMITH", "MOSCOW", "1", "100", "30"}));
  NodeNumber = 0;
  LocalMode = true;
  CurrentUser.Name = "Cher";
  CurrentUser.Emulation = 2;
  WriteDorInfo();
  EXPECT_EQ(Read("dorinfo1.def"),
            Lines({"VELTRIN TEST", "IVAN", "PETROV", "COM0", "33600 BAUD,N,8,1", "0", "CHER", "",
                   "MOSCOW", "2", "100", "30"}));
}

// A drop file is written beside its place and moved there whole: a name
// that is a link to another file leaves that file alone, a door still
// reading the last call's file reads it unchanged, and a temporary copy a
// broken run left behind is no obstacle.
TEST_F(DropFiles, WrittenBesideAndMovedIntoPlace) {
  const struct {
    const char* name;
    void (*write)();
  } files[] = {
      {"door.sys", WriteDoorSys}, {"dorinfo1.def", WriteDorInfo}, {"exitinfo.bbs", WriteExitInfo}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    const std::string other = dir.write(std::string("other-") + f.name, "not a drop file");
    ASSERT_EQ(symlink(other.c_str(), path.c_str()), 0);
    dir.write(std::string(f.name) + ".v$$", "left by a broken run");
    f.write();
    EXPECT_EQ(Read(std::string("other-") + f.name), "not a drop file");
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string first = Read(f.name);
    EXPECT_GT(first.size(), 50u);
    EXPECT_FALSE(std::filesystem::exists(path + ".v$$"));

    std::ifstream reader(path, std::ios::binary); // a door still at it
    CurrentUser.Name = "Another Caller";
    f.write();
    EXPECT_NE(Read(f.name), first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), first);
    CurrentUser.Name = "John Smith";
  }
}

// A drop file that cannot be written whole (the disk is full) leaves the
// last call's file as it was, and nothing beside it.
TEST_F(DropFiles, AFailedWriteLeavesTheLastFileWhole) {
  const struct {
    const char* name;
    void (*write)();
  } files[] = {
      {"door.sys", WriteDoorSys}, {"dorinfo1.def", WriteDorInfo}, {"exitinfo.bbs", WriteExitInfo}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    f.write();
    const std::string last = Read(f.name);
    ASSERT_GT(last.size(), 60u);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit lim{40, 40};
      setrlimit(RLIMIT_FSIZE, &lim);
      CurrentUser.Name = "Another Caller";
      f.write();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(f.name), last);
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path()))
      ++entries;
    EXPECT_EQ(entries, 1u) << "something was left beside the drop file";
    std::filesystem::remove(dir.file(f.name));
  }
}

TEST_F(DropFiles, ExitInfoRecord) {
  CurrentUser.More = 1;
  CurrentUser.HotKeys = 1;
  // Today's callers so far: the last of them is the one before this call.
  MainConfig.PATH = dir.path().string() + "/";
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%H:%M", &tm);
  TUserRec before{};
  for (const char* name : {"Early Bird", "Night Owl"}) {
    before.Name = name;
    AddLastCaller(before, 1, hhmm, TodayDays(), 5, 0, 0);
  }
  PageRequested = true;
  WriteExitInfo();
  const std::string s = Read("exitinfo.bbs");
  ASSERT_EQ(s.size(), 2369u);
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
      v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
  };
  auto str = [&](size_t at) { return s.substr(at + 1, static_cast<uint8_t>(s[at])); };
  EXPECT_EQ(le(0, 2), 33600u);
  EXPECT_EQ(le(2, 4), 1234u);
  EXPECT_EQ(str(6), "Night Owl");
  EXPECT_EQ(le(1321, 1), 1u); // paged the sysop in this call
  EXPECT_EQ(str(170), "27-04-81");
  EXPECT_EQ(str(241), "John Smith");
  EXPECT_EQ(str(277), "Moscow");
  EXPECT_EQ(str(507), "Johnny");
  EXPECT_EQ(le(624, 4), 0u); // no password, no CRC of one
  EXPECT_EQ(le(1317, 4), 0u);
  EXPECT_EQ(str(628), "765-4321");
  EXPECT_EQ(str(644), "123-4567");
  EXPECT_EQ(str(660), "19:16");
  EXPECT_EQ(str(666), "11-03-26");
  EXPECT_EQ(le(675, 1), 2u + 4u + 8u);
  EXPECT_EQ(le(676, 1), 1u);
  EXPECT_EQ(le(691, 2), 100u);
  EXPECT_EQ(le(693, 4), 5u);
  EXPECT_EQ(le(697, 4), 7u);
  EXPECT_EQ(le(717, 4), 12u);
  EXPECT_EQ(le(721, 4), 10u);
  EXPECT_EQ(str(1130), "02-01-25");
  EXPECT_EQ(str(1139), "02-09-70");
  EXPECT_EQ(le(1157, 1), 80u);
  EXPECT_EQ(s[1200], 'Z');
  EXPECT_EQ(le(1259, 1), 2u);
  EXPECT_EQ(str(1280), "14:05");
  EXPECT_EQ(str(1286), "07-04-26");
  EXPECT_EQ(le(1295, 2), 90u);
  EXPECT_EQ(le(1309, 2), 70000u & 0xFFFF);
  EXPECT_EQ(str(1311), "14:35");
}

TEST_F(DropFiles, DoorCodesStayInTheirWords) {
  NodeNumber = 3;
  struct Case {
    const char* name;
    bool local;
    const char* tmpl;
    std::vector<std::string> args;
  } cases[] = {
      {"John Smith",
       false,
       "door.sh *P *N *B *G *T *DS",
       {"door.sh", "2", "3", "33600", "1", "30"}},
      {"John Smith", true, "door.sh -p*P", {"door.sh", "-p0"}},
      {"Cher", false, "door.sh *F *L end", {"door.sh", "Cher", "end"}},
      // A caller's name never becomes more words or a code of its own.
      {"Jo'hn *T;rm", false, "door.sh *F \"*L x\"", {"door.sh", "Jo'hn", "*T;rm x"}},
      // A name that begins an argument never makes it an option.
      {"O'malley --Output*b", false, "door.sh *F *L", {"door.sh", "O'malley", "Output*b"}},
      {"-- --", false, "door.sh *F *L end", {"door.sh", "end"}},
      {"Bob -x", false, "door.sh --user=*L", {"door.sh", "--user=-x"}},
  };
  for (const auto& c : cases) {
    CurrentUser.Name = c.name;
    LocalMode = c.local;
    EXPECT_EQ(SplitCommandLine(BuildDoorCmdLine(c.tmpl)), c.args) << c.tmpl;
  }
}

// A door on a line: a socket pair stands for the caller's connection.
struct DoorOnLine : DropFiles {
  void SetUp() override {
    DropFiles::SetUp();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    caller = sv[1];
    line = sv[0];
    port.OpenDevice(plat::AdoptDescriptor(sv[0], {}));
    ComPort = &port;
    LogonInProgress = false;
  }
  void TearDown() override {
    ComPort = nullptr;
    port.Close();
    if (caller >= 0)
      close(caller);
    DropFiles::TearDown();
  }
  std::string Script(const std::string& body) {
    const std::string p = dir.write("door.sh", "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
    return p;
  }
  // What the caller sees until `want` arrives (or the time passes).
  std::string ReadUntil(const std::string& want, int seconds = 20) {
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char buf[256];
      const ssize_t r = recv(caller, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0)
        seen.append(buf, static_cast<size_t>(r));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }
  plat::TCmComPort port;
  int caller = -1;
  int line = -1; // the port's end
};

TEST_F(DoorOnLine, DoorReadsDoorSysTalksAndReturnsItsCode) {
  const std::string door =
      Script("name=$(sed -n 10p \"$1\" | tr -d '\\r')\nprintf 'Hello %s\\n' \"$name\"\n"
             "read answer\nprintf 'Got %s\\n' \"$answer\"\nexit 3\n");
  int code = -1;
  std::thread run(
      [&] { code = RunExternal(door + " " + QuoteArg(dir.file("door.sys")), false, true); });
  EXPECT_NE(ReadUntil("Hello JOHN SMITH\n").find("Hello JOHN SMITH"), std::string::npos);
  ASSERT_EQ(send(caller, "yes\n", 4, 0), 4);
  EXPECT_NE(ReadUntil("Got yes").find("Got yes"), std::string::npos);
  run.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(Read("dorinfo1.def").substr(0, 14), "VELTRIN TEST\r\n");
  EXPECT_EQ(Read("exitinfo.bbs").size(), 2369u);
}

// A door that draws its last screen and ends at once, while the caller's
// line is slow to take it: the node is still handing the screen's first
// piece to the line when the door has ended, and more than one read of it
// waits in the terminal.  The door's end is seen before that rest was read;
// the rest still reaches the caller, whole.
TEST_F(DoorOnLine, LastScreenJustBeforeTheExitReachesTheCaller) {
  std::string screen;
  for (int i = 0; screen.size() < 9000; ++i)
    screen += "line " + std::to_string(i) + " of the last screen\n";
  dir.write("last.txt", screen);
  const std::string door = Script("echo $$ >\"$(dirname \"$0\")/door.pid\"\n"
                                  "cat \"$(dirname \"$0\")/last.txt\"\nexit 0\n");
  // The line's buffers are full: the caller has not read for a while.
  const std::string filler(plat::TCmComPort::OutBufferSize, '.');
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (const size_t room = port.OutBuffFree(); room > 0) {
      ASSERT_EQ(port.PutBlock(filler.data(), room), 0);
      continue;
    }
    pollfd pf{line, POLLOUT, 0};
    if (poll(&pf, 1, 0) == 0)
      break; // the kernel takes no more either
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(port.OutBuffFree(), 0u);
  int code = -1;
  std::thread node([&] { code = RunExternal(door, false, false); });
  // The door has ended (and is not yet waited for) before the caller reads.
  const auto ended = [&] {
    const std::string text = Read("door.pid");
    const std::string pid = text.substr(0, text.find('\n'));
    if (pid.empty() || text.back() != '\n')
      return false;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(stat, line))
      return true; // waited for already
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && line.compare(paren + 1, 3, " Z ") == 0;
  };
  while (!ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ended());
  const std::string seen = ReadUntil(screen);
  node.join();
  EXPECT_EQ(code, 0);
  EXPECT_NE(seen.find(screen), std::string::npos)
      << seen.size() << " bytes seen, ending "
      << seen.substr(seen.size() - std::min<size_t>(seen.size(), 200));
}

// A door that draws a screen larger than its terminal holds before it reads
// a key, while the caller has typed far ahead: the screen reaches the
// caller, the door gets its key, and its end is seen although more keys
// wait than it ever read.
TEST_F(DoorOnLine, DoorDrawingWhileTheCallerTypedAheadEndsAndReturns) {
  std::string screen;
  for (int i = 0; screen.size() < 64000; ++i)
    screen += "row " + std::to_string(i) + " of a long screen\n";
  dir.write("screen.txt", screen);
  const std::string door = Script("cat \"$(dirname \"$0\")/screen.txt\"\nread answer\n"
                                  "printf 'Got %s\\n' \"$answer\"\nexit 0\n");
  const std::string keys = "my key\n" + std::string(30000, 'x');
  ASSERT_EQ(send(caller, keys.data(), keys.size(), 0), ssize_t(keys.size()));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port.InBuffUsed() < keys.size() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(port.InBuffUsed(), keys.size());
  auto node = std::async(std::launch::async, [&] { return RunExternal(door, false, false); });
  const std::string seen = ReadUntil("Got my key\n");
  EXPECT_NE(seen.find(screen + "Got my key\n"), std::string::npos) << seen.size() << " bytes seen";
  if (node.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the node is still bridging a door that has ended";
    std::fflush(stdout);
    std::_Exit(1); // the bridge cannot be stopped from here
  }
  EXPECT_EQ(node.get(), 0);
}

TEST_F(DoorOnLine, DoorIgnoringTheHangUpIsEnded) {
  DoorHangupGraceMs = 300;
  const std::string door = Script("trap '' HUP\necho started\nwhile :; do sleep 0.1; done\n");
  int code = -1;
  std::thread run([&] { code = RunExternal(door, false, false); });
  EXPECT_NE(ReadUntil("started").find("started"), std::string::npos);
  close(caller); // the caller hangs up
  caller = -1;
  run.join();
  EXPECT_EQ(code, 128 + SIGKILL);
}

// A door that never reads while the caller types far ahead: the node keeps
// watching the line, so the caller's hang-up still ends the door.
TEST_F(DoorOnLine, DoorNotReadingWhileTheCallerTypesAheadStillEndsAtTheHangUp) {
  DoorHangupGraceMs = 300;
  const std::string door = Script("echo started\nexec sleep 600\n");
  std::promise<int> done;
  std::future<int> code = done.get_future();
  std::thread run([&] { done.set_value(RunExternal(door, false, false)); });
  EXPECT_NE(ReadUntil("started").find("started"), std::string::npos);
  // More than the terminal and the port hold together.
  const std::string keys(4096, 'k');
  size_t sent = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       sent < (1u << 20) && std::chrono::steady_clock::now() < end;) {
    const ssize_t w = send(caller, keys.data(), keys.size(), MSG_DONTWAIT);
    if (w > 0)
      sent += size_t(w);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GT(sent, 200000u);
  close(caller); // the caller hangs up
  caller = -1;
  if (code.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The node is stuck in the door for good: nothing can free it.
    std::fprintf(stderr, "FAILED: the node stayed in the door after the hang-up\n");
    std::_Exit(1);
  }
  run.join();
}

} // namespace
