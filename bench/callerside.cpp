// Speed as the caller meets it: a real node (the veltrin program, headless,
// waiting for a call on its TCP virtual modem) called as stock telnet calls
// it and driven over that connection as a caller drives it, each figure taken at the caller's end
// of the line, beside an anchor run in the same loop, turn about, medians of the pairs:
//
// - logon: the time from the name's Enter to the password prompt (a known
//   caller, the base's last record) or to the registration question (a new
//   name), on a base of USERS records, less the same on a base of two
//   records; anchor: one read of users.vel in 512-record pieces;
// - mail: the logon's personal-mail scan (no mail to the caller) over JAM
//   areas, from the first area's line to "No new mail for you."; anchor: a
//   minimal reader (open, read and close each area's .jdx, looking for the
//   caller's CRC);
// - search: the file search `S` for "*.ZIP" over file areas, from the
//   mask's Enter to the end of the search; anchor: `grep -rc` over the
//   lists;
// - newfiles: the new-files scan over file areas, from the answer to the
//   logon's question to its end; anchor: reading every list and every
//   download directory with the dates of its files (readdir, stat);
// - relay: the telnet gateway relaying RELAY MiB from a loopback server to
//   the caller; anchor: `socat -u` relaying the same stream from the same
//   server to the same kind of caller;
// - screen: a 1 MB ANSI screen shown from the menu, less a one-line
//   screen; anchor: `socat -u` sending the file to the same kind of caller.
//
//   bench_callerside [ROW...] [-r RUNS] [-u USERS] [-m AREAS,...]
//                    [-s AREAS,...] [-n AREAS,...] [-R MIB]
//
// (defaults: every row, 5 runs, 50000 users, 5000,20000 mail areas,
// 10000,30000 search areas, 1000,10000,30000 new-files areas, 16 MiB).
// The wait from the connection to the name prompt (the line's start-up and
// the modem's answer) is in no row's time; its median is printed last.  The boards are
// made once in a fresh directory under /tmp (the largest take a minute or
// two) and removed at the end.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_node.h"
#include "foundation/helpers/crc32.h"
#include "foundation/helpers/local_clock.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/user_base.h"
#include "messages/jam_base.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"

namespace fs = std::filesystem;
using namespace vel;

namespace {

using veltrin_bench::Clock;
using veltrin_bench::kCaller;
using veltrin_bench::kPassword;
using veltrin_bench::Median;
using veltrin_bench::MsSince;
using veltrin_bench::ReadFile;
using veltrin_bench::WriteFile;

fs::path g_top; // the bench's directory under /tmp
int g_server_port = 0;

// ---- boards ----

struct Board {
  fs::path root, ctl;
  std::vector<fs::path> jdx, lists, dirs;
};

// A copy of the sample system with its own users, message and file areas.
Board MakeBoard(const std::string& name, int users, int msg_areas, int file_areas) {
  Board b;
  b.root = g_top / name;
  b.ctl = veltrin_bench::CopySampleBoard(b.root);
  // The menu items of the gateway and the screens.
  const fs::path main_menu = b.root / "menus" / "main.mnu";
  WriteFile(main_menu, ReadFile(main_menu) + "Telnet \"127.0.0.1:" + std::to_string(g_server_port) +
                           "\" 0 \"\" x\n" +
                           "Display_File \"bigscr\" 0 \"\" y\nDisplay_File \"tinyscr\" 0 \"\" z\n");
  {
    std::string screen;
    for (int line = 0; screen.size() < (std::getenv("VELTRIN_BENCH_BIG") ? 20000000u : 1000000u);
         ++line)
      screen += "\x1b[" + std::to_string(31 + line % 7) + ";1m" + "Line " + std::to_string(line) +
                " of the big screen " + std::string(40, '=') + "\x1b[0m\r\n";
    WriteFile(b.root / "txt" / "bigscr.ans", screen + "END OF THE BIG SCREEN\r\n");
    WriteFile(b.root / "txt" / "tinyscr.ans", "END OF THE TINY SCREEN\r\n");
  }
  veltrin_bench::WriteUserBase(b.root / "users.vel", users);
  if (msg_areas > 0)
    b.jdx = veltrin_bench::MakeJamAreas(b.root, msg_areas);
  if (file_areas > 0) {
    std::ofstream defs(b.root / "fileareas.ctl", std::ios::trunc);
    const time_t old = 1590000000; // May 2020
    for (int a = 1; a <= file_areas; ++a) {
      const fs::path dir = b.root / "farea" / std::to_string(a);
      fs::create_directories(dir);
      std::string list;
      // One area in a hundred holds an archive and a new file.
      const bool listed = a % 100 == 1;
      for (int f = 0; f < 100; ++f) {
        const bool zip = listed && f == 50;
        const std::string file = "FILE" + std::to_string(f) + (zip ? ".ZIP" : ".TXT");
        list += file + std::string(14 - std::min<size_t>(13, file.size()), ' ') +
                "A description of the file\r\n";
        if (zip || f == 7) {
          const fs::path on_disk = dir / LoCaseStr(file);
          WriteFile(on_disk, "x");
          const time_t when = listed && f == 7 ? std::time(nullptr) : old;
          utimbuf t{when, when};
          utime(on_disk.c_str(), &t);
        }
      }
      WriteFile(dir / "files.bbs", list);
      b.lists.push_back(dir / "files.bbs");
      b.dirs.push_back(dir);
      defs << "[Area " << a << "]\nNAME \"File area " << a << "\"\nDLPATH " << dir.string()
           << "\nFILELIST " << (dir / "files.bbs").string()
           << "\nLIST_SECURITY 10\nSHOW_SECURITY 10\nDL_SECURITY 10\nSCAN_NEWFILES Yes\n";
    }
  }
  return b;
}

// ---- the caller ----

// The time from the connection to the name prompt of the calls made: the
// start-up wait a connecting caller meets, reported apart from the rows.
std::vector<double> g_answer_ms;
int redials = 0;

struct Caller : veltrin_bench::TelnetCaller {
  pid_t pid = -1;
  Clock::time_point connected{};
  int port = 0;
  void Dial() { TelnetCaller::Dial(port); }
  // The name prompt; the wait counts from the first call.
  bool Answered() {
    if (!TelnetCaller::Answered(port, connected, &redials))
      return false;
    g_answer_ms.push_back(MsSince(connected));
    return true;
  }
  // Answers what the session asks until `until` is seen.
  bool Converse(const std::string& until, bool new_files = false) {
    static const std::vector<std::pair<std::string, std::string>> answers = {
        {"Password: ", std::string(kPassword) + "\r"},
        {"Press Enter", "\r"},
        {"files to tag: ", "\r"},
        {"ENTER", "\r"},
        {"new files since your last call?", ""}, // the new-files question: per call
        {"(Y/n)", "n"},
        {"(y/N)", "n"},
    };
    const auto t0 = Clock::now();
    for (;;) {
      Trim();
      size_t best = std::string::npos, which = 0;
      const size_t u = seen.find(until, from);
      for (size_t i = 0; i < answers.size(); ++i) {
        const size_t at = seen.find(answers[i].first, from);
        if (at < best) {
          best = at;
          which = i;
        }
      }
      if (u != std::string::npos && u <= best) {
        from = u + until.size();
        return true;
      }
      if (best != std::string::npos) {
        from = best + answers[which].first.size();
        if (answers[which].second.empty()) {
          Send(new_files ? "y" : "n");
        } else {
          Send(answers[which].second);
        }
        continue;
      }
      if (MsSince(t0) > 300000 || !Read(100))
        return false;
    }
  }
  void HangUp() {
    HangUpLine();
    veltrin_bench::EndNode(pid);
  }
};

// A caller who connects as stock telnet does, to the node's TCP virtual
// modem, once the node listens.
Caller Call(const Board& b) {
  Caller c;
  c.port = veltrin_bench::FreeTcpPort();
  c.pid = veltrin_bench::StartTcpNode(b.root, b.ctl, c.port);
  c.connected = Clock::now();
  c.Dial();
  return c;
}

// ---- anchors ----

double TimeMs(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return MsSince(t0);
}

int RunQuiet(const std::vector<std::string>& args, int out_fd = -1) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

double ReadUsersOnce(const Board& b) {
  return TimeMs([&] {
    const int fd = open((b.root / "users.vel").c_str(), O_RDONLY);
    std::vector<char> buf(512 * sizeof(TUserRec));
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
  });
}

double ListsAndDates(const Board& b) {
  return TimeMs([&] {
    std::vector<char> buf(65536);
    for (size_t i = 0; i < b.lists.size(); ++i) {
      const int fd = open(b.lists[i].c_str(), O_RDONLY);
      while (read(fd, buf.data(), buf.size()) > 0) {
      }
      close(fd);
      DIR* d = opendir(b.dirs[i].c_str());
      while (dirent* e = readdir(d)) {
        struct stat st;
        fstatat(dirfd(d), e->d_name, &st, 0);
      }
      closedir(d);
    }
  });
}

// ---- the loopback server of the gateway and its anchor ----

std::atomic<long> g_relay_bytes{16L << 20};

void Serve(int listener) {
  std::string block(65536, 'a');
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = i % 80 == 79 ? '\n' : static_cast<char>('a' + i % 26);
  for (;;) {
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    std::thread([c, block] {
      // The telnet client's offer is left unanswered: data only.
      long left = g_relay_bytes;
      while (left > 0) {
        const ssize_t n = write(c, block.data(), std::min<long>(left, long(block.size())));
        if (n <= 0)
          break;
        left -= n;
      }
      shutdown(c, SHUT_WR);
      char sink[4096];
      while (read(c, sink, sizeof sink) > 0) {
      }
      close(c);
    }).detach();
  }
}

// Whether something listens on the loopback TCP port (the kernel's table:
// asked without connecting, which a one-call listener would take as its call).
bool Listening(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state;
    f >> slot >> local >> remote >> state;
    if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && state == "0A")
      return true;
  }
  return false;
}

// A socat already listening on a loopback port, as a sysop would leave it
// for a caller: started, and waited for until it listens, before the call is
// timed; it gives the caller what `from` gives (a file, or a relayed
// connection) and ends with the call.
struct SocatServer {
  pid_t pid = -1;
  int port = 0;
  explicit SocatServer(const std::string& from) {
    port = veltrin_bench::FreeTcpPort();
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      // -U: from the second address to the first only, as `socat -u` the
      // other way round.
      execlp("socat", "socat", "-U", listen.c_str(), from.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 5000 && !Listening(port); ++i)
      usleep(1000);
  }
  ~SocatServer() {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  // From the connection to the last of `total` bytes (or, with total 0, to
  // the end of what socat sends), in ms; -1 on a short read.
  double Call(long total) const {
    const auto t0 = Clock::now();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(c);
      return -1;
    }
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    long got = 0;
    char buf[65536];
    ssize_t n;
    while ((total == 0 || got < total) && (n = read(c, buf, sizeof buf)) > 0)
      got += n;
    const double ms = MsSince(t0);
    close(c);
    return total == 0 || got >= total ? ms : -1;
  }
};

// One call to a socat started for it.
double SocatCall(const std::string& from, long total) {
  const SocatServer socat(from);
  return socat.Call(total);
}

// ---- rows ----

// The machine's load average over the last minute.
double Load() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

struct Pairs {
  std::vector<double> ms, anchor, ratio;
  double load_from = Load();
  void Add(double m, double a) {
    if (m < 0 || a <= 0)
      return;
    ms.push_back(m);
    anchor.push_back(a);
    ratio.push_back(m / a);
  }
  void Print(const std::string& what, const std::string& anchor_name) const {
    std::printf("%-44s %9.1f ms   %-26s %8.1f ms   %6.2fx (%zu pairs, %.2f-%.2fx, %s)\n",
                what.c_str(), Median(ms), anchor_name.c_str(), Median(anchor), Median(ratio),
                ratio.size(), Least(ratio), Most(ratio), LoadText().c_str());
    std::fflush(stdout);
  }
  static double Least(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
  }
  static double Most(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  }
  std::string LoadText() const {
    char text[64];
    std::snprintf(text, sizeof text, "load %.1f to %.1f", load_from, Load());
    return text;
  }
};

// Name to the next prompt, in ms; -1 on a failure.
double Logon(const Board& b, const std::string& name, const std::string& next) {
  Caller c = Call(b);
  double ms = -1;
  if (c.Answered()) {
    const auto t0 = Clock::now();
    c.Send(name + "\r");
    ms = c.Expect(next, t0);
  }
  c.HangUp();
  return ms;
}

// The base's walk is what a large base adds: the median over the runs of
// each logon, the large base's less the small one's (a difference of single
// runs would carry the noise of both).
void LogonRows(const Board& small, const Board& big, int runs) {
  std::vector<double> anchor, known_big, known_small, new_big, new_small;
  Logon(small, kCaller, "Password: ");
  Logon(big, kCaller, "Password: ");
  for (int r = 0; r < runs; ++r) {
    anchor.push_back(ReadUsersOnce(big));
    known_big.push_back(Logon(big, kCaller, "Password: "));
    known_small.push_back(Logon(small, kCaller, "Password: "));
    anchor.push_back(ReadUsersOnce(big));
    new_big.push_back(Logon(big, "Quite New Name", "register"));
    new_small.push_back(Logon(small, "Quite New Name", "register"));
  }
  const double a = Median(anchor);
  const double k = Median(known_big) - Median(known_small);
  const double n = Median(new_big) - Median(new_small);
  std::printf("%-44s %9.1f ms   %-26s %8.1f ms   %6.2fx (%d runs; %.1f less %.1f ms)\n",
              "logon, known caller (less 2-user base)", k, "read users.vel", a, k / a, runs,
              Median(known_big), Median(known_small));
  std::printf("%-44s %9.1f ms   %-26s %8.1f ms   %6.2fx (%d runs; %.1f less %.1f ms)\n",
              "logon, new name (less 2-user base)", n, "read users.vel", a, n / a, runs,
              Median(new_big), Median(new_small));
  std::fflush(stdout);
}

// Logs on and returns the caller at the point after `through`.
bool ToMenu(Caller& c, bool new_files = false) {
  if (!c.Answered())
    return false;
  c.Send(std::string(kCaller) + "\r");
  return c.Converse("your choice: ", new_files);
}

// The password's Enter to the end of the scan.
double MailScanOf(const Board& b) {
  Caller c = Call(b);
  double ms = -1;
  if (c.Answered()) {
    const auto t = Clock::now();
    c.Send(std::string(kCaller) + "\r");
    c.Expect("Password: ", t);
    const auto t0 = Clock::now();
    c.Send(std::string(kPassword) + "\r");
    ms = c.Expect("No new mail for you.", t0);
  }
  c.HangUp();
  return ms;
}

void MailRow(const Board& small, const Board& b, int areas, int runs) {
  Pairs p;
  for (int r = 0; r <= runs; ++r) {
    const double anchor = veltrin_bench::ReadEveryJdx(b.jdx);
    const double ms = MailScanOf(b);
    if (r > 0) // the first run fills the area cache
      p.Add(ms - MailScanOf(small), anchor);
  }
  p.Print("mail scan, " + std::to_string(areas) + " JAM areas", "read every .jdx");
}

void SearchRow(const Board& b, int areas, int runs) {
  Pairs p;
  for (int r = 0; r <= runs; ++r) {
    Caller c = Call(b);
    double ms = -1;
    if (ToMenu(c)) {
      c.Send("F");
      const auto t = Clock::now();
      if (c.Expect("your choice: ", t) >= 0) {
        c.Send("S");
        c.Expect("look for: ", t);
        const auto t0 = Clock::now();
        c.Send("*.ZIP\r");
        ms = c.Converse("your choice: ") ? MsSince(t0) : -1;
        // A pause at the end of the list is answered and not timed.
      }
    }
    c.HangUp();
    std::vector<std::string> grep = {"grep", "-rc", "--include=files.bbs", "ZIP",
                                     (b.root / "farea").string()};
    const double anchor = TimeMs([&] { RunQuiet(grep); });
    if (r > 0)
      p.Add(ms, anchor);
  }
  p.Print("file search S, " + std::to_string(areas) + " areas", "grep -rc");
}

void NewFilesRow(const Board& b, int areas, int runs) {
  Pairs p;
  for (int r = 0; r <= runs; ++r) {
    const double anchor = ListsAndDates(b);
    Caller c = Call(b);
    double ms = -1;
    if (ToMenu(c)) {
      c.Send("F");
      const auto t = Clock::now();
      if (c.Expect("your choice: ", t) >= 0) {
        const auto t0 = Clock::now();
        c.Send("N");
        ms = c.Converse("your choice: ", true) ? MsSince(t0) : -1;
      }
    }
    c.HangUp();
    if (r > 0)
      p.Add(ms, anchor);
  }
  p.Print("new-files scan, " + std::to_string(areas) + " areas", "lists + readdir/stat");
}

void RelayRow(const Board& b, long bytes, int runs) {
  Pairs p;
  g_relay_bytes = bytes;
  const std::string server = "TCP:127.0.0.1:" + std::to_string(g_server_port);
  for (int r = 0; r < runs; ++r) {
    const double anchor = SocatCall(server, bytes);
    Caller c = Call(b);
    double ms = -1;
    if (ToMenu(c)) {
      // The last line the node writes, then the data until it is all there.
      const auto t0 = Clock::now();
      c.Send("x");
      if (c.Expect("Connected", t0) >= 0) {
        long got = static_cast<long>(c.seen.size() - c.from);
        c.seen.clear();
        c.from = 0;
        char buf[65536];
        while (got < bytes) {
          const ssize_t n = read(c.fd, buf, sizeof buf);
          if (n <= 0)
            break;
          got += n;
        }
        ms = got >= bytes ? MsSince(t0) : -1;
      }
    }
    c.HangUp();
    // The throughput of both, as the caller gets it.
    p.Add(ms, anchor);
  }
  const double mib = double(bytes) / (1 << 20);
  std::vector<double> speed;
  for (double r : p.ratio)
    speed.push_back(1 / r);
  std::printf("%-44s %9.1f MB/s %-26s %8.1f MB/s %6.2fx of socat's speed (%zu pairs, "
              "%.2f-%.2fx, %s)\n",
              ("gateway relay, " + std::to_string(int(mib)) + " MiB").c_str(),
              bytes / 1e3 / Median(p.ms), "socat -u, listening", bytes / 1e3 / Median(p.anchor),
              Median(speed), speed.size(), Pairs::Least(speed), Pairs::Most(speed),
              p.LoadText().c_str());
  std::fflush(stdout);
}

std::map<int, std::vector<double>> Sched(pid_t pid) {
  std::map<int, std::vector<double>> m;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tasks, ec)) {
    std::ifstream f(e.path() / "schedstat");
    double a = 0, b = 0, c = 0;
    f >> a >> b >> c;
    m[std::atoi(e.path().filename().c_str())] = {a, b, c};
  }
  return m;
}

// Both sides less the same with a one-line screen: what is left is what the
// screen's bytes cost, without the menu key's or the connection's.
void ScreenRow(const Board& b, int runs) {
  Pairs p;
  const std::string big_file = "OPEN:" + (b.root / "txt" / "bigscr.ans").string();
  const std::string tiny_file = "OPEN:" + (b.root / "txt" / "tinyscr.ans").string();
  for (int r = 0; r < runs; ++r) {
    const double tiny_anchor = SocatCall(tiny_file, 0);
    const double big_anchor = SocatCall(big_file, 0);
    const double anchor = big_anchor - tiny_anchor;
    Caller c = Call(b);
    double ms = -1;
    if (ToMenu(c)) {
      auto t0 = Clock::now();
      c.Send("z");
      const double tiny = c.Expect("END OF THE TINY SCREEN", t0);
      c.Converse("your choice: ");
      auto before = Sched(c.pid);
      t0 = Clock::now();
      c.Send("y");
      const double big = c.Expect("END OF THE BIG SCREEN", t0);
      const auto after = Sched(c.pid);
      if (std::getenv("VELTRIN_BENCH_SCHED"))
        for (auto& [tid, v] : after)
          std::fprintf(stderr, "tid %d: run %.2f ms wait %.2f ms slices %ld\n", tid,
                       (v[0] - before[tid][0]) / 1e6, (v[1] - before[tid][1]) / 1e6,
                       long(v[2] - before[tid][2]));
      if (tiny >= 0 && big >= 0)
        ms = big - tiny;
    }
    c.HangUp();
    std::fprintf(stderr, "screen run %d: ours %.1f ms, socat %.1f less %.1f ms\n", r, ms,
                 big_anchor, tiny_anchor);
    p.Add(ms, tiny_anchor >= 0 ? anchor : -1);
  }
  p.Print("1 MB ANSI screen (less a one-line one)", "socat -u listening, less");
}

} // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> rows;
  int runs = 5, users = 50000;
  std::vector<int> newfile_areas = {1000, 10000, 30000};
  long relay_mib = 16;
  std::vector<int> mail_areas = {5000, 20000}, search_areas = {10000, 30000};
  const auto list = [](const char* s) {
    std::vector<int> v;
    for (int i = 1; i <= WordCount(s, csBlankComma); ++i)
      v.push_back(std::atoi(ExtractWord(i, s, csBlankComma).c_str()));
    return v;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "-r")
      runs = std::atoi(v), ++i;
    else if (a == "-u")
      users = std::atoi(v), ++i;
    else if (a == "-m")
      mail_areas = list(v), ++i;
    else if (a == "-s")
      search_areas = list(v), ++i;
    else if (a == "-n")
      newfile_areas = list(v), ++i;
    else if (a == "-R")
      relay_mib = std::atol(v), ++i;
    else
      rows.push_back(a);
  }
  const auto want = [&](const char* row) {
    return rows.empty() || std::find(rows.begin(), rows.end(), row) != rows.end();
  };
  std::string templ = (fs::temp_directory_path() / "veltrin-callerside-XXXXXX").string();
  g_top = mkdtemp(templ.data());
  std::thread(Serve, veltrin_bench::ListenLoopback(8, g_server_port)).detach();
  const Board small = MakeBoard("small", 2, 0, 0);
  if (want("logon")) {
    const Board big = MakeBoard("users", users, 0, 0);
    LogonRows(small, big, runs);
  }
  if (want("mail"))
    for (int areas : mail_areas) {
      const Board b = MakeBoard("mail" + std::to_string(areas), 2, areas, 0);
      MailRow(small, b, areas, runs);
      fs::remove_all(b.root);
    }
  if (want("search") || want("newfiles")) {
    std::vector<int> sizes = want("search") ? search_areas : std::vector<int>{};
    if (want("newfiles"))
      for (int areas : newfile_areas)
        if (std::find(sizes.begin(), sizes.end(), areas) == sizes.end())
          sizes.push_back(areas);
    std::sort(sizes.begin(), sizes.end());
    const auto in = [](const std::vector<int>& v, int n) {
      return std::find(v.begin(), v.end(), n) != v.end();
    };
    for (int areas : sizes) {
      const Board b = MakeBoard("files" + std::to_string(areas), 2, 0, areas);
      if (want("search") && in(search_areas, areas))
        SearchRow(b, areas, runs);
      if (want("newfiles") && in(newfile_areas, areas))
        NewFilesRow(b, areas, runs);
      if (!std::getenv("VELTRIN_BENCH_SHOW"))
        fs::remove_all(b.root);
    }
  }
  if (want("relay"))
    RelayRow(small, relay_mib << 20, runs);
  if (want("screen"))
    ScreenRow(small, runs);
  // Apart from the rows: what a caller who connects waits before the
  // session begins (the line's start-up, the modem's answer).
  std::printf("%-44s %9.1f ms   (median of %zu calls, %d calls again after \"busy\"; "
              "in no row's time)\n",
              "call answered: connection to the name prompt", Median(g_answer_ms),
              g_answer_ms.size(), redials);
  if (!std::getenv("VELTRIN_BENCH_SHOW"))
    fs::remove_all(g_top);
  return 0;
}
