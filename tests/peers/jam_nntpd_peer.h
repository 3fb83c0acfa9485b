// jamnntpd (an NNTP server over JAM bases, i386 build) as a test peer.  The
// server binds every interface, so it runs with its client inside a network
// namespace of its own that has only the loopback device; the fixed port is
// then never shared with another test.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <ostream>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/peers.h"
#include "support/tempdir.h"

namespace veltest {

// A small scripted NNTP client: each reply (with its lines for multi-line
// replies) is returned whole.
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

// The conversation after the greeting; what it writes is the transcript.
using NntpScript = std::function<void(Nntp&, std::ostream&)>;

// Installs the peer and checks a namespace can be made (SetUp skips, or
// fails where every peer is required); Serve runs one session in dir_.
class JamNntpdTest : public ::testing::Test {
protected:
  static constexpr int kPort = 5000;
  static constexpr const char* kPeerDir = "/usr/local/lib/veltrin-peers/jamnntpd-i386";
  static constexpr int kNoNamespace = 77;
  using Clock = std::chrono::steady_clock;

  void SetUp() override {
    if (geteuid() != 0)
      VELTRIN_SKIP_WITHOUT_PEER("jamnntpd:i386 and a network namespace need root");
    // Unpacked there by scripts/install-deps (scripts/packages.d/jam.txt);
    // a test never installs anything itself.
    peer_ = kPeerDir;
    if (access((peer_ + "/usr/sbin/jamnntpd").c_str(), X_OK) != 0 ||
        access("/lib/ld-linux.so.2", F_OK) != 0)
      VELTRIN_SKIP_WITHOUT_PEER("jamnntpd:i386 is not unpacked in " + peer_ +
                                " (scripts/install-deps jam)");
    // This machine may run no 32-bit code itself; the emulator runs it then.
    if (access("/usr/bin/qemu-i386", X_OK) == 0)
      server_ = {"/usr/bin/qemu-i386", "-L", "/"};
    server_.push_back(peer_ + "/usr/sbin/jamnntpd");
    const pid_t probe = fork();
    if (probe == 0)
      _exit(unshare(CLONE_NEWNET) == 0 && LoopbackUp() ? 0 : kNoNamespace);
    int status = 0;
    waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      VELTRIN_SKIP_WITHOUT_PEER("no network namespace can be made here");
  }

  // The server's files in dir_: one group over the JAM base at prefix,
  // whose text is in code page 866, and the user "test" (password
  // "secret", "Test User") who may read and post.
  void Configure(const std::string& group, const std::string& aka, const std::string& prefix) {
    Write("groups", group + " A " + aka + " " + prefix + " !CP866\n");
    Write("allow", "127.0.0.1 A A\n");
    Write("users", "test secret A A \"Test User\"\n");
    std::ifstream xin(peer_ + "/etc/jamnntpd.xlat");
    std::string xlat, line;
    while (std::getline(xin, line))
      xlat +=
          (line.rfind("chsdir", 0) == 0 ? "chsdir " + peer_ + "/usr/share/jamnntpd/xlat" : line) +
          "\n";
    Write("xlat", xlat);
  }

  // Runs the server and the script in a child of their own; the transcript
  // starts with the greeting.  A test fails where the session did not end.
  std::string Serve(const NntpScript& script) {
    std::vector<std::string> server = server_;
    for (const char* opt : {"-p", "5000", "-g", "groups", "-a", "allow", "-u", "users", "-x",
                            "xlat", "-l", "log", "-noecholog"})
      server.push_back(opt);
    const std::string transcript = dir_.file("transcript.txt");
    std::remove(transcript.c_str());
    pid_t child = fork();
    if (child == 0)
      _exit(Session(server, dir_.path().string(), script));
    int status = 0;
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the NNTP session did not end";
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "no NNTP session: " << TempDir::read(dir_.file("log"));
    return TempDir::read(transcript);
  }

  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.file(name), std::ios::binary) << text;
  }

  // Our bases' paths are BASEPATH fields of 80 characters, and the news
  // server holds its own paths in fields of its own.
  TempDir dir_{TempDir::ShortPath{}};
  std::string peer_;
  std::vector<std::string> server_;

private:
  static bool LoopbackUp() {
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

  static int Connect(Clock::time_point deadline) {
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

  // Runs in a child: the namespace, the server and the conversation.
  static int Session(const std::vector<std::string>& server, const std::string& dir,
                     const NntpScript& script) {
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp())
      return kNoNamespace;
    pid_t srv = fork();
    if (srv == 0) {
      // The session's end is the server's, even when the session is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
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
      script(n, out);
      close(fd);
    }
    out.close();
    kill(srv, SIGTERM);
    waitpid(srv, nullptr, 0);
    return fd >= 0 ? 0 : 1;
  }
};

} // namespace veltest
