// The launcher: its working directory rules, the environment copy, command
// lines split without a shell, and the exit code of a waited run.
#include "files/program_launcher.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include "support/tempdir.h"

namespace {
using vel::TAppExec;

TEST(AppExec, ExePathTrailingSeparator) {
  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {
      {"/usr/bin/", "/usr/bin"},
      {"C:\\DOORS\\", "C:\\DOORS"},
      {"C:\\", "C:\\"}, // a drive root keeps its separator
      {"\\", "\\"},
      {"/", "/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    TAppExec e;
    e.SetExePath(c.in);
    EXPECT_EQ(e.GetExePath(), c.stored) << c.in;
  }
}

TEST(AppExec, WindowStateShowCommand) {
  TAppExec e;
  EXPECT_EQ(e.ShowCommand(), 1);
  e.SetWindowState(vel::wsMaximized);
  EXPECT_EQ(e.ShowCommand(), 3);
  e.SetWindowState(vel::wsMinimized);
  EXPECT_EQ(e.ShowCommand(), 2);
}

TEST(AppExec, WaitedRunGivesTheExitCode) {
  TAppExec e;
  e.Wait = true;
  e.ExeName = "/bin/sh -c 'exit 3'";
  e.Execute();
  EXPECT_EQ(e.ErrNo, 3);
  e.ExeName = "/bin/true";
  e.Execute();
  EXPECT_EQ(e.ErrNo, 0);
}

TEST(AppExec, UnwaitedRunKeepsErrNoAndMissingProgramReportsIt) {
  TAppExec e;
  e.ExeName = "/bin/true";
  e.Execute();
  EXPECT_EQ(e.ErrNo, -1);
  ASSERT_GT(e.LastPid(), 0);
  int status = 0;
  waitpid(e.LastPid(), &status, 0);
  e.Clear();
  e.Wait = true;
  e.ExeName = "/nonexistent/program";
  e.Execute();
  EXPECT_EQ(e.ErrNo, ENOENT);
}

TEST(AppExec, ChangeDirAndItsFailure) {
  veltest::TempDir dir;
  const auto before = std::filesystem::current_path();
  TAppExec e;
  e.Wait = true;
  e.ExeName = "/bin/sh -c 'pwd > out.txt'";
  e.SetExePath(dir.path().string() + "/");
  e.Execute();
  EXPECT_EQ(veltest::TempDir::read(dir.file("out.txt")),
            std::filesystem::canonical(dir.path()).string() + "\n");
  std::filesystem::current_path(before);
  e.SetExePath(dir.file("missing"));
  EXPECT_THROW(e.Execute(), vel::EAppExecChDir);
  // An empty path leaves the current directory alone even with ChangeDir on:
  // the program runs where the node is (here a directory of the test's own).
  veltest::TempDir here;
  std::filesystem::current_path(here.path());
  e.SetExePath("");
  e.Execute();
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::canonical(here.path()));
  EXPECT_EQ(veltest::TempDir::read(here.file("out.txt")),
            std::filesystem::canonical(here.path()).string() + "\n");
  std::filesystem::current_path(before);
}

TEST(AppExec, ParametersStayWholeArguments) {
  veltest::TempDir dir;
  TAppExec e;
  e.Wait = true;
  e.ExeName = "/bin/sh";
  e.ExeParams = {"-c", "printf '%s|' \"$@\" > \"$0\"", dir.file("args"), "a b", "c;d"};
  e.Execute();
  EXPECT_EQ(veltest::TempDir::read(dir.file("args")), "a b|c;d|");
}

TEST(CommandLine, SplitAndQuoteRoundTrip) {
  EXPECT_EQ(vel::SplitCommandLine("  door.sh  'a b' \"c'd\" e\"f g\"h "),
            (std::vector<std::string>{"door.sh", "a b", "c'd", "ef gh"}));
  for (std::string w : {"plain", "two words", "it's", "say \"hi\"", "both ' and \"", "", "a;b|c"}) {
    const auto back = vel::SplitCommandLine("x " + vel::QuoteArg(w) + " y");
    ASSERT_EQ(back.size(), 3u) << w;
    EXPECT_EQ(back[1], w);
  }
}

// A detached program and the one it started are killed when the run is
// told to stop, well before they would have ended.  The run is bounded here:
// one that goes on after the stop is ended by the test, which says so.
TEST(RunDetached, AStopEndsTheProgramAndWhatItStarted) {
  veltest::TempDir dir;
  const std::string pid_file = dir.file("child.pid");
  const auto child_pid = [&] {
    const std::string text = veltest::TempDir::read(pid_file);
    return text.find('\n') != std::string::npos ? static_cast<pid_t>(std::stoi(text)) : 0;
  };
  std::atomic<bool> stopped{false};
  bool over = false;
  auto run = std::async(std::launch::async, [&] {
    return vel::RunDetached("/bin/sh -c 'sleep 600 & echo $! > " + pid_file + "; wait'", "", "", 0,
                            over,
                            // Stopped once the child is there.
                            [&] {
                              if (child_pid() != 0)
                                stopped = true;
                              return stopped.load();
                            });
  });
  if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // The program's group goes, so that the run returns and the test ends.
    const pid_t child = child_pid();
    if (child > 0 && getpgid(child) > 0)
      kill(-getpgid(child), SIGKILL);
    run.wait();
    FAIL() << "the run went on 30 s after its start, "
           << (stopped ? "though it was told to stop" : "never asking whether to stop")
           << (child > 0 ? "" : " (its program never started the child)");
  }
  EXPECT_EQ(run.get(), 128 + SIGKILL);
  EXPECT_FALSE(over);
  const pid_t child = child_pid();
  ASSERT_GT(child, 0);
  // Killed, and gone once its parent's reaper (this process or init) takes it.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = kill(child, 0) != 0 ||
           veltest::TempDir::read("/proc/" + std::to_string(child) + "/stat").find(") Z") !=
               std::string::npos;
    if (!gone)
      usleep(10000);
  }
  EXPECT_TRUE(gone) << "the program's child still runs";
}

TEST(DOSEnvironment, ValuesByNameIgnoringCase) {
  const char* env[] = {"COMSPEC=/bin/sh", "=C:=C:\\WORK", "EMPTY=", "A=b=c", nullptr};
  vel::TDOSEnvironment e;
  e.RefreshFrom(env);
  EXPECT_EQ(e.GetValue("comspec"), "/bin/sh");
  EXPECT_EQ(e.GetValue("C:"), "C:\\WORK");
  EXPECT_EQ(e.GetValue("A"), "b=c");
  EXPECT_EQ(e.GetValue("EMPTY"), "");
  EXPECT_EQ(e.GetValue("NOT_SET"), "");
}

} // namespace
