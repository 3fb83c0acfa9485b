#include "platform/screen/console_view.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "line/terminal/console.h"
#include "support/tempdir.h"

namespace {

TEST(ConsoleView, HeadlessWithoutATerminal) {
  struct Case {
    const char* what;
    const char* ui;
    bool stdio_is_line;
  } cases[] = {
      {"VELTRIN_UI=none", "none", false},
      {"the caller's line on standard input and output", nullptr, true},
  };
  for (const auto& c : cases) {
    if (c.ui != nullptr)
      setenv("VELTRIN_UI", c.ui, 1);
    else
      unsetenv("VELTRIN_UI");
    unsetenv("VELTRIN_TTY");
    auto view = vel::plat::CreateConsoleView(c.stdio_is_line);
    unsetenv("VELTRIN_UI");
    ASSERT_NE(dynamic_cast<vel::plat::THeadlessConsoleView*>(view.get()), nullptr) << c.what;
    vel::TColorConsole con;
    con.SetView(view.get());
    con.WriteString("still kept");
    con.Idle();
    EXPECT_EQ(con.CharAt(0, 0), 's') << c.what;
    EXPECT_EQ(con.VisibleCols(), 80) << c.what; // the whole grid counts as shown
    EXPECT_EQ(con.VisibleRows(), 25) << c.what;
  }
}

// A node run headless by default (VELTRIN_UI=none, as a service or run-node
// starts it) draws its window on the terminal VELTRIN_TTY names.
TEST(ConsoleView, TheNamedTerminalWinsOverHeadless) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string slave = ptsname(master);
  const char* term = std::getenv("TERM");
  const std::string saved_term = term != nullptr ? term : "";
  setenv("TERM", "screen", 1);
  setenv("VELTRIN_UI", "none", 1);
  setenv("VELTRIN_TTY", slave.c_str(), 1);
  auto view = vel::plat::CreateConsoleView(true);
  unsetenv("VELTRIN_UI");
  unsetenv("VELTRIN_TTY");
  EXPECT_EQ(dynamic_cast<vel::plat::THeadlessConsoleView*>(view.get()), nullptr);
  view.reset();
  if (term != nullptr)
    setenv("TERM", saved_term.c_str(), 1);
  else
    unsetenv("TERM");
  close(master);
}

// ------------------------------------------------------------- in tmux

// Runs a program in a UTF-8 locale; its output if asked for.  Quiet: its
// complaints are dropped.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr, bool quiet = false) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      close(null);
    }
    setenv("LANG", "C.UTF-8", 1);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out != nullptr)
    *out = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    l.erase(l.find_last_not_of(' ') + 1);
    lines.push_back(l);
  }
  return lines;
}

// A tmux server on a private socket, stopped (and its process made sure of)
// when the test ends.
class Tmux {
public:
  Tmux() : socket_("veltest-console-" + std::to_string(getpid())) {}
  ~Tmux() {
    Cmd({"kill-server"}, nullptr, true); // gone already when the program ended
    if (server_pid_ > 0) {
      for (int i = 0; i < 100 && kill(server_pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (kill(server_pid_, 0) == 0)
        kill(server_pid_, SIGKILL);
    }
    if (socket_path_.empty()) { // where tmux keeps it when the server could not say
      const char* tmp = std::getenv("TMUX_TMPDIR");
      socket_path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tmux-" +
                     std::to_string(getuid()) + "/" + socket_;
    }
    unlink(socket_path_.c_str()); // a server that ended with its last session leaves it
  }
  int Cmd(std::vector<std::string> args, std::string* out = nullptr, bool quiet = false) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return Run(args, out, quiet);
  }
  // The server's process and socket, so that both are gone afterwards.
  void NoteServer() {
    std::string got;
    if (Cmd({"display-message", "-p", "#{pid} #{socket_path}"}, &got) == 0) {
      std::istringstream in(got);
      in >> server_pid_ >> socket_path_;
    }
  }

private:
  std::string socket_;
  pid_t server_pid_ = 0;
  std::string socket_path_;
};

// The attribute bytes of what `capture-pane -e` shows: two hexadecimal
// digits per column, a row per line.  SGR is read as a 16-colour terminal
// writes it (bold or 90-97 for a bright foreground, blink or 100-107 for a
// bright background).
std::vector<std::string> PaneAttributes(const std::string& escaped) {
  // Terminal colour numbers (red 1, blue 4) to PC indices (blue 1, red 4).
  constexpr int pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  std::vector<std::string> rows;
  int fg = 7, bg = 0;
  bool bold = false, blink = false;
  std::string row;
  auto put = [&] {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%x%x", blink ? (bg | 8) : bg, bold ? (fg | 8) : fg);
    row += hex;
  };
  for (size_t i = 0; i < escaped.size();) {
    unsigned char c = static_cast<unsigned char>(escaped[i]);
    if (c == 27 && i + 1 < escaped.size() && escaped[i + 1] == '[') {
      size_t end = escaped.find_first_of("ABCDEFGHJKmsu", i + 2);
      if (end == std::string::npos)
        break;
      if (escaped[end] == 'm') {
        std::istringstream params(escaped.substr(i + 2, end - i - 2));
        std::string p;
        bool any = false;
        while (std::getline(params, p, ';')) {
          any = true;
          int v = p.empty() ? 0 : std::atoi(p.c_str());
          if (v == 0)
            fg = 7, bg = 0, bold = blink = false;
          else if (v == 1)
            bold = true;
          else if (v == 22)
            bold = false;
          else if (v == 5)
            blink = true;
          else if (v == 25)
            blink = false;
          else if (v >= 30 && v <= 37)
            fg = pc[v - 30];
          else if (v == 39)
            fg = 7;
          else if (v >= 40 && v <= 47)
            bg = pc[v - 40];
          else if (v == 49)
            bg = 0;
          else if (v >= 90 && v <= 97)
            fg = pc[v - 90] + 8;
          else if (v >= 100 && v <= 107)
            bg = pc[v - 100] + 8;
        }
        if (!any)
          fg = 7, bg = 0, bold = blink = false;
      }
      i = end + 1;
    } else if (c == '\n') {
      row.resize(160, '0');
      rows.push_back(row);
      row.clear();
      ++i;
    } else {
      put();
      ++i;
      while (i < escaped.size() && (static_cast<unsigned char>(escaped[i]) & 0xC0) == 0x80)
        ++i; // the rest of a UTF-8 character
    }
  }
  rows.resize(25, std::string(160, '0'));
  return rows;
}

template <class F> bool WaitFor(F done, int ms) {
  for (int waited = 0; waited < ms; waited += 20) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

TEST(ConsoleView, NcursesDrawsTheGridInTmux) {
  const std::string tool = std::string(VELTRIN_BINARY_DIR) + "/tools/ansidraw";
  const std::string fixture = std::string(VELTRIN_SOURCE_DIR) + "/tests/line/ansi_screen.ans";
  ASSERT_TRUE(std::filesystem::exists(tool)) << "build the tool ansidraw first";
  veltest::TempDir dir;
  const std::string grid_file = dir.file("grid.txt");

  Tmux tmux;
  ASSERT_EQ(tmux.Cmd({"new-session", "-d", "-x", "80", "-y", "25", "-s", "draw", "-e",
                      "LANG=C.UTF-8", tool, fixture, grid_file}),
            0)
      << "tmux is needed (scripts/packages.d/console.txt)";
  tmux.NoteServer();
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(grid_file); }, 10000))
      << "ansidraw did not draw";
  std::vector<std::string> grid = Lines(veltest::TempDir::read(grid_file));
  ASSERT_EQ(grid.size(), 51u);
  const std::string cursor = grid[0];
  std::vector<std::string> attrs(grid.begin() + 26, grid.end());
  grid = std::vector<std::string>(grid.begin() + 1, grid.begin() + 26);

  // The view draws at idle; wait until the pane shows the whole grid.
  std::vector<std::string> pane;
  bool same = WaitFor(
      [&] {
        std::string text;
        tmux.Cmd({"capture-pane", "-p", "-t", "draw"}, &text);
        pane = Lines(text);
        pane.resize(25);
        return pane == grid;
      },
      5000);
  for (size_t y = 0; y < 25 && !same; ++y)
    EXPECT_EQ(pane[y], grid[y]) << "row " << y + 1;
  EXPECT_TRUE(same);

  // The caret waits at the console's cursor during the read.
  std::string at;
  EXPECT_TRUE(WaitFor(
      [&] {
        tmux.Cmd({"display-message", "-p", "-t", "draw", "#{cursor_x} #{cursor_y}"}, &at);
        return Lines(at) == std::vector<std::string>{cursor};
      },
      5000))
      << "caret at " << at << ", cursor at " << cursor;

  // Colours: every drawn character in its 16-colour attribute.
  std::string escaped;
  tmux.Cmd({"capture-pane", "-p", "-e", "-t", "draw"}, &escaped);
  std::vector<std::string> shown = PaneAttributes(escaped);
  for (size_t y = 0; y < 25; ++y) {
    size_t x = 0; // the column: one per UTF-8 character
    for (size_t i = 0; i < grid[y].size() && x < 80; ++x) {
      bool blank = grid[y][i] == ' ';
      ++i;
      while (i < grid[y].size() && (static_cast<unsigned char>(grid[y][i]) & 0xC0) == 0x80)
        ++i;
      if (blank)
        continue; // a blank's colour is not shown by capture-pane
      EXPECT_EQ(shown[y].substr(x * 2, 2), attrs[y].substr(x * 2, 2))
          << "attribute at column " << x + 1 << ", row " << y + 1;
    }
  }

  // A key ends the program.
  tmux.Cmd({"send-keys", "-t", "draw", "q"});
  EXPECT_TRUE(WaitFor(
      [&] {
        return tmux.Cmd({"has-session", "-t", "draw"}, nullptr, true) != 0;
      },
      5000));
}

} // namespace
