// The protocol component destroyed while its engine still runs on the port's
// dispatcher thread: the engine is stopped and left before the record goes
// (the address sanitizer of the sanitized build sees any later use).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "files/protocols/protocol_component.h"
#include "files/protocols/ymodem.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"
#include "support/tempdir.h"

namespace vel {
namespace {

using namespace std::chrono;

// Block 0 announcing one file, as a Ymodem sender puts it on the line.
std::string HeaderBlock(const std::string& name, int64_t size) {
  std::vector<uint8_t> h = BuildYmodemHeader(name, size, 0, false);
  std::string b;
  b += char(h.size() == 128 ? 0x01 : 0x02);
  b += char(0);
  b += char(0xFF);
  uint16_t crc = 0;
  for (uint8_t c : h) {
    b += char(c);
    crc = Crc16Direct(c, crc);
  }
  b += char(crc >> 8);
  b += char(crc & 0xFF);
  return b;
}

bool AwaitByte(int fd, char want, milliseconds limit) {
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10) > 0) {
      char c;
      if (read(fd, &c, 1) == 1 && c == want)
        return true;
    }
  }
  return false;
}

TEST(ProtocolComponent, DestroyedWhileTheEngineRuns) {
  enum How { kWhileWaitingOnANotice, kAtOnceAfterTheFinish };
  for (How how : {kWhileWaitingOnANotice, kAtOnceAfterTheFinish}) {
    SCOPED_TRACE(how == kWhileWaitingOnANotice ? "waiting on a notice" : "after the finish");
    plat::Application().Initialize();
    veltest::TempDir dir;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat::TCmComPort port;
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    auto cp = std::make_unique<TCmProtocol>(&port);
    cp->SetProtocolType(ptYmodem);
    cp->SetDestinationDirectory(dir.path().string());
    cp->StartReceive();
    ASSERT_TRUE(AwaitByte(sv[1], 'C', seconds(5)));
    // The header makes the engine ask the main thread about the file, which
    // is not looking.
    std::string h = HeaderBlock("a.bin", 3000);
    ASSERT_EQ(write(sv[1], h.data(), h.size()), ssize_t(h.size()));
    std::this_thread::sleep_for(milliseconds(300));
    if (how == kAtOnceAfterTheFinish) {
      cp->CancelProtocol();
      auto deadline = steady_clock::now() + seconds(5);
      while (cp->GetInProgress() && steady_clock::now() < deadline)
        plat::Application().HandleMessage();
      EXPECT_FALSE(cp->GetInProgress());
    }
    cp.reset();
    // Past the notice's time-out: an engine still running would wake now.
    std::this_thread::sleep_for(milliseconds(1300));
    port.Close();
    close(sv[1]);
  }
}

} // namespace
} // namespace vel
