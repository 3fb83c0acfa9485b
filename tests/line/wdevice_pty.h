// A caller on a pseudo-terminal: the port opens the slave side, the test is
// the caller on the master side and reads exactly what the caller receives.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "line/callerio/device_layer.h"
#include "platform/ports/com_port.h"

namespace calltest {

class PtyCaller {
public:
  PtyCaller() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
      return;
    port_.OpenTarget(vel::plat::ParsePortSpec(ptsname(master_))); // the port makes it raw
    vel::BindComPort(&port_);
  }
  ~PtyCaller() {
    vel::BindComPort(nullptr);
    port_.Close();
    if (master_ >= 0)
      close(master_);
  }
  bool Ok() const { return master_ >= 0 && port_.IsOpen(); }
  // The caller's side goes away: the port sees the carrier drop.
  void HangUp() {
    if (master_ >= 0)
      close(master_);
    master_ = -1;
  }
  vel::plat::TCmComPort& Port() { return port_; }

  void Send(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t r = write(master_, bytes.data() + off, bytes.size() - off);
      if (r <= 0)
        return;
      off += static_cast<std::size_t>(r);
    }
  }
  // Reads until n bytes came or nothing more came within the time.
  std::string Read(std::size_t n, int timeout_ms = 3000) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            end - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0)
        break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0)
        break;
      char buf[65536];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0)
        break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }
  // Everything that arrives until the line is quiet for quiet_ms.
  std::string Drain(int quiet_ms = 200) {
    std::string got;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0)
        return got;
      char buf[65536];
      ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0)
        return got;
      got.append(buf, static_cast<std::size_t>(r));
    }
  }

private:
  int master_ = -1;
  vel::plat::TCmComPort port_;
};

} // namespace calltest
