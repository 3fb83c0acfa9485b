// The outbound telnet client: the interpreter of the remote side's stream
// (data, commands, option answers by the RFC 1143 rules, subnegotiations),
// and whole connections to a scripted server on loopback that sends IAC
// sequences, reads the answers and closes; unknown hosts and closed ports.
#include "line/telnet_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/global_state.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "platform/ports/sockets.h"

namespace vel {
namespace {

// Each value is narrowed to one char, so 255 becomes the byte FF and 0 is kept as a real byte.
// Plain literals would end at the first NUL when turned into a std::string.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes)
    s += static_cast<char>(b);
  return s;
}

// What the interpreter handed to its callbacks, joined over all reads, so a case does not depend
// on how many pieces the output came in.
struct Seen {
  std::string caller, remote;
  int clear_eol = 0;
};

// The callbacks keep references to the local result, so `t` must not be fed again once this has
// returned. Callers go on to read only its option fields.
Seen Interpret(TTelnetInterpreter& t, const std::vector<std::string>& reads) {
  Seen s;
  t.ToCaller = [&](std::string_view x) { s.caller += x; };
  t.ToRemote = [&](std::string_view x) { s.remote += x; };
  t.ClearEol = [&] { ++s.clear_eol; };
  // One Feed per element: a command cut between two elements has to be remembered by the
  // interpreter itself.
  for (const auto& r : reads)
    t.Feed(reinterpret_cast<const uint8_t*>(r.data()), r.size());
  return s;
}

TEST(TelnetInterpreter, DataCommandsAndOptionAnswers) {
  // A whole subnegotiation for option 24 with 100 extra bytes. Its case sends DO 24 first, so the
  // option is agreed and the missing answer comes from the length alone.
  const std::string sb100 = B({255, 250, 24, 1}) + std::string(100, 'x') + B({255, 240});
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    // Everything expected on each side after the last read. For DO 1 and then DONT 1 the remote
    // side gets 255 251 1 (WILL) followed by 255 252 1 (WONT).
    std::string caller, remote;
    // The option values left on at the end; 0 means that no option stayed agreed, as after a
    // refusal or a DONT that was answered.
    uint8_t local, remote_opts;
  } cases[] = {
      {"IAC IAC is one 255",
       {"ab" + B({255, 255}) + "c"},
       "ab\xFF"
       "c",
       "",
       0,
       0},
      {"NUL is not shown", {B({'a', 0, 'b'})}, "ab", "", 0, 0},
      {"runs of text between NULs and commands",
       {"abc" + B({0, 0}) + "de" + B({255, 255, 0}) + "f" + B({255, 241}) + "gh" + B({0})},
       "abcde\xFF"
       "fgh",
       "",
       0,
       0},
      {"DO ECHO agreed once", {B({255, 253, 1, 255, 253, 1})}, "", B({255, 251, 1}), toEcho, 0},
      {"DONT ECHO after DO",
       {B({255, 253, 1, 255, 254, 1})},
       "",
       B({255, 251, 1, 255, 252, 1}),
       0,
       0},
      {"DONT of an option not on: no answer", {B({255, 254, 1})}, "", "", 0, 0},
      {"DO 31 refused", {B({255, 253, 31})}, "", B({255, 252, 31}), 0, 0},
      {"WILL 3 refused", {B({255, 251, 3})}, "", B({255, 254, 3}), 0, 0},
      {"WILL ECHO wanted once, WONT answered",
       {B({255, 251, 1, 255, 251, 1, 255, 252, 1, 255, 252, 1})},
       "",
       B({255, 253, 1, 255, 254, 1}),
       0,
       0},
      {"WILL BINARY", {B({255, 251, 0})}, "", B({255, 253, 0}), 0, toBinary},
      {"terminal type asked",
       {B({255, 253, 24, 255, 250, 24, 1, 255, 240})},
       "",
       B({255, 251, 24, 255, 250, 24, 0}) + "nvt" + B({255, 240}),
       toTerminalType,
       0},
      {"terminal type not agreed: no answer",
       {B({255, 250, 24, 1, 255, 240}) + "z"},
       "z",
       "",
       0,
       0},
      {"AYT, then data", {B({255, 246}) + "xy"}, "xy", "[yes]", 0, 0},
      {"EC", {"a" + B({255, 247})}, "a \b", "", 0, 0},
      {"GA and NOP are ignored", {"a" + B({255, 249, 255, 241}) + "b"}, "ab", "", 0, 0},
      {"split over reads",
       {"a" + B({255}), B({253}), B({1}) + "b"},
       "ab",
       B({255, 251, 1}),
       toEcho,
       0},
      {"split inside a subnegotiation",
       {B({255, 253, 24, 255, 250, 24}), B({1, 255}), B({240})},
       "",
       B({255, 251, 24, 255, 250, 24, 0}) + "nvt" + B({255, 240}),
       toTerminalType,
       0},
      {"100-byte subnegotiation dropped",
       {B({255, 253, 24}) + sb100 + "ok"},
       "ok",
       B({255, 251, 24}),
       toTerminalType,
       0},
      {"IAC IAC inside a subnegotiation",
       {B({255, 250, 99, 255, 255, 255, 240}) + "k"},
       "k",
       "",
       0,
       0},
  };
  for (const auto& c : cases) {
    // A new interpreter for each case, since an option agreed in one would suppress the answer
    // expected in the next.
    TTelnetInterpreter t;
    const Seen s = Interpret(t, c.reads);
    EXPECT_EQ(s.caller, c.caller) << c.what;
    EXPECT_EQ(s.remote, c.remote) << c.what;
    EXPECT_EQ(t.LocalOptions, c.local) << c.what;
    EXPECT_EQ(t.RemoteOptions, c.remote_opts) << c.what;
  }
  // Erase line (248) reaches the caller through ClearEol and not as text, and the table has no
  // column for that. It must be counted once and leave the text around it whole.
  TTelnetInterpreter t;
  const Seen el = Interpret(t, {"ab" + B({255, 248}) + "c"});
  EXPECT_EQ(el.clear_eol, 1);
  EXPECT_EQ(el.caller, "abc");
}

// One scripted server on loopback: it runs `script` on the accepted
// connection in a thread.
class ScriptedServer {
public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns, even if accept has not been reached.
  explicit ScriptedServer(std::function<void(int fd)> script) {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 1);
    // The script is copied into the thread, but what it captures by reference must outlive this
    // object. One connection is accepted, and closing it when the script returns is how the client
    // sees the end.
    thread_ = std::thread([this, script] {
      const int fd = accept(listen_, nullptr, nullptr);
      if (fd >= 0) {
        script(fd);
        close(fd);
      }
    });
  }
  ~ScriptedServer() {
    // On Linux this wakes an accept that is still waiting, so the join also returns when no client
    // ever came. The descriptor is closed only after the join, while nothing else can still be
    // using its number.
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string Port() const { return std::to_string(port_); }

  // Reads until `want` bytes arrived (or 20 s passed).
  static std::string ReadN(int fd, std::size_t want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop look at the deadline again when nothing arrives.
      if (poll(&p, 1, 100) != 1)
        continue;
      char buf[256];
      // Never takes more than is still wanted, so bytes beyond `want` stay in the socket for the
      // next call.
      const ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      // On a close or an error the caller gets the short string, and its comparison fails instead
      // of hanging.
      if (n <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

private:
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Catches what the client shows, logs and asks of the caller by taking over the global hooks for
// the length of one test.
struct TelnetCalls : ::testing::Test {
  std::string caller;
  int end_flags = -1; // of the write that brought the remote side's "<end>"
  std::vector<std::string> log, enter;
  static void SetUpTestSuite() {
    // The flag keeps the messages file from being opened twice if the suite is set up again in the
    // same process.
    static bool opened = false;
    if (!opened)
      OpenMessagesFile(std::string(VELTRIN_BINARY_DIR) + "/veltrin.msg");
    opened = true;
  }
  void SetUp() override {
    // The flags are noted only if the whole marker arrives in one write; otherwise end_flags stays
    // -1 and the test fails.
    HookTable.HookWriteStr = [this](const std::string& s, uint8_t flags) {
      caller += s;
      if (s.find("<end>") != std::string::npos)
        end_flags = flags;
    };
    HookTable.HookWriteLine = [this](const std::string& s, uint8_t) { caller += s + "\r\n"; };
    HookTable.HookPressEnter = [this](const std::string& s) { enter.push_back(s); };
    LogViewHook = [this](const std::string& line) { log.push_back(line); };
  }
  // The hooks capture this fixture, which is destroyed after each test, so none of them may stay
  // installed.
  void TearDown() override {
    HookTable.HookWriteStr.Reset();
    HookTable.HookWriteLine.Reset();
    HookTable.HookPressEnter.Reset();
    LogViewHook = nullptr;
  }
  // Receives until the connection is finished or `until` is in what the
  // caller saw.
  void Pump(const std::string& until = "") {
    // The deadline keeps a lost connection from hanging the run. With an empty `until` the loop
    // runs until the connection is finished or time is up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!TelnetFinished && std::chrono::steady_clock::now() < end &&
           (until.empty() || caller.find(until) == std::string::npos)) {
      if (TelnetDataReady())
        TelnetReceive();
      else
        TelnetWait(20);
    }
  }
};

TEST_F(TelnetCalls, AScriptedServerIsAnsweredAndItsCloseEndsTheRelay) {
  // Declared before the server so that they outlive its thread, which writes to them: the server
  // is destroyed first and joins it.
  std::string answers, keys;
  ScriptedServer server([&](int fd) {
    // Text, a doubled 255 and a NUL, then DO 1, DO 31, WILL 3, WILL 1 and AYT. The answers must
    // come back in that same order, 17 bytes in all.
    const std::string hello = "hi" + B({255, 255, 0}) + B({255, 253, 1, 255, 253, 31}) +
                              B({255, 251, 3, 255, 251, 1}) + B({255, 246});
    send(fd, hello.data(), hello.size(), 0);
    // WILL 1, WONT 31, DONT 3, DO 1, "[yes]".
    answers = ScriptedServer::ReadN(fd, 3 + 3 + 3 + 3 + 5);
    // A command split over two sends, then a long subnegotiation.
    send(fd, "\xFF", 1, 0);
    // The pause makes it likely that the lone 255 is received on its own, so the client has to
    // carry the half command into its next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 249 completes the split command, which is ignored. With the long subnegotiation dropped too,
    // "A" and "B" end up side by side, which the check for "AB<end>" relies on.
    const std::string rest = B({249}) + "A" + B({255, 250, 24, 1}) + std::string(100, 'q') +
                             B({255, 240}) + "B" + "<end>";
    send(fd, rest.data(), rest.size(), 0);
    keys = ScriptedServer::ReadN(fd, 5); // "x", 255 doubled, CR LF
  });
  TelnetConnect("127.0.0.1", server.Port());
  ASSERT_FALSE(TelnetFinished);
  // Typing starts only after the marker. The server sends it after reading the 17 answer bytes, so
  // no key can end up among the answers.
  Pump("<end>");
  EXPECT_NE(caller.find("hi\xFF"), std::string::npos) << caller;
  EXPECT_NE(caller.find("AB<end>"), std::string::npos) << caller;
  EXPECT_EQ(end_flags, ofRaw); // a ^A or "$" from the remote side is no code here
  TelnetSendKey('x');
  TelnetSendKey('\xFF');
  TelnetSendKey('\r');
  Pump(); // the server closes after the keys
  EXPECT_TRUE(TelnetFinished);
  // Both strings are complete here, because the server closes the connection only after its script
  // has stored them.
  EXPECT_EQ(answers, B({255, 251, 1, 255, 252, 31, 255, 254, 3, 255, 253, 1}) + "[yes]");
  EXPECT_EQ(keys, "x" + B({255, 255}) + "\r\n");
  // The caller's keys were echoed: the remote side asked this end to echo.
  EXPECT_NE(caller.find("x\xFF"), std::string::npos);
  TelnetDisconnect();
  // The whole call asks for Enter once, counted after TelnetDisconnect.
  ASSERT_EQ(enter.size(), 1u);
  bool closed_logged = false;
  for (const auto& l : log)
    closed_logged |= l.find("the connection to 127.0.0.1 is closed") != std::string::npos;
  EXPECT_TRUE(closed_logged);
}

TEST_F(TelnetCalls, UnknownHostsAndClosedPortsAreToldAndFinish) {
  // The .invalid domain is reserved and never resolves, so this fails with or without a network.
  TelnetConnect("no-such-host.invalid", "telnet");
  EXPECT_TRUE(TelnetFinished);
  TelnetConnect("", "telnet");
  EXPECT_TRUE(TelnetFinished);
  // A port nobody listens on: a listener closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 gives a port number that was free a moment ago; the socket never listens and
  // is closed before the connection attempt.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  TelnetConnect("127.0.0.1", std::to_string(ntohs(a.sin_port)));
  EXPECT_TRUE(TelnetFinished);
  // Each of the three failed calls asks for Enter once and logs one line, so log[0] and log[2]
  // belong to the first and the third.
  EXPECT_EQ(enter.size(), 3u);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("+ "), std::string::npos);
  EXPECT_NE(log[0].find("unable to resolve the host no-such-host.invalid"), std::string::npos);
  EXPECT_NE(log[2].find("unable to connect to 127.0.0.1"), std::string::npos) << log[2];
  TelnetDisconnect(); // nothing open: nothing told
  EXPECT_EQ(enter.size(), 3u);
}

// Runs a TSocket on one end of a socket pair and plays the peer on the other, covering read-ahead,
// the line limit, the timeout and a closed peer.
TEST(Sockets, LinesAndErrors) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  plat::TSocket s;
  s.Handle = sv[0];
  s.RemoteAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK); // as if connected
  const std::string two = "one\r\ntwo\r\npart";
  // The answer is queued before the question is sent, so one thread can play both sides.
  send(sv[1], two.data(), two.size(), 0);
  std::string line;
  ASSERT_TRUE(s.SendAndReadLine("hello", line, 255, 5000));
  EXPECT_EQ(line, "one");
  // With a limit of 2, "two" gives "tw". The rest of that line is dropped, as the read-ahead then
  // holds just "part".
  EXPECT_TRUE(s.ReadLine(line, 2));
  EXPECT_EQ(line, "tw"); // cut to the maximum
  // "part" has no line end, so no line is returned, but the bytes are kept for a later read.
  EXPECT_FALSE(s.ReadLine(line, 255));
  EXPECT_EQ(s.ReadAhead, "part");
  EXPECT_EQ(ScriptedServer::ReadN(sv[1], 7), "hello\r\n");
  // No answer: the wait ends.
  EXPECT_FALSE(s.SendAndReadLine("again", line, 255, 200));
  close(sv[1]);
  char buf[16];
  std::size_t n = 0;
  s.Read(buf, sizeof buf, n); // "part" from the read-ahead
  EXPECT_EQ(std::string(buf, n), "part");
  s.Read(buf, sizeof buf, n); // the peer closed
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(s.Connected());
  // The failed write has to be reported in LastError; an unhandled SIGPIPE would end the test
  // process here.
  s.Write("x");
  EXPECT_EQ(s.LastError, plat::seSend);
}

} // namespace
} // namespace vel
