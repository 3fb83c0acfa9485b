// The logon's personal-mail scan as a caller meets it: the veltrin program
// itself (headless, waiting for a call on its TCP virtual modem) on a copy of
// the sample system with AREAS JAM message areas, none holding mail for the
// caller; a caller connects as stock telnet does, logs on and takes the time
// from the password's Enter to "No new mail for you." at its end of the
// line, less the median of the same on the sample's own areas (one such call
// in each run, beside the big one).  Beside it, in the same
// loop and turn about, two anchors as a sysop would write them:
// - the .jdx reader: open, read and close every area's .jdx, looking for the
//   caller's CRC (the least that finds mail);
// - the scan's own steps: for every area what the scan must do, and nothing
//   else, in one thread: the progress line ("Looking for mail to you..." in
//   a colour, cleared to the end, a carriage return) written to a TCP socket
//   that a reader drains, and the index opened (in the case the directory's
//   bases have), read in 16 KB pieces up to a short one, looked through for
//   the caller's CRC and closed.  Where no record names the caller, as here,
//   the scan needs nothing else of the base.
//
//   bench_logonscan [-r RUNS] [AREAS ...]   (default 5 runs; 500 5000 20000)
//
// Each row gives the medians of the runs and of the ratios, and the load
// average before and after it; the line below it the lowest and highest
// ratio.  Every run is printed on standard error.  The boards are made in a fresh directory
// under /tmp and removed at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

using veltrin_bench::Clock;
using veltrin_bench::kCaller;
using veltrin_bench::kPassword;
using veltrin_bench::Median;
using veltrin_bench::MsSince;

double TimeMs(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return MsSince(t0);
}

std::string Load() {
  double l[3] = {0, 0, 0};
  getloadavg(l, 3);
  char s[32];
  std::snprintf(s, sizeof s, "%.1f", l[0]);
  return s;
}

// The lowest and the highest of the ratios.
std::string Range(const std::vector<double>& v) {
  char s[48];
  std::snprintf(s, sizeof s, "%.2f-%.2fx", *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return s;
}

struct Board {
  fs::path root, ctl;
  std::vector<fs::path> jdx;
};

Board MakeBoard(const fs::path& root, int areas) {
  Board b;
  b.root = root;
  b.ctl = veltrin_bench::CopySampleBoard(root);
  veltrin_bench::WriteUserBase(root / "users.vel", 2);
  if (areas > 0) // else the sample's own areas
    b.jdx = veltrin_bench::MakeJamAreas(root, areas);
  return b;
}

// A call that logs on: the password's Enter to the scan's last line.
double ScanOf(const Board& b) {
  const int port = veltrin_bench::FreeTcpPort();
  const pid_t pid = veltrin_bench::StartTcpNode(b.root, b.ctl, port);
  veltrin_bench::TelnetCaller c;
  double ms = -1;
  if (c.Dial(port) && c.Answered(port, Clock::now())) {
    c.Send(std::string(kCaller) + "\r");
    if (c.Expect("Password: ", Clock::now()) >= 0) {
      const auto t0 = Clock::now();
      c.Send(std::string(kPassword) + "\r");
      ms = c.Expect("No new mail for you.", t0);
    }
  }
  c.HangUpLine();
  veltrin_bench::EndNode(pid);
  return ms;
}

double ReadAllJdx(const Board& b) { return veltrin_bench::ReadEveryJdx(b.jdx); }

// The scan's own steps for every area, the progress line to a TCP caller.
double OwnSteps(const Board& b) {
  int port = 0;
  const int l = veltrin_bench::ListenLoopback(1, port);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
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
  const uint32_t crc = vel::JamCrc32(kCaller);
  long hits = 0;
  const double ms = TimeMs([&] {
    std::vector<char> index(16384);
    int colour = 0;
    for (const fs::path& file : b.jdx) {
      const std::string text =
          "\x1b[1;3" + std::to_string(1 + colour++ % 6) + "mLooking for mail to you...\x1b[K\r";
      if (write(line, text.data(), text.size()) < 0)
        break;
      const int jdx = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      ssize_t n = 0;
      for (off_t at = 0; (n = pread(jdx, index.data(), index.size(), at)) > 0; at += n) {
        for (ssize_t i = 0; i + 8 <= n; i += 8) {
          uint32_t to = 0;
          std::memcpy(&to, index.data() + i, 4);
          hits += to == crc;
        }
        if (n < ssize_t(index.size()))
          break;
      }
      close(jdx);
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
    std::vector<double> ms, jdx, own, r_jdx, r_own, big, base;
    ScanOf(b); // the area cache made, the files in the page cache
    ReadAllJdx(b);
    OwnSteps(b);
    for (int r = 0; r < runs; ++r) {
      double j = 0, o = 0;
      if (r % 2 == 0)
        j = ReadAllJdx(b), o = OwnSteps(b);
      const double m = ScanOf(b), m0 = ScanOf(small);
      if (r % 2 != 0)
        o = OwnSteps(b), j = ReadAllJdx(b);
      std::fprintf(stderr,
                   "%d areas, run %d: call %.1f ms, on the sample's areas %.1f ms, .jdx reader "
                   "%.1f ms, own steps %.1f ms\n",
                   areas, r + 1, m, m0, j, o);
      if (m <= 0 || m0 <= 0 || j <= 0 || o <= 0)
        continue;
      big.push_back(m);
      base.push_back(m0);
      jdx.push_back(j);
      own.push_back(o);
    }
    // The logon on the sample's areas is the same work in every run: its
    // median stands for it in each, so that a small call slowed by the
    // machine's load does not make that run's scan look quicker than it was,
    // nor a quick one slower.
    const double logon = base.empty() ? 0 : Median(base);
    for (size_t k = 0; k < big.size(); ++k) {
      const double m = big[k] - logon;
      if (m <= 0)
        continue;
      ms.push_back(m);
      r_jdx.push_back(m / jdx[k]);
      r_own.push_back(m / own[k]);
    }
    std::printf("%6d JAM areas %16.1f ms %8.1f ms %6.2fx %8.1f ms %6.2fx  %s-%s (%zu runs)\n",
                areas, Median(ms), Median(jdx), Median(r_jdx), Median(own), Median(r_own),
                load0.c_str(), Load().c_str(), ms.size());
    if (!ms.empty())
      std::printf("%17s %31s %s %9s %s\n", "ratios", "", Range(r_jdx).c_str(), "",
                  Range(r_own).c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(b.root, ec);
  }
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
