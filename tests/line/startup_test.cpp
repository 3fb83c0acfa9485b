// Program start-up: the command line, the fatal exits of a start-up that
// cannot go on, and the run flag of a node that is already running.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "foundation/global_state.h"
#include "line/callerio/watchdog.h"
#include "line/node_support.h"
#include "line/startup.h"
#include "platform/application.h"

namespace {

using veltest::NodeSystem;

TEST(ParseCommandLine, OptionsSetTheirGlobals) {
  struct Case {
    std::vector<std::string> args;
    std::string config, user, after, modem, script;
    bool local, online;
    int port, baud, node, event;
  } cases[] = {
      // Letters are case-insensitive; the rest of the argument is the value.
      {{"-kd:/bbs/alt.ctl"}, "d:/bbs/alt.ctl", "", "", "", "", false, false, 0, 0, 0, 0},
      // -K with blanks only keeps the default.
      {{"-K   "}, "default.ctl", "", "", "", "", false, false, 0, 0, 0, 0},
      {{"-UJohn_smith"}, "default.ctl", "John Smith", "", "", "", false, false, 0, 0, 0, 0},
      {{"-Arun_after.sh_1"}, "default.ctl", "", "run after.sh 1", "", "", false, false, 0, 0, 0, 0},
      {{"-MATZ_x"}, "default.ctl", "", "", "ATZ_x", "", false, false, 0, 0, 0, 0},
      {{"-C2", "-B38400"}, "default.ctl", "", "", "", "", false, true, 2, 38400, 0, 0},
      {{"-C2"}, "default.ctl", "", "", "", "", false, true, 2, 0, 0, 0},
      // -L after -C: a local session all the same.
      {{"-C2", "-L"}, "default.ctl", "", "", "", "", true, true, 2, 0, 0, 0},
      {{"-l"}, "default.ctl", "", "", "", "", true, false, 0, 0, 0, 0},
      {{"-N12", "-E30", "-Slogon"}, "default.ctl", "", "", "", "logon", false, false, 0, 0, 12, 30},
      // A value that is not a number reads as 0.
      {{"-Exx", "-Nx"}, "default.ctl", "", "", "", "", false, false, 0, 0, 0, 0},
      {{"-Ofoo"}, "default.ctl", "", "", "", "", false, false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    vel::ResetCommandLineGlobals();
    vel::ConfigFileName = "default.ctl";
    ASSERT_TRUE(vel::ParseCommandLine(c.args)) << c.args[0];
    EXPECT_EQ(vel::ConfigFileName, c.config) << c.args[0];
    EXPECT_EQ(vel::PresetUserName, c.user) << c.args[0];
    EXPECT_EQ(vel::AfterExitCommand, c.after) << c.args[0];
    EXPECT_EQ(vel::ModemStartString, c.modem) << c.args[0];
    EXPECT_EQ(vel::StartupScriptName, c.script) << c.args[0];
    EXPECT_EQ(vel::LocalMode, c.local) << c.args[0];
    EXPECT_EQ(vel::CallerOnline, c.online) << c.args[0];
    EXPECT_EQ(vel::ComPortNumber, c.port) << c.args[0];
    EXPECT_EQ(vel::ConnectBaud, c.baud) << c.args[0];
    EXPECT_EQ(vel::NodeNumber, c.node) << c.args[0];
    EXPECT_EQ(vel::EventMinutes, c.event) << c.args[0];
  }
}

TEST(ParseCommandLine, UnknownArgumentAndHelpEndTheProgram) {
  for (const char* arg : {"-X", "?anything", "/?", "-?"}) {
    vel::ResetCommandLineGlobals();
    EXPECT_FALSE(vel::ParseCommandLine({"-N3", arg, "-N4"})) << arg;
    EXPECT_EQ(vel::NodeNumber, 3) << arg << ": parsing stops at it";
  }
  EXPECT_TRUE(vel::plat::Application().Terminated());
}

TEST(ProgramStartUp, UnknownArgumentIsShownInQuotesAndFailsTheStart) {
  veltest::TempDir tmp;
  const std::string out = tmp.file("out.txt");
  // The message with its line end, then a failed start's non-zero status.
  EXPECT_EQ(veltest::RunNode({"-X"}, {{"XDG_CONFIG_HOME", tmp.file("cfg")}}, 10000, out),
            vel::kExitUsage);
  EXPECT_NE(veltest::TempDir::read(out).find("Unknown command line parameter: \"-X\"\n"),
            std::string::npos);
  // Asking for the list of options is no failure.
  EXPECT_EQ(veltest::RunNode({"-?"}, {{"XDG_CONFIG_HOME", tmp.file("cfg")}}, 10000, out), 0);
}

TEST(ProgramStartUp, ATerminationRequestWhileWaitingForACallEndsTheNode) {
  // No call to settle: the node ends by the signal and leaves no run flag.
  NodeSystem sys("ANSWER CM");
  const int port = [] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return int(ntohs(a.sin_port));
  }();
  veltest::ProcessGuard started;
  const pid_t node =
      started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"},
                                        {{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
                                         {"VELTRIN_PORT1", "tcp:" + std::to_string(port)}}));
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("Waiting for a call") != std::string::npos; }, 15000))
      << sys.Log();
  const std::string flag = sys.root + "/flags/vel_run.001";
  ASSERT_TRUE(std::filesystem::exists(flag));
  kill(node, SIGTERM);
  EXPECT_EQ(veltest::WaitExit(node, 10000), 128 + SIGTERM) << sys.Log();
  EXPECT_FALSE(std::filesystem::exists(flag));
  EXPECT_NE(sys.Log().find("Ended by SIGTERM"), std::string::npos) << sys.Log();
}

// The file stands for the service manager's journal: the node is told that
// its standard error is that stream (JOURNAL_STREAM, "device:inode").
std::string JournalStream(const std::string& file) {
  std::ofstream(file, std::ios::app).flush();
  struct stat st {};
  stat(file.c_str(), &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// A node bound to an address the machine does not have (yet: a network
// still coming up at boot) waits for it, and a stop still ends it cleanly.
TEST(ProgramStartUp, ANodeBoundToAnAddressNotHereWaitsForIt) {
  NodeSystem sys;
  const std::string out = sys.dir.file("out.txt");
  const pid_t node = veltest::SpawnProgram(
      VELTRIN_BIN, {"-K" + sys.ctl, "-N1"},
      {{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
       {"VELTRIN_PORT1", "tcp:192.0.2.1:" + std::to_string(veltest::FreeTcpPort())},
       {"JOURNAL_STREAM", JournalStream(out)}},
      out);
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("waiting for the address") != std::string::npos; }, 15000))
      << sys.Log();
  EXPECT_EQ(waitpid(node, nullptr, WNOHANG), 0) << "the node ended: " << sys.Log();
  EXPECT_TRUE(std::filesystem::exists(sys.root + "/flags/vel_run.001"));
  kill(node, SIGTERM);
  EXPECT_EQ(veltest::WaitExit(node, 10000), 128 + SIGTERM) << sys.Log();
  EXPECT_FALSE(std::filesystem::exists(sys.root + "/flags/vel_run.001"));
  // The journal of a service keeps what the node waits for.
  EXPECT_NE(veltest::TempDir::read(out).find("waiting for the address"), std::string::npos)
      << veltest::TempDir::read(out);
}

// Each fixture makes the start-up stop with its exit code.
TEST(ProgramStartUp, FatalExitCodes) {
  // Another program listens on this port.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int held_port = ntohs(a.sin_port);
  struct Case {
    const char* what;
    std::string extra; // lines appended to veltrin.ctl
    std::string config_arg;
    int code;
    const char* text;        // on the standard output or error
    const char* remove = ""; // a file of the board taken away
    std::string port = "";   // VELTRIN_PORT1, for a node that waits for calls
  } cases[] = {
      {"no main control file", "", "-K/nonexistent/veltrin.ctl", 201, ""},
      {"PATH missing", "PATH @/missing\nLOGFILE @/veltrin.log", "", 205,
       "The base directory (PATH) does not exist"},
      {"TEMPDIR missing", "TEMPDIR @/missing", "", 205, "(TEMPDIR)"},
      {"DOORINFODIR missing", "DOORINFODIR @/missing", "", 205, "(DOORINFODIR)"},
      {"TEMPDIR is PATH", "TEMPDIR @", "", 205, "must not be the base directory"},
      {"log cannot be made", "LOGFILE @/missing/veltrin.log", "", 208, ""},
      {"no language file", "", "", 202, "", "lang/english.lng"},
      {"no limits file", "", "", 203, "", "limits.ctl"},
      {"a TCP port another program holds", "", "", 206, "", "",
       "tcp:127.0.0.1:" + std::to_string(held_port)},
      {"a malformed address", "", "", 206, "", "", "tcp:[::1]2323"},
      {"a serial device that is missing", "", "", 206, "", "", "/nonexistent/ttyS9"},
  };
  for (const auto& c : cases) {
    NodeSystem sys;
    sys.SetKeys(veltest::ReplaceAll(c.extra, "@", sys.root));
    if (*c.remove)
      std::filesystem::remove(sys.root + "/" + c.remove);
    const std::string out = sys.dir.file("out.txt");
    const std::string k = c.config_arg.empty() ? "-K" + sys.ctl : c.config_arg;
    std::map<std::string, std::string> env{{"XDG_CONFIG_HOME", sys.dir.file("cfg")},
                                           {"JOURNAL_STREAM", JournalStream(out)}};
    std::vector<std::string> args{k, "-N1", "-L"};
    if (!c.port.empty()) {
      env["VELTRIN_PORT1"] = c.port;
      args.pop_back();
    }
    EXPECT_EQ(veltest::RunNode(args, env, 30000, out), c.code) << c.what << "\n" << sys.Log();
    // Nothing of the node is left to keep the next start off.
    EXPECT_FALSE(std::filesystem::exists(sys.root + "/flags/vel_run.001")) << c.what;
    EXPECT_NE(veltest::TempDir::read(out).find(c.text), std::string::npos)
        << c.what << ": " << veltest::TempDir::read(out);
    // The journal beside the exit code says why.
    EXPECT_NE(veltest::TempDir::read(out), "") << c.what;
  }
  close(holder);
}

// A missing definition file is named fitted to 50 columns, its end kept.
TEST(ProgramStartUp, AMissingDefinitionFileIsNamedInFiftyColumns) {
  NodeSystem sys;
  const std::string limits =
      sys.root + "/" + std::string(std::max<size_t>(1, 68 - sys.root.size()), 'x') + "/limits.ctl";
  ASSERT_LE(limits.size(), 80u);
  ASSERT_GT(limits.size(), 50u);
  sys.SetKeys("LIMITS_FILE " + limits);
  const std::string out = sys.dir.file("out.txt");
  EXPECT_EQ(veltest::RunNode(
                {"-K" + sys.ctl, "-N1", "-L"},
                {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"JOURNAL_STREAM", JournalStream(out)}},
                30000, out),
            203);
  const std::string log = sys.Log();
  const size_t end = log.find(" cannot be found or opened");
  ASSERT_NE(end, std::string::npos) << log;
  const size_t begin = log.rfind("File ", end);
  ASSERT_NE(begin, std::string::npos) << log;
  const std::string named = log.substr(begin + 5, end - begin - 5);
  EXPECT_LE(named.size(), 50u) << named;
  EXPECT_EQ(named.substr(0, 3), limits.substr(0, 3)) << named;
  EXPECT_EQ(named.substr(named.size() - 12), "x/limits.ctl") << named;
}

TEST(ProgramStartUp, MissingMessagesFileEndsWith210) {
  NodeSystem sys;
  // The messages file is looked for beside the program only.
  const std::string copy = sys.dir.file("bin/veltrin");
  std::filesystem::create_directories(sys.dir.file("bin"));
  std::filesystem::copy_file(VELTRIN_BIN, copy);
  const int code =
      veltest::WaitExit(veltest::SpawnProgram(copy, {"-K" + sys.ctl, "-L"},
                                              {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}}),
                        20000);
  EXPECT_EQ(code, 210);
}

TEST(ProgramStartUp, EmptyAnswerIsLogged) {
  NodeSystem sys("ANSWER");
  const pid_t pid = veltest::SpawnProgram(
      VELTRIN_BIN, {"-K" + sys.ctl},
      {{"XDG_CONFIG_HOME", sys.dir.file("cfg")}, {"VELTRIN_PORT1", "tcp:127.0.0.1:0"}});
  // tcp port 0 is refused: the node logs and ends after the port fails.
  veltest::WaitExit(pid, 20000);
  EXPECT_NE(sys.Log().find("ANSWER is empty"), std::string::npos) << sys.Log();
}

// A second process of a node that is running is refused, with the default
// IGNORE_OLD_FLAGS (0) that calls every flag old.
TEST(ProgramStartUp, SecondRunOfANodeIsRefused) {
  NodeSystem sys("IGNORE_OLD_FLAGS 0");
  const std::map<std::string, std::string> env{
      {"XDG_CONFIG_HOME", sys.dir.file("cfg")},
      {"VELTRIN_PORT1", "tcp:127.0.0.1:" + std::to_string(veltest::FreeTcpPort())}};
  veltest::ProcessGuard started;
  const pid_t first = started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env));
  const std::string flag = sys.root + "/flags/vel_run.001";
  ASSERT_TRUE(veltest::WaitFor(
      [&] { return sys.Log().find("Waiting for a call") != std::string::npos; }, 10000))
      << sys.Log();
  EXPECT_EQ(veltest::RunNode({"-K" + sys.ctl, "-N1", "-L"}, env), vel::kExitNodeRunning);
  EXPECT_NE(sys.Log().find("This node is already running"), std::string::npos) << sys.Log();
  EXPECT_TRUE(std::filesystem::exists(flag)) << "the first node's flag is left alone";
  kill(first, SIGTERM);
  veltest::WaitExit(first, 5000);

  // A flag whose process is gone is old: the node runs.
  std::ofstream(flag, std::ios::trunc) << "no-such-host 1\n";
  const pid_t again = started.Add(veltest::SpawnProgram(VELTRIN_BIN, {"-K" + sys.ctl, "-N1"}, env));
  EXPECT_TRUE(veltest::WaitFor(
      [&] { return veltest::TempDir::read(flag).find("no-such-host") == std::string::npos; },
      10000));
  kill(again, SIGTERM);
  veltest::WaitExit(again, 5000);
}

} // namespace
