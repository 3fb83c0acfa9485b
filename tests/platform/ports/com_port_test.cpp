// The serial port over a pseudo-terminal pair and a socket pair: the test
// holds the other end as the caller would.
#include "platform/ports/com_port.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace vel::plat;

namespace {

enum class LineKind { PtySlave, PtyMaster, Socket, Tcp };

const char* Name(LineKind k) {
  switch (k) {
  case LineKind::PtySlave:
    return "port on pty slave";
  case LineKind::PtyMaster:
    return "port on pty master";
  case LineKind::Socket:
    return "socket pair";
  case LineKind::Tcp:
    return "tcp loopback";
  }
  return "?";
}

bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Opens the port on one end of a fresh line; returns the other end.
int OpenLine(TCmComPort& port, LineKind kind) {
  if (kind == LineKind::Tcp) {
    // A caller connected over TCP, as inetd or socat hand it over.
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    // Fixed buffer sizes: TCP would otherwise grow them under load, so that a
    // line seen full for a moment could take more bytes later.
    int bufsize = 65536;
    setsockopt(lst, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(lst, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lst, 1) != 0 ||
        getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return -1;
    int caller = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(caller, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    setsockopt(caller, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    if (connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      return -1;
    int line = accept(lst, nullptr, nullptr);
    close(lst);
    if (line < 0)
      return -1;
    port.OpenDevice(AdoptDescriptor(line, port.Settings()));
    return caller;
  }
  if (kind == LineKind::Socket) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      return -1;
    port.OpenDevice(AdoptDescriptor(sv[0], port.Settings()));
    return sv[1];
  }
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0)
    return -1;
  std::string slave = ptsname(m);
  if (kind == LineKind::PtySlave) {
    port.OpenTarget(ParsePortSpec(slave)); // the port makes its side raw
    return m;
  }
  int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
  struct termios t;
  tcgetattr(s, &t);
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  port.OpenDevice(AdoptDescriptor(m, port.Settings()));
  return s;
}

// Reads n bytes from the peer, or what came within the time.
std::string PeerRead(int fd, size_t n, int timeout_ms = 3000) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < n) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0)
      break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0)
      break;
    char buf[8192];
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - got.size()));
    if (r <= 0)
      break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

// True when the peer sees the line end (end of file or EIO) within the time.
bool PeerSeesHangup(int fd, int timeout_ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0)
      continue;
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0)
      return true;
  }
  return false;
}

void PeerWriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t r = write(fd, data.data() + off, data.size() - off);
    if (r <= 0)
      return;
    off += static_cast<size_t>(r);
  }
}

std::string Pattern(size_t n, size_t start = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((start + i) % 251);
  return s;
}

// Waits until the output ring stays full: the kernel below it is full too.
bool OutputStaysFull(TCmComPort& port) {
  auto full_since = std::chrono::steady_clock::now();
  return WaitFor([&] {
    auto now = std::chrono::steady_clock::now();
    if (port.OutBuffFree() != 0)
      full_since = now;
    return now - full_since > std::chrono::milliseconds(50);
  });
}

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i)
    s += static_cast<char>(i);
  return s;
}

std::string PortReadAll(TCmComPort& port, size_t n, int timeout_ms = 5000) {
  std::string got;
  WaitFor(
      [&] {
        char buf[4096];
        size_t k = port.GetBlock(buf, sizeof buf);
        got.append(buf, k);
        return got.size() >= n;
      },
      timeout_ms);
  return got;
}

class LineTest : public ::testing::TestWithParam<LineKind> {
protected:
  void SetUp() override {
    peer_ = OpenLine(port_, GetParam());
    ASSERT_GE(peer_, 0);
    ASSERT_TRUE(port_.IsOpen());
  }
  void TearDown() override {
    port_.Close();
    if (peer_ >= 0)
      close(peer_);
  }
  void ClosePeer() {
    close(peer_);
    peer_ = -1;
  }
  TCmComPort port_;
  int peer_ = -1;
};

TEST_P(LineTest, BackendAndCarrierAtOpen) {
  EXPECT_EQ(port_.Backend(), GetParam() == LineKind::Socket || GetParam() == LineKind::Tcp
                                 ? TPortBackend::Socket
                                 : TPortBackend::PseudoTerminal);
  EXPECT_TRUE(port_.CheckDCD());
  EXPECT_TRUE(port_.DTR());
  EXPECT_EQ(port_.InBuffFree(), TCmComPort::InBufferSize);
  EXPECT_EQ(port_.OutBuffFree(), TCmComPort::OutBufferSize);
}

TEST_P(LineTest, EveryByteValuePassesBothWaysUnchanged) {
  // A line left in cooked mode would turn CR into LF, eat ^C, ^S or ^Q.
  const std::string bytes = AllBytes() + "\r\n\r";
  ASSERT_EQ(port_.PutString(bytes), ecOK);
  EXPECT_EQ(PeerRead(peer_, bytes.size()), bytes);

  PeerWriteAll(peer_, bytes);
  ASSERT_TRUE(WaitFor([&] { return port_.InBuffUsed() == bytes.size(); }));
  EXPECT_TRUE(port_.CharReady());
  EXPECT_EQ(port_.PeekChar(0), 0);
  EXPECT_EQ(port_.PeekChar(255), 255);
  EXPECT_EQ(port_.GetChar(), 0);
  EXPECT_EQ(port_.GetChar(), 1);
  std::string rest(bytes.size() - 2, '\0');
  EXPECT_EQ(port_.GetBlock(rest.data(), rest.size() + 10), rest.size());
  EXPECT_EQ(rest, bytes.substr(2));
  EXPECT_EQ(port_.GetChar(), -1);
  EXPECT_FALSE(port_.CharReady());
}

TEST_P(LineTest, InputCountsWhileNotReadAndNothingLostPastAFullRing) {
  const std::string first = Pattern(1000);
  PeerWriteAll(peer_, first);
  ASSERT_TRUE(WaitFor([&] { return port_.InBuffUsed() == 1000; }));
  EXPECT_EQ(port_.InBuffFree(), TCmComPort::InBufferSize - 1000);

  // More than the ring holds: the rest waits in the kernel until read.
  const size_t more = 40000;
  std::thread writer([&] { PeerWriteAll(peer_, Pattern(more, 1000)); });
  EXPECT_TRUE(WaitFor([&] { return port_.InBuffFree() == 0; })) << port_.InBuffUsed();
  EXPECT_EQ(port_.InBuffUsed(), TCmComPort::InBufferSize);
  std::string got = PortReadAll(port_, 1000 + more);
  writer.join();
  EXPECT_EQ(got, Pattern(1000 + more));
}

TEST_P(LineTest, OutputCountsWhilePeerDoesNotReadAndWriterWaits) {
  const size_t total = 300000;
  std::atomic<int> result{1};
  std::thread writer([&] { result = port_.PutString(Pattern(total)); });
  // The kernel fills first, then our ring; the writer waits for room.
  ASSERT_TRUE(OutputStaysFull(port_));
  EXPECT_EQ(port_.OutBuffFree(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result.load(), 1) << "writer returned while the ring was full";
  EXPECT_EQ(PeerRead(peer_, total, 10000), Pattern(total));
  writer.join();
  EXPECT_EQ(result.load(), ecOK);
  EXPECT_TRUE(port_.WaitOutputEmpty(3000));
  EXPECT_EQ(port_.OutBuffUsed(), 0u);
}

TEST_P(LineTest, PeerClosingDropsCarrierAndReleasesAWaitingWriter) {
  // Bytes the caller sent before hanging up are still delivered.
  PeerWriteAll(peer_, "last words");
  ASSERT_TRUE(WaitFor([&] { return port_.InBuffUsed() == 10; }));
  std::atomic<int> result{1};
  std::thread writer([&] { result = port_.PutString(Pattern(400000)); });
  ASSERT_TRUE(OutputStaysFull(port_));
  ClosePeer();
  ASSERT_TRUE(WaitFor([&] { return !port_.CheckDCD(); }));
  writer.join();
  EXPECT_EQ(result.load(), ecNoCarrier);
  EXPECT_EQ(port_.OutBuffUsed(), 0u);
  EXPECT_EQ(port_.PutString("x"), ecNoCarrier);
  EXPECT_EQ(PortReadAll(port_, 10), "last words");
}

TEST_P(LineTest, BytesSentJustBeforeAHangupArriveWhileInputGathers) {
  // A block large enough to make the port gather, then the last bytes and
  // the hang-up while it waits: nothing may be lost to the hang-up.
  const std::string block = Pattern(2000), last = Pattern(600, 2000);
  // The kernel drops what a pty's slave side has not read when the master
  // closes, so there the last bytes have reached the port (and it gathers
  // after them) before the hang-up: what the port took in must survive it.
  PeerWriteAll(peer_, block);
  // Watched without sleeping, so the rest comes while the port still waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (port_.InBuffUsed() < block.size() && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(port_.InBuffUsed(), block.size());
  PeerWriteAll(peer_, last);
  if (GetParam() == LineKind::PtySlave) {
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_.InBuffUsed() < block.size() + last.size() &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(port_.InBuffUsed(), block.size() + last.size());
  }
  ClosePeer();
  EXPECT_EQ(PortReadAll(port_, block.size() + last.size()), block + last);
}

TEST_P(LineTest, FlushInputDropsOnlyWhatArrivedBefore) {
  PeerWriteAll(peer_, "old");
  ASSERT_TRUE(WaitFor([&] { return port_.InBuffUsed() == 3; }));
  port_.FlushInBuffer();
  EXPECT_EQ(port_.InBuffUsed(), 0u);
  EXPECT_FALSE(port_.CharReady());
  PeerWriteAll(peer_, "new");
  EXPECT_EQ(PortReadAll(port_, 3), "new");
}

TEST_P(LineTest, FlushOutputDropsWhatWaitedAndKeepsTheRestInOrder) {
  const size_t total = 300000;
  std::atomic<bool> written{false};
  std::thread writer([&] {
    port_.PutString(Pattern(total));
    written = true;
  });
  ASSERT_TRUE(OutputStaysFull(port_));
  port_.FlushOutBuffer();
  std::string got;
  while (!written || port_.OutBuffUsed() > 0)
    got += PeerRead(peer_, 65536, 20);
  writer.join();
  got += PeerRead(peer_, total, 100); // what the kernel still held
  // What arrives is the start of the stream, one gap of at least the ring's
  // contents, and the end of the stream, with nothing reordered.
  ASSERT_LT(got.size(), total - TCmComPort::OutBufferSize + 1);
  const std::string all = Pattern(total);
  size_t prefix = 0;
  while (prefix < got.size() && got[prefix] == all[prefix])
    ++prefix;
  size_t tail = got.size() - prefix;
  EXPECT_EQ(got.substr(prefix), all.substr(total - tail)) << "prefix " << prefix;
}

TEST_P(LineTest, DroppingDtrHangsUpAfterSendingWhatWaited) {
  ASSERT_EQ(port_.PutString("NO CARRIER\r\n"), ecOK);
  port_.SetDTR(false);
  EXPECT_FALSE(port_.DTR());
  EXPECT_FALSE(port_.CheckDCD());
  // Closing a pty master discards what its slave has not read yet (the
  // kernel's doing); the other lines deliver it before the end.
  if (GetParam() != LineKind::PtyMaster) {
    EXPECT_EQ(PeerRead(peer_, 12), "NO CARRIER\r\n");
  }
  EXPECT_TRUE(PeerSeesHangup(peer_));
  EXPECT_EQ(port_.PutString("x"), ecNoCarrier);
}

// The session's thread writes a scan's lines in small pieces: they are
// gathered while they keep coming, yet every piece arrives, in order, a lone
// last piece too, and waiting for the ring to drain does not wait out the
// gathering.
TEST_P(LineTest, SmallWritesArriveWholeAndInOrder) {
  std::string all;
  for (int i = 0; i < 3000; ++i) {
    const std::string piece = "area " + std::to_string(i) + "\r";
    all += piece;
    ASSERT_EQ(port_.PutString(piece), ecOK);
  }
  EXPECT_EQ(PeerRead(peer_, all.size()), all);
  ASSERT_EQ(port_.PutString("?"), ecOK);
  EXPECT_EQ(PeerRead(peer_, 1), "?");
  ASSERT_EQ(port_.PutString("last"), ecOK);
  EXPECT_TRUE(port_.WaitOutputEmpty(3000));
  EXPECT_EQ(PeerRead(peer_, 4), "last");
}

TEST_P(LineTest, LargeAndSmallWritesKeepTheirOrderWhileThePeerReadsSlowlyAndTypes) {
  // Screenfuls, lines and single keys as a session mixes them, while the
  // peer reads in small bites with pauses (so the line fills and empties)
  // and sends keys of its own all the while.
  std::string all;
  std::vector<std::string> pieces;
  for (int i = 0; i < 120; ++i) {
    const size_t n = i % 3 == 0 ? 40000 : i % 3 == 1 ? 16384 + static_cast<size_t>(i) : 7;
    pieces.push_back(Pattern(n, all.size()));
    all += pieces.back();
  }
  std::string got;
  std::thread reader([&] {
    while (got.size() < all.size()) {
      const std::string part = PeerRead(peer_, std::min<size_t>(3000, all.size() - got.size()));
      if (part.empty())
        break;
      got += part;
      if (got.size() % 7 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  // Fewer keys than the input ring holds: the typist never waits for us.
  constexpr std::size_t kKeys = 2000;
  std::thread keys([&] {
    for (std::size_t i = 0; i < kKeys; ++i)
      if (write(peer_, "k", 1) == 1)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  std::size_t keys_read = 0;
  for (const std::string& piece : pieces) {
    ASSERT_EQ(port_.PutString(piece), ecOK);
    char buf[256];
    keys_read += port_.GetBlock(buf, sizeof buf);
  }
  reader.join();
  keys.join();
  EXPECT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all) << "the bytes came out of order or changed";
  EXPECT_TRUE(port_.WaitOutputEmpty(3000));
  EXPECT_TRUE(WaitFor([&] { return keys_read + port_.InBuffUsed() == kKeys; }));
}

INSTANTIATE_TEST_SUITE_P(Lines, LineTest,
                         ::testing::Values(LineKind::PtySlave, LineKind::PtyMaster,
                                           LineKind::Socket, LineKind::Tcp),
                         [](const auto& info) {
                           std::string n = Name(info.param);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

// ---- the dispatcher, on a socket pair with a fake clock ----

struct Call {
  uint16_t msg;
  uint16_t trigger;
  int32_t lparam;
};
std::mutex g_calls_mu;
std::vector<Call> g_calls;

int Recorder(uint16_t msg, uint16_t trigger, int32_t lparam) {
  std::lock_guard<std::mutex> lock(g_calls_mu);
  g_calls.push_back({msg, trigger, lparam});
  return 0;
}

// Withdraws itself on its first call, as an engine does when it finishes.
int OneShot(uint16_t msg, uint16_t trigger, int32_t lparam) {
  Recorder(msg, trigger, lparam);
  TCmComPort::FromHandle(TCmComPort::HandleOfParam(lparam))->WithdrawHandler(OneShot);
  return 1;
}

std::vector<Call> TakeCalls() {
  std::lock_guard<std::mutex> lock(g_calls_mu);
  return std::exchange(g_calls, {});
}

class DispatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    TakeCalls();
    peer_ = OpenLine(port_, LineKind::Socket);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    port_.Close();
    if (peer_ >= 0)
      close(peer_);
  }
  TFakeClock clock_;
  TCmComPort port_{&clock_};
  int peer_ = -1;
};

TEST_F(DispatcherTest, TimerFiresOnceAtItsTick) {
  int t = port_.AddTimerTrigger();
  ASSERT_GT(t, 0);
  port_.RegisterHandler(Recorder);
  ASSERT_EQ(port_.SetTimerTrigger(t, 5, true), ecOK);
  EXPECT_EQ(port_.TimerTicksRemaining(t), 5);

  clock_.Advance(4);
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty()) << "fired a tick early";
  EXPECT_EQ(port_.TimerTicksRemaining(t), 1);

  clock_.Advance(1);
  port_.Sync();
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg, kTriggerTimer);
  EXPECT_EQ(calls[0].trigger, t);
  EXPECT_EQ(TCmComPort::HandleOfParam(calls[0].lparam), port_.Handle());
  EXPECT_EQ(TCmComPort::FromHandle(port_.Handle()), &port_);
  EXPECT_EQ(port_.TimerTicksRemaining(t), 0);

  clock_.Advance(20);
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty()) << "a fired timer stays idle until armed again";

  // Re-arming measures from now; arming idle (activate false) never fires.
  port_.SetTimerTrigger(t, 2, true);
  int idle = port_.AddTimerTrigger();
  port_.SetTimerTrigger(idle, 1, false);
  clock_.Advance(2);
  port_.Sync();
  calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].trigger, t);
}

TEST_F(DispatcherTest, TimersOfDifferentLengthsFireInTheirOwnTicks) {
  port_.RegisterHandler(Recorder);
  int a = port_.AddTimerTrigger(), b = port_.AddTimerTrigger(), c = port_.AddTimerTrigger();
  port_.SetTimerTrigger(a, 3, true);
  port_.SetTimerTrigger(b, 1, true);
  port_.SetTimerTrigger(c, 0, true); // 0 ticks: at once
  struct Step {
    int advance;
    std::vector<int> fired;
  } steps[] = {{0, {c}}, {1, {b}}, {1, {}}, {1, {a}}, {5, {}}};
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    port_.Sync();
    std::vector<int> fired;
    for (const auto& call : TakeCalls())
      fired.push_back(call.trigger);
    EXPECT_EQ(fired, s.fired) << "after advancing " << s.advance;
  }
}

TEST_F(DispatcherTest, NothingFiresWithoutAHandlerAndWhatWasDueFiresAfterRegistering) {
  int t = port_.AddTimerTrigger();
  port_.SetTimerTrigger(t, 1, true);
  PeerWriteAll(peer_, "x");
  ASSERT_TRUE(WaitFor([&] { return port_.CharReady(); }));
  clock_.Advance(3);
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty());
  port_.RegisterHandler(Recorder);
  port_.Sync();
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].msg, kTriggerAvail);
  EXPECT_EQ(calls[0].trigger, 0);
  EXPECT_EQ(calls[1].msg, kTriggerTimer);
}

// With no handler the dispatcher sleeps without waking by the tick; on the
// real clock, a handler that comes later still gets its timer at its tick,
// and neither earlier nor much later.
TEST(IdleDispatcher, ATimerArmedWhileThePortSleepsFiresOnTime) {
  TakeCalls();
  TCmComPort port;
  const int peer = OpenLine(port, LineKind::Socket);
  ASSERT_GE(peer, 0);
  PeerWriteAll(peer, "x");
  ASSERT_TRUE(WaitFor([&] { return port.CharReady(); }));
  port.Sync();
  const int t = port.AddTimerTrigger();
  const auto armed = std::chrono::steady_clock::now();
  port.RegisterHandler(Recorder);
  ASSERT_EQ(port.SetTimerTrigger(t, 4, true), ecOK);
  std::vector<Call> calls;
  auto timer_fired = [&] {
    for (const Call& c : TakeCalls())
      calls.push_back(c);
    return std::any_of(calls.begin(), calls.end(),
                       [](const Call& c) { return c.msg == kTriggerTimer; });
  };
  ASSERT_TRUE(WaitFor(timer_fired, 10000)) << "the timer never fired";
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - armed);
  // Four ticks end at the fourth tick boundary: more than three ticks away.
  EXPECT_GE(waited.count(), 3 * kTickMs);
  port.WithdrawHandler(Recorder);
  port.Close();
  close(peer);
}

TEST_F(DispatcherTest, ArrivingBytesCallTheHandler) {
  port_.RegisterHandler(Recorder);
  PeerWriteAll(peer_, "abc");
  ASSERT_TRUE(WaitFor([&] {
    port_.Sync();
    std::lock_guard<std::mutex> lock(g_calls_mu);
    return !g_calls.empty();
  }));
  auto calls = TakeCalls();
  EXPECT_EQ(calls[0].msg, kTriggerAvail);
  EXPECT_EQ(calls[0].trigger, 0);
  // No new bytes: no further call, even though bytes still wait unread.
  clock_.Advance(5);
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty());
  EXPECT_EQ(port_.InBuffUsed(), 3u);
}

TEST_F(DispatcherTest, OutputTriggersFollowThePeerReading) {
  // Fill our ring while the peer does not read.
  std::thread writer([&] { port_.PutString(Pattern(300000)); });
  ASSERT_TRUE(OutputStaysFull(port_));
  int free_t = port_.AddStatusTrigger(TStatusTriggerKind::OutBuffFree);
  int used_t = port_.AddStatusTrigger(TStatusTriggerKind::OutBuffUsed);
  port_.RegisterHandler(Recorder);
  port_.SetStatusTrigger(free_t, 1029, true); // room for a 1K Xmodem block
  port_.SetStatusTrigger(used_t, 0, true);    // drained
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty());

  PeerRead(peer_, 300000, 10000);
  writer.join();
  ASSERT_TRUE(port_.WaitOutputEmpty(3000));
  port_.Sync();
  std::vector<int> fired;
  for (const auto& c : TakeCalls()) {
    EXPECT_EQ(c.msg, kTriggerStatus);
    fired.push_back(c.trigger);
  }
  EXPECT_EQ(fired, (std::vector<int>{free_t, used_t}));
}

TEST_F(DispatcherTest, ModemStatusTriggerFiresWhenCarrierGoes) {
  int t = port_.AddStatusTrigger(TStatusTriggerKind::ModemStatus);
  port_.RegisterHandler(Recorder);
  ASSERT_TRUE(port_.CheckDCD());
  port_.SetStatusTrigger(t, msDCD, true);
  port_.Sync();
  EXPECT_TRUE(TakeCalls().empty());
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(WaitFor([&] { return !port_.CheckDCD(); }));
  port_.Sync();
  bool fired = false;
  for (const auto& c : TakeCalls())
    if (c.msg == kTriggerStatus && c.trigger == t)
      fired = true;
  EXPECT_TRUE(fired);
}

TEST_F(DispatcherTest, HandlerDataAndWithdrawing) {
  int record = 0;
  port_.SetHandlerData(OneShot, &record);
  EXPECT_EQ(port_.HandlerData(OneShot), &record);
  EXPECT_EQ(port_.HandlerData(Recorder), nullptr);
  int a = port_.AddTimerTrigger(), b = port_.AddTimerTrigger();
  port_.SetTimerTrigger(a, 1, true);
  port_.SetTimerTrigger(b, 1, true);
  port_.RegisterHandler(OneShot);
  clock_.Advance(1);
  port_.Sync();
  // Both fired in one pass, but the handler withdrew itself at the first.
  EXPECT_EQ(TakeCalls().size(), 1u);
  EXPECT_EQ(port_.HandlerData(OneShot), nullptr);
}

// A handler's output goes out when its call returns; one that waits for
// something in the middle of its call sends what it wrote first.
std::atomic<bool> g_peer_saw_first{false};
std::atomic<bool> g_sent_before_wait{false};

int WriteWaitWrite(uint16_t msg, uint16_t, int32_t lparam) {
  if (msg != kTriggerTimer)
    return 0;
  TCmComPort* port = TCmComPort::FromHandle(TCmComPort::HandleOfParam(lparam));
  port->PutString("ab");
  port->SendPendingOutput();
  g_sent_before_wait = WaitFor([] { return g_peer_saw_first.load(); }, 2000);
  port->PutString("cd");
  return 0;
}

TEST_F(DispatcherTest, HandlerOutputBeforeAWaitGoesFirst) {
  g_peer_saw_first = false;
  int t = port_.AddTimerTrigger();
  port_.RegisterHandler(WriteWaitWrite);
  port_.SetTimerTrigger(t, 1, true);
  clock_.Advance(1);
  EXPECT_EQ(PeerRead(peer_, 2), "ab");
  g_peer_saw_first = true;
  EXPECT_EQ(PeerRead(peer_, 2), "cd");
  port_.Sync();
  EXPECT_TRUE(g_sent_before_wait);
  port_.WithdrawHandler(WriteWaitWrite);
}

// A block exchange inside a handler: what it wrote goes out and the answer
// is read on the dispatcher thread; once the handler returns, the I/O thread
// has the line again and arriving bytes call the handler as before.
std::atomic<int> g_exchanges{0};
std::string g_answer;

int Exchange(uint16_t msg, uint16_t, int32_t lparam) {
  TCmComPort* port = TCmComPort::FromHandle(TCmComPort::HandleOfParam(lparam));
  if (msg == kTriggerTimer) {
    port->PutString("ping");
    bool got = port->AwaitLine(2000000);
    char buf[16] = {};
    size_t n = got ? port->GetBlock(buf, sizeof buf) : 0;
    g_answer = std::string(buf, n);
    port->PutString("+");
    ++g_exchanges;
  } else if (msg == kTriggerAvail) {
    Recorder(msg, 0, lparam);
  }
  return 0;
}

TEST_F(DispatcherTest, BlockExchangeOnTheLineThenBackToTheIoThread) {
  TakeCalls();
  EXPECT_FALSE(port_.AwaitLine(1000)); // off the dispatcher thread: no wait
  int t = port_.AddTimerTrigger();
  port_.RegisterHandler(Exchange);
  port_.SetTimerTrigger(t, 1, true);
  clock_.Advance(1);
  EXPECT_EQ(PeerRead(peer_, 4), "ping");
  ASSERT_EQ(write(peer_, "pong", 4), 4);
  EXPECT_EQ(PeerRead(peer_, 1), "+");
  ASSERT_TRUE(WaitFor([] { return g_exchanges.load() == 1; }));
  EXPECT_EQ(g_answer, "pong");
  TakeCalls();
  ASSERT_EQ(write(peer_, "later", 5), 5);
  EXPECT_TRUE(WaitFor([&] { return port_.InBuffUsed() == 5; }));
  EXPECT_TRUE(WaitFor([] {
    std::lock_guard<std::mutex> lock(g_calls_mu);
    return !g_calls.empty();
  }));
  port_.WithdrawHandler(Exchange);
}

// A handler's wait on the line runs on the port's clock: a fake clock that
// stands still keeps it waiting however long real time goes on, a Sync
// meanwhile returns (nothing waits to be read), and only a step of the
// clock past the wait ends it.  NextWakeMs tells a test when that is.
std::atomic<int> g_line_wait{0}; // 1 waiting, 2 returned with nothing, 3 with input

int LongLineWait(uint16_t msg, uint16_t, int32_t lparam) {
  TCmComPort* port = TCmComPort::FromHandle(TCmComPort::HandleOfParam(lparam));
  if (msg == kTriggerTimer) {
    g_line_wait = 1;
    g_line_wait = port->AwaitLine(60 * 1000 * 1000) ? 3 : 2;
  }
  return 0;
}

TEST_F(DispatcherTest, ALineWaitEndsOnlyWhenThePortsClockPassesIt) {
  g_line_wait = 0;
  int t = port_.AddTimerTrigger();
  port_.RegisterHandler(LongLineWait);
  EXPECT_EQ(port_.NextWakeMs(), -1);
  port_.SetTimerTrigger(t, 2, true);
  EXPECT_EQ(port_.NextWakeMs(), 2 * kTickMs - clock_.MonotonicMs() % kTickMs);
  clock_.Advance(2);
  ASSERT_TRUE(WaitFor([] { return g_line_wait.load() == 1; }));
  const uint64_t ticket = port_.RequestSync();
  EXPECT_TRUE(WaitFor([&] { return port_.Synced(ticket); }, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_line_wait.load(), 1) << "the wait ran on real time";
  const int64_t left = port_.NextWakeMs();
  EXPECT_GT(left, 59000);
  EXPECT_LE(left, 60000);
  clock_.AdvanceMs(left - 1);
  port_.Sync();
  EXPECT_EQ(g_line_wait.load(), 1);
  clock_.AdvanceMs(1);
  EXPECT_TRUE(WaitFor([] { return g_line_wait.load() == 2; }));
  // An answer ends the next wait at once, as before.
  g_line_wait = 0;
  port_.SetTimerTrigger(t, 1, true);
  clock_.Advance(1);
  ASSERT_TRUE(WaitFor([] { return g_line_wait.load() == 1; }));
  ASSERT_EQ(write(peer_, "x", 1), 1);
  EXPECT_TRUE(WaitFor([] { return g_line_wait.load() == 3; }));
  port_.WithdrawHandler(LongLineWait);
}

TEST_F(DispatcherTest, TriggerSlotsAndBadHandles) {
  std::vector<int> handles;
  for (size_t i = 0; i < TCmComPort::MaxTriggers; ++i) {
    int h =
        i % 2 ? port_.AddTimerTrigger() : port_.AddStatusTrigger(TStatusTriggerKind::OutBuffUsed);
    ASSERT_GT(h, 0);
    handles.push_back(h);
  }
  EXPECT_EQ(port_.AddTimerTrigger(), ecNoMoreTriggers);
  int timer = handles[1], status = handles[0];
  EXPECT_EQ(port_.SetTimerTrigger(status, 1, true), ecBadTriggerHandle);
  EXPECT_EQ(port_.SetStatusTrigger(timer, 1, true), ecBadTriggerHandle);
  int free_t = port_.AddStatusTrigger(TStatusTriggerKind::OutBuffFree);
  EXPECT_EQ(free_t, ecNoMoreTriggers);
  EXPECT_EQ(port_.RemoveTrigger(handles[2]), ecOK);
  free_t = port_.AddStatusTrigger(TStatusTriggerKind::OutBuffFree);
  EXPECT_EQ(port_.SetStatusTrigger(free_t, TCmComPort::OutBufferSize, true), ecOK);
  EXPECT_EQ(port_.SetStatusTrigger(free_t, TCmComPort::OutBufferSize + 1, true),
            ecOutputBufferTooSmall);
  EXPECT_EQ(port_.RemoveTrigger(timer), ecOK);
  EXPECT_EQ(port_.RemoveTrigger(timer), ecBadTriggerHandle);
  EXPECT_EQ(port_.SetTimerTrigger(timer, 1, true), ecBadTriggerHandle);
  int again = port_.AddTimerTrigger();
  EXPECT_GT(again, 0);
  EXPECT_EQ(port_.AddTimerTrigger(), ecNoMoreTriggers);
}

// ---- naming ports ----

// A modem whose call drops while it reads: the read that finds the call gone
// brings the modem's own "NO CARRIER", and the next read waits until the test
// has looked.
class DroppingModem : public TPortDevice {
public:
  DroppingModem() {
    if (pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0)
      fds_[0] = fds_[1] = -1;
  }
  ~DroppingModem() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  TPortBackend Kind() const override { return TPortBackend::VirtualModem; }
  int ReadFd() const override { return fds_[0]; }
  int WriteFd() const override { return -1; }
  ssize_t Read(uint8_t* buf, size_t n) override {
    if (reads_++ == 0) {
      char drain[16];
      while (read(fds_[0], drain, sizeof drain) > 0) {
      }
      online_ = false;
      static const char kText[] = "\r\nNO CARRIER\r\n";
      const size_t k = std::min(n, sizeof kText - 1);
      std::copy(kText, kText + k, buf);
      return static_cast<ssize_t>(k);
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [&] { return looked_; });
    errno = EAGAIN;
    return -1;
  }
  uint8_t ModemStatus() override { return msCTS | msDSR | (online_ ? msDCD : 0); }
  void LineGone() override { online_ = false; }
  void SetDtr(bool) override {}
  void SetRts(bool) override {}
  void SendBreak(int) override {}
  void ApplySettings(const TLineSettings&) override {}
  void FlushKernel(bool, bool) override {}

  void Drop() {
    const char c = 1;
    EXPECT_EQ(write(fds_[1], &c, 1), 1);
  }
  void Looked() {
    std::lock_guard<std::mutex> lock(mu_);
    looked_ = true;
    cv_.notify_all();
  }

private:
  int fds_[2];
  std::atomic<int> reads_{0};
  std::atomic<bool> online_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  bool looked_ = false;
};

// A pumped port (one thread plays both sides, as the protocol fuzz targets
// do): no thread of the port runs, the handlers are called inside Pump on
// the caller's thread, only on what the line and the clock made due, a wait
// on the line never waits, and a writer that fills the ring and the line
// lets the other side read instead of hanging the thread.
std::atomic<int> g_pumped_awaits{0};
std::thread::id g_pumped_thread;
std::string g_pumped_in;
bool g_pumped_flood = false;

int PumpedHandler(uint16_t msg, uint16_t trigger, int32_t lparam) {
  TCmComPort* port = TCmComPort::FromHandle(TCmComPort::HandleOfParam(lparam));
  Recorder(msg, trigger, lparam);
  g_pumped_thread = std::this_thread::get_id();
  if (msg == kTriggerAvail) {
    char buf[64];
    const size_t n = port->GetBlock(buf, sizeof buf);
    g_pumped_in.assign(buf, n);
    port->PutString("got " + g_pumped_in);
    // Nothing more waits: the wait gives up at once, on no clock at all.
    g_pumped_awaits += port->AwaitLine(60 * 1000 * 1000) ? 100 : 1;
  }
  if (msg == kTriggerTimer && g_pumped_flood) {
    std::string big(400 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
      big[i] = static_cast<char>(i % 251);
    EXPECT_EQ(port->PutString(big), ecOK);
  }
  return 0;
}

TEST(PumpedPort, HandlersRunInsidePumpOnTheCallersThread) {
  TakeCalls();
  g_pumped_flood = false;
  TFakeClock clock;
  TCmComPort port(&clock);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const int peer = sv[1];
  port.SetPumped(true);
  port.OpenDevice(AdoptDescriptor(sv[0], port.Settings()));
  std::string flooded;
  port.SetLineFullHandler([&] {
    char buf[8192];
    for (ssize_t r; (r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      flooded.append(buf, static_cast<size_t>(r));
  });
  const int timer = port.AddTimerTrigger();
  const int carrier = port.AddStatusTrigger(TStatusTriggerKind::ModemStatus);
  port.SetStatusTrigger(carrier, msDCD, true);
  port.RegisterHandler(PumpedHandler);
  EXPECT_FALSE(port.Pump()) << "nothing came and nothing is due";

  // Bytes from the other side: not seen until a pump reads them; the
  // handler's answer is on the line when the pump returns.
  ASSERT_EQ(write(peer, "ping", 4), 4);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(TakeCalls().empty()) << "a port thread ran the handler";
  EXPECT_TRUE(port.Pump());
  auto calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg, kTriggerAvail);
  EXPECT_EQ(g_pumped_thread, std::this_thread::get_id());
  EXPECT_EQ(g_pumped_in, "ping");
  EXPECT_EQ(g_pumped_awaits.exchange(0), 1);
  EXPECT_EQ(PeerRead(peer, 8), "got ping");
  EXPECT_FALSE(port.Pump());

  // A timer fires in the pump after the clock passed it, never before.
  port.SetTimerTrigger(timer, 3, true);
  clock.Advance(2);
  EXPECT_FALSE(port.Pump());
  EXPECT_TRUE(TakeCalls().empty());
  clock.Advance(1);
  g_pumped_flood = true;
  EXPECT_TRUE(port.Pump());
  calls = TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].msg, kTriggerTimer);
  // The flood (more than the ring and the socket hold) went out whole and
  // in order while the other side read on this thread.
  auto peer_reads = [&] {
    char buf[8192];
    for (ssize_t r; (r = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      flooded.append(buf, static_cast<size_t>(r));
  };
  do
    peer_reads();
  while (port.Pump());
  peer_reads();
  ASSERT_EQ(flooded.size(), 400u * 1024);
  for (size_t i = 0; i < flooded.size(); ++i)
    ASSERT_EQ(static_cast<uint8_t>(flooded[i]), i % 251) << "at " << i;

  // What the I/O thread would do for the others runs here: a flush.
  ASSERT_EQ(write(peer, "stale", 5), 5);
  port.WithdrawHandler(PumpedHandler);
  EXPECT_TRUE(port.Pump());
  EXPECT_EQ(port.InBuffUsed(), 5u);
  port.FlushInBuffer();
  EXPECT_EQ(port.InBuffUsed(), 0u);
  port.RegisterHandler(PumpedHandler);

  // The other side hangs up: the next pump sees the carrier go.
  close(peer);
  EXPECT_TRUE(port.CheckDCD());
  EXPECT_TRUE(port.Pump());
  EXPECT_FALSE(port.CheckDCD());
  calls = TakeCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().msg, kTriggerStatus);
  EXPECT_EQ(calls.back().trigger, carrier);
  port.Close();
}

// What a modem says once the call dropped is never taken for the caller's
// keys: it is seen only with the carrier already gone.
TEST(PortCarrier, TheModemsTextAfterADropComesWithTheCarrierGone) {
  TCmComPort port;
  auto owned = std::make_unique<DroppingModem>();
  DroppingModem& modem = *owned;
  port.OpenDevice(std::move(owned));
  ASSERT_TRUE(WaitFor([&] { return port.CheckDCD(); }));
  modem.Drop();
  ASSERT_TRUE(WaitFor([&] { return port.CharReady(); }));
  EXPECT_FALSE(port.CheckDCD());
  modem.Looked();
  port.Close();
}

TEST(PortNames, ParseAndResolve) {
  struct Case {
    const char* spec;
    TPortSpecKind kind;
    const char* path;
    int fd;
  } cases[] = {
      {"/dev/ttyUSB0", TPortSpecKind::Path, "/dev/ttyUSB0", -1},
      {"fd:3", TPortSpecKind::Descriptor, "", 3},
      {"fd:0", TPortSpecKind::Descriptor, "", 0},
      {"tcp:2323", TPortSpecKind::Tcp, "2323", -1},
  };
  for (const auto& c : cases) {
    TPortTarget t = ParsePortSpec(c.spec);
    EXPECT_EQ(t.Kind, c.kind) << c.spec;
    EXPECT_EQ(t.Path, c.path) << c.spec;
    EXPECT_EQ(t.Fd, c.fd) << c.spec;
  }
  for (const char* bad : {"", "fd:", "fd:x", "fd:-1", "tcp:"})
    EXPECT_THROW(ParsePortSpec(bad), EComPortError) << '"' << bad << '"';

  unsetenv("VELTRIN_PORT2");
  EXPECT_EQ(ResolvePort(2).Path, "/dev/ttyS1");
  setenv("VELTRIN_PORT2", "fd:7", 1);
  EXPECT_EQ(ResolvePort(2).Fd, 7);
  setenv("VELTRIN_PORT2", "", 1);
  EXPECT_EQ(ResolvePort(2).Path, "/dev/ttyS1");
  unsetenv("VELTRIN_PORT2");
  EXPECT_THROW(ResolvePort(0), EComPortError);
}

TEST(PortNames, OpenFailuresAreExceptionsAndLeaveThePortClosed) {
  TCmComPort port;
  setenv("VELTRIN_PORT9", "/nonexistent/ttyX", 1);
  port.SetComNumber(9);
  EXPECT_THROW(port.Open(), EComPortError);
  EXPECT_FALSE(port.IsOpen());
  setenv("VELTRIN_PORT9", "tcp:2323", 1);
  try {
    port.Open();
    ADD_FAILURE() << "tcp: opened without a virtual modem";
  } catch (const EComPortError& e) {
    EXPECT_NE(std::string(e.what()).find("not present yet"), std::string::npos) << e.what();
  }
  setenv("VELTRIN_PORT9", "fd:999", 1);
  EXPECT_THROW(port.Open(), EComPortError);
  unsetenv("VELTRIN_PORT9");
  // Functions on a closed port report it and never wait.
  EXPECT_EQ(port.PutString("x"), ecNotOpen);
  EXPECT_EQ(port.GetChar(), -1);
  EXPECT_FALSE(port.CheckDCD());
  port.FlushInBuffer();
  port.Sync();
}

TEST(PortNames, InheritedPipeEndsOfStandardInputAndOutput) {
  // "fd:0" on a read-only pipe writes to descriptor 1, as under a plain pipe.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  int saved0 = dup(0), saved1 = dup(1);
  dup2(in[0], 0);
  dup2(out[1], 1);
  close(in[0]);
  close(out[1]);
  {
    TCmComPort port;
    port.OpenDevice(AdoptDescriptor(0, port.Settings()));
    EXPECT_EQ(port.Backend(), TPortBackend::Descriptor);
    PeerWriteAll(in[1], "hi");
    EXPECT_EQ(PortReadAll(port, 2), "hi");
    port.PutString("ok");
    EXPECT_EQ(PeerRead(out[0], 2), "ok");
    close(in[1]);
    EXPECT_TRUE(WaitFor([&] { return !port.CheckDCD(); }));
    port.Close();
  }
  dup2(saved0, 0);
  dup2(saved1, 1);
  close(saved0);
  close(saved1);
  close(out[0]);
}

} // namespace
