// A caller's line for the targets that read the port: one serial port over a
// socket pair for the whole process, whose far end the target writes the
// fuzzer's bytes into.  A feed waits until the port's input ring holds them
// all, so a run reads the same bytes whatever the port's thread is doing.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"

namespace fuzz {

class TPortLine {
public:
  TPortLine() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      std::abort();
    far_ = sv[1];
    Port.OpenDevice(vel::plat::AdoptDescriptor(sv[0], Port.Settings()));
  }

  // Empties both directions, then puts the bytes (at most what the input
  // ring holds) into the port's input.
  void Feed(std::string_view bytes) {
    Drain();
    Port.FlushInBuffer();
    if (bytes.size() > vel::plat::TCmComPort::InBufferSize - 1)
      bytes = bytes.substr(0, vel::plat::TCmComPort::InBufferSize - 1);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(far_, bytes.data() + sent, bytes.size() - sent);
      if (n <= 0)
        std::abort();
      sent += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < 20000 && Port.InBuffUsed() < bytes.size(); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }

  // Reads and drops what the port sent to the far end.
  void Drain() {
    char buf[4096];
    pollfd pf{far_, POLLIN, 0};
    while (poll(&pf, 1, 0) > 0 && read(far_, buf, sizeof buf) > 0) {
    }
  }

  vel::plat::TCmComPort Port;

private:
  int far_ = -1;
};

} // namespace fuzz
