// The Xmodem and Ymodem senders answer a receiver that started first: its
// "C" is already waiting when the transfer starts, and the first block goes
// out at once.  The port's clock stands still, so no time-out can stand in
// for the answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "files/protocols/protocol_component.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "support/tempdir.h"

namespace vel {
namespace {

using namespace std::chrono;

TEST(XYmodemSend, AnswersAReceiverThatStartedFirst) {
  struct Case {
    const char* what;
    TProtocolType type;
    char first; // the start of the first block
  } cases[] = {
      {"Xmodem-1K", ptXmodem1K, '\x02'}, {"Ymodem", ptYmodem, '\x01'}, // block 0 with the file name
  };
  veltest::TempDir dir;
  const std::string file = (dir.path() / "data.bin").string();
  std::ofstream(file) << std::string(3000, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plat::Application().Initialize();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat::TFakeClock clock;
    plat::TCmComPort port(&clock);
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    ASSERT_EQ(write(sv[1], "C", 1), 1);
    for (int i = 0; i < 200 && port.InBuffUsed() == 0; ++i)
      std::this_thread::sleep_for(milliseconds(2));
    TCmProtocol cp(&port);
    cp.SetProtocolType(c.type);
    bool given = false;
    cp.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
      name = given ? std::string() : file;
      given = true;
    };
    cp.StartTransmit();
    // The main thread answers the engine's requests while the far end waits.
    std::string seen;
    auto deadline = steady_clock::now() + seconds(5);
    while (seen.empty() && steady_clock::now() < deadline) {
      plat::Application().HandleMessage();
      pollfd pf{sv[1], POLLIN, 0};
      if (poll(&pf, 1, 10) > 0) {
        char buf[2048];
        ssize_t n = read(sv[1], buf, sizeof buf);
        if (n > 0)
          seen.append(buf, size_t(n));
      }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], c.first);
    cp.CancelProtocol();
    port.Close();
    close(sv[1]);
  }
}

// A receive whose line is gone before it starts ends as on any loss of
// carrier: the file it opened for the first block is not left behind empty.
TEST(XmodemReceive, ALineGoneAtTheStartLeavesNoFile) {
  for (TProtocolType type : {ptXmodem, ptXmodemCRC, ptXmodem1K}) {
    SCOPED_TRACE(int(type));
    plat::Application().Initialize();
    veltest::TempDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    close(sv[1]);
    plat::TFakeClock clock;
    plat::TCmComPort port(&clock);
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    for (int i = 0; i < 1000 && port.CheckDCD(); ++i)
      std::this_thread::sleep_for(milliseconds(2));
    ASSERT_FALSE(port.CheckDCD()) << "the port did not see the line go";
    TCmProtocol cp(&port);
    cp.SetProtocolType(type);
    cp.SetAbortNoCarrier(true);
    cp.SetDestinationDirectory(dir.path().string());
    cp.SetFileName("upload.bin");
    bool done = false;
    int code = 0;
    cp.OnProtocolFinish = [&](TCmCustomProtocol&, int c) {
      code = c;
      done = true;
    };
    cp.StartReceive();
    for (auto deadline = steady_clock::now() + seconds(5); !done && steady_clock::now() < deadline;)
      plat::Application().HandleMessage();
    ASSERT_TRUE(done);
    EXPECT_EQ(code, ecAbortNoCarrier);
    EXPECT_FALSE(std::filesystem::exists(dir.file("upload.bin")));
    port.Close();
  }
}

} // namespace
} // namespace vel
