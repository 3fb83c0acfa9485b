// Callers reach waiting nodes over the TCP virtual modem with the real telnet
// client: the node answers, the caller sees the first screen, the node hangs
// up and ends; a second node on the same port answers the next caller while
// the first is busy.  Stock telnet in tmux registers, logs on and off with
// one key per answer and never sees its password; callers made back to back
// are all served or told the lines are busy; a caller who hangs up while it
// rings leaves the line free.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "line/multiline/multi_line.h"
#include "line/node_support.h"
#include "support/peers.h"

namespace {

using veltest::NodeSystem;

// The environment of a node of `sys` answering on loopback TCP `port`.
std::map<std::string, std::string> LineEnv(const NodeSystem& sys, int port) {
  return {{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
          {"VELTRIN_PORT1", "tcp:" + std::to_string(port)}};
}

size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p)
    ++n;
  return n;
}

// How many times the nodes of `sys` went back to waiting for a call.
size_t Waits(const NodeSystem& sys) { return CountOf(sys.Log(), "Waiting for a call"); }

// Node 1 of `sys` answering on `port`, once it waits for a call; stopped
// with `started`.
void StartNode(const NodeSystem& sys, int port, pid_t& node, veltest::ProcessGuard& started) {
  node =
      started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, LineEnv(sys, port)));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) > 0; }, 15000)) << sys.Log();
}

// A telnet client with its standard input and output on pipes.
class TelnetClient {
public:
  explicit TelnetClient(int port) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(in[1]);
      close(out[0]);
      execlp("telnet", "telnet", "127.0.0.1", std::to_string(port).c_str(), (char*)nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~TelnetClient() {
    Close();
    if (from_ >= 0)
      close(from_);
    veltest::WaitExit(pid_, 3000);
  }
  // Reads until `text` (or `other`, when given) appeared or the time ran out.
  bool WaitFor(const std::string& text, int timeout_ms, const std::string& other = "") {
    return veltest::WaitFor(
        [&] {
          Drain();
          return seen.find(text) != std::string::npos ||
                 (!other.empty() && seen.find(other) != std::string::npos);
        },
        timeout_ms);
  }
  void Send(const std::string& s) { EXPECT_EQ(write(to_, s.data(), s.size()), (ssize_t)s.size()); }
  void Close() {
    if (to_ >= 0)
      close(to_);
    to_ = -1;
  }
  // The client ends by itself when the node hangs up.
  bool Ended(int timeout_ms) {
    return veltest::WaitFor(
        [&] {
          Drain();
          int status;
          if (waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
          exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          pid_ = -pid_;
          return true;
        },
        timeout_ms);
  }
  std::string seen;
  int exit_code = -1; // once Ended; 127 when telnet could not be started

private:
  void Drain() {
    pollfd p{from_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      char buf[512];
      const ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0)
        break;
      seen.append(buf, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

TEST(TelnetPeer, TwoNodesOnOnePortAnswerTwoCallers) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  const int port = veltest::FreeTcpPort();
  const auto env = LineEnv(sys, port);
  veltest::ProcessGuard started;
  const pid_t node1 = started.Add(
      veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env, sys.dir.file("node1.out")));
  const pid_t node2 = started.Add(
      veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N2"}, env, sys.dir.file("node2.out")));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) == 2; }, 15000)) << sys.Log();

  TelnetClient first(port);
  ASSERT_TRUE(first.WaitFor("Veltrin Sample BBS", 15000)) << first.seen << sys.Log();
  // The first node has its call: the next caller reaches the other node.
  TelnetClient second(port);
  ASSERT_TRUE(second.WaitFor("Veltrin Sample BBS", 15000)) << second.seen << sys.Log();

  // Both callers go away: each node ends its call and exits.
  first.Close();
  second.Close();
  const int code1 = veltest::WaitExit(node1, 15000), code2 = veltest::WaitExit(node2, 15000);
  EXPECT_EQ(code1, 0) << sys.Log();
  EXPECT_EQ(code2, 0) << sys.Log();
}

// Outside the ANSWER windows a node takes no call: the caller is told the
// lines are busy and the connection closes.
TEST(TelnetPeer, OutsideTheAnswerWindowsCallersAreToldBusy) {
  NodeSystem sys("ANSWER 1.00:00-1.00:00");
  const int port = veltest::FreeTcpPort();
  veltest::ProcessGuard started;
  pid_t node = 0;
  ASSERT_NO_FATAL_FAILURE(StartNode(sys, port, node, started));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TelnetClient caller(port);
  ASSERT_TRUE(caller.Ended(10000));
  ASSERT_NE(caller.exit_code, 127) << "telnet is not installed (scripts/packages.d)";
  EXPECT_EQ(caller.seen.find("Veltrin Sample BBS"), std::string::npos) << caller.seen;
  EXPECT_NE(caller.seen.find("All lines are busy"), std::string::npos) << caller.seen;
  kill(node, SIGTERM);
  veltest::WaitExit(node, 5000);
}

// A peer the test drives must be there; CI (VELTRIN_REQUIRE_PEERS=1) fails
// without it rather than passing quietly.
bool HavePeer(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}
#define REQUIRE_PEER(program)                                                                      \
  do {                                                                                             \
    if (!HavePeer(program))                                                                        \
      VELTRIN_SKIP_WITHOUT_PEER(program << " is not installed (scripts/packages.d)");              \
  } while (0)

// Runs a program to its end; its standard output if asked for.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0)
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(fds[0]);
    close(fds[1]);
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

// Stock telnet in an 80x25 tmux pane on a private server, stopped (its
// process made sure of) when the test ends.  The pane stays after telnet
// ends, so its last lines can be read.
class TmuxTelnet {
public:
  // `telnet` is the command that calls a host, e.g. with "ip netns exec"
  // before it.
  explicit TmuxTelnet(int port, const std::string& telnet = "telnet 127.0.0.1") {
    static int count = 0;
    socket_ = "veltest-telnet-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    ok_ = Cmd({"new-session", "-d", "-x", "80", "-y", "25", "-s", "call",
               "exec " + telnet + " " + std::to_string(port), ";", "set-option", "-t", "call",
               "remain-on-exit", "on"}) == 0;
    std::string got;
    if (ok_ && Cmd({"display-message", "-p", "#{pid} #{socket_path}"}, &got) == 0) {
      std::istringstream in(got);
      in >> server_pid_ >> socket_path_;
    }
  }
  ~TmuxTelnet() {
    Cmd({"kill-server"});
    if (server_pid_ > 0) {
      for (int i = 0; i < 100 && kill(server_pid_, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (kill(server_pid_, 0) == 0)
        kill(server_pid_, SIGKILL);
    }
    if (!socket_path_.empty())
      unlink(socket_path_.c_str());
  }
  bool Started() const { return ok_; }
  // The whole pane with its history: what the caller saw during the call.
  std::string Screen() {
    std::string text;
    Cmd({"capture-pane", "-p", "-S", "-", "-t", "call"}, &text);
    return text;
  }
  bool WaitFor(const std::string& text, int timeout_ms = 20000) {
    return veltest::WaitFor([&] { return Screen().find(text) != std::string::npos; }, timeout_ms);
  }
  void Type(const std::string& text) { Cmd({"send-keys", "-t", "call", "-l", text}); }
  void Enter() { Cmd({"send-keys", "-t", "call", "Enter"}); }

private:
  int Cmd(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"tmux", "-L", socket_, "-f", "/dev/null"});
    return Run(args, out);
  }
  std::string socket_, socket_path_;
  pid_t server_pid_ = -1;
  bool ok_ = false;
};

// One call of a node of `sys` to its end, the caller in tmux; `script` is
// the caller's part.  The node's exit code.
template <class F> int TmuxCall(NodeSystem& sys, F script) {
  const int port = veltest::FreeTcpPort();
  const auto env = LineEnv(sys, port);
  veltest::ProcessGuard started;
  const pid_t node = started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env));
  const size_t waits_before = Waits(sys);
  EXPECT_TRUE(veltest::WaitFor([&] { return Waits(sys) > waits_before; }, 15000)) << sys.Log();
  {
    TmuxTelnet caller(port);
    EXPECT_TRUE(caller.Started()) << "tmux could not start telnet";
    if (caller.Started())
      script(caller);
  }
  return veltest::WaitExit(node, 20000);
}

// The caller answers a prompt: waits for it, types the answer, and Enter
// unless the prompt takes a single key.
#define ANSWER(caller, prompt, text, enter)                                                        \
  do {                                                                                             \
    ASSERT_TRUE(caller.WaitFor(prompt)) << "no \"" << prompt << "\":\n" << caller.Screen();        \
    if (std::string(text).size() > 0)                                                              \
      caller.Type(text);                                                                           \
    if (enter)                                                                                     \
      caller.Enter();                                                                              \
  } while (0)

// Logging off: the question waits for its own key (no line end left over to
// answer it), and the call ends with the caller reading no modem command.
void LogOff(TmuxTelnet& caller) {
  ANSWER(caller, "your choice:", "G", true);
  ASSERT_TRUE(caller.WaitFor("Goodbye!"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_EQ(caller.Screen().find("Connection closed"), std::string::npos)
      << "the log-off confirmed itself:\n"
      << caller.Screen();
  caller.Type("y");
  ASSERT_TRUE(caller.WaitFor("Connection closed by foreign host.")) << caller.Screen();
  const std::string screen = caller.Screen();
  const std::string last = screen.substr(screen.rfind("Goodbye!"));
  EXPECT_EQ(last.find("+++"), std::string::npos) << last;
  EXPECT_EQ(last.find("ATH"), std::string::npos) << last;
}

// A new caller registers, with the ANSI terminal a tmux pane is, up to the
// main menu.
void Register(TmuxTelnet& c, const std::string& name) {
  ANSWER(c, "Enter your full name:", name, true);
  ANSWER(c, "register as a new user?", "y", true);
  ANSWER(c, "Your terminal:", "1", true);
  ANSWER(c, "full-screen editor?", "n", false);
  ANSWER(c, "hot keys", "n", false);
  ANSWER(c, "Lines on your screen:", "", true);
  ANSWER(c, "Draw frames", "n", false);
  ANSWER(c, "Pause after each screen page?", "n", false);
  ANSWER(c, "Your city and country:", "Springfield", true);
  ANSWER(c, "voice phone number:", "555-1234", true);
  ANSWER(c, "date of birth", "01-02-80", true);
  ANSWER(c, "Choose a password:", "secret1", true);
  ANSWER(c, "Type the password again:", "secret1", true);
  ANSWER(c, "Is all of this correct?", "y", false);
  ANSWER(c, "Press Enter to continue", "", true);
  ANSWER(c, "No new mail for you.", "", true); // the logon's mail scan
  ASSERT_TRUE(c.WaitFor("main menu")) << c.Screen();
}

// From the name prompt to the main menu of a caller who called before.
void LogOn(TmuxTelnet& c, const std::string& name) {
  ANSWER(c, "Password:", "secret1", true);
  ASSERT_TRUE(c.WaitFor("Welcome to Veltrin Sample BBS, " + name + ".")) << c.Screen();
  ANSWER(c, "No new mail for you.", "", true);
  ANSWER(c, "Look for new files since your last call?", "n", false);
  ASSERT_TRUE(c.WaitFor("Veltrin Sample BBS - main menu")) << c.Screen();
}

TEST(TelnetPeer, StockTelnetRegistersLogsOnAndOff) {
  REQUIRE_PEER("telnet");
  REQUIRE_PEER("tmux");
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  std::string seen;

  EXPECT_EQ(TmuxCall(sys,
                     [&](TmuxTelnet& c) {
                       ASSERT_NO_FATAL_FAILURE(Register(c, "Test Caller"));
                       LogOff(c);
                       seen += c.Screen();
                     }),
            0)
      << sys.Log();
  // The name the ANSI probe's answer could have spoilt, as typed.
  EXPECT_NE(sys.Log().find("~ "), std::string::npos);
  EXPECT_NE(sys.Log().find("Test Caller is logging on"), std::string::npos) << sys.Log();

  // The same caller logs on: the welcome screen, the question a caller
  // back for another call is asked about new files (a single key), and the
  // main menu.
  EXPECT_EQ(TmuxCall(sys,
                     [&](TmuxTelnet& c) {
                       ANSWER(c, "Enter your full name:", "Test Caller", true);
                       ASSERT_NO_FATAL_FAILURE(LogOn(c, "Test Caller"));
                       LogOff(c);
                       seen += c.Screen();
                     }),
            0)
      << sys.Log();
  EXPECT_EQ(seen.find("secret1"), std::string::npos) << "the password was on the screen";
  EXPECT_EQ(seen.find("Aborted."), std::string::npos) << seen;
  EXPECT_EQ(sys.Log().find("\x1b"), std::string::npos) << "a terminal's answer in the log";
}

// A caller's side of a raw connection: what arrived until `done` holds.
template <class F> std::string ReadFrom(int s, F done, int timeout_ms) {
  std::string got;
  veltest::WaitFor(
      [&] {
        pollfd p{s, POLLIN, 0};
        while (poll(&p, 1, 0) > 0) {
          char buf[1024];
          const ssize_t n = recv(s, buf, sizeof buf, 0);
          if (n <= 0)
            return true;
          got.append(buf, static_cast<size_t>(n));
        }
        return done(got);
      },
      timeout_ms);
  return got;
}

// A caller's connection to loopback `port`; -1 when it failed, with the
// reason in `error` (ECONNREFUSED: nobody listens).
int Dial(int port, int* error = nullptr) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return s;
  if (error != nullptr)
    *error = errno;
  if (s >= 0)
    close(s);
  return -1;
}

int ConnectTo(int port) {
  const int s = Dial(port);
  EXPECT_GE(s, 0) << "the connection was refused";
  return s;
}

TEST(TelnetPeer, CallersBackToBackAreServedOrToldBusy) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  const int port = veltest::FreeTcpPort();
  const auto env = LineEnv(sys, port);
  veltest::ProcessGuard started;
  std::vector<pid_t> nodes;
  for (int n = 1; n <= 4; ++n)
    nodes.push_back(
        started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N" + std::to_string(n)},
                                          env, sys.dir.file("node" + std::to_string(n) + ".out"))));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) == 4; }, 20000)) << sys.Log();

  std::vector<int> callers;
  for (int i = 0; i < 8; ++i)
    callers.push_back(ConnectTo(port));
  int served = 0, busy = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string got = ReadFrom(
        callers[i],
        [](const std::string& g) {
          return g.find("Veltrin Sample BBS") != std::string::npos ||
                 g.find("busy") != std::string::npos;
        },
        // Four sanitized nodes starting their sessions at once on a loaded
        // machine: the deadline bounds a lost caller, not the speed.
        60000);
    if (got.find("Veltrin Sample BBS") != std::string::npos)
      ++served;
    else if (got.find("All lines are busy") != std::string::npos)
      ++busy;
    else
      ADD_FAILURE() << "caller " << i << " got neither the system nor a busy line: " << got;
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(busy, 4);
  for (int s : callers)
    close(s);
  for (pid_t node : nodes)
    EXPECT_EQ(veltest::WaitExit(node, 20000), 0) << sys.Log();
}

// Two nodes on one port, each kept answering by scripts/run-node as the
// README starts them: callers one after another are each answered (or told
// the lines are busy); stopping the loops with a caller still on ends that
// call and both nodes, and leaves no run flag.
TEST(TelnetPeer, NodesInRestartLoopsServeCallersOneAfterAnother) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  const int port = veltest::FreeTcpPort();
  auto env = LineEnv(sys, port);
  env["VELTRIN"] = VELTRIN_BIN;
  const std::string loop = std::string(VELTRIN_SOURCE_DIR) + "/scripts/run-node";
  veltest::ProcessGuard started;
  std::vector<pid_t> loops;
  for (const char* node : {"1", "2"})
    loops.push_back(started.Add(veltest::SpawnProgram(
        loop, {node, "-K" + sys.ctl}, env, sys.dir.file(std::string("loop") + node + ".out"))));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) >= 2; }, 20000)) << sys.Log();

  // Five callers back to back, then one more when both nodes wait again.
  size_t answered = 0;
  std::unique_ptr<TelnetClient> c;
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i));
    if (i == 6) {
      ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) >= 2 + answered; }, 30000)) << sys.Log();
    }
    // While both nodes start again after their calls nobody listens: the
    // caller dials again, as callers do.
    ASSERT_TRUE(veltest::WaitFor(
        [&] {
          c = std::make_unique<TelnetClient>(port);
          if (c->WaitFor("Connected to", 5000, "refused") &&
              c->seen.find("refused") == std::string::npos)
            return true;
          c->Ended(5000);
          return false;
        },
        30000))
        << sys.Log();
    ASSERT_NE(c->exit_code, 127) << "telnet is not installed (scripts/packages.d)";
    ASSERT_TRUE(c->WaitFor("Veltrin Sample BBS", 20000, "All lines are busy"))
        << c->seen << sys.Log();
    if (c->seen.find("Veltrin Sample BBS") != std::string::npos)
      ++answered;
    if (i < 6) {
      c->Close();
      EXPECT_TRUE(c->Ended(20000)) << c->seen;
    }
  }
  ASSERT_NE(c->seen.find("Veltrin Sample BBS"), std::string::npos) << c->seen;

  // The sixth caller is still on.
  for (pid_t l : loops)
    kill(l, SIGTERM);
  EXPECT_TRUE(c->Ended(30000)) << c->seen;
  for (pid_t l : loops) {
    EXPECT_EQ(veltest::WaitExit(l, 30000), 0) << sys.Log();
    // The loop waited for its node: nothing of the group is left.
    EXPECT_TRUE(veltest::WaitFor([&] { return kill(-l, 0) != 0 && errno == ESRCH; }, 5000));
  }
  EXPECT_NE(sys.Log().find("Call ended by SIGTERM"), std::string::npos) << sys.Log();
  for (const auto& e : std::filesystem::directory_iterator(sys.root + "/flags"))
    EXPECT_NE(e.path().filename().string().rfind("vel_run", 0), 0u) << e.path();
}

TEST(TelnetPeer, CallerWhoHangsUpWhileItRingsLeavesTheLineFree) {
  // Three rings: four seconds before the answer.
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM\nRINGS 3");
  const int port = veltest::FreeTcpPort();
  veltest::ProcessGuard started;
  pid_t node = 0;
  ASSERT_NO_FATAL_FAILURE(StartNode(sys, port, node, started));

  // The first caller's client answers the offer, as telnet does, and hangs up
  // while it rings.
  const int first = ConnectTo(port);
  const std::string offer = ReadFrom(
      first, [](const std::string& g) { return g.size() >= 6; }, 5000);
  ASSERT_EQ(offer, "\xff\xfb\x01\xff\xfb\x03");
  const std::string agree = "\xff\xfd\x01\xff\xfd\x03";
  ASSERT_EQ(send(first, agree.data(), agree.size(), 0), (ssize_t)agree.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  close(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // The next caller is this node's.
  const int second = ConnectTo(port);
  const std::string got = ReadFrom(
      second,
      [](const std::string& g) {
        return g.find("Veltrin Sample BBS") != std::string::npos ||
               g.find("busy") != std::string::npos;
      },
      20000);
  EXPECT_NE(got.find("Veltrin Sample BBS"), std::string::npos) << got << sys.Log();
  close(second);
  EXPECT_EQ(veltest::WaitExit(node, 20000), 0) << sys.Log();
}

// A caller's client sends telnet commands amid the keys: the name comes
// through as typed, and no command byte is echoed or stored.
TEST(TelnetPeer, CommandsAmidTheKeysAreNoText) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM");
  const int port = veltest::FreeTcpPort();
  veltest::ProcessGuard started;
  pid_t node = 0;
  ASSERT_NO_FATAL_FAILURE(StartNode(sys, port, node, started));
  const int caller = ConnectTo(port);
  const std::string agree = "\xff\xfd\x01\xff\xfd\x03";
  ASSERT_EQ(send(caller, agree.data(), agree.size(), 0), (ssize_t)agree.size());
  // The terminal answers the ANSI probe.
  std::string seen = ReadFrom(
      caller, [](const std::string& g) { return g.find("\x1b[6n") != std::string::npos; }, 20000);
  ASSERT_NE(seen.find("\x1b[6n"), std::string::npos) << seen;
  const std::string position = "\x1b[1;1R";
  ASSERT_EQ(send(caller, position.data(), position.size(), 0), (ssize_t)position.size());
  seen = ReadFrom(
      caller, [](const std::string& g) { return g.find("full name:") != std::string::npos; },
      20000);
  ASSERT_NE(seen.find("full name:"), std::string::npos) << seen;
  // 500 no-operations, an interrupt and a timing-mark request, and the name
  // with one more command inside, ended by CR LF.
  std::string keys;
  for (int i = 0; i < 500; ++i)
    keys += "\xff\xf1";
  keys += "\xff\xf4\xff\xfd\x06Test \xff\xf1"
          "Caller\r\n";
  ASSERT_EQ(send(caller, keys.data(), keys.size(), 0), (ssize_t)keys.size());
  seen = ReadFrom(
      caller,
      [](const std::string& g) { return g.find("register as a new user?") != std::string::npos; },
      20000);
  ASSERT_NE(seen.find("register as a new user?"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Test Caller"), std::string::npos) << seen;
  // Only the refusal of the timing mark carries an IAC.
  EXPECT_EQ(CountOf(seen, "\xff"), 1u) << seen;
  EXPECT_NE(seen.find("\xff\xfc\x06"), std::string::npos);
  close(caller);
  EXPECT_EQ(veltest::WaitExit(node, 20000), 0) << sys.Log();
  const std::string log = sys.Log();
  EXPECT_NE(log.find("~ "), std::string::npos);
  EXPECT_NE(log.find(" Test Caller is logging on"), std::string::npos) << log;
  EXPECT_EQ(log.find("\xff"), std::string::npos) << log;
}

// ---- nodes under scripts/run-node, callers from another network ----

// A network namespace for callers, joined to this one by a veth pair: this
// side is Host4 and Host6, the callers' side .2 and ::2.  Its names hold the
// process id, so that tests running at once never share one.
class CallerNetwork {
public:
  CallerNetwork() {
    const unsigned id = static_cast<unsigned>(getpid());
    name_ = "veltest-" + std::to_string(id);
    near_ = "vtn" + std::to_string(id);
    const std::string far = "vtf" + std::to_string(id);
    const std::string net4 = "10." + std::to_string(192 + ((id >> 16) & 63)) + "." +
                             std::to_string((id >> 8) & 255) + "." + std::to_string((id & 63) * 4);
    char net6[64];
    std::snprintf(net6, sizeof net6, "fd57:7e1:%x:%x::", (id >> 16) & 0xffff, id & 0xffff);
    const std::string base4 = net4.substr(0, net4.rfind('.') + 1);
    const int last = (id & 63) * 4;
    Host4 = base4 + std::to_string(last + 1);
    Host6 = std::string(net6) + "1";
    const std::string caller4 = base4 + std::to_string(last + 2), caller6 = std::string(net6) + "2";
    ok_ = Ip({"netns", "add", name_}) &&
          Ip({"link", "add", near_, "type", "veth", "peer", "name", far}) &&
          Ip({"link", "set", far, "netns", name_}) &&
          Ip({"addr", "add", Host4 + "/30", "dev", near_}) &&
          Ip({"-6", "addr", "add", Host6 + "/64", "dev", near_, "nodad"}) &&
          Ip({"link", "set", near_, "up"}) &&
          Ip({"-n", name_, "addr", "add", caller4 + "/30", "dev", far}) &&
          Ip({"-n", name_, "-6", "addr", "add", caller6 + "/64", "dev", far, "nodad"}) &&
          Ip({"-n", name_, "link", "set", far, "up"}) &&
          Ip({"-n", name_, "link", "set", "lo", "up"});
  }
  ~CallerNetwork() {
    Ip({"link", "del", near_});
    Ip({"netns", "del", name_});
  }
  bool Ok() const { return ok_; }
  // The telnet command of a caller over there, to `host`.
  std::string Telnet(const std::string& host) const {
    return "ip netns exec " + name_ + " telnet " + host;
  }
  std::string Host4, Host6;

private:
  static bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    return Run(args) == 0;
  }
  std::string name_, near_;
  bool ok_ = false;
};

// The process id a node's run flag names ("host pid ..."); 0 without one.
pid_t RunFlagPid(const NodeSystem& sys, int node) {
  char name[32];
  std::snprintf(name, sizeof name, "/flags/vel_run.%03d", node);
  std::istringstream in(veltest::TempDir::read(sys.root + name));
  std::string host;
  long pid = 0;
  in >> host >> pid;
  return static_cast<pid_t>(pid);
}

// The node process that holds the one established call of `port`, 0 while
// there is none or more than one.
pid_t NodeOfTheCall(int port) {
  std::string out;
  Run({"ss", "-Htnp", "state", "established", "( sport = :" + std::to_string(port) + " )"}, &out);
  std::istringstream lines(out);
  pid_t found = 0;
  int calls = 0;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("pid=");
    if (at == std::string::npos)
      continue;
    // A call being handed from node to node is in both for a moment.
    if (line.find("pid=", at + 1) != std::string::npos)
      return 0;
    ++calls;
    found = static_cast<pid_t>(std::atol(line.c_str() + at + 4));
  }
  return calls == 1 ? found : 0;
}

// A board set up as a sysop installs one (everything its user's alone), two
// nodes kept answering by scripts/run-node on one port alone, so on every
// address: a caller from another network registers over IPv4 and logs on
// over IPv6; killed with a caller on, a node is started again by its loop
// and the caller logs on at once at the other node, the line list holding no
// record of the killed call; stopping leaves no run flag; whatever the nodes made is
// the board's user's only; a board without its language file ends its loop
// with that code after one start.
TEST(TelnetPeer, RunNodeLoopsServeCallersFromAnotherNetwork) {
  REQUIRE_PEER("telnet");
  REQUIRE_PEER("tmux");
  REQUIRE_PEER("ip");
  REQUIRE_PEER("ss");
  CallerNetwork net;
  ASSERT_TRUE(net.Ok()) << "no network namespace (ip netns needs root)";
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM\nTRC_LOG trc.log");
  namespace fs = std::filesystem;
  for (const auto& e : fs::recursive_directory_iterator(sys.root))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::owner_all
                                               : fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(sys.root, fs::perms::owner_all);
  const int port = veltest::FreeTcpPort();
  auto env = LineEnv(sys, port);
  env["VELTRIN"] = VELTRIN_BIN;
  const std::string loop = std::string(VELTRIN_SOURCE_DIR) + "/scripts/run-node";
  veltest::ProcessGuard started;
  std::vector<pid_t> loops;
  for (const char* node : {"1", "2"})
    loops.push_back(started.Add(veltest::SpawnProgram(
        loop, {node, "-K" + sys.ctl}, env, sys.dir.file(std::string("loop") + node + ".out"))));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) >= 2; }, 20000)) << sys.Log();

  {
    TmuxTelnet c(port, net.Telnet(net.Host4));
    ASSERT_TRUE(c.Started());
    ASSERT_NO_FATAL_FAILURE(Register(c, "Net Caller"));
    ASSERT_NO_FATAL_FAILURE(LogOff(c));
  }
  {
    TmuxTelnet c(port, net.Telnet(net.Host6));
    ASSERT_TRUE(c.Started());
    ANSWER(c, "Enter your full name:", "Net Caller", true);
    ASSERT_NO_FATAL_FAILURE(LogOn(c, "Net Caller"));
    ASSERT_NO_FATAL_FAILURE(LogOff(c));
  }

  // The caller is on at line `killed` when its node is killed.
  const std::string list = sys.root + "/flags/!llist.vel";
  int killed = 0;
  pid_t killed_pid = 0;
  {
    ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) >= 4; }, 30000)) << sys.Log();
    TmuxTelnet c(port, net.Telnet(net.Host4));
    ANSWER(c, "Enter your full name:", "Net Caller", true);
    ASSERT_NO_FATAL_FAILURE(LogOn(c, "Net Caller"));
    const auto recs = vel::ParseLineList(veltest::TempDir::read(list));
    ASSERT_EQ(recs.size(), 1u);
    killed = recs[0].Line;
    killed_pid = RunFlagPid(sys, killed);
    ASSERT_GT(killed_pid, 0);
    const size_t before = Waits(sys);
    ASSERT_EQ(kill(killed_pid, SIGKILL), 0);
    // Its loop starts it again: a new process holds the line.
    ASSERT_TRUE(veltest::WaitFor(
        [&] {
          const pid_t now = RunFlagPid(sys, killed);
          return now > 0 && now != killed_pid && Waits(sys) > before;
        },
        30000))
        << sys.Log();
    ASSERT_TRUE(c.WaitFor("Connection closed by foreign host.")) << c.Screen();
  }
  {
    // The killed line's new process may answer first: that caller stays at
    // its name prompt, and the next one reaches the other node.
    std::unique_ptr<TmuxTelnet> holder;
    auto c = std::make_unique<TmuxTelnet>(port, net.Telnet(net.Host4));
    ASSERT_TRUE(c->WaitFor("Enter your full name:")) << c->Screen();
    pid_t at = 0;
    ASSERT_TRUE(veltest::WaitFor([&] { return (at = NodeOfTheCall(port)) > 0; }, 10000));
    if (at == RunFlagPid(sys, killed)) {
      holder = std::move(c);
      c = std::make_unique<TmuxTelnet>(port, net.Telnet(net.Host4));
      ASSERT_TRUE(c->WaitFor("Enter your full name:")) << c->Screen();
    }
    ANSWER((*c), "Enter your full name:", "Net Caller", true);
    ASSERT_NO_FATAL_FAILURE(LogOn(*c, "Net Caller"));
    EXPECT_EQ(c->Screen().find("already logged on"), std::string::npos) << c->Screen();
    // The line list holds the caller once, at this line: no record of the
    // killed call is left.
    const auto recs = vel::ParseLineList(veltest::TempDir::read(list));
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_NE(recs[0].Line, killed);
    EXPECT_EQ(recs[0].UserName.str(), "Net Caller");
    ASSERT_NO_FATAL_FAILURE(LogOff(*c));
  }

  // Stopped, the loops leave no run flag (a call still on ends first).
  for (pid_t l : loops)
    kill(l, SIGTERM);
  for (pid_t l : loops)
    EXPECT_EQ(veltest::WaitExit(l, 30000), 0) << sys.Log();
  for (const auto& e : fs::directory_iterator(sys.root + "/flags"))
    EXPECT_NE(e.path().filename().string().rfind("vel_run", 0), 0u) << e.path();

  // Everything the nodes made is the board's user's alone.
  for (const auto& e : fs::recursive_directory_iterator(sys.root)) {
    const auto mode = e.status().permissions();
    EXPECT_EQ(mode, e.is_directory() ? fs::perms::owner_all
                                     : fs::perms::owner_read | fs::perms::owner_write)
        << e.path();
  }

  // A board that lost its language file: one start, then the loop ends.
  fs::remove(sys.root + "/lang/english.lng");
  const size_t starts = CountOf(sys.Log(), "english.lng");
  EXPECT_EQ(veltest::WaitExit(started.Add(veltest::SpawnProgram(loop, {"1", "-K" + sys.ctl}, env)),
                              60000),
            202)
      << sys.Log();
  EXPECT_EQ(CountOf(sys.Log(), "english.lng"), starts + 1) << sys.Log();
}

// Two calls end together while two nodes in run-node loops serve the port:
// until one of them listens again a caller's connection is refused (the
// count is the restart gap), but never while a loop pauses: each node starts
// again at once.
TEST(TelnetPeer, RunNodeStartsANodeAgainAtOnceAfterItsCall) {
  NodeSystem sys("CARRIER_LOST_DELAY 1\nANSWER CM\nRINGS 3");
  const int port = veltest::FreeTcpPort();
  auto env = LineEnv(sys, port);
  env["VELTRIN"] = VELTRIN_BIN;
  const std::string loop = std::string(VELTRIN_SOURCE_DIR) + "/scripts/run-node";
  veltest::ProcessGuard started;
  std::vector<pid_t> loops;
  for (const char* node : {"1", "2"})
    loops.push_back(started.Add(veltest::SpawnProgram(loop, {node, "-K" + sys.ctl}, env)));
  ASSERT_TRUE(veltest::WaitFor([&] { return Waits(sys) >= 2; }, 20000)) << sys.Log();

  // Both nodes take a call; a third caller is told the lines are busy.
  std::vector<int> callers;
  for (int i = 0; i < 2; ++i) {
    callers.push_back(ConnectTo(port));
    const std::string got = ReadFrom(
        callers.back(),
        [](const std::string& g) { return g.find("Veltrin Sample BBS") != std::string::npos; },
        30000);
    ASSERT_NE(got.find("Veltrin Sample BBS"), std::string::npos) << got << sys.Log();
  }
  const int third = ConnectTo(port);
  EXPECT_NE(
      ReadFrom(
          third, [](const std::string& g) { return g.find("busy") != std::string::npos; }, 10000)
          .find("All lines are busy"),
      std::string::npos);
  close(third);

  // Whether a loop sits in a pause (its child is not the node).
  const auto pausing = [&] {
    for (pid_t l : loops) {
      std::istringstream kids(veltest::TempDir::read("/proc/" + std::to_string(l) + "/task/" +
                                                     std::to_string(l) + "/children"));
      for (long kid; kids >> kid;) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(kid) + "/exe", ec);
        if (!ec && exe.filename() == "sleep")
          return true;
      }
    }
    return false;
  };
  const size_t before = Waits(sys);
  for (int s : callers)
    close(s);
  // Only a refusal says that no node listens: a probe that failed for
  // another reason (this side out of local ports) says nothing of the gap.
  int refused = 0, probes = 0, refused_in_pause = 0, failed = 0;
  while (Waits(sys) < before + 2 && probes < 200000) {
    ++probes;
    int error = 0;
    const int s = Dial(port, &error);
    if (s >= 0) {
      close(s);
      // A caller who hangs up while it rings leaves the node free.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (error == ECONNREFUSED) {
      ++refused;
      if (pausing())
        ++refused_in_pause;
    } else {
      ++failed;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ASSERT_GE(Waits(sys), before + 2) << sys.Log();
  std::printf("restart gap: %d of %d probes refused (%d failed otherwise)\n", refused, probes,
              failed);
  RecordProperty("refused", refused);
  EXPECT_EQ(refused_in_pause, 0) << refused << " of " << probes << " probes refused";
  for (pid_t l : loops)
    kill(l, SIGTERM);
  for (pid_t l : loops)
    EXPECT_EQ(veltest::WaitExit(l, 30000), 0) << sys.Log();
}

} // namespace
