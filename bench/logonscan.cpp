// The logon's personal-mail scan as a caller meets it: the veltrin program
// itself (headless, waiting for a call on its TCP virtual modem) on a copy of
// the sample system with AREAS JAM message areas, none holding mail for the
// caller; a caller connects as stock telnet does, logs on and takes the time
// from the password's Enter to "No new mail for you." at its end of the
// line, less the same on the sample's own areas.  Beside it, in the same
// loop and turn about, two anchors as a sysop would write them:
// - the .jdx reader: open, read and close every area's .jdx, looking for the
//   caller's CRC (the least that finds mail);
// - the scan's own steps: for every area what the scan must do, and nothing
//   else, in one thread: the header looked for in upper case first (a failed
//   open), the header and index opened, the text file's presence checked,
//   the base header and the index read, both closed, and the progress line
//   ("Looking for mail to you..." in a colour, cleared to the end, a carriage
//   return) written to a TCP socket that a reader drains.
//
//   bench_logonscan [-r RUNS] [AREAS ...]   (default 5 runs; 500 5000 20000)
//
// Each row gives the medians of the runs and of the ratios, and the load
// average before and after it.  The boards are made in a fresh directory
// under /tmp and removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/user_base.h"
#include "messages/jam_base.h"
#include "messages/open_base.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double TimeMs(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return MsSince(t0);
}

double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string Load() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", l[0]);
  return s;
}

const char* const kCaller = "Last Caller";
const char* const kPassword = "secret1";

struct Board {
  fs::path root, ctl;
  std::vector<std::string> bases; // each base's path without extension
};

Board MakeBoard(const fs::path& root, int areas) {
  Board b;
  b.root = root;
  b.ctl = veltrin_bench::CopySampleBoard(root);
  SetPasswordHashLimits({1, 0});
  {
    std::ofstream out(root / "users.vel", std::ios::binary | std::ios::trunc);
    for (int i = 1; i <= 2; ++i) {
      TUserRec u{};
      u.Name = i == 1 ? "First Caller" : kCaller;
      u.UserNumber = i;
      u.Security = 10;
      u.Language = "english";
      u.HotKeys = 1;
      u.ScreenLines = 24;
      u.Location = "Springfield";
      u.LastCallDay = TodayDays() - 1;
      u.LastScanDay = TodayDays() - 1;
      SetUserPassword(u, kPassword);
      out.write(reinterpret_cast<const char*>(&u), sizeof u);
    }
  }
  if (areas == 0)
    return b; // the sample's own areas
  std::ofstream defs(root / "msgareas.ctl", std::ios::trunc);
  for (int a = 1; a <= areas; ++a) {
    const std::string base = (root / "msgbase" / ("area" + std::to_string(a))).string();
    TMsgBase* mb = nullptr;
    OpenOrCreateMsgBaseById(mb, "J" + base, true, mkEchomail);
    for (int i = 0; i < 3; ++i) {
      mb->BeginNewMsg();
      mb->SetSender("Sender " + std::to_string(i));
      mb->SetRecipient("All");
      mb->SetSubject("Subject " + std::to_string(i));
      mb->AppendLine("Some text of the message.");
      mb->WriteNewMsg();
    }
    CloseAndFreeMsgBase(mb);
    b.bases.push_back(base);
    defs << "[Area" << a << "]\nNAME \"Area " << a << "\"\nBASETYPE JAM\nBASEPATH " << base
         << "\nSHOW_SECURITY 10\nREAD_SECURITY 10\nWRITE_SECURITY 10\nSCAN_PRIVMAIL Yes\n";
  }
  return b;
}

// A caller on the node's port, answering as stock telnet in a terminal does.
struct Caller {
  int fd = -1;
  std::string seen;
  size_t from = 0;
  bool probed = false;
  bool Dial(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 600; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd = s;
        return true;
      }
      close(s);
      usleep(20000);
    }
    return false;
  }
  void Send(const std::string& s) {
    if (write(fd, s.data(), s.size()) < 0)
      perror("write to the node");
  }
  bool Read() {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0)
      return true;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return false;
    seen.append(buf, size_t(n));
    // DO for the server's WILL, WONT for its DO: character mode.
    std::string reply;
    for (ssize_t i = 0; i + 2 < n; ++i)
      if (uint8_t(buf[i]) == 255 && uint8_t(buf[i + 1]) >= 251) {
        reply += {char(255), char(uint8_t(buf[i + 1]) == 251 ? 253 : 252), buf[i + 2]};
        i += 2;
      }
    if (!reply.empty())
      Send(reply);
    if (!probed && seen.find("\x1b[6n") != std::string::npos) {
      probed = true;
      Send("\x1b[1;1R");
    }
    return true;
  }
  // The time at which text arrives past what was looked at, since t0; -1
  // when the line closed or two minutes passed.
  double Expect(const std::string& text, Clock::time_point t0) {
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    for (;;) {
      const size_t at = seen.find(text, from);
      if (at != std::string::npos) {
        from = at + text.size();
        return MsSince(t0);
      }
      if (Clock::now() > deadline || !Read())
        return -1;
    }
  }
};

// A call that logs on: the password's Enter to the scan's last line.  A
// caller told the lines are busy (the node still starting) calls again.
double ScanOf(const Board& b) {
  const int port = veltrin_bench::FreeTcpPort();
  const pid_t pid =
      veltrin_bench::StartNode(veltrin_bench::NodeProgram(), {"-K" + b.ctl.string(), "-N1"}, -1,
                               {{"VELTRIN_PORT1", "tcp:" + std::to_string(port)},
                                {"HOME", b.root.string()},
                                {"XDG_CONFIG_HOME", b.root.string()}});
  Caller c;
  double ms = -1;
  for (int tries = 0; tries < 50 && c.Dial(port); ++tries) {
    const size_t at = c.from;
    if (c.Expect("full name: ", Clock::now()) >= 0) {
      c.Send(std::string(kCaller) + "\r");
      if (c.Expect("Password: ", Clock::now()) >= 0) {
        const auto t0 = Clock::now();
        c.Send(std::string(kPassword) + "\r");
        ms = c.Expect("No new mail for you.", t0);
      }
      break;
    }
    if (c.seen.find("lines are busy", at) == std::string::npos)
      break;
    close(c.fd);
    c = Caller{};
    usleep(100000);
  }
  if (c.fd >= 0)
    close(c.fd);
  veltrin_bench::EndNode(pid);
  return ms;
}

double ReadAllJdx(const Board& b) {
  const uint32_t crc = JamCrc32(kCaller);
  long hits = 0;
  const double ms = TimeMs([&] {
    std::vector<uint32_t> buf(8192);
    for (const std::string& base : b.bases) {
      const int fd = open((base + ".jdx").c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n;
      while ((n = read(fd, buf.data(), buf.size() * 4)) > 0)
        for (ssize_t i = 0; i + 1 < n / 4; i += 2)
          hits += buf[size_t(i)] == crc;
      close(fd);
    }
  });
  if (hits != 0)
    std::printf("the .jdx reader found mail for the caller\n");
  return ms;
}

// The scan's own steps for every area, the progress line to a TCP caller.
double OwnSteps(const Board& b) {
  int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int line = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  close(l);
  const int one = 1;
  setsockopt(line, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::thread reader([caller] {
    char buf[65536];
    while (read(caller, buf, sizeof buf) > 0) {
    }
  });
  const uint32_t crc = JamCrc32(kCaller);
  long hits = 0;
  const double ms = TimeMs([&] {
    std::vector<char> index(16384);
    char header[1024];
    int colour = 0;
    for (const std::string& base : b.bases) {
      const std::string text =
          "\x1b[1;3" + std::to_string(1 + colour++ % 6) + "mLooking for mail to you...\x1b[K\r";
      if (write(line, text.data(), text.size()) < 0)
        break;
      const int upper = open((base + ".JHR").c_str(), O_RDONLY | O_CLOEXEC);
      if (upper >= 0)
        close(upper);
      const int jhr = open((base + ".jhr").c_str(), O_RDONLY | O_CLOEXEC);
      const int jdx = open((base + ".jdx").c_str(), O_RDONLY | O_CLOEXEC);
      if (access((base + ".jdt").c_str(), R_OK) == 0 && pread(jhr, header, sizeof header, 0) > 0) {
        const ssize_t n = pread(jdx, index.data(), index.size(), 0);
        for (ssize_t i = 0; i + 8 <= n; i += 8) {
          uint32_t to = 0;
          std::memcpy(&to, index.data() + i, 4);
          hits += to == crc;
        }
      }
      close(jdx);
      close(jhr);
    }
  });
  shutdown(line, SHUT_WR);
  reader.join();
  close(line);
  close(caller);
  if (hits != 0)
    std::printf("the scan's own steps found mail for the caller\n");
  return ms;
}

} // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int runs = 5;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-r" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty())
    sizes = {500, 5000, 20000};
  std::string templ = (fs::temp_directory_path() / "veltrin-logonscan-XXXXXX").string();
  const fs::path top = mkdtemp(templ.data());
  const Board small = MakeBoard(top / "sample", 0);
  std::printf("%-22s %10s %11s %7s %11s %7s  %s\n", "mail scan, no mail", "node", ".jdx reader",
              "ratio", "own steps", "ratio", "load before-after");
  for (int areas : sizes) {
    const Board b = MakeBoard(top / ("areas" + std::to_string(areas)), areas);
    const std::string load0 = Load();
    std::vector<double> ms, jdx, own, r_jdx, r_own;
    ScanOf(b); // the area cache made, the files in the page cache
    ReadAllJdx(b);
    OwnSteps(b);
    for (int r = 0; r < runs; ++r) {
      double j = 0, o = 0, m = 0;
      if (r % 2 == 0)
        j = ReadAllJdx(b), o = OwnSteps(b);
      m = ScanOf(b) - ScanOf(small);
      if (r % 2 != 0)
        o = OwnSteps(b), j = ReadAllJdx(b);
      if (m <= 0 || j <= 0 || o <= 0)
        continue;
      ms.push_back(m);
      jdx.push_back(j);
      own.push_back(o);
      r_jdx.push_back(m / j);
      r_own.push_back(m / o);
    }
    std::printf("%6d JAM areas %16.1f ms %8.1f ms %6.2fx %8.1f ms %6.2fx  %s-%s (%zu runs)\n",
                areas, Median(ms), Median(jdx), Median(r_jdx), Median(own), Median(r_own),
                load0.c_str(), Load().c_str(), ms.size());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(b.root, ec);
  }
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
