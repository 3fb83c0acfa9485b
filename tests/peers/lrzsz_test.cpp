// Our Zmodem against lrzsz's sz and rz, over cross-connected pipes and over a
// pseudo-terminal, and through a relay that damages or cuts the stream.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "peers/pipe_pair.h"
#include "support/crc32.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
const std::string kTools = std::string(VELTRIN_BINARY_DIR) + "/tests/tools/";
const std::string kOurs = kTools + "vzmodem";
const std::string kRelay = kTools + "zrelay";
using veltest::RandomBytes;
using veltest::Side;
using veltest::Spawn;
using veltest::WaitChild;

struct Outcome {
  int a = 0, b = 0;
  std::string a_err, b_err;
};

// Runs a and b cross-connected by two pipes; with relay_args the stream from
// a to b passes through the relay.
Outcome RunPipes(const Side& a, const Side& b, const veltest::TempDir& tmp,
                 std::vector<std::string> relay_args = {}, int seconds = 40) {
  std::vector<std::string> relay;
  if (!relay_args.empty()) {
    relay = {kRelay};
    relay.insert(relay.end(), relay_args.begin(), relay_args.end());
  }
  Outcome o;
  std::tie(o.a, o.b) = veltest::RunCrossed(a, b, tmp, relay, seconds);
  o.a_err = veltest::TempDir::read(tmp.file("a.err"));
  o.b_err = veltest::TempDir::read(tmp.file("b.err"));
  return o;
}

// Runs a on the master side of a pseudo-terminal and b on its slave side.
Outcome RunPty(const Side& a, const Side& b, const veltest::TempDir& tmp, int seconds = 40) {
  int master = -1, slave = -1;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t {};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  std::string ea = tmp.file("a.err"), eb = tmp.file("b.err");
  pid_t pa = Spawn(a, master, master, ea);
  pid_t pb = Spawn(b, slave, slave, eb);
  close(slave);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  Outcome o;
  o.b = WaitChild(pb, deadline);
  o.a = WaitChild(pa, deadline + std::chrono::seconds(3));
  close(master);
  o.a_err = veltest::TempDir::read(ea);
  o.b_err = veltest::TempDir::read(eb);
  return o;
}

// The bytes the relay passed (its "bytes N" line), -1 when it wrote none.
long long RelayBytes(const veltest::TempDir& tmp) {
  std::string err = veltest::TempDir::read(tmp.file("relay.err"));
  auto at = err.rfind("bytes ");
  return at == std::string::npos ? -1 : std::atoll(err.c_str() + at + 6);
}

struct Files {
  std::vector<std::string> names;
  std::vector<std::string> paths;
  std::vector<std::string> data;
};

Files MakeFiles(const veltest::TempDir& tmp, const std::vector<size_t>& sizes) {
  Files f;
  unsigned seed = 1;
  for (size_t n : sizes) {
    std::string name = "f" + std::to_string(n) + ".bin";
    f.names.push_back(name);
    f.data.push_back(RandomBytes(n, seed++));
    f.paths.push_back(tmp.write("src/" + name, f.data.back()));
  }
  fs::create_directories(tmp.path() / "dst");
  return f;
}

void ExpectReceived(const veltest::TempDir& tmp, const Files& f, const Outcome& o) {
  for (size_t i = 0; i < f.names.size(); ++i) {
    // A file that never arrived reads as "" too: an empty one must exist.
    if (!fs::is_regular_file(tmp.path() / "dst" / f.names[i])) {
      ADD_FAILURE() << f.names[i] << " was not received\n" << o.a_err << "\n" << o.b_err;
      continue;
    }
    std::string got = veltest::TempDir::read(tmp.file("dst/" + f.names[i]));
    EXPECT_EQ(got.size(), f.data[i].size()) << f.names[i] << "\n" << o.a_err << "\n" << o.b_err;
    EXPECT_TRUE(got == f.data[i]) << f.names[i];
  }
}

const std::vector<size_t> kAllSizes = {0, 1, 1024, 1 << 20, 20 << 20};
const std::vector<size_t> kSmallSizes = {0, 1, 1024, 1 << 20};

Side OurSend(const Files& f, std::vector<std::string> opts = {}) {
  Side s{{kOurs, "send", "-w", "36"}, ""};
  s.argv.insert(s.argv.end(), opts.begin(), opts.end());
  s.argv.insert(s.argv.end(), f.paths.begin(), f.paths.end());
  return s;
}
Side OurReceive(const veltest::TempDir& tmp, std::vector<std::string> opts = {}) {
  Side s{{kOurs, "receive", "-w", "36"}, ""};
  s.argv.insert(s.argv.end(), opts.begin(), opts.end());
  s.argv.push_back(tmp.file("dst"));
  return s;
}
Side Sz(const Files& f, std::vector<std::string> opts) {
  Side s{{"sz", "-q"}, ""};
  s.argv.insert(s.argv.end(), opts.begin(), opts.end());
  s.argv.insert(s.argv.end(), f.paths.begin(), f.paths.end());
  return s;
}
Side Rz(const veltest::TempDir& tmp, std::vector<std::string> opts) {
  Side s{{"rz", "-q", "-y"}, tmp.file("dst")};
  s.argv.insert(s.argv.end(), opts.begin(), opts.end());
  return s;
}

// Our batch to rz and from sz, with every option the peers offer that
// changes the wire: escaping, 8 KB blocks, a window, CRC-16.
TEST(LrzszPipes, BatchesBothWays) {
  struct Case {
    const char* what;
    bool we_send;
    std::vector<std::string> peer_opts;
    std::vector<std::string> our_opts;
    bool big;
  } cases[] = {
      {"our send to rz", true, {}, {}, true},
      {"our send to rz -e", true, {"-e"}, {}, false},
      {"our 8K send to rz", true, {}, {"-8"}, false},
      {"sz to our receive", false, {}, {}, true},
      {"sz -8", false, {"-8"}, {}, false},
      {"sz -e", false, {"-e"}, {}, false},
      {"sz -w 4096", false, {"-w", "4096"}, {}, false},
      {"sz -o (CRC-16)", false, {"-o"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir tmp;
    Files f = MakeFiles(tmp, c.big ? kAllSizes : kSmallSizes);
    Outcome o = c.we_send ? RunPipes(OurSend(f, c.our_opts), Rz(tmp, c.peer_opts), tmp)
                          : RunPipes(Sz(f, c.peer_opts), OurReceive(tmp, c.our_opts), tmp);
    EXPECT_EQ(o.a, 0) << o.a_err;
    EXPECT_EQ(o.b, 0) << o.b_err;
    ExpectReceived(tmp, f, o);
  }
}

TEST(LrzszPty, BothWays) {
  for (bool we_send : {true, false}) {
    SCOPED_TRACE(we_send ? "our send to rz" : "sz to our receive");
    veltest::TempDir tmp;
    Files f = MakeFiles(tmp, {1, 1 << 20});
    Outcome o =
        we_send ? RunPty(OurSend(f), Rz(tmp, {}), tmp) : RunPty(OurReceive(tmp), Sz(f, {}), tmp);
    EXPECT_EQ(o.a, 0) << o.a_err;
    EXPECT_EQ(o.b, 0) << o.b_err;
    ExpectReceived(tmp, f, o);
  }
}

// sz -r onto a partial file continues at its end: what was there is kept and
// our log shows the resume offset.
TEST(LrzszPipes, ResumeOntoPartialFile) {
  veltest::TempDir tmp;
  Files f = MakeFiles(tmp, {300000});
  tmp.write("dst/" + f.names[0], f.data[0].substr(0, 100000));
  Outcome o = RunPipes(Sz(f, {"-r"}), OurReceive(tmp), tmp);
  EXPECT_EQ(o.b, 0) << o.b_err;
  ExpectReceived(tmp, f, o);
  EXPECT_NE(o.b_err.find(" 100000\n"), std::string::npos) << o.b_err;
}

using veltest::Crc32;

// The hex word that follows the text in rz's trace, -1 when it is not there.
long long TracedHex(const std::string& trace, const std::string& text) {
  auto at = trace.find(text);
  return at == std::string::npos ? -1 : std::strtoll(trace.c_str() + at + text.size(), nullptr, 16);
}

// rz --crc-check asks our sender with ZCRC for the CRC-32 of as many bytes as
// its copy holds: the answer is that of the file's first bytes, the same
// lrzsz's own sender gives, and the file ends whole.
TEST(LrzszPipes, FileCrcAnswerToRz) {
  for (size_t held : {100000u, 300000u}) {
    SCOPED_TRACE("rz holds " + std::to_string(held) + " bytes");
    std::vector<long long> answers;
    for (bool ours : {true, false}) {
      veltest::TempDir tmp;
      Files f = MakeFiles(tmp, {300000});
      tmp.write("dst/" + f.names[0], f.data[0].substr(0, held));
      Side rz = Rz(tmp, {"-vvv", "--crc-check", "-r"});
      Outcome o = ours ? RunPipes(OurSend(f, {"-r"}), rz, tmp) : RunPipes(Sz(f, {"-r"}), rz, tmp);
      EXPECT_EQ(o.a, 0) << o.a_err;
      EXPECT_EQ(o.b, 0) << o.b_err;
      ExpectReceived(tmp, f, o);
      EXPECT_EQ(TracedHex(o.b_err, "zshhdr: ZCRC "), (long long)held) << o.b_err;
      answers.push_back(TracedHex(o.b_err, "zgethdr: ZCRC "));
    }
    EXPECT_EQ(answers[0], (long long)Crc32(RandomBytes(300000, 1).substr(0, held)));
    EXPECT_EQ(answers[0], answers[1]) << "ours against sz's";
  }
}

// A command from sz -c is refused with ZNAK and never run: sz gives up.
TEST(LrzszPipes, CommandIsRefused) {
  veltest::TempDir tmp;
  fs::create_directories(tmp.path() / "dst");
  std::string marker = tmp.file("ran");
  Side sz{{"sz", "-vvvv", "-c", "touch " + marker}, ""};
  Outcome o = RunPipes(sz, OurReceive(tmp), tmp, {}, 20);
  EXPECT_NE(o.a, 0) << "sz was told the command ran\n" << o.a_err;
  EXPECT_NE(o.a, -1) << "sz did not end\n" << o.a_err;
  EXPECT_NE(o.a_err.find("Got ZNAK"), std::string::npos) << o.a_err;
  EXPECT_EQ(o.a_err.find("ZCOMPL"), std::string::npos) << o.a_err;
  EXPECT_NE(o.b, -1) << "our receive did not end\n" << o.b_err;
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "dst"));
}

// A damaged stream still delivers every byte; the sender's blocks shrink and
// grow again.
TEST(LrzszFaults, DamagedStreamRecovers) {
  struct Case {
    const char* what;
    bool we_send;
  } cases[] = {{"our send through the relay to rz", true}, {"sz through the relay to us", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir tmp;
    Files f = MakeFiles(tmp, {200000});
    // The damage ends half-way, so the blocks have the rest of the file to
    // grow back whatever the timing of the last repositioning.
    Outcome o = c.we_send ? RunPipes(OurSend(f), Rz(tmp, {}), tmp, {"20000", "100000"})
                          : RunPipes(Sz(f, {}), OurReceive(tmp), tmp, {"20000"});
    EXPECT_EQ(o.a, 0) << o.a_err;
    EXPECT_EQ(o.b, 0) << o.b_err;
    ExpectReceived(tmp, f, o);
    if (c.we_send) {
      int lo = 0, hi = 0;
      auto at = o.a_err.find("blocks ");
      ASSERT_NE(at, std::string::npos);
      sscanf(o.a_err.c_str() + at, "blocks %d %d", &lo, &hi);
      EXPECT_LT(lo, 1024);
      EXPECT_EQ(hi, 1024);
    }
  }
}

// A line cut in the middle leaves a partial file that the next transfer with
// recovery resumes.
TEST(LrzszFaults, CutLineThenResume) {
  veltest::TempDir tmp;
  Files f = MakeFiles(tmp, {1 << 20});
  Outcome cut = RunPipes(Sz(f, {}), OurReceive(tmp, {"-r"}), tmp, {"4096", "cut"}, 20);
  EXPECT_NE(cut.b, 0);
  auto partial = fs::file_size(tmp.path() / "dst" / f.names[0]);
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, f.data[0].size());
  Outcome o = RunPipes(Sz(f, {}), OurReceive(tmp, {"-r"}), tmp);
  EXPECT_EQ(o.b, 0) << o.b_err;
  ExpectReceived(tmp, f, o);
  EXPECT_NE(o.b_err.find(" " + std::to_string(partial) + "\n"), std::string::npos) << o.b_err;
}

// 8 KB subpackets: our receiver takes them from sz -8 and from our own 8K
// sender without asking for anything again (the line carries about the file
// once), and our 8K sender against a receiver that takes only 1 KB comes down
// to 1 KB blocks and stays there.
TEST(LrzszPipes, EightKilobyteSubpackets) {
  struct Case {
    const char* what;
    bool sz;
    std::vector<std::string> recv_opts;
    double most; // wire bytes per file byte
    int last_block;
  } cases[] = {
      {"sz -8 to our receive", true, {}, 1.05, 0},
      {"our 8K send to our receive", false, {}, 1.05, 8192},
      {"our 8K send to a 1 KB receiver", false, {"-l", "1024"}, 1.2, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir tmp;
    Files f = MakeFiles(tmp, {1 << 20, 3000000});
    Outcome o = RunPipes(c.sz ? Sz(f, {"-8"}) : OurSend(f, {"-8"}), OurReceive(tmp, c.recv_opts),
                         tmp, {"-r", "0"});
    EXPECT_EQ(o.a, 0) << o.a_err;
    EXPECT_EQ(o.b, 0) << o.b_err;
    ExpectReceived(tmp, f, o);
    const long long wire = RelayBytes(tmp);
    EXPECT_GT(wire, 0);
    EXPECT_LT(double(wire), c.most * double((1 << 20) + 3000000));
    if (c.last_block) {
      auto at = o.a_err.find("blocks ");
      ASSERT_NE(at, std::string::npos);
      int lo = 0, hi = 0;
      sscanf(o.a_err.c_str() + at, "blocks %d %d", &lo, &hi);
      EXPECT_EQ(hi, c.last_block);
    }
  }
}

// A noisy line (a bit flipped in 10,000 bytes at seeded places) in either
// direction of the data: the transfer completes byte for byte and neither
// side gives up, whatever the flips hit (a lost ZDATA header leaves both
// sides waiting until the receiver asks again; a late answer to a ZRPOS
// floods rz with stale data until it aborts).
TEST(LrzszFaults, NoisyLineCompletes) {
  struct Case {
    const char* what;
    bool we_send;
    const char* rate;
    std::vector<size_t> sizes;
  } cases[] = {
      {"sz through the relay to us", false, "1e-4", {1 << 20, 100000}},
      {"our send through the relay to rz", true, "1e-4", {300000, 100000}},
      {"our send through the relay to rz, longer stretches", true, "1e-5", {2 << 20}},
  };
  for (const auto& c : cases) {
    for (const char* seed : {"1", "2", "3", "4", "5", "6"}) {
      SCOPED_TRACE(std::string(c.what) + ", seed " + seed);
      veltest::TempDir tmp;
      Files f = MakeFiles(tmp, c.sizes);
      std::vector<std::string> relay = {"-r", c.rate, "-s", seed};
      // Our receiver waits as long as it does on a real line.
      Outcome o = c.we_send ? RunPipes(OurSend(f), Rz(tmp, {}), tmp, relay, 100)
                            : RunPipes(Sz(f, {}), OurReceive(tmp, {"-w", "1092"}), tmp, relay, 100);
      EXPECT_EQ(o.a, 0) << o.a_err;
      EXPECT_EQ(o.b, 0) << o.b_err;
      ExpectReceived(tmp, f, o);
    }
  }
}

// What the receiver does with names and file options from the sender: a
// rename request keeps the old file, honoured directories that do not exist
// yet are made inside the receive directory, and links (a directory or the
// final name) are never followed.  A refused file never ends the batch.
TEST(LrzszPipes, ReceivedNamesAndOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> sz_args; // run in src/
    std::vector<std::string> our_opts;
    std::function<void(const veltest::TempDir&)> setup, check;
  } cases[] = {
      {"sz -E keeps the existing file",
       {"-E", "a.txt", "y.txt"},
       {},
       [](const veltest::TempDir& t) { t.write("dst/a.txt", "old"); },
       [](const veltest::TempDir& t) {
         EXPECT_EQ(veltest::TempDir::read(t.file("dst/a.txt")), "old");
         EXPECT_EQ(veltest::TempDir::read(t.file("dst/a.txt.1")), "new a");
       }},
      {"directories that do not exist are made",
       {"-f", "d1/d2/x.txt", "y.txt"},
       {"-i"},
       nullptr,
       [](const veltest::TempDir& t) {
         EXPECT_EQ(veltest::TempDir::read(t.file("dst/d1/d2/x.txt")), "deep x");
       }},
      {"a linked directory is not followed",
       {"-f", "d1/x.txt", "y.txt"},
       {"-i"},
       [](const veltest::TempDir& t) {
         fs::create_directory_symlink("../outside", t.path() / "dst/d1");
       },
       [](const veltest::TempDir& t) { EXPECT_FALSE(fs::exists(t.path() / "outside/x.txt")); }},
      {"a linked final name is refused",
       {"a.txt", "y.txt"},
       {},
       [](const veltest::TempDir& t) {
         fs::create_symlink("../outside/t", t.path() / "dst/a.txt");
       },
       [](const veltest::TempDir& t) {
         EXPECT_FALSE(fs::exists(t.path() / "outside/t"));
         EXPECT_TRUE(fs::is_symlink(t.path() / "dst/a.txt"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir tmp;
    tmp.write("src/a.txt", "new a");
    tmp.write("src/y.txt", "y");
    tmp.write("src/d1/x.txt", "x");
    tmp.write("src/d1/d2/x.txt", "deep x");
    fs::create_directories(tmp.path() / "dst");
    fs::create_directories(tmp.path() / "outside");
    if (c.setup)
      c.setup(tmp);
    Side sz{{"sz", "-q"}, tmp.file("src")};
    sz.argv.insert(sz.argv.end(), c.sz_args.begin(), c.sz_args.end());
    Outcome o = RunPipes(sz, OurReceive(tmp, c.our_opts), tmp, {}, 30);
    EXPECT_EQ(o.a, 0) << o.a_err;
    EXPECT_EQ(o.b, 0) << o.b_err;
    // The batch went on to its last file.
    EXPECT_EQ(veltest::TempDir::read(tmp.file("dst/y.txt")), "y") << o.b_err;
    c.check(tmp);
  }
}

} // namespace
