// Our Xmodem and Ymodem against lrzsz's sx/rx and sb/rb over cross-connected
// pipes, through a relay that damages the stream, and against small peers of
// our own for what lrzsz never does (ask for "G", send only checksums).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "peers/pipe_pair.h"
#include "support/tempdir.h"

namespace {

const std::string kTools = std::string(VELTRIN_BINARY_DIR) + "/tests/tools/";
const std::string kOurs = kTools + "vzmodem";
const std::string kRelay = kTools + "zrelay";
using veltest::RandomBytes;
using veltest::Side;
using veltest::Spawn;
using veltest::WaitChild;

// Runs a and b cross-connected; with a relay the stream from a to b passes
// through it.  Returns the exit statuses.
std::pair<int, int> RunPair(const Side& a, const Side& b, const veltest::TempDir& tmp,
                            const std::string& relay_every = "", int seconds = 60) {
  const std::vector<std::string> relay = relay_every.empty()
                                             ? std::vector<std::string>{}
                                             : std::vector<std::string>{kRelay, relay_every};
  return veltest::RunCrossed(a, b, tmp, relay, seconds);
}

std::string Padded(const std::string& s, size_t block) {
  std::string p = s;
  while (p.size() % block)
    p += '\x1a';
  return p;
}

// "" when equal, else where the two first differ (files are binary).
std::string Diff(const std::string& got, const std::string& want) {
  if (got == want)
    return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i])
    ++i;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) +
         ", first difference at " + std::to_string(i);
}

// ---------------------------------------------------------------- Xmodem

struct XCase {
  const char* name;
  bool ours_send;
  std::vector<std::string> ours; // protocol options
  std::vector<std::string> peer; // lrzsz program and options, before the file
  size_t block;                  // padding the receiver keeps
};

TEST(LrzszXmodem, BothWaysEveryVariant) {
  const std::vector<XCase> cases = {
      {"ours checksum to rx", true, {"-p", "x"}, {"rx"}, 128},
      {"ours CRC to rx -c", true, {"-p", "xc"}, {"rx", "-c"}, 128},
      {"ours 1K to rx -c", true, {"-p", "x1k"}, {"rx", "-c"}, 1024},
      {"sx to ours checksum", false, {"-p", "x"}, {"sx"}, 128},
      {"sx to ours CRC", false, {"-p", "xc"}, {"sx"}, 128},
      {"sx -k to ours 1K", false, {"-p", "x1k"}, {"sx", "-k"}, 1024},
      // sx has no streaming: it sends one block on "G" and waits for its ACK.
      {"sx -k to ours 1K-G", false, {"-p", "x1kg"}, {"sx", "-k"}, 1024},
  };
  const std::string data = RandomBytes(3000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltest::TempDir tmp;
    std::string src = tmp.write("src/data.bin", data);
    std::string dst = tmp.file("data.out");
    Side ours{{kOurs, c.ours_send ? "send" : "receive"}, ""};
    ours.argv.insert(ours.argv.end(), c.ours.begin(), c.ours.end());
    ours.argv.push_back(c.ours_send ? src : dst);
    // rx takes only a name below its own directory.
    Side peer{c.peer, tmp.path().string()};
    peer.argv.push_back(c.ours_send ? "data.out" : src);
    auto [a, b] = c.ours_send ? RunPair(ours, peer, tmp) : RunPair(peer, ours, tmp);
    EXPECT_EQ(a, 0) << veltest::TempDir::read(tmp.file("a.err"));
    EXPECT_EQ(b, 0) << veltest::TempDir::read(tmp.file("b.err"));
    // Xmodem moves whole blocks: the receiver keeps the sender's padding.
    EXPECT_EQ(Diff(veltest::TempDir::read(dst), Padded(data, c.block)), "");
  }
}

TEST(LrzszXmodem, DamagedLineCrcFileArrivesWhole) {
  veltest::TempDir tmp;
  const std::string data = RandomBytes(12000, 9);
  std::string src = tmp.write("data.bin", data);
  std::string dst = tmp.file("data.out");
  auto [a, b] = RunPair({{"sx", src}, ""}, {{kOurs, "receive", "-p", "xc", "-b", "18", dst}, ""},
                        tmp, "2500");
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(Diff(veltest::TempDir::read(dst), Padded(data, 128)), "");
}

// ---------------------------------------------------------------- Ymodem

struct YFile {
  const char* name;
  size_t size;
};
const std::vector<YFile> kBatch = {{"a.bin", 5000}, {"empty.bin", 0}, {"k.bin", 1024}};

void WriteBatch(const veltest::TempDir& tmp, std::vector<std::string>& names) {
  unsigned seed = 1;
  for (const auto& f : kBatch) {
    tmp.write(std::string("src/") + f.name, RandomBytes(f.size, seed++));
    names.push_back(f.name);
  }
}

void ExpectBatch(const veltest::TempDir& tmp, const std::string& dir) {
  for (const auto& f : kBatch) {
    SCOPED_TRACE(f.name);
    // A file that never arrived reads as "" too: the empty one must exist.
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.file(dir + "/" + f.name))) << "not received";
    EXPECT_EQ(Diff(veltest::TempDir::read(tmp.file(dir + "/" + f.name)),
                   veltest::TempDir::read(tmp.file(std::string("src/") + f.name))),
              "");
  }
}

TEST(LrzszYmodem, BatchesBothWaysAndStreaming) {
  struct Case {
    const char* name;
    bool ours_send;
    const char* proto;
    const char* relay;
  };
  const std::vector<Case> cases = {
      {"ours to rb", true, "y", ""},
      {"sb to ours", false, "y", ""},
      {"sb to ours Ymodem-G", false, "yg", ""},
      {"sb to ours over a damaged line", false, "y", "3000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltest::TempDir tmp;
    std::vector<std::string> names;
    WriteBatch(tmp, names);
    tmp.write("dst/.keep", "");
    std::pair<int, int> r;
    if (c.ours_send) {
      Side ours{{kOurs, "send", "-p", c.proto, "-b", "18"}, tmp.file("src")};
      ours.argv.insert(ours.argv.end(), names.begin(), names.end());
      r = RunPair(ours, {{"rb"}, tmp.file("dst")}, tmp, c.relay);
    } else {
      Side peer{{"sb"}, tmp.file("src")};
      peer.argv.insert(peer.argv.end(), names.begin(), names.end());
      r = RunPair(peer, {{kOurs, "receive", "-p", c.proto, "-b", "18", tmp.file("dst")}, ""}, tmp,
                  c.relay);
    }
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.second, 0);
    ExpectBatch(tmp, "dst");
  }
}

// Many small files: each file's end and the next file's start meet in one
// read (the receiver's ACK and its "C"), and every file arrives as it was.
TEST(LrzszYmodem, BatchOfManySmallFiles) {
  for (bool to_rb : {true, false}) {
    SCOPED_TRACE(to_rb ? "ours to rb" : "ours to ours");
    veltest::TempDir tmp;
    std::vector<std::string> names;
    for (int i = 0; i < 20; ++i) {
      names.push_back("f" + std::to_string(i) + ".bin");
      tmp.write("src/" + names.back(), RandomBytes(size_t(100 + 397 * i), unsigned(40 + i)));
    }
    tmp.write("dst/.keep", "");
    // A "C" left unread would cost the sender its handshake wait, here made
    // longer than the whole run may take.
    Side ours{{kOurs, "send", "-p", "y", "-w", "3000"}, tmp.file("src")};
    ours.argv.insert(ours.argv.end(), names.begin(), names.end());
    Side rx = to_rb ? Side{{"rb"}, tmp.file("dst")}
                    : Side{{kOurs, "receive", "-p", "y", tmp.file("dst")}, ""};
    auto [a, b] = RunPair(ours, rx, tmp, "", 120);
    EXPECT_EQ(a, 0) << veltest::TempDir::read(tmp.file("a.err"));
    EXPECT_EQ(b, 0) << veltest::TempDir::read(tmp.file("b.err"));
    for (const auto& n : names)
      EXPECT_EQ(Diff(veltest::TempDir::read(tmp.file("dst/" + n)),
                     veltest::TempDir::read(tmp.file("src/" + n))),
                "")
          << n;
  }
}

// A receive directory holding links (to a file and to a directory outside),
// a file where a sent path wants a directory, a path whose directory is not
// there yet, and a name taken both plain and "$"-renamed: nothing is written
// outside, nothing there is overwritten, and the batch goes on to its end.
TEST(LrzszYmodem, LinksAndNamesInTheWayOfAReceivedBatch) {
  namespace fs = std::filesystem;
  veltest::TempDir tmp;
  const std::string out = fs::canonical(tmp.path()).string() + "/outside";
  tmp.write("outside/victim.txt", "keep me");
  tmp.write("dst/plain", "a file, not a directory");
  tmp.write("dst/e.bin", "the first e.bin");
  tmp.write("dst/$.bin", "the renamed one before");
  // A link to nothing yet: opening it to create would make the file outside.
  fs::create_symlink(out + "/planted.bin", tmp.file("dst/a.bin"));
  fs::create_symlink(out, tmp.file("dst/sub"));
  const std::vector<std::string> names = {"a.bin", "sub/b.bin", "plain/c.bin", "new/deeper/d.bin",
                                          "e.bin", "f.bin"};
  unsigned seed = 7;
  for (const auto& n : names)
    tmp.write("src/" + n, RandomBytes(3000, seed++));
  Side peer{{"sb", "-f"}, tmp.file("src")};
  peer.argv.insert(peer.argv.end(), names.begin(), names.end());
  auto [a, b] = RunPair(
      peer, {{kOurs, "receive", "-p", "y", "-b", "18", "-i", tmp.file("dst")}, ""}, tmp, "", 120);
  const std::string errs =
      veltest::TempDir::read(tmp.file("a.err")) + veltest::TempDir::read(tmp.file("b.err"));
  EXPECT_EQ(a, 0) << errs;
  // Outside: as it was.
  EXPECT_EQ(veltest::TempDir::read(out + "/victim.txt"), "keep me");
  std::vector<std::string> outside;
  for (const auto& e : fs::directory_iterator(out))
    outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"victim.txt"}) << errs;
  // What was in the way stays.
  EXPECT_TRUE(fs::is_symlink(tmp.file("dst/a.bin")));
  EXPECT_TRUE(fs::is_symlink(tmp.file("dst/sub")));
  EXPECT_EQ(veltest::TempDir::read(tmp.file("dst/plain")), "a file, not a directory");
  EXPECT_EQ(veltest::TempDir::read(tmp.file("dst/e.bin")), "the first e.bin");
  EXPECT_EQ(veltest::TempDir::read(tmp.file("dst/$.bin")), "the renamed one before");
  // A missing directory is made; a taken name finds a free one; and the
  // files after those passed over still came.
  for (const auto& [got, sent] : std::vector<std::pair<std::string, std::string>>{
           {"dst/new/deeper/d.bin", "src/new/deeper/d.bin"},
           {"dst/$.bin.1", "src/e.bin"},
           {"dst/f.bin", "src/f.bin"}})
    EXPECT_EQ(Diff(veltest::TempDir::read(tmp.file(got)), veltest::TempDir::read(tmp.file(sent))),
              "")
        << got << "\n"
        << errs;
}

// Xmodem names its file locally; a link under that name (to a file outside
// or to a name not there yet) is never written through.
TEST(LrzszXmodem, ALinkUnderTheNameIsNotWrittenThrough) {
  namespace fs = std::filesystem;
  veltest::TempDir tmp;
  tmp.write("outside/victim.txt", "keep me");
  tmp.write("src/x.bin", RandomBytes(2000, 3));
  tmp.write("dst/.keep", "");
  fs::create_symlink(tmp.file("outside/victim.txt"), tmp.file("dst/x.bin"));
  fs::create_symlink(tmp.file("outside/planted.bin"), tmp.file("dst/y.bin"));
  for (const char* name : {"x.bin", "y.bin"}) {
    SCOPED_TRACE(name);
    RunPair({{"sx", "x.bin"}, tmp.file("src")},
            {{kOurs, "receive", "-p", "xc", "-b", "18", tmp.file(std::string("dst/") + name)}, ""},
            tmp, "", 60);
    EXPECT_TRUE(fs::is_symlink(tmp.file(std::string("dst/") + name)));
  }
  EXPECT_EQ(veltest::TempDir::read(tmp.file("outside/victim.txt")), "keep me");
  EXPECT_FALSE(fs::exists(tmp.file("outside/planted.bin")));
}

// sx that cannot open its file sends nothing: the receive fails and leaves
// no empty file of the name where uploads go.
TEST(LrzszXmodem, ASenderWithoutItsFileLeavesNoEmptyFile) {
  namespace fs = std::filesystem;
  veltest::TempDir tmp;
  tmp.write("src/.keep", "");
  tmp.write("dst/.keep", "");
  auto [a, b] = RunPair(
      {{"sx", "missing.bin"}, tmp.file("src")},
      {{kOurs, "receive", "-p", "xc", "-b", "5", "-w", "5", tmp.file("dst/missing.bin")}, ""}, tmp,
      "", 60);
  EXPECT_NE(a, 0) << "sx sent a file it has not";
  EXPECT_NE(b, 0) << "the receive was taken as done";
  EXPECT_FALSE(fs::exists(tmp.file("dst/missing.bin")))
      << veltest::TempDir::read(tmp.file("b.err"));
}

TEST(LrzszYmodem, OurStreamingPairs) {
  for (const char* proto : {"yg", "x1kg"}) {
    SCOPED_TRACE(proto);
    veltest::TempDir tmp;
    const bool batch = std::string(proto) == "yg";
    const std::string data = RandomBytes(7000, 3);
    tmp.write("src/a.bin", data);
    tmp.write("dst/.keep", "");
    Side tx{{kOurs, "send", "-p", proto, "a.bin"}, tmp.file("src")};
    Side rx{{kOurs, "receive", "-p", proto, batch ? tmp.file("dst") : tmp.file("dst/a.bin")}, ""};
    auto [a, b] = RunPair(tx, rx, tmp);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(
        Diff(veltest::TempDir::read(tmp.file("dst/a.bin")), batch ? data : Padded(data, 1024)), "");
  }
}

// ---------------------------------------------------------------- own peers

// Reads one byte within ms; -1 on time-out or end.
int ReadByte(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0)
    return -1;
  uint8_t b;
  return read(fd, &b, 1) == 1 ? b : -1;
}

bool ReadExactly(int fd, uint8_t* buf, size_t n, int ms) {
  for (size_t i = 0; i < n; ++i) {
    int c = ReadByte(fd, ms);
    if (c < 0)
      return false;
    buf[i] = uint8_t(c);
  }
  return true;
}

// A sender that knows only the checksum: it ignores "C" and starts on NAK.
TEST(OwnPeers, CrcReceiverFallsBackToChecksum) {
  veltest::TempDir tmp;
  const std::string data = RandomBytes(300, 5);
  std::string dst = tmp.file("data.out");
  int to_us[2], from_us[2];
  ASSERT_EQ(pipe(to_us), 0);
  ASSERT_EQ(pipe(from_us), 0);
  veltest::ProcessGuard started;
  pid_t pid = started.Add(Spawn({kOurs, "receive", "-p", "xc", "-w", "3", dst}, "", to_us[0],
                                from_us[1], tmp.file("ours.err")));
  close(to_us[0]);
  close(from_us[1]);
  int cs = 0, c = 0;
  while ((c = ReadByte(from_us[0], 3000)) == 'C')
    ++cs;
  EXPECT_GE(cs, 4);
  ASSERT_EQ(c, 0x15);
  size_t blocks = (data.size() + 127) / 128;
  for (size_t n = 0; n < blocks; ++n) {
    uint8_t blk[132];
    blk[0] = 0x01;
    blk[1] = uint8_t(n + 1);
    blk[2] = uint8_t(254 - n);
    uint8_t sum = 0;
    for (size_t i = 0; i < 128; ++i) {
      size_t at = n * 128 + i;
      blk[3 + i] = at < data.size() ? uint8_t(data[at]) : 0x1a;
      sum = uint8_t(sum + blk[3 + i]);
    }
    blk[131] = sum;
    ASSERT_EQ(write(to_us[1], blk, sizeof blk), ssize_t(sizeof blk));
    ASSERT_EQ(ReadByte(from_us[0], 3000), 0x06);
  }
  for (int i = 0; i < 3 && c != 0x06; ++i) {
    uint8_t eot = 0x04;
    ASSERT_EQ(write(to_us[1], &eot, 1), 1);
    c = ReadByte(from_us[0], 3000);
  }
  EXPECT_EQ(c, 0x06);
  close(to_us[1]);
  EXPECT_EQ(WaitChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);
  close(from_us[0]);
  EXPECT_EQ(Diff(veltest::TempDir::read(dst), Padded(data, 128)), "");
}

// A streaming receiver: asks for "G", never acknowledges a block, and puts
// one CAN of line noise on the line; the sender streams on to the end.
TEST(OwnPeers, StreamingSenderIgnoresOneNoiseCan) {
  veltest::TempDir tmp;
  const std::string data = RandomBytes(4000, 6);
  std::string src = tmp.write("data.bin", data);
  int to_us[2], from_us[2];
  ASSERT_EQ(pipe(to_us), 0);
  ASSERT_EQ(pipe(from_us), 0);
  veltest::ProcessGuard started;
  pid_t pid = started.Add(
      Spawn({kOurs, "send", "-p", "x1kg", src}, "", to_us[0], from_us[1], tmp.file("ours.err")));
  close(to_us[0]);
  close(from_us[1]);
  uint8_t g = 'G', can = 0x18, ack = 0x06;
  // The sender drops what came before it started: ask until it answers.  A
  // streaming sender takes anything but a CAN after a block as the end, so a
  // second "G" may go only when the first surely went unheard, as a real
  // receiver waits seconds before it asks again.
  int start = -1;
  for (int i = 0; i < 10 && start < 0; ++i) {
    ASSERT_EQ(write(to_us[1], &g, 1), 1);
    start = ReadByte(from_us[0], 5000);
  }
  std::string got;
  for (int n = 1;; ++n) {
    if (n > 1)
      start = ReadByte(from_us[0], 3000);
    if (start == 0x04)
      break;
    ASSERT_EQ(start, 0x02);
    uint8_t blk[1028];
    ASSERT_TRUE(ReadExactly(from_us[0], blk, sizeof blk, 3000));
    EXPECT_EQ(blk[0], uint8_t(n));
    got.append(reinterpret_cast<char*>(blk + 2), 1024);
    if (n == 1) {
      ASSERT_EQ(write(to_us[1], &can, 1), 1);
    }
  }
  ASSERT_EQ(write(to_us[1], &ack, 1), 1);
  EXPECT_EQ(WaitChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 0);
  close(to_us[1]);
  close(from_us[0]);
  EXPECT_EQ(Diff(got, Padded(data, 1024)), "");
}

// ---------------------------------------------------------------- scripted senders
// A sender written out byte by byte, for what lrzsz never does on purpose.

uint16_t Crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= uint16_t(p[i]) << 8;
    for (int b = 0; b < 8; ++b)
      crc = crc & 0x8000 ? uint16_t((crc << 1) ^ 0x1021) : uint16_t(crc << 1);
  }
  return crc;
}

// A 128-byte block; comp is the complement byte as sent.
std::string Block128(uint8_t num, const std::string& data, bool crc, int comp = -1,
                     char pad = '\x1a') {
  std::string b(3, '\0');
  b[0] = 0x01;
  b[1] = char(num);
  b[2] = char(comp < 0 ? 255 - num : comp);
  std::string body = data.substr(0, 128);
  body.resize(128, pad);
  b += body;
  const auto* u = reinterpret_cast<const uint8_t*>(body.data());
  if (crc) {
    uint16_t c = Crc16(u, 128);
    b += char(c >> 8);
    b += char(c & 0xff);
  } else {
    uint8_t sum = 0;
    for (int i = 0; i < 128; ++i)
      sum = uint8_t(sum + u[i]);
    b += char(sum);
  }
  return b;
}

struct Scripted {
  // A case that failed half-way leaves no receiver running.
  veltest::ProcessGuard started;
  int to_us = -1, from_us = -1;
  pid_t pid = -1;
  Scripted(const std::vector<std::string>& argv, const veltest::TempDir& tmp) {
    int a[2], b[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(b), 0);
    pid = started.Add(Spawn(argv, "", a[0], b[1], tmp.file("ours.err")));
    close(a[0]);
    close(b[1]);
    to_us = a[1];
    from_us = b[0];
  }
  ~Scripted() {
    if (to_us >= 0)
      close(to_us);
    if (from_us >= 0)
      close(from_us);
  }
  void Send(const std::string& bytes) {
    EXPECT_EQ(write(to_us, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The receiver's next byte; -1 after ms of silence.
  int Reply(int ms = 5000) { return ReadByte(from_us, ms); }
  // The receiver's start request ("C" or NAK).
  int Start() { return Reply(); }
  int Finish(int seconds = 30) {
    return WaitChild(pid, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  }
};

TEST(ScriptedSender, ABadBlockNumberOrCheckIsNakedThenTheGoodBlockTaken) {
  const std::string data = RandomBytes(128, 11);
  struct Case {
    const char* what;
    std::string damaged;
  } cases[] = {
      {"complement does not match", Block128(1, data, false, 0x00)},
      {"number and complement both wrong", Block128(7, data, false, 0x12)},
      {"checksum wrong", Block128(1, std::string(data).replace(5, 1, "\x01"), false)
                             .replace(3, 128, Block128(1, data, false).substr(3, 128))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir tmp;
    std::string dst = tmp.file("data.out");
    Scripted s({kOurs, "receive", "-p", "x", "-b", "18", dst}, tmp);
    ASSERT_EQ(s.Start(), 0x15);
    s.Send(c.damaged);
    EXPECT_EQ(s.Reply(), 0x15) << "the damaged block was not refused";
    s.Send(Block128(1, data, false));
    EXPECT_EQ(s.Reply(), 0x06);
    s.Send("\x04");
    EXPECT_EQ(s.Reply(), 0x15) << "the first EOT is asked again";
    s.Send("\x04");
    EXPECT_EQ(s.Reply(), 0x06);
    EXPECT_EQ(s.Finish(), 0);
    EXPECT_EQ(Diff(veltest::TempDir::read(dst), data), "");
  }
}

TEST(ScriptedSender, ALoneEotFollowedBySilenceIsNoCompleteFile) {
  veltest::TempDir tmp;
  const std::string data = RandomBytes(128, 12);
  std::string dst = tmp.file("data.out");
  Scripted s({kOurs, "receive", "-p", "x", "-b", "5", "-w", "5", dst}, tmp);
  ASSERT_EQ(s.Start(), 0x15);
  s.Send(Block128(1, data, false));
  ASSERT_EQ(s.Reply(), 0x06);
  s.Send("\x04");
  // Nothing more comes: the receiver asks again and gives up, never
  // acknowledging the end.
  std::string replies;
  for (int c; (c = s.Reply(3000)) >= 0;)
    replies += char(c);
  EXPECT_EQ(replies.find('\x06'), std::string::npos) << "the lone EOT was acknowledged";
  EXPECT_NE(replies.find('\x15'), std::string::npos);
  EXPECT_NE(s.Finish(), 0) << "a file taken as complete";
}

TEST(ScriptedSender, AYmodemFileShorterThanAnnouncedIsKeptAsItCameAndFailed) {
  veltest::TempDir tmp;
  tmp.write("dst/.keep", "");
  const std::string data = RandomBytes(128, 13);
  Scripted s({kOurs, "receive", "-p", "y", "-b", "18", tmp.file("dst")}, tmp);
  ASSERT_EQ(s.Start(), 'C');
  const std::string header = std::string("a.bin") + '\0' + "5000 0 100644";
  s.Send(Block128(0, header, true, -1, '\0'));
  ASSERT_EQ(s.Reply(), 0x06);
  ASSERT_EQ(s.Reply(), 'C');
  s.Send(Block128(1, data, true));
  ASSERT_EQ(s.Reply(), 0x06);
  s.Send("\x04");
  ASSERT_EQ(s.Reply(), 0x15);
  s.Send("\x04");
  ASSERT_EQ(s.Reply(), 0x06);
  ASSERT_EQ(s.Reply(), 'C');
  s.Send(Block128(0, std::string(), true, -1, '\0')); // the end of the batch
  EXPECT_EQ(s.Reply(), 0x06);
  EXPECT_NE(s.Finish(), -1) << "the batch did not end";
  const std::string got = veltest::TempDir::read(tmp.file("dst/a.bin"));
  EXPECT_EQ(got.size(), 128u) << "padded or cut";
  EXPECT_EQ(got, data);
  const std::string log = veltest::TempDir::read(tmp.file("ours.err"));
  EXPECT_NE(log.find("log 2 "), std::string::npos) << "not logged as failed\n" << log;
  EXPECT_EQ(log.find("log 1 "), std::string::npos) << log;
}

TEST(ScriptedSender, AnXmodemSendWithNoFileEnds) {
  veltest::TempDir tmp;
  Scripted s({kOurs, "send", "-p", "x"}, tmp);
  s.Send("\x15");
  EXPECT_EQ(s.Finish(15), 1) << "the send did not end";
  EXPECT_NE(veltest::TempDir::read(tmp.file("ours.err")).find("finish -6003"), std::string::npos);
}

} // namespace
