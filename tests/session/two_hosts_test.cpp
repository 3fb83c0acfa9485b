// Two hosts over one data directory: the other host is a process in UTS and
// PID namespaces of its own (its own host name, its own process ids, the
// same files), as a second machine over NFS sees them.  Its node, killed,
// leaves a lock file, a run flag and a line-list record: the lock is taken
// over within 2 s, the record dropped at the next logon; serials given on
// both hosts at once with clocks 3 s apart never repeat.  Restarted, its
// program's start-up gives its line back before it takes a call.  Eight
// nodes, four on each host, post into one base of each format at once,
// through message folders that keep their locks on each host (with and
// without the host's own sizes and pages of the files) as well as through
// folders that share them: nothing stored is lost, mixed or doubled.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "foundation/global_state.h"
#include "line/multiline/multi_line.h"
#include "line/node_support.h"
#include "messages/msgbase_support.h"
#include "messages/open_base.h"
#include "platform/clock.h"
#include "session/messages/save_message.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {

using namespace vel;
using Clock = std::chrono::steady_clock;
constexpr int kSerials = 40;

bool WaitForFile(const std::string& path, int ms = 30000) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!std::filesystem::exists(path)) {
    if (Clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits for a child at most `seconds`; its exit code, -1 when it was killed.
int Reap(pid_t pid, int seconds) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serials of one line with its clock `offset` seconds off, one line each.
std::string Serials(int offset) {
  plat::TFakeClock clock(1700000000 + offset);
  plat::SetClock(&clock);
  std::string out;
  for (int i = 0; i < kSerials; ++i) {
    out += NextMsgIdSerial("2:5020/9999") + "\n";
    clock.AdvanceMs(150);
    usleep(1000);
  }
  plat::SetClock(nullptr);
  return out;
}

// The other host: a child in UTS and PID namespaces of their own, under
// the name "other-host".  Its first child is the namespace's first process,
// which takes every other one with it when it ends; it ends with the test's
// process, whatever stops that, so stopping the other host stops it all.
pid_t ForkOtherHost() {
  const pid_t host = fork();
  if (host == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWUTS | CLONE_NEWPID) != 0)
      _exit(20);
    const char name[] = "other-host";
    if (sethostname(name, sizeof name - 1) != 0)
      _exit(21);
  }
  return host;
}

// A process forked in the other host ends with it.
pid_t ForkInOtherHost() {
  const pid_t pid = fork();
  if (pid == 0)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
  return pid;
}

struct TwoHosts : ::testing::Test {
  // The sample board, whose program the other host starts again.
  veltest::NodeSystem sys;
  std::string root;
  void SetUp() override {
    root = sys.root + "/";
    std::filesystem::create_directories(root + "flags");
    MainConfig.PATH = root;
    MainConfig.FlagsDir = root + "flags/";
    MainConfig.IGNORE_OLD_FLAGS = 24;
  }
  void TearDown() override { NodeNumber = 0; }
  std::string File(const std::string& name) const { return root + name; }
  void Write(const std::string& name, const std::string& bytes = "") const {
    std::ofstream(File(name), std::ios::binary | std::ios::trunc) << bytes;
  }

  // The other host's node 3: a caller on its line, serials, and a lock it
  // still holds when it is killed.  Runs as the first process of a new PID
  // namespace under its own host name.
  [[noreturn]] void OtherHostNode() {
    NodeNumber = 3;
    if (!TakeRunFlag())
      _exit(10);
    CurrentUser = TUserRec{};
    CurrentUser.Name = "Bee Caller";
    if (!JoinLineList(3))
      _exit(11);
    Write("joined");
    if (!WaitForFile(File("go")))
      _exit(12);
    Write("serials.b", Serials(-3));
    CreateLockFile("userbase.vbf");
    Write("ready");
    for (;;)
      pause();
  }
};

TEST_F(TwoHosts, AKilledNodeOfTheOtherHostStallsNothing) {
  veltest::ProcessGuard started;
  const pid_t host = started.Add(ForkOtherHost());
  ASSERT_GE(host, 0);
  if (host == 0) {
    const pid_t node = ForkInOtherHost();
    if (node == 0)
      OtherHostNode();
    // Killed from outside its namespace, as a host's node dies: no clean-up.
    const bool ready = node > 0 && WaitForFile(File("ready"), 120000);
    if (node > 0) {
      kill(node, SIGKILL);
      waitpid(node, nullptr, 0);
    }
    _exit(ready ? 0 : 22);
  }
  if (!WaitForFile(File("joined"))) {
    const int code = Reap(host, 5);
    if (code == 20 || code == 21)
      VELTRIN_SKIP_WITHOUT_PEER("no UTS and PID namespaces here (unshare needs root)");
    FAIL() << "the other host's node did not start: " << code;
  }
  // Both hosts give serials at once, this one's clock 3 s ahead.
  NodeNumber = 1;
  Write("go");
  const std::string serials_a = Serials(0);
  ASSERT_EQ(Reap(host, 120), 0);

  const std::string lock = veltest::TempDir::read(File("flags/userbase.vbf"));
  ASSERT_EQ(lock.rfind("other-host 1 ", 0), 0u) << "the killed holder's text: " << lock;

  // The lock is taken over at once: nobody holds its flock.
  const auto start = Clock::now();
  const pid_t waiter = started.Add(fork());
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    WaitLockFile("userbase.vbf");
    _exit(HoldsLockFile("userbase.vbf") ? 0 : 3);
  }
  EXPECT_EQ(Reap(waiter, 10), 0) << "the other host's dead lock stalls the line";
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

  // Its caller logs on here: the dead line's record goes, and with it its
  // run flag.
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Bee Caller";
  EXPECT_TRUE(JoinLineList(1)) << "refused as logged on at the killed line";
  const auto recs = ParseLineList(veltest::TempDir::read(File("flags/!llist.vel")));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Line, 1);
  EXPECT_FALSE(std::filesystem::exists(File("flags/vel_run.003")));

  std::set<std::string> ids;
  for (const std::string& text : {serials_a, veltest::TempDir::read(File("serials.b"))})
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_TRUE(ids.insert(text.substr(at, nl - at)).second)
          << "serial " << text.substr(at, nl - at) << " given on both hosts";
  EXPECT_EQ(ids.size(), 2u * kSerials);
}

// The other host's node 3 is killed with its caller on and its program is
// started again, as its loop does: the new process holds line 3's run flag
// and waits for a call, and the caller still logs on here at once, with no
// record of the killed call left.
TEST_F(TwoHosts, ANodeRestartedAfterItsCallWasKilledKeepsItsCallerOffNoLine) {
  const std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", sys.dir.file("cfg")},
      {"VELTRIN_PORT1", "tcp:127.0.0.1:" + std::to_string(veltest::FreeTcpPort())}};
  veltest::ProcessGuard started;
  const pid_t host = started.Add(ForkOtherHost());
  ASSERT_GE(host, 0);
  if (host == 0) {
    // The namespace's first process outlives the node, as a host's init
    // does: the node's next start is a process of the same host.
    const pid_t init = ForkInOtherHost();
    if (init == 0)
      for (;;)
        pause();
    const pid_t node = ForkInOtherHost();
    if (node == 0)
      OtherHostNode();
    const bool ready = node > 0 && WaitForFile(File("ready"), 120000);
    if (node > 0) {
      kill(node, SIGKILL);
      waitpid(node, nullptr, 0);
    }
    if (!ready) {
      kill(init, SIGKILL);
      _exit(22);
    }
    // The node's next start: the program, on the same board and line.
    const pid_t again =
        veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N3"}, env, sys.dir.file("node3.out"));
    // Held until this host has tried the caller.
    const bool done = WaitForFile(File("tried"), 120000);
    if (again > 0) {
      kill(again, SIGKILL);
      waitpid(again, nullptr, 0);
    }
    kill(init, SIGKILL);
    waitpid(init, nullptr, 0);
    _exit(again > 0 && done ? 0 : 23);
  }
  if (!WaitForFile(File("joined"))) {
    const int code = Reap(host, 5);
    if (code == 20 || code == 21)
      VELTRIN_SKIP_WITHOUT_PEER("no UTS and PID namespaces here (unshare needs root)");
    FAIL() << "the other host's node did not start: " << code;
  }
  Write("go");
  // The restarted node is through its start-up once it waits for a call.
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("Waiting for a call") != std::string::npos; }, 60000))
      << sys.Log() << veltest::TempDir::read(sys.dir.file("node3.out"));
  const std::string run_flag = veltest::TempDir::read(File("flags/vel_run.003"));
  EXPECT_EQ(run_flag.rfind("other-host ", 0), 0u) << "line 3 is the other host's: " << run_flag;

  NodeNumber = 1;
  CurrentUser = TUserRec{};
  CurrentUser.Name = "Bee Caller";
  const bool joined = JoinLineList(1);
  const auto recs = ParseLineList(veltest::TempDir::read(File("flags/!llist.vel")));
  Write("tried");
  EXPECT_TRUE(joined) << "refused as logged on at the restarted line";
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Line, 1);
  EXPECT_EQ(Reap(host, 120), 0);
}

// Each host's nodes see the message folders through a mount of their own.
// A bindfs mount per host keeps flocks and record locks on the host that
// takes them, as NFS without its lock manager, SMB "nobrl", sshfs and 9p do;
// a bind mount shares them, as a local disk or NFS with its lock manager.
// A bindfs mount with its default options keeps each file's size for about
// a second and its pages for as long as the file is open, as an NFS client
// keeps them between its looks at the server: a host that takes a base's
// guard still holds what it read of the base before the other host stored.
// Mounted with no attribute cache and direct reads, it keeps nothing of its
// own between the hosts.
enum class TFolders { Shared, PerHostUncached, PerHostCached };
const char* FoldersName(TFolders f) {
  return f == TFolders::Shared            ? "Shared"
         : f == TFolders::PerHostUncached ? "KeptPerHost"
                                          : "KeptPerHostCached";
}
void PrintTo(TFolders f, std::ostream* out) { *out << FoldersName(f); }
struct TwoHostsPosting : TwoHosts, ::testing::WithParamInterface<TFolders> {};

constexpr int kPosts = 12;
// The base-type letter (with Hudson's board) and the path under the board.
const std::pair<const char*, const char*> kBases[] = {{"J", "msgbase/jam"},
                                                      {"S", "msgbase/squish"},
                                                      {"H007", "msgbase/hudson"},
                                                      {"F", "msgbase/fido/"}};

std::string PostText(int line, int k) {
  return "Text of line " + std::to_string(line) + " post " + std::to_string(k);
}

TEST_P(TwoHostsPosting, EightNodesPostingIntoEachFormatLoseNothing) {
  const bool per_host = GetParam() != TFolders::Shared;
  const std::string bindfs_options =
      GetParam() == TFolders::PerHostUncached ? "-o attr_timeout=0,entry_timeout=0,direct_io " : "";
  if (per_host && std::system("command -v bindfs >/dev/null") != 0)
    VELTRIN_SKIP_WITHOUT_PEER("bindfs is not installed");
  auto id = [&](const std::pair<const char*, const char*>& base) {
    return base.first + root + base.second;
  };
  for (const auto& base : kBases) {
    TMsgBase* b = nullptr;
    ASSERT_TRUE(OpenOrCreateMsgBaseById(b, id(base), true, mkLocal)) << base.second;
    CloseAndFreeMsgBase(b);
  }
  veltest::ProcessGuard started;
  pid_t hosts[2] = {-1, -1};
  for (int h = 0; h < 2; ++h) {
    hosts[h] = started.Add(fork());
    ASSERT_GE(hosts[h], 0);
    if (hosts[h] != 0)
      continue;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWUTS | CLONE_NEWPID | CLONE_NEWNS) != 0)
      _exit(20);
    const std::string name = h == 0 ? "host-a" : "host-b";
    if (sethostname(name.data(), name.size()) != 0)
      _exit(21);
    // The namespace's first process: its end takes the mount's daemon too.
    const pid_t init = ForkInOtherHost();
    if (init != 0) {
      const int code = init > 0 ? Reap(init, 240) : 22;
      _exit(code < 0 ? 22 : code);
    }
    const std::string folders = root + "msgbase";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(23);
    if (per_host
            ? std::system(
                  ("bindfs " + bindfs_options + "'" + folders + "' '" + folders + "'").c_str()) != 0
            : mount(folders.c_str(), folders.c_str(), nullptr, MS_BIND, nullptr) != 0)
      _exit(24);
    Write("mounted." + name);
    pid_t nodes[4];
    for (int n = 0; n < 4; ++n) {
      nodes[n] = ForkInOtherHost();
      if (nodes[n] != 0)
        continue;
      NodeNumber = static_cast<uint8_t>(h * 4 + n + 1);
      TMsgBase* open[4] = {};
      for (int f = 0; f < 4; ++f)
        if (!OpenMsgBaseById(open[f], id(kBases[f]), true, mkLocal))
          _exit(30 + f);
      if (!WaitForFile(File("go")))
        _exit(34);
      std::string acked;
      for (int k = 1; k <= kPosts; ++k)
        for (int f = 0; f < 4; ++f) {
          veltest::TestMsg m;
          m.from = "Node " + std::to_string(NodeNumber);
          m.to = "All";
          m.subject = "Line " + std::to_string(NodeNumber) + " post " + std::to_string(k);
          m.lines = {PostText(NodeNumber, k)};
          if (veltest::StoreMsg(*open[f], m) == 0)
            acked += std::to_string(f) + " " + m.subject + "\n";
        }
      for (TMsgBase*& b : open)
        CloseAndFreeMsgBase(b);
      Write("acked." + std::to_string(NodeNumber), acked);
      _exit(0);
    }
    int bad = 0;
    for (pid_t node : nodes) {
      const int code = node < 0 ? 25 : Reap(node, 200);
      bad = bad != 0 ? bad : code < 0 ? 25 : code;
    }
    _exit(bad);
  }
  for (const char* name : {"mounted.host-a", "mounted.host-b"})
    if (!WaitForFile(File(name))) {
      const int code = Reap(hosts[0], 5);
      if (code == 20 || code == 21 || code == 23)
        VELTRIN_SKIP_WITHOUT_PEER("no UTS, PID and mount namespaces here (unshare needs root)");
      FAIL() << "a host did not mount its folders: " << code << " " << Reap(hosts[1], 5);
    }
  Write("go");
  for (pid_t host : hosts)
    ASSERT_EQ(Reap(host, 240), 0) << "a host or node failed on its way";

  // Every post acknowledged, stored once, with its own text; nothing else
  // stored; no temporary left.
  for (int f = 0; f < 4; ++f) {
    SCOPED_TRACE(kBases[f].second);
    std::set<std::string> acked;
    for (int line = 1; line <= 8; ++line) {
      const std::string text = veltest::TempDir::read(File("acked." + std::to_string(line)));
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        if (text.compare(at, 2, std::to_string(f) + " ") == 0)
          acked.insert(text.substr(at + 2, nl - at - 2));
    }
    EXPECT_EQ(acked.size(), 8u * kPosts) << "posts refused";
    std::map<std::string, int> stored;
    TMsgBase* b = nullptr;
    ASSERT_TRUE(OpenMsgBaseById(b, id(kBases[f]), true, mkLocal));
    for (bool ok = MsgSeekAtOrAfter(*b, 1); ok; b->SeekNextMsg(), ok = b->SeekSucceeded()) {
      b->ReadMsgHeader();
      const std::string subject = b->GetSubject();
      const auto lines = veltest::AllLines(*b, 200);
      int line = 0, k = 0;
      std::sscanf(subject.c_str(), "Line %d post %d", &line, &k);
      EXPECT_TRUE(!lines.empty() && lines[0] == PostText(line, k))
          << "\"" << subject << "\" holds " << (lines.empty() ? "nothing" : lines[0]);
      ++stored[subject];
    }
    CloseAndFreeMsgBase(b);
    for (const std::string& subject : acked)
      EXPECT_EQ(stored[subject], 1) << subject;
    EXPECT_EQ(stored.size(), acked.size());
  }
  for (const auto& e : std::filesystem::directory_iterator(File("msgbase/fido")))
    EXPECT_EQ(e.path().extension(), ".msg") << e.path();
}

INSTANTIATE_TEST_SUITE_P(Locks, TwoHostsPosting,
                         ::testing::Values(TFolders::Shared, TFolders::PerHostUncached,
                                           TFolders::PerHostCached),
                         [](const auto& info) { return FoldersName(info.param); });

} // namespace
