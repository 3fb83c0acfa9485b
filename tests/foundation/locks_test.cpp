// Lock files between real processes: contenders never hold a lock together,
// a lock left by a killed process (reaped or not) or by a creator killed
// before it wrote is taken over, a live holder is waited for however long it
// takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "foundation/global_state.h"
#include "support/tempdir.h"

namespace vel {
namespace {

using Clock = std::chrono::steady_clock;

struct Locks : ::testing::Test {
  // The flags directory is a control value of 80 characters.
  veltest::TempDir dir{veltest::TempDir::ShortPath{}};
  uint8_t saved_node = NodeNumber;
  TMainConfig saved_cfg = MainConfig;
  void SetUp() override {
    MainConfig.FlagsDir = dir.path().string() + "/";
    NodeNumber = 1;
  }
  void TearDown() override {
    NodeNumber = saved_node;
    MainConfig = saved_cfg;
  }
  std::string Lock() const { return dir.file("userbase.vbf"); }
};

std::string Host() {
  char b[256] = {};
  gethostname(b, sizeof b - 1);
  return b;
}

// Waits (bounded) for a child and returns its exit code, -1 when it had to be killed.
int Reap(pid_t pid, int seconds = 30) {
  auto until = Clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (Clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(Locks, TheFileNamesItsHolderAndOnlyTheHolderRemovesIt) {
  WaitLockFile("userbase.vbf");
  CreateLockFile("userbase.vbf"); // the usual pair: the second call holds already
  EXPECT_TRUE(HoldsLockFile("userbase.vbf"));
  EXPECT_TRUE(LockFileExists("userbase.vbf"));
  std::string text = veltest::TempDir::read(Lock());
  EXPECT_EQ(text.rfind(Host() + " " + std::to_string(getpid()) + " ", 0), 0u) << text;
  DeleteLockFile("userbase.vbf");
  EXPECT_FALSE(LockFileExists("userbase.vbf"));
  EXPECT_FALSE(HoldsLockFile("userbase.vbf"));

  // Somebody else's lock is left alone.
  dir.write("userbase.vbf", "otherhost 4242 1\n");
  DeleteLockFile("userbase.vbf");
  EXPECT_TRUE(LockFileExists("userbase.vbf"));
}

TEST_F(Locks, ContendingProcessesNeverHoldItTogether) {
  // Each child enters the guarded section many times; inside it, it makes a
  // marker file with O_EXCL, which fails if another child is inside too.
  const std::string marker = dir.file("inside");
  const int kChildren = 4, kRounds = 25;
  std::vector<pid_t> kids;
  for (int k = 0; k < kChildren; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int r = 0; r < kRounds; ++r) {
        WaitLockFile("userbase.vbf");
        CreateLockFile("userbase.vbf");
        FILE* f = std::fopen(marker.c_str(), "wx");
        if (!f)
          ++bad;
        else
          std::fclose(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::remove(marker.c_str());
        DeleteLockFile("userbase.vbf");
      }
      _exit(bad == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids)
    EXPECT_EQ(Reap(pid, 120), 0) << "two holders at once in child " << pid;
  EXPECT_FALSE(LockFileExists("userbase.vbf"));
}

TEST_F(Locks, ALockLeftByAKilledProcessIsRecovered) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CreateLockFile("userbase.vbf");
    pause(); // holds it until killed
    _exit(0);
  }
  ASSERT_TRUE(
      WaitFor([&] { return veltest::TempDir::read(Lock()).find('\n') != std::string::npos; }));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  auto start = Clock::now();
  WaitLockFile("userbase.vbf");
  auto waited = Clock::now() - start;
  EXPECT_TRUE(HoldsLockFile("userbase.vbf"));
  EXPECT_NE(veltest::TempDir::read(Lock()).find(" " + std::to_string(getpid()) + " "),
            std::string::npos);
  // Taken over at the third test, after two pauses of five ticks.
  EXPECT_GE(waited, std::chrono::milliseconds(500));
  DeleteLockFile("userbase.vbf");
}

TEST_F(Locks, ALiveHolderIsWaitedForPastTheThirdTest) {
  const std::string released = dir.file("released");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CreateLockFile("userbase.vbf");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a long rewrite
    std::ofstream(released) << "x";
    DeleteLockFile("userbase.vbf");
    _exit(0);
  }
  ASSERT_TRUE(WaitFor([&] { return LockFileExists("userbase.vbf"); }));
  WaitLockFile("userbase.vbf");
  EXPECT_TRUE(std::filesystem::exists(released)) << "taken while the holder still held it";
  EXPECT_TRUE(HoldsLockFile("userbase.vbf"));
  DeleteLockFile("userbase.vbf");
  EXPECT_EQ(Reap(pid), 0);
}

void Backdate(const std::string& path, int seconds) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = std::time(nullptr) - seconds;
  tv[0].tv_usec = tv[1].tv_usec = 0;
  utimes(path.c_str(), tv);
}

TEST_F(Locks, AFileNobodyLocksIsStaleUnlessLocksStayOnEachHost) {
  // Files as a killed line or another host leaves them, nobody holding a
  // lock on them: each case either is taken over (WaitLockFile returns
  // holding it) or still blocks a waiting child.  Where the flags directory
  // carries locks between hosts nobody's lock means nobody lives; where
  // locks stay on each host another host's file goes by its age.
  struct Case {
    const char* what;
    int shares_locks;
    std::string content;
    int age_seconds;
    bool taken_over;
  } cases[] = {
      {"shared locks, another host, one second", 1, "otherhost 77 5\n", 1, true},
      {"shared locks, this host, no such process", 1, Host() + " 999999 5\n", 0, true},
      {"local locks, another host, eleven minutes", 0, "otherhost 77 5\n", 660, true},
      {"local locks, another host, one minute", 0, "otherhost 77 5\n", 60, false},
      {"local locks, this host, no such process", 0, Host() + " 999999 5\n", 0, true},
      // pid 1 lives, but holds no lock on the file.
      {"local locks, this host, a live process named", 0, Host() + " 1 0\n", 0, true},
      // A creator killed before it wrote its text.
      {"local locks, empty, just made", 0, "", 0, true},
      {"local locks, not a holder's text", 0, "garbage", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LockSharingOverride = c.shares_locks;
    dir.write("userbase.vbf", c.content);
    Backdate(Lock(), c.age_seconds);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WaitLockFile("userbase.vbf");
      _exit(HoldsLockFile("userbase.vbf") ? 0 : 3);
    }
    if (c.taken_over) {
      EXPECT_EQ(Reap(pid, 5), 0);
      std::remove(Lock().c_str()); // the child's lock, left as a killed holder would
    } else {
      // Past three tests the child is still waiting; the holder then lets go.
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "took a lock that is not stale";
      std::remove(Lock().c_str());
      EXPECT_EQ(Reap(pid), 0);
      std::remove(Lock().c_str());
    }
  }
  LockSharingOverride = -1;
}

TEST(LockSharing, TheMountSaysWhetherLocksReachOtherHosts) {
  struct Case {
    const char* type;
    const char* options;
    bool shares;
  } cases[] = {
      {"ext4", "rw,relatime", true},
      {"tmpfs", "rw,nosuid", true},
      {"nfs4", "rw,vers=4.2,local_lock=none,addr=10.0.0.1", true},
      {"nfs", "rw,vers=3,nolock,addr=10.0.0.1", false},
      {"nfs4", "rw,local_lock=flock", false},
      {"nfs", "rw,local_lock=all", false},
      {"nfs", "rw,local_lock=posix", true}, // flocks still go to the server
      {"cifs", "rw,vers=3.0", true},
      {"cifs", "rw,nobrl", false},
      {"fuse.sshfs", "rw,user_id=0", false},
      {"9p", "rw,trans=virtio", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MountSharesLocks(c.type, c.options), c.shares) << c.type << " " << c.options;
}

int LinkThenLoseTheReply(const char* from, const char* to) {
  if (::link(from, to) != 0)
    return -1;
  errno = EEXIST; // the answer to a LINK sent again
  return -1;
}

TEST_F(Locks, ALinkThatAnswersExistsButWasMadeIsHeld) {
  // As on NFS: no unnamed files, and the reply to the LINK was lost, so the
  // retransmitted one finds the name taken by this very file.
  LockFileNoUnnamedFiles = true;
  LockFileLink = LinkThenLoseTheReply;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WaitLockFile("userbase.vbf");
    _exit(HoldsLockFile("userbase.vbf") ? 0 : 3);
  }
  LockFileNoUnnamedFiles = false;
  LockFileLink = ::link;
  EXPECT_EQ(Reap(pid, 5), 0) << "the line waited on its own lock";
  // Its private name is gone; only the lock's own name stays.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"userbase.vbf"});
}

TEST_F(Locks, AWaitPastASecondIsToldAndTicksOnceASecond) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CreateLockFile("userbase.vbf");
    std::this_thread::sleep_for(std::chrono::milliseconds(3300));
    DeleteLockFile("userbase.vbf");
    _exit(0);
  }
  ASSERT_TRUE(WaitFor([&] { return LockFileExists("userbase.vbf"); }));
  std::vector<bool> ticks;
  HookLockWaitTick = [&](bool first) { ticks.push_back(first); };
  WaitLockFile("userbase.vbf");
  HookLockWaitTick.Reset();
  DeleteLockFile("userbase.vbf");
  EXPECT_EQ(Reap(pid), 0);
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_TRUE(ticks.front());
  for (std::size_t i = 1; i < ticks.size(); ++i)
    EXPECT_FALSE(ticks[i]) << "told again at tick " << i;

  // A wait that ends within a second says nothing.
  ticks.clear();
  HookLockWaitTick = [&](bool first) { ticks.push_back(first); };
  WaitLockFile("userbase.vbf");
  HookLockWaitTick.Reset();
  DeleteLockFile("userbase.vbf");
  EXPECT_TRUE(ticks.empty());
}

TEST_F(Locks, AKilledHolderNotYetReapedIsTakenOverWithinSeconds) {
  // The holder dies without letting go and nobody reaps it: a zombie, for
  // which kill(pid, 0) still succeeds.
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    CreateLockFile("userbase.vbf");
    _exit(0);
  }
  ASSERT_TRUE(WaitFor([&] {
    siginfo_t info{};
    return waitid(P_PID, holder, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == holder;
  }));
  ASSERT_EQ(kill(holder, 0), 0) << "the holder was reaped";
  ASSERT_TRUE(LockFileExists("userbase.vbf"));
  pid_t waiter = fork();
  ASSERT_GE(waiter, 0);
  if (waiter == 0) {
    WaitLockFile("userbase.vbf");
    _exit(HoldsLockFile("userbase.vbf") ? 0 : 3);
  }
  EXPECT_EQ(Reap(waiter, 5), 0) << "a zombie's lock blocks the line";
  waitpid(holder, nullptr, 0);
}

TEST_F(Locks, ATextThatLooksStaleDoesNotFreeAHeldLock) {
  // The holder lives and holds; its text is overwritten with one that names
  // a dead process.  The lock, not the text, tells.
  const std::string released = dir.file("released");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CreateLockFile("userbase.vbf");
    std::ofstream(Lock(), std::ios::trunc) << Host() << " 999999 5\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::ofstream(released) << "x";
    DeleteLockFile("userbase.vbf");
    _exit(0);
  }
  ASSERT_TRUE(WaitFor(
      [&] { return veltest::TempDir::read(Lock()).find(" 999999 ") != std::string::npos; }));
  WaitLockFile("userbase.vbf");
  EXPECT_TRUE(std::filesystem::exists(released)) << "taken while the holder still held it";
  EXPECT_TRUE(HoldsLockFile("userbase.vbf"));
  DeleteLockFile("userbase.vbf");
  EXPECT_EQ(Reap(pid), 0);
}

TEST_F(Locks, NoFlagsDirectoryDoesNotHangTheLine) {
  MainConfig.FlagsDir = dir.file("missing") + "/";
  WaitLockFile("userbase.vbf");
  EXPECT_FALSE(HoldsLockFile("userbase.vbf"));
}

} // namespace
} // namespace vel
