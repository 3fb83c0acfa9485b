// The log: line format, the LOGEVENTS filter for the file and the view, the
// creation and separator lines, the turn of the year, a file deleted while
// running, the fatal start-up failure, and several processes on one file.
#include "foundation/log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

#include "foundation/global_state.h"
#include "support/tempdir.h"

namespace vel {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

struct Log : ::testing::Test {
  veltest::TempDir dir;
  std::vector<std::string> view;
  std::string path = dir.file("veltrin.log");
  void SetUp() override {
    LogViewHook = [this](const std::string& l) { view.push_back(l); };
    HookLogMonthName = [](int m) { return m == 12 ? std::string("Dec") : "M" + std::to_string(m); };
  }
  void TearDown() override {
    LogViewHook = nullptr;
    HookLogMonthName = nullptr;
    LogFileName.clear();
    LogEvents.clear();
    LogEnabled = false;
  }
  std::string File() const { return veltest::TempDir::read(path); }
};

const std::string kSeparator = std::string(17, '\xC4') + " ";

TEST_F(Log, OpenWritesCreationAndSeparatorLines) {
  LogOpen(path, "+!", " Veltrin log");
  auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(
      std::regex_match(lines[0], std::regex(R"(# \d\d-\w+-\d{4} \d\d:\d\d:\d\d Veltrin log)")))
      << lines[0];
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2].rfind(kSeparator, 0), 0u);
  EXPECT_NE(lines[2].find(std::string(", ") + VersionBanner), std::string::npos);

  // An existing file gets no second creation line.
  LogOpen(path, "+!", " Veltrin log");
  lines = Lines(File());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], "");
  EXPECT_EQ(lines[4].rfind(kSeparator, 0), 0u);
}

TEST_F(Log, ANewLogIsReadableByTheBoardUserOnly) {
  // The log holds callers' phones and birth dates.
  veltest::UsualUmask umask;
  LogOpen(path, "+!", " Veltrin log");
  EXPECT_EQ(veltest::ModeOf(path), 0600);
}

TEST_F(Log, FilterDecidesTheFileAndDebugLinesTheView) {
  struct Case {
    const char* filter;
    char level;
    bool in_file, in_view;
  } cases[] = {
      {"+!", '+', true, true},   {"+!", '!', true, true}, {"+!", '#', false, true},
      {"+!", '&', false, false}, {"+&", '&', true, true}, {"", '~', false, true},
  };
  for (const auto& c : cases) {
    std::remove(path.c_str());
    view.clear();
    LogOpen(path, c.filter, "");
    std::size_t before = Lines(File()).size();
    LogWrite(c.level, "event");
    auto lines = Lines(File());
    EXPECT_EQ(lines.size() - before, c.in_file ? 1u : 0u) << c.filter << " " << c.level;
    EXPECT_EQ(view.size(), c.in_view ? 1u : 0u) << c.filter << " " << c.level;
    if (c.in_file) {
      EXPECT_TRUE(std::regex_match(
          lines.back(), std::regex(std::string("\\") + c.level + R"( \d\d:\d\d:\d\d event)")))
          << lines.back();
    }
  }
}

TEST_F(Log, LineEndsInsideTheTextNeverSplitTheLine) {
  struct Case {
    std::string text, logged;
  } cases[] = {
      {"one\r\ntwo", "onetwo"}, // a CR LF pair goes
      {"one\n\rtwo", "onetwo"}, // in either order
      {"one\ntwo", "one two"},  // a lone line feed cannot start a forged line
      {"a\r\n\r\nb", "ab"},     {"end\r\n", "end"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatLogLine('+', c.text).substr(11), c.logged) << c.logged;
}

TEST_F(Log, NoFileNameStillFeedsTheView) {
  LogOpen("", "+", "");
  LogWrite('+', "view only");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_NE(view[0].find("view only"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(Log, DisableKeepsTheViewOnly) {
  LogOpen(path, "+", "");
  LogDisable();
  std::size_t before = Lines(File()).size();
  LogWrite('+', "after the end");
  EXPECT_EQ(Lines(File()).size(), before);
  EXPECT_EQ(view.size(), 1u);
}

TEST_F(Log, TheTurnOfTheYearStartsANewSeparator) {
  LogOpen(path, "+", "");
  LastLogSecs = 366 * 86400; // the last line was written late last year
  LogWrite('+', "new year");
  auto lines = Lines(File());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[lines.size() - 3], "");
  EXPECT_EQ(lines[lines.size() - 2].rfind(kSeparator, 0), 0u);
  EXPECT_NE(lines.back().find("new year"), std::string::npos);
  EXPECT_EQ(lines[0][0], '#'); // and no second creation line
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l[0] == '#'; }), 1);
}

TEST_F(Log, ADeletedFileIsMadeAgainWithoutTheCreationLine) {
  LogOpen(path, "+", " header");
  std::remove(path.c_str());
  LogWrite('+', "still here");
  auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("still here"), std::string::npos);
}

TEST_F(Log, AFileThatCannotBeMadeEndsTheProgramWith208) {
  std::string bad = dir.file("no/such/dir/veltrin.log");
  EXPECT_EXIT(LogOpen(bad, "+", ""), ::testing::ExitedWithCode(208), "");
  // A name beyond what the system can name is refused, never cut.
  std::string too_long = dir.file(std::string(kMaxBuiltPathLen, 'l') + ".log");
  EXPECT_EXIT(LogOpen(too_long, "+", ""), ::testing::ExitedWithCode(208), "");
  // The two lines go to the standard output: check them from a child.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    LogOpen(bad, "+", "");
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 208);
  EXPECT_TRUE(std::regex_match(
      out, std::regex("! Log file open/create error!\n!          IO error code: \\d+\n\n")))
      << out;
}

TEST_F(Log, NodesSharingTheFileNeverMixTheirLines) {
  LogOpen(path, "+", "");
  const int kNodes = 4, kLines = 200;
  const std::string payload(300, 'x'); // long lines are the ones that would tear
  std::vector<pid_t> kids;
  for (int n = 0; n < kNodes; ++n) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < kLines; ++i)
        LogWrite('+', "node" + std::to_string(n) + " " + std::to_string(i) + " " + payload);
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    waitpid(pid, &status, 0);
  }
  int count = 0;
  std::regex line(R"(\+ \d\d:\d\d:\d\d node\d \d+ x{300})");
  for (const auto& l : Lines(File())) {
    if (l.empty() || l[0] != '+')
      continue;
    EXPECT_TRUE(std::regex_match(l, line)) << l.substr(0, 60);
    ++count;
  }
  EXPECT_EQ(count, kNodes * kLines);
}

// The disk fills in the middle of a line, then has room again: the file
// holds whole lines only, the first after the gap on a line of its own.
// The file size limit cuts a write short as a full disk does.
TEST_F(Log, AFullDiskLeavesNoCutLine) {
  LogOpen(path, "+", "");
  const std::string payload(150, 'x');
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit full{};
    getrlimit(RLIMIT_FSIZE, &full);
    rlimit small = full;
    small.rlim_cur = std::filesystem::file_size(path) + 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    for (int i = 0; i < 20; ++i)
      LogWrite('+', "line " + std::to_string(i) + " " + payload);
    setrlimit(RLIMIT_FSIZE, &full);
    LogWrite('+', "room again");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const std::regex whole(R"(\+ \d\d:\d\d:\d\d (line \d+ x{150}|room again))");
  int count = 0;
  for (const auto& l : Lines(File()))
    if (!l.empty() && l[0] == '+') {
      EXPECT_TRUE(std::regex_match(l, whole)) << l;
      ++count;
    }
  // 1000 bytes take 5 lines of 170.
  EXPECT_EQ(count, 6) << File();
  EXPECT_NE(File().find(" room again\n"), std::string::npos) << File();
}

} // namespace
} // namespace vel
