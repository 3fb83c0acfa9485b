// Zmodem on a noisy line: each pair of senders and receivers (lrzsz's and
// ours) moves one file through the damage relay (tests/tools/zrelay) at a
// given rate of bit flips, over many seeds, and the wire bytes, the time and
// the failures are counted.  See README.md.
//
//   bench_relay [-m MiB] [-n SEEDS] [-r RATE,...] [-p PAIR,...] [-j JOBS] [-t SECONDS]
//
// Defaults: 2 MiB, 10 seeds, rates 1e-4,1e-5, every pair (szrz, oursrz,
// szours, oursours), 3 runs at a time, 240 s before a run counts as hung.
// A run fails when either side exits with an error, the run hangs, or the
// received file differs from the original.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The pointers in ptrs lead into the strings held by args, with the null at the end that execvp
// needs. A copied Argv would still point into the original's strings, so it is built once and
// passed by reference.
struct Argv {
  std::vector<std::string> args;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args)
      ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Everything is prepared before fork: the child only rewires and runs.
pid_t Spawn(Argv& argv, int in, int out, int err, const char* cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The descriptors from dup2 do not carry the close-on-exec flag, so 0, 1 and 2 survive the
    // exec. Everything from 3 to 1023 is closed here, because a stray copy of a pipe's write end
    // would keep its reader from seeing end of file.
    for (int fd = 3; fd < 1024; ++fd)
      close(fd);
    if (cwd && chdir(cwd) != 0)
      _exit(126);
    // execvp searches PATH for sz and rz, which have no slash in their names. If the exec fails
    // the child must leave by _exit, or it would go on running the benchmark as a second copy. The
    // 127 then shows up as the side's exit status, and 126 means that chdir failed.
    execvp(argv.ptrs[0], argv.ptrs.data());
    _exit(127);
  }
  return pid;
}

// Scans the relay's saved stderr word by word and keeps the number after the last "bytes". The
// result is -1 if the file is missing or holds no such word.
long long RelayCount(const std::string& path) {
  std::ifstream f(path);
  std::string word;
  long long n = -1;
  while (f >> word)
    if (word == "bytes")
      f >> n;
  return n;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb)
    return false;
  std::istreambuf_iterator<char> ea, eb;
  // The form of std::equal with both end iterators also compares lengths, so a received file that
  // is a truncated but otherwise correct prefix counts as different.
  return std::equal(std::istreambuf_iterator<char>(fa), ea, std::istreambuf_iterator<char>(fb), eb);
}

struct Pair {
  std::string key, name;
  bool our_send, our_recv;
};

// The defaults describe a failure: a run that returns before its processes start is counted as
// failed, since ok is set only after both exit statuses and the file have been checked.
struct Result {
  bool ok = false;
  bool hung = false;
  double secs = 0;
  long long fwd = 0, back = 0;
  int send_status = 0, recv_status = 0;
};

std::mutex g_fork_mu; // pipes and forks one run at a time, so no run inherits another's ends

Result RunOne(const Pair& pair, const std::string& tools, const fs::path& src, const fs::path& work,
              double rate, unsigned seed, int timeout_s) {
  Result r;
  // The work directory is reused by the next run of the same worker, so it is emptied first. A
  // file left over from an earlier run could otherwise pass for this run's result.
  fs::remove_all(work);
  fs::create_directories(work / "recv");
  const std::string ours = tools + "/vzmodem", relay = tools + "/zrelay";
  std::ostringstream rs;
  rs << rate;
  Argv send(pair.our_send ? std::vector<std::string>{ours, "send", src.string()}
                          : std::vector<std::string>{"sz", "-q", src.string()});
  Argv recv(pair.our_recv ? std::vector<std::string>{ours, "receive", "."}
                          : std::vector<std::string>{"rz", "-q", "-y"});
  // Only the direction from sender to receiver is damaged, with the run's rate and seed. The
  // replies pass through a second relay at rate 0, which is there to count them.
  Argv fwd({relay, "-r", rs.str(), "-s", std::to_string(seed)});
  Argv back({relay, "-r", "0"});
  const std::string recv_dir = (work / "recv").string();
  const std::string fwd_err = (work / "fwd.err").string(), back_err = (work / "back.err").string();
  pid_t pids[4];
  // The clock starts before the lock is taken, so the seconds and the deadline both include any
  // wait for g_fork_mu.
  auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(g_fork_mu);
    int a[2], b[2], c[2], d[2]; // send->fwd, fwd->recv, recv->back, back->send
    if (pipe2(a, O_CLOEXEC) || pipe2(b, O_CLOEXEC) || pipe2(c, O_CLOEXEC) || pipe2(d, O_CLOEXEC))
      return r;
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fe = open(fwd_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int be = open(back_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The four processes form a ring: sender, forward relay, receiver, backward relay and back to
    // the sender. The order in pids matters later, where index 0 is read as the sender and index 2
    // as the receiver.
    pids[0] = Spawn(send, d[0], a[1], devnull, nullptr);
    pids[1] = Spawn(fwd, a[0], b[1], fe, nullptr);
    pids[2] = Spawn(recv, b[0], c[1], devnull, recv_dir.c_str());
    pids[3] = Spawn(back, c[0], d[1], be, nullptr);
    // The parent must drop its own copies of all pipe ends. While it held a write end, the process
    // reading that pipe would never see end of file when its neighbour exits.
    for (int fd : {a[0], a[1], b[0], b[1], c[0], c[1], d[0], d[1], devnull, fe, be})
      close(fd);
  }
  auto deadline = t0 + std::chrono::seconds(timeout_s);
  int status[4] = {0, 0, 0, 0};
  bool done[4] = {false, false, false, false};
  for (;;) {
    bool all = true;
    for (int i = 0; i < 4; ++i) {
      if (done[i])
        continue;
      int st = 0;
      // With WNOHANG waitpid returns 0 while the child still runs, so one pass over the four never
      // blocks and the deadline is checked after each pass.
      if (waitpid(pids[i], &st, WNOHANG) == pids[i]) {
        done[i] = true;
        status[i] = st;
      } else {
        all = false;
      }
    }
    if (all)
      break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.hung = true;
      for (int i = 0; i < 4; ++i)
        if (!done[i])
          kill(pids[i], SIGKILL);
      // The killed processes are reaped with a blocking wait, which leaves no zombies and fills in
      // their status. A side killed here is reported as 137, that is 128 plus signal 9.
      for (int i = 0; i < 4; ++i)
        if (!done[i]) {
          waitpid(pids[i], &status[i], 0);
          done[i] = true;
        }
      break;
    }
    // The polling step limits the precision of the measured time to about 5 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken before the files are compared and the counts are read, so that work is not charged to
  // the transfer.
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto good = [](int st) { return WIFEXITED(st) && WEXITSTATUS(st) == 0; };
  auto code = [](int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); };
  r.send_status = code(status[0]);
  r.recv_status = code(status[2]);
  // Only the sender's and the receiver's exit statuses decide, not those of the relays. The file
  // is compared last, and only if both ended with 0 and nothing hung.
  r.ok = !r.hung && good(status[0]) && good(status[2]) &&
         SameFile(src.string(), (work / "recv" / src.filename()).string());
  r.fwd = RelayCount(fwd_err);
  r.back = RelayCount(back_err);
  return r;
}

// Sorts its own copy, so the caller's order stays. An even count gives the mean of the two middle
// values: 1, 2, 3, 4 yields 2.5. An empty list, as when every run of a row failed, yields 0.
double Median(std::vector<double> v) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The machine's load (one-minute average), printed with the figures.
std::string Load() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one.empty() ? "?" : one;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  // Empty items are dropped, so "a,,b" gives a and b.
  for (std::string item; std::getline(ss, item, ',');)
    if (!item.empty())
      out.push_back(item);
  return out;
}

} // namespace

int main(int argc, char** argv) {
  long mib = 2;
  int seeds = 10, jobs = 3, timeout_s = 240;
  std::string rates_arg = "1e-4,1e-5", pairs_arg = "szrz,oursrz,szours,oursours";
  // Options are read strictly in pairs of name and value. An unknown option is skipped together
  // with its value, and a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i], v = argv[i + 1];
    if (o == "-m")
      mib = std::atol(v.c_str());
    else if (o == "-n")
      seeds = std::atoi(v.c_str());
    else if (o == "-r")
      rates_arg = v;
    else if (o == "-p")
      pairs_arg = v;
    else if (o == "-j")
      jobs = std::max(1, std::atoi(v.c_str()));
    else if (o == "-t")
      timeout_s = std::atoi(v.c_str());
  }
  // An ignored signal stays ignored across exec, so the children inherit this: writing to a pipe
  // whose reader has gone gives them the error EPIPE instead of killing them.
  signal(SIGPIPE, SIG_IGN);
  const fs::path exe = fs::canonical("/proc/self/exe");
  // Goes up two levels from the program, so build/bench/bench_relay looks in build/tests/tools.
  // The path is absolute, which the receiver needs because it changes directory before the exec.
  const std::string tools = (exe.parent_path().parent_path() / "tests/tools").string();
  if (!fs::exists(tools + "/vzmodem") || !fs::exists(tools + "/zrelay")) {
    std::fprintf(stderr, "build the vzmodem and zrelay targets first (%s)\n", tools.c_str());
    return 2;
  }
  const Pair all_pairs[] = {
      {"szrz", "sz -> rz", false, false},
      {"oursrz", "our send -> rz", true, false},
      {"szours", "sz -> our receive", false, true},
      {"oursours", "our send -> our receive", true, true},
  };
  // Rows follow the order given with -p, and keys that match no pair are dropped.
  std::vector<Pair> pairs;
  for (auto& k : Split(pairs_arg))
    for (auto& p : all_pairs)
      if (p.key == k)
        pairs.push_back(p);
  std::vector<double> rates;
  for (auto& s : Split(rates_arg))
    rates.push_back(std::atof(s.c_str()));

  char tmpl[] = "/tmp/veltrin-relay-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  fs::path src = dir / "data.bin";
  {
    // The fixed seed gives the same file on every start of the benchmark, and random data leaves
    // nothing for compression to gain.
    std::mt19937_64 gen(11);
    std::ofstream f(src, std::ios::binary);
    // 131,072 words of 8 bytes make exactly 1 MiB, so each pass of the loop below writes one.
    std::vector<uint64_t> buf(1 << 17);
    for (long i = 0; i < mib; ++i) {
      for (auto& v : buf)
        v = gen();
      f.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size() * 8));
    }
  }
  const double bytes = double(mib) * 1048576.0;

  // Runs are interleaved: seed by seed, every pair and rate, so that a busy
  // spell of the machine falls on all rows alike.
  struct Job {
    // Indexes into pairs and rates, not values; the table at the end selects its rows by them.
    size_t pair, rate;
    unsigned seed;
    Result res;
  };
  // Filled completely before the workers start, since they hold references into it that a growing
  // vector would invalidate. The defaults give 10 seeds x 2 rates x 4 pairs = 80 jobs.
  std::vector<Job> list;
  for (int s = 1; s <= seeds; ++s)
    for (size_t ri = 0; ri < rates.size(); ++ri)
      for (size_t pi = 0; pi < pairs.size(); ++pi)
        list.push_back({pi, ri, unsigned(s), {}});
  const std::string load_before = Load();
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < jobs; ++w)
    workers.emplace_back([&, w] {
      // fetch_add hands each index to exactly one worker, so the results need no lock; they are
      // read only after the join. Each worker has a directory of its own because RunOne wipes it.
      for (size_t i; (i = next.fetch_add(1)) < list.size();) {
        Job& j = list[i];
        j.res = RunOne(pairs[j.pair], tools, src, dir / ("w" + std::to_string(w)), rates[j.rate],
                       j.seed, timeout_s);
      }
    });
  for (auto& t : workers)
    t.join();

  std::printf("%ld MiB through the damage relay, %d seeds, %d runs at a time, load %s before, %s "
              "after\n",
              mib, seeds, jobs, load_before.c_str(), Load().c_str());
  // The slowest run beside the median: a run that waited out a timeout
  // shows there.
  std::printf("%-24s %7s %12s %14s %12s %10s %8s %9s\n", "pair", "rate", "wire/file", "(min-max)",
              "back/file", "seconds", "slowest", "failures");
  for (size_t ri = 0; ri < rates.size(); ++ri)
    for (size_t pi = 0; pi < pairs.size(); ++pi) {
      std::vector<double> wire, secs, back;
      int fails = 0, hung = 0;
      for (auto& j : list) {
        if (j.pair != pi || j.rate != ri)
          continue;
        // Failed runs are only counted and reported on stderr. Their times and byte counts stay
        // out of the medians, the range and the slowest figure.
        if (!j.res.ok) {
          std::fprintf(stderr, "failed: %s at %.0e, seed %u: sender %d, receiver %d%s, %.1f s\n",
                       pairs[pi].name.c_str(), rates[ri], j.seed, j.res.send_status,
                       j.res.recv_status, j.res.hung ? ", hung" : "", j.res.secs);
          ++fails;
          hung += j.res.hung;
          continue;
        }
        std::fprintf(stderr, "%s at %.0e, seed %u: %.2f s\n", pairs[pi].name.c_str(), rates[ri],
                     j.seed, j.res.secs);
        // Bytes on the wire per byte of file: 2,306,867 bytes for a 2 MiB file print as 1.10x.
        wire.push_back(double(j.res.fwd) / bytes);
        back.push_back(double(j.res.back) / bytes);
        secs.push_back(j.res.secs);
      }
      char range[32] = "";
      if (!wire.empty())
        std::snprintf(range, sizeof range, "(%.2f-%.2f)",
                      *std::min_element(wire.begin(), wire.end()),
                      *std::max_element(wire.begin(), wire.end()));
      char failtext[32];
      std::snprintf(failtext, sizeof failtext, "%d/%d%s", fails, seeds, hung ? " hung" : "");
      std::printf("%-24s %7.0e %11.2fx %14s %11.4fx %10.2f %8.2f %9s\n", pairs[pi].name.c_str(),
                  rates[ri], Median(wire), range, Median(back), Median(secs),
                  secs.empty() ? 0.0 : *std::max_element(secs.begin(), secs.end()), failtext);
    }
  fs::remove_all(dir);
  return 0;
}
