// jamnntpd (an NNTP server over JAM bases, i386 build) serves a base we wrote
// and stores an article posted through it into that base.  The server binds
// every interface, so it runs with its client inside a network namespace of
// its own that has only the loopback device.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "messages/mbopen.h"
#include "messages/msgbase_support.h"
#include "support/peers.h"
#include "support/tempdir.h"

namespace {
using namespace vel;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 5000;
constexpr int kNoNamespace = 77;

bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0)
    return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo");
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  return ok;
}

int Connect(Clock::time_point deadline) {
  while (Clock::now() < deadline) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      timeval tv{5, 0};
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return s;
    }
    close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

// A small scripted NNTP client: each reply (with its lines for multi-line
// replies) is appended to the transcript.
class Nntp {
public:
  explicit Nntp(int fd) : fd_(fd) {}
  std::string Line() {
    std::string l;
    char c;
    while (recv(fd_, &c, 1, 0) == 1) {
      l += c;
      if (c == '\n')
        break;
    }
    return l;
  }
  std::string Send(const std::string& cmd, bool multi) {
    std::string data = cmd + "\r\n";
    send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    std::string reply = Line();
    if (multi && !reply.empty() && reply[0] == '2')
      for (std::string l = Line(); !l.empty() && l != ".\r\n"; l = Line())
        reply += l;
    return reply;
  }

private:
  int fd_;
};

// Runs in a child: the namespace, the server and the conversation.
int Session(const std::vector<std::string>& server, const std::string& dir) {
  if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp())
    return kNoNamespace;
  pid_t srv = fork();
  if (srv == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    if (chdir(dir.c_str()) != 0)
      _exit(127);
    std::vector<char*> argv;
    for (const auto& a : server)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int fd = Connect(Clock::now() + std::chrono::seconds(20));
  std::ofstream out(dir + "/transcript.txt", std::ios::binary);
  if (fd >= 0) {
    Nntp n(fd);
    out << "GREETING " << n.Line();
    out << "AUTH " << n.Send("AUTHINFO USER test", false);
    out << "AUTH " << n.Send("AUTHINFO PASS secret", false);
    out << "LIST " << n.Send("LIST", true);
    out << "GROUP " << n.Send("GROUP TEST.AREA", false);
    for (int i = 1; i <= 3; ++i)
      out << "ARTICLE " << n.Send("ARTICLE " + std::to_string(i), true);
    out << "POST " << n.Send("POST", false);
    out << "POSTED "
        << n.Send("From: Test User <test@example.org>\r\n"
                  "Newsgroups: TEST.AREA\r\n"
                  "Subject: Posted through NNTP\r\n"
                  "Content-Type: text/plain; charset=koi8-r\r\n"
                  "\r\n"
                  "Body \xEE line\r\n"
                  ".",
                  false);
    out << "QUIT " << n.Send("QUIT", false);
    close(fd);
  }
  out.close();
  kill(srv, SIGTERM);
  waitpid(srv, nullptr, 0);
  return fd >= 0 ? 0 : 1;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(JamNntpd, ServesOurBaseAndStoresAPostedArticle) {
  if (geteuid() != 0)
    VELTRIN_SKIP_WITHOUT_PEER("jamnntpd:i386 and a network namespace need root");
  const std::string peer = std::string(VELTRIN_BINARY_DIR) + "/peers/jamnntpd-i386";
  const std::string setup = std::string("bash '") + VELTRIN_SOURCE_DIR +
                            "/tests/peers/jam_peers_setup.sh' '" + peer + "' >/dev/null 2>&1";
  if (std::system(setup.c_str()) != 0)
    VELTRIN_SKIP_WITHOUT_PEER("jamnntpd:i386 cannot be installed here");
  std::vector<std::string> server;
  // This machine may run no 32-bit code itself; the emulator runs it then.
  if (access("/usr/bin/qemu-i386", X_OK) == 0)
    server = {"/usr/bin/qemu-i386", "-L", "/"};
  server.push_back(peer + "/usr/sbin/jamnntpd");

  veltest::TempDir dir;
  const std::string prefix = dir.file("test");
  TMsgBase* b = nullptr;
  ASSERT_TRUE(OpenOrCreateMsgBaseById(b, "J" + prefix, true, mkEchomail));
  for (int i = 1; i <= 3; ++i) {
    veltest::TestMsg m;
    m.from = "Ivan Petrov";
    m.to = "All";
    m.subject = "Subject " + std::to_string(i);
    m.orig = {2, 5020, 100, 3};
    m.kludges = {"MSGID: 2:5020/100.3 0000abc" + std::to_string(i), "PID: Veltrin"};
    m.lines = {"\x8F\xE0\xA8\xA2\xA5\xE2 \x8D " + std::to_string(i), "",
               " * Origin: Test (2:5020/100.3)"};
    ASSERT_EQ(veltest::StoreMsg(*b, m), 0);
  }
  FreeMsgBase(b);

  WriteFile(dir.file("groups"), "TEST.AREA A 2:5020/100.3 " + prefix + " !CP866\n");
  WriteFile(dir.file("allow"), "127.0.0.1 A A\n");
  WriteFile(dir.file("users"), "test secret A A \"Test User\"\n");
  std::ifstream xin(peer + "/etc/jamnntpd.xlat");
  std::string xlat, line;
  while (std::getline(xin, line))
    xlat += (line.rfind("chsdir", 0) == 0 ? "chsdir " + peer + "/usr/share/jamnntpd/xlat" : line) +
            "\n";
  WriteFile(dir.file("xlat"), xlat);
  for (const char* opt : {"-p", "5000", "-g", "groups", "-a", "allow", "-u", "users", "-x", "xlat",
                          "-l", "log", "-noecholog"})
    server.push_back(opt);

  pid_t child = fork();
  if (child == 0)
    _exit(Session(server, dir.path().string()));
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the NNTP session did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace)
    VELTRIN_SKIP_WITHOUT_PEER("no network namespace can be made here");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << veltest::TempDir::read(dir.file("log"));
  const std::string t = veltest::TempDir::read(dir.file("transcript.txt"));

  EXPECT_NE(t.find("TEST.AREA 3 1 y"), std::string::npos) << t;
  EXPECT_NE(t.find("211 3 1 3 TEST.AREA"), std::string::npos) << t;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_NE(t.find("Subject: Subject " + n), std::string::npos) << t;
    EXPECT_NE(t.find("X-JAM-MSGID: 2:5020/100.3 0000abc" + n), std::string::npos) << t;
    // Code page 866 text reaches the reader intact (as KOI8-R), 8D hex too.
    EXPECT_NE(t.find("\xF0\xD2\xC9\xD7\xC5\xD4 \xEE " + n), std::string::npos) << t;
  }
  EXPECT_NE(t.find("X-JAM-From: Ivan Petrov <2:5020/100.3>"), std::string::npos) << t;
  EXPECT_NE(t.find("X-JAM-PID: Veltrin"), std::string::npos) << t;
  EXPECT_NE(t.find("POSTED 240"), std::string::npos) << t;

  ASSERT_TRUE(OpenMsgBaseById(b, "J" + prefix, true, mkEchomail));
  EXPECT_EQ(b->GetMsgCount(), 4);
  b->SeekMsgFrom(4);
  ASSERT_TRUE(b->SeekSucceeded());
  b->ReadMsgHeader();
  EXPECT_EQ(b->GetSubject(), "Posted through NNTP");
  EXPECT_EQ(b->GetSender(), "Test User");
  std::vector<std::string> all = veltest::AllLines(*b);
  std::vector<std::string> visible = veltest::VisibleLines(*b);
  ASSERT_FALSE(visible.empty());
  EXPECT_EQ(visible[0], "Body \x8D line");
  int kludges = 0;
  bool msgid = false;
  for (const auto& l : all) {
    kludges += !l.empty() && l[0] == '\x01';
    msgid = msgid || l.rfind("\x01MSGID: ", 0) == 0;
  }
  EXPECT_TRUE(msgid) << "the server's kludges are read";
  EXPECT_GT(kludges, 1);
  FreeMsgBase(b);
}

} // namespace
