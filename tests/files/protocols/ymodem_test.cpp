// The Ymodem header block 0 a sender builds, and the engines against a far
// end played byte by byte on a socket pair with the port's clock stopped, so
// that only the bytes on the line (never a time-out) move them on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "files/protocols/ymodem.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono;
using namespace vel;

TEST(YmodemHeader, LayoutAndBlockSize) {
  struct Case {
    std::string path;
    int64_t length;
    uint32_t date;
    bool include_dir;
    std::string body; // up to the zero fill
    size_t block;
  };
  const std::string long_name(120, 'n');
  const Case cases[] = {
      {"/d/Files/README.TXT", 1234, 0, false,
       std::string("readme.txt\0"
                   "1234",
                   15),
       128},
      {"/d/a.zip", 0, 01234567, false,
       std::string("a.zip\0"
                   "0 000001234567",
                   20),
       128},
      {"/d/Sub/A.ZIP", 5, 0, true,
       std::string("d/sub/a.zip\0"
                   "5",
                   13),
       128},
      // 120 + 1 + 4 + 13 counted bytes do not fit in 128.
      {"/x/" + long_name, 1000, 1, false,
       long_name + std::string("\0"
                               "1000 000000000001",
                               18),
       1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> h = vel::BuildYmodemHeader(c.path, c.length, c.date, c.include_dir);
    ASSERT_EQ(h.size(), c.block);
    EXPECT_EQ(std::string(h.begin(), h.begin() + c.body.size()), c.body);
    for (size_t i = c.body.size(); i < h.size(); ++i)
      ASSERT_EQ(h[i], 0) << i;
  }
}

// A far end on a socket pair, with the main thread answering the engine.
struct Line {
  int sv[2] = {-1, -1};
  plat::TFakeClock clock;
  plat::TCmComPort port{&clock};
  Line() {
    plat::Application().Initialize();
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
  }
  ~Line() {
    port.Close();
    close(sv[1]);
  }
  void Put(const std::string& s) { ASSERT_EQ(write(sv[1], s.data(), s.size()), ssize_t(s.size())); }
  // The next n bytes from the engine within a few seconds of real time.
  std::string Take(size_t n) {
    std::string got;
    auto deadline = steady_clock::now() + seconds(5);
    while (got.size() < n && steady_clock::now() < deadline) {
      plat::Application().ProcessMessages();
      pollfd pf{sv[1], POLLIN, 0};
      if (poll(&pf, 1, 5) > 0) {
        char buf[4096];
        ssize_t r = read(sv[1], buf, std::min(sizeof buf, n - got.size()));
        if (r > 0)
          got.append(buf, size_t(r));
      }
    }
    return got;
  }
  // Moves the port's clock one tick and waits until the engine has seen it,
  // answering its notices meanwhile.
  void Tick(int ticks = 1) {
    clock.Advance(ticks);
    auto done = std::async(std::launch::async, [this] {
      port.Sync();
      plat::Application().Wake();
    });
    while (done.wait_for(seconds(0)) != std::future_status::ready)
      plat::Application().HandleMessage();
  }
};

// Every byte of a read is taken in order: a receiver's ACK of the last EOT
// and its "C" for the next header in one read start the next file at once.
TEST(YmodemSend, AnAckAndTheNextCInOneRead) {
  veltest::TempDir dir;
  const std::string a = dir.write("a.bin", std::string(300, 'a'));
  const std::string b = dir.write("b.bin", std::string(200, 'b'));
  Line line;
  TCmProtocol cp(&line.port);
  cp.SetProtocolType(ptYmodem);
  std::vector<std::string> files = {a, b};
  cp.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
    name = files.empty() ? std::string() : files.front();
    if (!files.empty())
      files.erase(files.begin());
  };
  cp.StartTransmit();
  line.Put("C");
  for (const char* name : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(name);
    std::string header = line.Take(133);
    ASSERT_EQ(header.size(), 133u);
    EXPECT_EQ(header.substr(3, 5), std::string(name));
    line.Put("\x06"
             "C");
    std::string block = line.Take(1029);
    ASSERT_EQ(block.size(), 1029u);
    EXPECT_EQ(block[0], '\x02');
    line.Put("\x06");
    ASSERT_EQ(line.Take(1), "\x04");
    line.Put("\x15");
    ASSERT_EQ(line.Take(1), "\x04");
    line.Put("\x06"
             "C");
  }
  std::string end = line.Take(133); // the empty block 0 ends the batch
  ASSERT_EQ(end.size(), 133u);
  EXPECT_EQ(end[3], '\0');
  line.Put("\x06");
  cp.CancelProtocol();
}

// A file stopped in the middle gets one result, failed, and the batch
// ends: stopped from this side (the end of the call, the sysop's button), or
// by the caller's program while the call ends too, its cancel arriving while
// the file's failure is being booked.
TEST(YmodemSend, AFileStoppedInTheMiddleIsReportedOnce) {
  struct Case {
    const char* what;
    bool far_end_cancels;
  } cases[] = {{"cancel from this side", false}, {"both sides cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir dir;
    const std::string a = dir.write("a.bin", std::string(8192, 'a'));
    Line line;
    TCmProtocol cp(&line.port);
    cp.SetProtocolType(ptYmodem);
    bool offered = false;
    cp.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
      name = offered ? std::string() : a;
      offered = true;
    };
    std::vector<uint16_t> codes;
    cp.OnProtocolLog = [&](TCmCustomProtocol& p, uint16_t code) {
      codes.push_back(code);
      if (code == 6 && c.far_end_cancels)
        static_cast<TCmProtocol&>(p).CancelProtocol();
    };
    cp.StartTransmit();
    line.Put("C");
    ASSERT_EQ(line.Take(133).size(), 133u);
    line.Put("\x06"
             "C");
    ASSERT_EQ(line.Take(1029).size(), 1029u);
    if (c.far_end_cancels)
      line.Put("\x18\x18\x18\x18\x18");
    else
      cp.CancelProtocol();
    for (int i = 0; i < 200 && cp.GetInProgress(); ++i)
      line.Tick(20);
    EXPECT_FALSE(cp.GetInProgress());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint16_t{6}), 1) << codes.size();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), uint16_t{5}), 0);
  }
}

uint16_t Crc16(const std::string& data) {
  uint16_t crc = 0;
  for (unsigned char b : data) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

// A block as a sender frames it: SOH for 128 bytes, STX for 1024.
std::string Block(uint8_t number, const std::string& data) {
  const uint16_t crc = Crc16(data);
  return std::string{data.size() == 128 ? '\x01' : '\x02', char(number), char(~number)} + data +
         char(crc >> 8) + char(crc & 0xFF);
}

// A sender that does not wait for the receiver's answers: its whole stream
// (for Ymodem the next file's header too) arrives while the receiver is
// still at the first block, and much of it in one read.  The receiver takes
// all of it from what it has read already; it never waits on the line for
// bytes it holds.  A block or header left waiting for the next pass would
// cost a wait on the line each (a tick each on a real line).
TEST(XYmodemReceive, AStreamAlreadyReadIsTakenWithoutWaitingOnTheLine) {
  const std::string a(2048, 'a'), b = std::string(1500, 'b');
  const std::string b_padded = b + std::string(2048 - b.size(), '\x1a');
  struct Case {
    const char* what;
    TProtocolType type;
    char start;
    std::string stream;
    std::vector<std::pair<std::string, std::string>> files; // name, contents
  } cases[] = {
      {"Xmodem-1K-G: blocks, an EOT and the one after the receiver's NAK",
       ptXmodem1KG,
       'G',
       Block(1, a.substr(0, 1024)) + Block(2, a.substr(1024)) + Block(3, b_padded.substr(0, 1024)) +
           "\x04\x04",
       {{"GOT.BIN", a + b_padded.substr(0, 1024)}}},
      {"Ymodem: two files and the batch's end",
       ptYmodem,
       'C',
       [&] {
         auto header = [](const std::string& name, size_t length) {
           const std::vector<uint8_t> h =
               BuildYmodemHeader("/d/" + name, int64_t(length), 0, false);
           return Block(0, std::string(h.begin(), h.end()));
         };
         return header("a.bin", a.size()) + Block(1, a.substr(0, 1024)) + Block(2, a.substr(1024)) +
                "\x04\x04" + header("b.bin", b.size()) + Block(1, b_padded.substr(0, 1024)) +
                Block(2, b_padded.substr(1024)) + "\x04\x04" + Block(0, std::string(128, '\0'));
       }(),
       {{"A.BIN", a}, {"B.BIN", b}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir dir;
    Line line;
    TCmProtocol cp(&line.port);
    cp.SetProtocolType(c.type);
    cp.SetDestinationDirectory(dir.path().string());
    cp.SetFileName("got.bin");
    int finish = 1;
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int code) { finish = code; };
    cp.StartReceive();
    // The receiver's first handshake comes after its pause.
    std::string start;
    for (int i = 0; i < 400 && start.empty(); ++i) {
      line.Tick();
      pollfd pf{line.sv[1], POLLIN, 0};
      if (poll(&pf, 1, 0) > 0)
        start = line.Take(1);
    }
    ASSERT_EQ(start, std::string(1, c.start));
    const uint64_t waits_before = line.port.LineWaits();
    line.Put(c.stream);
    // The clock moves only for the receiver's pause before each file.
    std::string answers;
    const auto deadline = steady_clock::now() + seconds(20);
    while (finish == 1 && steady_clock::now() < deadline) {
      line.Tick();
      char buf[256];
      const ssize_t r = recv(line.sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0)
        answers.append(buf, size_t(r));
    }
    // The last answers may still be on their way when the transfer ends.
    line.port.WaitOutputEmpty(2000);
    for (pollfd pf{line.sv[1], POLLIN, 0}; poll(&pf, 1, 100) > 0;) {
      char buf[256];
      const ssize_t r = recv(line.sv[1], buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0)
        break;
      answers.append(buf, size_t(r));
    }
    EXPECT_EQ(finish, 0) << "answers " << testing::PrintToString(answers);
    // The only wait: for the first block, when the receiver was there before it.
    EXPECT_LE(line.port.LineWaits() - waits_before, 1u)
        << "answers " << testing::PrintToString(answers);
    // The receiver asked once more after each first EOT.
    EXPECT_NE(answers.find('\x15'), std::string::npos);
    for (const auto& [name, data] : c.files) // names are upper-cased
      EXPECT_EQ(veltest::TempDir::read(dir.file(name)), data) << name;
  }
}

// One stray byte from the far end, then silence: the receive gives up
// within its handshake retries, wherever the byte falls.
TEST(YmodemReceive, OneStrayByteThenSilenceEnds) {
  struct Case {
    const char* what;
    int ticks_before; // after the start, before the byte
  } cases[] = {
      {"during the first pause", 2},
      {"after the first C", 12},
      {"after the first header wait ran out", 9 + 182 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    veltest::TempDir dir;
    Line line;
    TCmProtocol cp(&line.port);
    cp.SetProtocolType(ptYmodem);
    cp.SetDestinationDirectory(dir.path().string());
    int finish = 1;
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int code) { finish = code; };
    cp.StartReceive();
    for (int i = 0; i < c.ticks_before; ++i)
      line.Tick();
    line.Put("x");
    for (int i = 0; i < 200 && line.port.InBuffUsed() == 0; ++i)
      std::this_thread::sleep_for(milliseconds(1));
    // Six handshake waits and their pauses, with room to spare.
    const int limit = 7 * (182 + 9 + 1);
    int ticks = 0;
    for (; ticks < limit && finish == 1; ticks += 3)
      line.Tick(3);
    EXPECT_EQ(finish, ecTooManyErrors) << "still running after " << ticks << " ticks";
  }
}

} // namespace
