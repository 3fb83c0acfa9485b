// Drop files against golden bytes written from their published layouts, the
// door codes of a command line, and a door run over the caller's line: the
// door reads door.sys and talks to the caller through the node's bridge, a
// door that ignores the hang-up is ended, and its exit code comes back.
#include "line/doors/doors.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    SessionStartTime = SessionNow() - 1800; // the call began at 14:05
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

  veltest::TempDir dir;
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

// A door that answers the caller's key with its last screen and ends at
// once: the screen still reaches the caller, also while every processor is
// kept busy (a loaded machine delays the node between its looks at the
// terminal).  Many runs, as the door's end may fall anywhere in the node's
// round.
TEST_F(DoorOnLine, LastScreenJustBeforeTheExitReachesTheCaller) {
  const std::string door =
      Script("echo ready\nread answer\nprintf 'Got %s\\n' \"$answer\"\nexit 0\n");
  std::atomic<bool> busy{true};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
    hogs.emplace_back([&] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  std::vector<int> lost;
  for (int run = 0; run < 30; ++run) {
    int code = -1;
    std::thread node([&] { code = RunExternal(door, false, false); });
    // The key comes while the door waits for it.
    EXPECT_NE(ReadUntil("ready\n").find("ready\n"), std::string::npos);
    const std::string key = "key " + std::to_string(run) + "\n";
    EXPECT_EQ(send(caller, key.data(), key.size(), 0), ssize_t(key.size()));
    node.join();
    EXPECT_EQ(code, 0);
    // The bridge has handed everything to the line when the door's run returns.
    if (ReadUntil("Got " + key, 2).find("Got " + key) == std::string::npos)
      lost.push_back(run);
  }
  busy = false;
  for (auto& t : hogs)
    t.join();
  EXPECT_EQ(lost, std::vector<int>{}) << "runs whose last screen was lost";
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
