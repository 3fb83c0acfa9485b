// What the benchmarks that run the veltrin program itself share: a copy of
// the sample board to run it on, the node to measure, a node started on a
// caller's line and its end once the caller has gone.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/helpers/local_clock.h"
#include "foundation/user_base.h"
#include "messages/jam_base.h"
#include "messages/msg_base.h"
#include "messages/open_base.h"
#include "support/processes.h"

namespace veltrin_bench {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
  return s;
}

inline void WriteFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The bundled sample system copied to `root` (its bases, caches, flags and
// logs left behind), its paths pointing into the copy; a caller who goes is
// let go at once, since every run ends by hanging up.  The control file's
// path.
inline fs::path CopySampleBoard(const fs::path& root) {
  const fs::path src = fs::path(VELTRIN_SOURCE_DIR) / "sample";
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const fs::path rel = fs::relative(e.path(), src), to = root / rel;
    if (e.is_directory()) {
      fs::create_directories(to);
      continue;
    }
    const std::string ext = rel.extension().string();
    if (ext == ".vel" || ext == ".log" || ext.rfind(".b", 0) == 0 ||
        rel.string().rfind("flags/", 0) == 0 || rel.string().rfind("veltrin.msg", 0) == 0)
      continue;
    std::string bytes = ReadFile(e.path());
    if (ext == ".ctl" || ext == ".lng" || ext == ".mnu")
      bytes = Replace(bytes, "../sample", root.string());
    WriteFile(to, bytes);
  }
  const fs::path ctl = root / "veltrin.ctl";
  WriteFile(ctl, Replace(ReadFile(ctl), "CARRIER_LOST_DELAY 5", "CARRIER_LOST_DELAY 0"));
  return ctl;
}

// The folder this benchmark program is in.
inline fs::path BenchDir() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return fs::path(std::string(exe, n > 0 ? static_cast<size_t>(n) : 0)).parent_path();
}

// The node to measure: the build's own, or the one VELTRIN_PROGRAM names.
inline fs::path NodeProgram() {
  const char* other = std::getenv("VELTRIN_PROGRAM");
  return other && *other ? fs::path(other) : BenchDir().parent_path() / "veltrin";
}

// Starts `program` as a headless node with `args`, its output discarded; a
// `line` of 0 or more is its descriptor 3 (VELTRIN_PORT1 "fd:3" takes the
// caller over on it).  `env` is set on top of the benchmark's own.
inline pid_t StartNode(const fs::path& program, const std::vector<std::string>& args, int line,
                       const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (line >= 0)
      dup2(line, 3);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (line >= 0)
      setenv("VELTRIN_PORT1", "fd:3", 1);
    setenv("VELTRIN_UI", "none", 1);
    for (const auto& [key, value] : env)
      setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>("veltrin")};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for a node whose caller has gone to end by itself, at most ten
// seconds, then kills it.
inline void EndNode(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    usleep(25000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

using veltest::FreeTcpPort;

using Clock = std::chrono::steady_clock;

// A socket listening on a free loopback port, which goes to `port`.
inline int ListenLoopback(int backlog, int& port) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, backlog);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return l;
}

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

inline double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The caller the benchmarks log on as, the last record of the user base.
inline const char* const kCaller = "Last Caller";
inline const char* const kPassword = "secret1";

// A user base of `users` records: "First Caller" first, `kCaller` last, both
// with `kPassword` hashed at the least cost (the figures are not about the
// hash), "User Number N" between them.
inline void WriteUserBase(const fs::path& file, int users) {
  vel::SetPasswordHashLimits({1, 0});
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (int i = 1; i <= users; ++i) {
    vel::TUserRec u{};
    u.Name = i == 1 ? "First Caller" : i == users ? kCaller : "User Number " + std::to_string(i);
    u.UserNumber = i;
    u.Security = 10;
    u.Language = "english";
    u.HotKeys = 1;
    u.ScreenLines = 24;
    u.Location = "Springfield";
    u.LastCallDay = vel::TodayDays() - 1;
    u.LastScanDay = vel::TodayDays() - 1;
    if (i == 1 || i == users)
      vel::SetUserPassword(u, kPassword);
    out.write(reinterpret_cast<const char*>(&u), sizeof u);
  }
}

// `areas` JAM areas of three messages to "All" under root/msgbase, defined
// in root/msgareas.ctl (which they replace) for the personal-mail scan; the
// paths of their .jdx files.
inline std::vector<fs::path> MakeJamAreas(const fs::path& root, int areas) {
  std::vector<fs::path> jdx;
  std::ofstream defs(root / "msgareas.ctl", std::ios::trunc);
  for (int a = 1; a <= areas; ++a) {
    const std::string base = (root / "msgbase" / ("area" + std::to_string(a))).string();
    vel::TMsgBase* mb = nullptr;
    vel::OpenOrCreateMsgBaseById(mb, "J" + base, true, vel::mkEchomail);
    for (int i = 0; i < 3; ++i) {
      mb->BeginNewMsg();
      mb->SetSender("Sender " + std::to_string(i));
      mb->SetRecipient("All");
      mb->SetSubject("Subject " + std::to_string(i));
      mb->AppendLine("Some text of the message.");
      mb->WriteNewMsg();
    }
    vel::CloseAndFreeMsgBase(mb);
    jdx.push_back(base + ".jdx");
    defs << "[Area" << a << "]\nNAME \"Area " << a << "\"\nBASETYPE JAM\nBASEPATH " << base
         << "\nSHOW_SECURITY 10\nREAD_SECURITY 10\nWRITE_SECURITY 10\nSCAN_PRIVMAIL Yes\n";
  }
  return jdx;
}

// The mail scan's anchor: open, read and close every .jdx, looking for the
// caller's CRC (the least that finds mail); its time in ms.
inline double ReadEveryJdx(const std::vector<fs::path>& jdx) {
  const uint32_t crc = vel::JamCrc32(kCaller);
  long hits = 0;
  const auto t0 = Clock::now();
  std::vector<uint32_t> buf(8192);
  for (const fs::path& p : jdx) {
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size() * 4)) > 0)
      for (ssize_t i = 0; i + 1 < n / 4; i += 2)
        hits += buf[size_t(i)] == crc;
    close(fd);
  }
  const double ms = MsSince(t0);
  if (hits != 0)
    std::printf("the .jdx reader found mail for the caller\n");
  return ms;
}

// A caller on a node's TCP port, answering as stock telnet in a terminal
// does: DO for the node's WILL, WONT for its DO (character mode), and the
// cursor position asked for by the ANSI check.
struct TelnetCaller {
  int fd = -1;
  std::string seen;
  size_t from = 0; // where the next Expect looks from
  bool answered_probe = false;
  // Connects to the port on the loopback, waiting until it listens.
  bool Dial(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < 600 && fd < 0; ++i) {
      const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd = s;
        break;
      }
      close(s);
      usleep(20000);
    }
    if (fd >= 0) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    seen.clear();
    from = 0;
    answered_probe = false;
    return fd >= 0;
  }
  void HangUpLine() {
    if (fd >= 0)
      close(fd);
    fd = -1;
  }
  // The name prompt: the call has been answered.  A caller who hears that
  // the lines are busy (the node was still starting) calls again, as
  // callers do.  `redials` counts the calls made again.
  bool Answered(int port, Clock::time_point connected, int* redials = nullptr) {
    for (int tries = 0; tries < 300 && fd >= 0; ++tries) {
      const size_t at = from;
      if (Expect("full name: ", connected) >= 0)
        return true;
      if (seen.find("lines are busy", at) == std::string::npos)
        return false;
      HangUpLine();
      if (redials)
        ++*redials;
      usleep(100000);
      Dial(port);
    }
    return false;
  }
  // The time at which text appears past `from`, in ms since t0; -1 when
  // the node ended or the wait passed.  Each read is looked at once, as a
  // terminal looks at what it is given: a long screen costs the caller no
  // more than its bytes.
  double Expect(const std::string& text, Clock::time_point t0, double wait_s = 120) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(wait_s);
    Trim();
    size_t look = from;
    for (;;) {
      const size_t at = seen.find(text, look);
      if (at != std::string::npos) {
        from = at + text.size();
        return MsSince(t0);
      }
      // What a text could still span starts this far back.
      look = std::max(from, seen.size() >= text.size() ? seen.size() - text.size() + 1 : 0);
      // What was looked at goes, as a terminal forgets what scrolled by: a
      // long screen costs the caller its reads, not a copy of all of it.
      if (look - from > (64u << 10)) {
        seen.erase(from, look - from);
        look = from;
      }
      if (Clock::now() > deadline || !Read(100))
        return -1;
    }
  }
  // Only the tail is looked at: what lies well before `from` goes.
  void Trim() {
    if (from > (1u << 20)) {
      const size_t cut = from - 4096;
      seen.erase(0, cut);
      from -= cut;
    }
  }
  // What the line gives within `ms`; false when it closed.
  // VELTRIN_BENCH_SHOW=1 copies it to standard error.
  bool Read(int ms) {
    static const bool show = std::getenv("VELTRIN_BENCH_SHOW") != nullptr;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
      return true;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (show)
        std::fprintf(stderr, "\n[the line closed: %zd %s]\n", n, n < 0 ? strerror(errno) : "");
      return false;
    }
    seen.append(buf, static_cast<size_t>(n));
    if (show)
      fwrite(buf, 1, static_cast<size_t>(n), stderr);
    AnswerTelnet(buf, static_cast<size_t>(n));
    if (!answered_probe && seen.find("\x1b[6n") != std::string::npos) {
      answered_probe = true;
      Send("\x1b[1;1R");
    }
    return true;
  }
  void AnswerTelnet(const char* p, size_t n) {
    std::string reply;
    for (size_t i = 0; i + 2 < n; ++i) {
      const void* iac = std::memchr(p + i, 255, n - 2 - i);
      if (iac == nullptr)
        break;
      i = size_t(static_cast<const char*>(iac) - p);
      const uint8_t verb = uint8_t(p[i + 1]), opt = uint8_t(p[i + 2]);
      if (verb == 251)
        reply += {char(255), char(253), char(opt)};
      else if (verb == 253)
        reply += {char(255), char(252), char(opt)};
      if (verb >= 251)
        i += 2;
    }
    if (!reply.empty())
      Send(reply);
  }
  void Send(const std::string& s) {
    if (write(fd, s.data(), s.size()) < 0)
      perror("write to the node");
  }
};

// A headless node of the board whose control file is `ctl` under `root`,
// waiting for a call on its TCP virtual modem at `port`.
inline pid_t StartTcpNode(const fs::path& root, const fs::path& ctl, int port) {
  return StartNode(NodeProgram(), {"-K" + ctl.string(), "-N1"}, -1,
                   {{"VELTRIN_PORT1", "tcp:" + std::to_string(port)},
                    {"HOME", root.string()},
                    {"XDG_CONFIG_HOME", root.string()}});
}

} // namespace veltrin_bench
