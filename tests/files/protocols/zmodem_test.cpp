// Zmodem wire layer and the protocol component around the engine, over a
// socket pair whose far end the test plays by hand.
#include "files/protocols/zmodem.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "foundation/helpers/crc32.h"
#include "support/tempdir.h"

namespace vel {
namespace {

using namespace std::chrono;

std::string Escaped(bool escape_all, const std::string& in, uint8_t last = 0) {
  TZmodemData z;
  z.EscapeAll = escape_all;
  BuildEscapeTable(z);
  z.LastSent = last;
  std::string out(in.size() * 2, '\0');
  size_t n = EscapeInto(z, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(ZmodemEscape, WhatGoesEscaped) {
  struct Case {
    const char* what;
    bool all;
    std::string in, out;
  } cases[] = {
      {"plain bytes", false, "abc\x01", "abc\x01"},
      {"ZDLE and flow control", false, "\x18\x11\x13\x10\x91",
       "\x18\x58\x18\x51\x18\x53\x18\x50\x18\xd1"},
      {"CR after @", false, "@\r", "@\x18M"},
      {"CR after anything else", false, "a\r", "a\r"},
      {"escape-all takes control bytes", true, std::string("\x01\x81 ", 3), "\x18\x41\x18\xc1 "},
      // Long texts go eight bytes a step: what falls across a step is the same.
      {"CR after @ across a step", false, "abcdefg@\rhijklmnop", "abcdefg@\x18Mhijklmnop"},
      {"ZDLE at the end of a step", false,
       "0123456\x18"
       "89abcdef",
       "0123456\x18X89abcdef"},
      {"near misses stay plain", false, "0123456\x98\x8d\x12\x14\x19\x0c\x0e\x1a",
       "0123456\x98\x8d\x12\x14\x19\x0c\x0e\x1a"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Escaped(c.all, c.in), c.out) << c.what;
}

// A record on one end of a socket pair; the test reads and writes the other.
struct WireFixture : ::testing::Test {
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far = sv[1];
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    InitProtocolData(P, &port, 0);
    P->ProtocolType = ptZmodem;
    ASSERT_EQ(InitZmodem(*P), 0);
  }
  void TearDown() override {
    port.Close();
    DoneZmodem(*P);
    DoneProtocolData(P);
    close(far);
  }
  void Feed(const std::string& s) {
    size_t before = port.InBuffUsed();
    ASSERT_EQ(write(far, s.data(), s.size()), ssize_t(s.size()));
    for (int i = 0; i < 200 && port.InBuffUsed() < before + s.size(); ++i)
      std::this_thread::sleep_for(milliseconds(2));
  }
  std::string Drain() {
    port.WaitOutputEmpty(1000);
    std::string out;
    char buf[4096];
    pollfd pf{far, POLLIN, 0};
    while (poll(&pf, 1, 50) > 0) {
      ssize_t n = read(far, buf, sizeof buf);
      if (n <= 0)
        break;
      out.append(buf, size_t(n));
    }
    return out;
  }
  std::string HexHeader(uint8_t type, uint32_t pos, bool upper = false) {
    std::memcpy(P->Zm->TransHdr, &pos, 4);
    SendHexHeader(*P, type);
    std::string h = Drain();
    if (upper)
      for (char& c : h)
        if (c >= 'a' && c <= 'f')
          c = char(c - 32);
    return h;
  }
  plat::TCmComPort port;
  TProtocolState* P = nullptr;
  int far = -1;
};

TEST_F(WireFixture, HeadersReadBackAndBadOnesFail) {
  struct Case {
    const char* what;
    bool binary, crc32, upper, good;
  } cases[] = {
      {"hex", false, false, false, true},
      {"hex in upper case", false, false, true, false},
      {"binary CRC-16", true, false, false, true},
      {"binary CRC-32", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string wire;
    if (c.binary) {
      P->Zm->UseCrc32 = c.crc32;
      uint32_t pos = 0xABCDEF12;
      std::memcpy(P->Zm->TransHdr, &pos, 4);
      SendBinaryHeader(*P, ZRPOS);
      wire = Drain();
    } else {
      wire = HexHeader(ZRPOS, 0xABCDEF12, c.upper);
    }
    P->Zm->HeaderState = 0;
    P->Zm->LastFrame = ZDATA;
    P->ProtocolStatus = psOK;
    Feed(wire);
    ReceiveHeader(*P);
    EXPECT_EQ(P->ProtocolStatus, c.good ? psGotHeader : psBlockCheckError);
    if (c.good) {
      EXPECT_EQ(P->Zm->RcvType, ZRPOS);
      EXPECT_EQ(P->Zm->LastPos, 0xABCDEF12);
    }
    ProtFlushIn(*P);
  }
}

TEST_F(WireFixture, CrcByteOrder) {
  // CRC-32 least significant byte first, CRC-16 most significant first.
  P->Zm->UseCrc32 = true;
  std::memset(P->Zm->TransHdr, 0, 4);
  SendBinaryHeader(*P, ZRQINIT);
  std::string w = Drain();
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 0; i < 5; ++i)
    crc = UpdateCrc32(0, crc);
  crc = ~crc;
  EXPECT_EQ(uint8_t(w[8]), uint8_t(crc));
  P->Zm->UseCrc32 = false;
  SendBinaryHeader(*P, ZRINIT);
  w = Drain();
  uint16_t c16 = Crc16Direct(ZRINIT, 0);
  for (int i = 0; i < 4; ++i)
    c16 = Crc16Direct(0, c16);
  EXPECT_EQ(uint8_t(w[8]), uint8_t(c16 >> 8));
  EXPECT_EQ(uint8_t(w[9]), uint8_t(c16));
}

TEST_F(WireFixture, SubpacketSplitAnywhereIsReassembled) {
  std::string data = "a\x18z\x11\x7f\xff data";
  P->Zm->UseCrc32 = true;
  P->Zm->Terminator = ZCRCW;
  BuildDataSubpacket(*P, reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()));
  SendDataSubpacket(*P, false);
  std::string wire = Drain();
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    P->Zm->Crc32Header = true;
    P->ProtocolStatus = psOK;
    Feed(wire.substr(0, cut));
    bool done = ReceiveDataSubpacket(*P, P->Zm->DataBuf.data());
    if (!done) {
      Feed(wire.substr(cut));
      done = ReceiveDataSubpacket(*P, P->Zm->DataBuf.data());
    }
    ASSERT_TRUE(done) << cut;
    EXPECT_EQ(P->ProtocolStatus, psGotCrcW) << cut;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(P->Zm->DataBuf.data()), size_t(P->Zm->DataLen)),
              data);
    ProtFlushIn(*P);
  }
}

// Data bytes are taken from the read-ahead in runs; a run never goes past the
// limit.  A receiver takes subpackets of up to 8 KB whatever its own block
// length (an 8K sender against a 1K receive), and refuses one byte more.
TEST_F(WireFixture, SubpacketsUpTo8KAreTaken) {
  P->BlockLen = 1024;
  for (int32_t len : {1025, 8192, 8193}) {
    std::string data(size_t(len), 'x');
    P->Zm->UseCrc32 = true;
    P->Zm->Terminator = ZCRCG;
    P->Zm->WorkBuf.resize(2 * 8193 + 64);
    BuildDataSubpacket(*P, reinterpret_cast<const uint8_t*>(data.data()), len);
    SendDataSubpacket(*P, false);
    std::string wire = Drain();
    P->Zm->Crc32Header = true;
    P->ProtocolStatus = psOK;
    Feed(wire);
    bool done = false;
    for (int i = 0; i < 50 && !done; ++i) {
      done = ReceiveDataSubpacket(*P, P->Zm->DataBuf.data());
      if (!done)
        std::this_thread::sleep_for(milliseconds(2));
    }
    ASSERT_TRUE(done) << len;
    EXPECT_EQ(P->ProtocolStatus, len <= 8192 ? psGotCrcG : psLongPacket) << len;
    if (len <= 8192) {
      EXPECT_EQ(P->Zm->DataLen, len);
    }
    ProtFlushIn(*P);
  }
}

// A full block of every byte value, in an order that puts the bytes needing
// escapes at every place of an eight-byte step, comes back whole.
TEST_F(WireFixture, EveryByteValueRoundTrips) {
  for (bool c32 : {true, false}) {
    std::string data;
    for (int i = 0; i < 1024; ++i)
      data += char((i * 67 + i / 256) & 0xFF);
    P->Zm->UseCrc32 = c32;
    P->Zm->Terminator = ZCRCG;
    BuildDataSubpacket(*P, reinterpret_cast<const uint8_t*>(data.data()), int32_t(data.size()));
    SendDataSubpacket(*P, false);
    std::string wire = Drain();
    P->Zm->Crc32Header = c32;
    P->ProtocolStatus = psOK;
    Feed(wire);
    ASSERT_TRUE(ReceiveDataSubpacket(*P, P->Zm->DataBuf.data())) << c32;
    EXPECT_EQ(P->ProtocolStatus, psGotCrcG) << c32;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(P->Zm->DataBuf.data()), size_t(P->Zm->DataLen)),
              data)
        << c32;
    ProtFlushIn(*P);
  }
}

TEST_F(WireFixture, FiveCansCancel) {
  for (int cans : {4, 5}) {
    P->Zm->HeaderState = 0;
    P->Zm->CanCount = 0;
    P->ProtocolStatus = psOK;
    Feed(std::string(size_t(cans), '\x18') + "x");
    ReceiveHeader(*P);
    EXPECT_EQ(P->ProtocolStatus == psCancelRequested, cans == 5) << cans;
    ProtFlushIn(*P);
  }
}

// A hex header as the far end sends it (a ZRINIT offers full duplex and CRC-32).
std::string HexFrame(uint8_t type) {
  std::string out = {'*', '*', char(ZDLE), 'B'};
  const char* d = "0123456789abcdef";
  uint8_t bytes[5] = {type, 0, 0, 0, uint8_t(type == ZRINIT ? 0x23 : 0)};
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    out += d[b >> 4];
    out += d[b & 15];
    crc = Crc16Direct(b, crc);
  }
  out += d[crc >> 12];
  out += d[(crc >> 8) & 15];
  out += d[(crc >> 4) & 15];
  out += d[crc & 15];
  out += "\r\x8a";
  return out;
}

// Reads the far end until the text shows up or the time is over.
bool AwaitText(int fd, const std::string& text, milliseconds limit) {
  std::string seen;
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 20) > 0) {
      char buf[256];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        return false;
      seen.append(buf, size_t(n));
      if (seen.find(text) != std::string::npos)
        return true;
    }
  }
  return false;
}

TEST(ProtocolComponent, StartWithoutTypeOrPort) {
  plat::Application().Initialize();
  TCmProtocol none(nullptr);
  none.StartReceive(); // no protocol: nothing happens
  none.SetProtocolType(ptZmodem);
  try {
    none.StartReceive();
    FAIL() << "no exception";
  } catch (const EProtocolError& e) {
    EXPECT_EQ(e.ErrorCode, ecPortNotAssigned);
  }
}

TEST(ProtocolComponent, Zmodem8KSwitchesBuffers) {
  plat::Application().Initialize();
  TCmProtocol cp(nullptr);
  cp.SetProtocolType(ptZmodem);
  EXPECT_EQ(cp.State().BlockLen, 1024);
  cp.SetProtocolType(ptZmodem8K);
  EXPECT_EQ(cp.State().BlockLen, 8192);
  EXPECT_EQ(cp.State().Zm->WorkBuf.size() >= 16384, true);
  cp.SetProtocolType(ptZmodem);
  EXPECT_EQ(cp.State().BlockLen, 1024);
}

// A sender that started first has its "rz" and ZRQINIT waiting when the
// receive starts: it is answered with ZRINIT at once.  The port's clock stands
// still, so the receiver's settling time never runs out on its own.
TEST(ProtocolComponent, ReceiverAnswersASenderThatStartedFirst) {
  plat::Application().Initialize();
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  plat::TFakeClock clock;
  plat::TCmComPort port(&clock);
  port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
  std::string hello = "rz\r" + HexFrame(ZRQINIT);
  ASSERT_EQ(write(sv[1], hello.data(), hello.size()), ssize_t(hello.size()));
  for (int i = 0; i < 200 && port.InBuffUsed() < hello.size(); ++i)
    std::this_thread::sleep_for(milliseconds(2));
  veltest::TempDir dir;
  TCmProtocol cp(&port);
  cp.SetProtocolType(ptZmodem);
  cp.SetDestinationDirectory(dir.path().string());
  cp.StartReceive();
  EXPECT_TRUE(AwaitText(sv[1],
                        "**\x18"
                        "B01",
                        seconds(5)));
  cp.CancelProtocol();
  port.Close();
  close(sv[1]);
}

// Escaped bytes as a sender puts them on the line.
std::string EscapedWire(const std::string& in) {
  TZmodemData z;
  BuildEscapeTable(z);
  std::string out(in.size() * 2, '\0');
  size_t n = EscapeInto(z, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// A binary CRC-16 header and a CRC-16 data subpacket, as a sender sends them.
std::string BinFrame16(uint8_t type, uint32_t pos = 0) {
  std::string raw = {char(type), char(pos & 0xFF), char((pos >> 8) & 0xFF),
                     char((pos >> 16) & 0xFF), char(pos >> 24)};
  uint16_t crc = 0;
  for (char c : raw)
    crc = Crc16Direct(uint8_t(c), crc);
  raw += char(crc >> 8);
  raw += char(crc & 0xFF);
  return std::string{'*', char(ZDLE), 'A'} + EscapedWire(raw);
}
std::string Subpacket16(const std::string& data, uint8_t end) {
  uint16_t crc = 0;
  for (char c : data)
    crc = Crc16Direct(uint8_t(c), crc);
  crc = Crc16Direct(end, crc);
  std::string tail = {char(crc >> 8), char(crc & 0xFF)};
  return EscapedWire(data) + char(ZDLE) + char(end) + EscapedWire(tail);
}

// Reads the far end, keeping the main thread's messages moving, until the
// text has shown up count times in all or the time is over.
bool AwaitCount(int fd, std::string& seen, const std::string& text, size_t count,
                milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  auto found = [&] {
    size_t n = 0;
    for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + 1))
      ++n;
    return n >= count;
  };
  while (!found() && steady_clock::now() < deadline) {
    plat::Application().ProcessMessages();
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 5) > 0) {
      char buf[512];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0)
        return false;
      seen.append(buf, size_t(n));
    }
  }
  return found();
}

// Our receive on a socket pair with a fake clock; the test plays a sender
// that has announced one file.
struct ScriptedSender : ::testing::Test {
  void SetUp() override {
    plat::Application().Initialize();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far = sv[1];
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    cp.SetProtocolType(ptZmodem);
    cp.SetDestinationDirectory(dir.path().string());
    cp.SetHandshakeWait(1092);
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int code) { finish = code; };
    // ZFILE with its information subpacket, before the start.
    Send(BinFrame16(ZFILE) + Subpacket16(std::string("f.bin\0") + "5000\0", ZCRCW));
    cp.StartReceive();
    ASSERT_TRUE(AwaitCount(far, seen, kZrpos, 1, seconds(5))) << seen;
  }
  void TearDown() override {
    cp.CancelProtocol();
    for (int i = 0; i < 20 && finish == 1; ++i) {
      plat::Application().ProcessMessages();
      clock.Advance(20);
      port.Sync();
    }
    port.Close();
    close(far);
  }
  void Send(const std::string& s) {
    size_t before = port.InBuffUsed();
    ASSERT_EQ(write(far, s.data(), s.size()), ssize_t(s.size()));
    for (int i = 0; i < 200 && port.InBuffUsed() < before + s.size() && port.InBuffUsed() > 0; ++i)
      std::this_thread::sleep_for(milliseconds(2));
  }
  // Moves the clock a tick at a time while the main thread answers the
  // engine's notices, as a running board does.
  void Advance(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      clock.Advance(1);
      for (int k = 0; k < 3; ++k) {
        plat::Application().ProcessMessages();
        std::this_thread::sleep_for(microseconds(300));
      }
    }
  }
  size_t Zrposes() {
    AwaitCount(far, seen, kZrpos, 1000, milliseconds(300));
    size_t n = 0;
    for (size_t at = seen.find(kZrpos); at != std::string::npos; at = seen.find(kZrpos, at + 1))
      ++n;
    return n;
  }
  const std::string kZrpos = "**\x18"
                             "B09";
  const std::string kZrinit = "**\x18"
                              "B01";
  plat::TFakeClock clock;
  plat::TCmComPort port{&clock};
  veltest::TempDir dir;
  TCmProtocol cp{&port};
  int finish = 1;
  int far = -1;
  std::string seen;
};

// After a ZRPOS, silence (the sender's answer was lost, and it waits for us)
// is answered with the ZRPOS again after 10 s, long before the minute the
// handshake wait allows and before the sender itself gives up.
TEST_F(ScriptedSender, SilenceAfterZrposAsksAgainAfterTenSeconds) {
  Advance(9 * 18);
  EXPECT_EQ(Zrposes(), 1u);
  Advance(2 * 18);
  EXPECT_TRUE(AwaitCount(far, seen, kZrpos, 2, seconds(10)));
  EXPECT_EQ(Zrposes(), 2u);
}

// A damaged subpacket is answered with one ZRPOS; the stale data the sender
// had sent before it read it is skipped, not taken for a second damage.
TEST_F(ScriptedSender, ADamagedSubpacketIsAskedForOnce) {
  std::string bad = Subpacket16(std::string(1000, 'x'), ZCRCG);
  bad[10] ^= 0x01;
  Send(BinFrame16(ZDATA) + bad);
  EXPECT_TRUE(AwaitCount(far, seen, kZrpos, 2, seconds(10)));
  for (int i = 0; i < 3; ++i)
    Send(Subpacket16(std::string(1000, 'y'), ZCRCG));
  EXPECT_EQ(Zrposes(), 2u);
}

// What the sender streamed before it read our ZRPOS runs out, and then the
// line is silent: it has stopped and waits for us (its answer was lost), so
// half a second of silence brings the ZRPOS again, not a wait of seconds.
TEST_F(ScriptedSender, SilenceAfterTheStaleStreamAsksAgainAtOnce) {
  std::string bad = Subpacket16(std::string(1000, 'x'), ZCRCG);
  bad[10] ^= 0x01;
  Send(BinFrame16(ZDATA) + bad);
  EXPECT_TRUE(AwaitCount(far, seen, kZrpos, 2, seconds(10)));
  Send(Subpacket16(std::string(1000, 'y'), ZCRCG));
  Advance(12);
  EXPECT_TRUE(AwaitCount(far, seen, kZrpos, 3, seconds(3)));
}

// A ZEOF after a data frame the sender had us acknowledge closes the file
// only where it gives the place we reached; another place is answered with a
// ZRPOS, and the right one with a ZRINIT.
TEST_F(ScriptedSender, EndOfFileClosesOnlyAtTheReachedPlace) {
  const std::string data(5000, 'z');
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = seen.find(what); at != std::string::npos; at = seen.find(what, at + 1))
      ++n;
    return n;
  };
  Send(BinFrame16(ZDATA) + Subpacket16(data, ZCRCW));
  Send(BinFrame16(ZEOF, 4000));
  EXPECT_TRUE(AwaitCount(far, seen, kZrpos, 2, seconds(10))) << seen;
  const size_t inits = count(kZrinit);
  Send(BinFrame16(ZDATA, 5000) + Subpacket16("", ZCRCW));
  Send(BinFrame16(ZEOF, 5000));
  EXPECT_TRUE(AwaitCount(far, seen, kZrinit, inits + 1, seconds(10))) << seen;
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    files.push_back(veltest::TempDir::read(e.path().string()));
  EXPECT_EQ(files, std::vector<std::string>{data}) << "the file, whole";
}

// The closing exchange of a receive, with a sender that has no (more) files:
// its ZFIN waits before the start, and the port's clock moves only as the
// test moves it.
struct ClosingSender : ::testing::Test {
  void Run(const std::string& first) {
    plat::Application().Initialize();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    far = sv[1];
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    cp.SetProtocolType(ptZmodem);
    cp.SetDestinationDirectory(dir.path().string());
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int code) { finish = code; };
    ASSERT_EQ(write(far, first.data(), first.size()), ssize_t(first.size()));
    cp.StartReceive();
    ASSERT_TRUE(AwaitCount(far, seen, kZfin, 1, seconds(5))) << seen;
  }
  void TearDown() override {
    if (finish == 1)
      cp.CancelProtocol();
    for (int i = 0; i < 20 && finish == 1; ++i) {
      plat::Application().ProcessMessages();
      clock.Advance(20);
      port.Sync();
    }
    port.Close();
    close(far);
  }
  // Moves the clock a tick at a time until the transfer finished.
  bool FinishedWithin(int ticks) {
    for (int i = 0; i <= ticks && finish == 1; ++i) {
      port.Sync();
      for (int k = 0; k < 3 && finish == 1; ++k) {
        plat::Application().ProcessMessages();
        std::this_thread::sleep_for(microseconds(300));
      }
      if (finish == 1)
        clock.Advance(1);
    }
    return finish != 1;
  }
  const std::string kZfin = "**\x18"
                            "B08";
  plat::TFakeClock clock;
  plat::TCmComPort port{&clock};
  veltest::TempDir dir;
  TCmProtocol cp{&port};
  int finish = 1;
  int far = -1;
  std::string seen;
};

// "OO" in the same read as the sender's ZFIN ends the transfer at once.
TEST_F(ClosingSender, OverAndOutWithTheZfinEndsAtOnce) {
  Run(HexFrame(ZFIN) + "OO");
  auto deadline = steady_clock::now() + seconds(5);
  while (finish == 1 && steady_clock::now() < deadline) {
    plat::Application().ProcessMessages();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(finish, 0);
}

// A sender that never says "OO": the batch is complete, and the caller is
// not kept waiting for it beyond a short while.
TEST_F(ClosingSender, NoOverAndOutEndsAfterAShortWait) {
  Run(HexFrame(ZFIN));
  EXPECT_TRUE(FinishedWithin(2 * 18 + 9));
  EXPECT_EQ(finish, 0);
}

// A sender that missed our ZFIN sends its own again and waits for ours
// before it says "OO": it is answered again, and its "OO" ends the transfer.
TEST_F(ClosingSender, ARepeatedZfinIsAnsweredAgain) {
  Run(HexFrame(ZFIN));
  std::string again = HexFrame(ZFIN);
  ASSERT_EQ(write(far, again.data(), again.size()), ssize_t(again.size()));
  EXPECT_TRUE(AwaitCount(far, seen, kZfin, 2, seconds(5))) << seen;
  ASSERT_EQ(write(far, "OO", 2), 2);
  auto deadline = steady_clock::now() + seconds(5);
  while (finish == 1 && steady_clock::now() < deadline) {
    plat::Application().ProcessMessages();
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(finish, 0);
}

// A sender whose main thread is busy past the time-out takes that as no
// further file; the batch still closes with ZFIN and the finish carries -6003.
// A cancel from the main thread while the engine waits on it returns at once.
TEST(ProtocolComponent, BusyMainThreadAndCancel) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "busy");
    plat::Application().Initialize();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat::TCmComPort port;
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    TCmProtocol cp(&port);
    cp.SetProtocolType(ptZmodem);
    int finish = 1;
    bool asked = false;
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int code) { finish = code; };
    cp.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
      asked = true;
      name.clear();
    };
    cp.StartTransmit();
    // The far end answers as a receiver: ZRINIT, then ZFIN to our ZFIN.
    std::string zrinit = HexFrame(ZRINIT);
    ASSERT_EQ(write(sv[1], zrinit.data(), zrinit.size()), ssize_t(zrinit.size()));
    // The engine now waits on the main thread for the next file.
    std::this_thread::sleep_for(milliseconds(300));
    if (cancel) {
      auto t0 = steady_clock::now();
      cp.CancelProtocol();
      EXPECT_LT(steady_clock::now() - t0, milliseconds(200));
    } else {
      std::this_thread::sleep_for(milliseconds(1000));
    }
    std::string zfin = HexFrame(ZFIN);
    auto deadline = steady_clock::now() + seconds(5);
    bool sent_fin = false;
    while (finish == 1 && steady_clock::now() < deadline) {
      plat::Application().HandleMessage();
      char buf[256];
      pollfd pf{sv[1], POLLIN, 0};
      if (poll(&pf, 1, 0) > 0) {
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n > 0 && !sent_fin &&
            std::string(buf, size_t(n))
                    .find("**\x18"
                          "B08") != std::string::npos) {
          sent_fin = true;
          ASSERT_EQ(write(sv[1], zfin.data(), zfin.size()), ssize_t(zfin.size()));
        }
      }
    }
    EXPECT_EQ(finish, cancel ? ecCancelRequested : ecNoMatchingFiles);
    EXPECT_FALSE(cp.GetInProgress());
    if (!cancel) {
      EXPECT_FALSE(asked); // the answer came too late and was never taken
    }
    port.Close();
    close(sv[1]);
  }
}

} // namespace
} // namespace vel
