// One file transfer against the fuzzer's bytes, for the Zmodem, Xmodem and
// Ymodem targets.  The protocol component runs its engine on a fresh port
// (a socket pair, a fake clock of its own) exactly as a call does; the input
// is what the other side sends, in pieces split at "@@SPLIT@@".  A piece goes
// out when the engine has read everything before it and the line has been
// quiet a moment; then the clock moves on, so that the engine's waits and
// retries run out at once.  After the last piece the clock runs on until the
// transfer ends (or is cancelled), so a session takes milliseconds.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "fuzz/fuzz_support.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"

namespace fuzz {

struct TTransferSetup {
  vel::TProtocolType Type = vel::ptZmodem;
  bool Transmit = false;
  uint8_t Options = 0; // engine options, one bit each; see RunTransfer
};

namespace detail {

// Runs the main thread's messages and reads what the engine sends until the
// line has been quiet for `quiet`; true when the engine sent something.
inline bool Pump(vel::plat::TCmComPort& port, int far, std::chrono::microseconds quiet) {
  using clock = std::chrono::steady_clock;
  static const bool trace = std::getenv("VELTRIN_FUZZ_TRACE") != nullptr;
  auto last = clock::now();
  bool any = false;
  std::size_t waiting = port.InBuffUsed();
  char buf[8192];
  for (int n = 0; n < 5000; ++n) {
    vel::plat::Application().ProcessMessages();
    pollfd pf{far, POLLIN, 0};
    bool got = false;
    for (ssize_t r; poll(&pf, 1, 0) > 0 && (r = read(far, buf, sizeof buf)) > 0;) {
      got = true;
      if (trace)
        std::fprintf(stderr, "  engine sent %zd bytes, %02x...\n", r,
                     static_cast<unsigned>(static_cast<uint8_t>(buf[0])));
    }
    any = any || got;
    // Input the engine has stopped reading is no sign of work.
    const std::size_t now_waiting = port.InBuffUsed();
    if (got || now_waiting != waiting)
      last = clock::now();
    else if (clock::now() - last >= quiet)
      break;
    waiting = now_waiting;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return any;
}

// Writes the piece without blocking on a full line: what the engine sends
// meanwhile is read and dropped.
inline void Send(vel::plat::TCmComPort& port, int far, const std::string& piece) {
  std::size_t sent = 0;
  while (sent < piece.size()) {
    const ssize_t n = send(far, piece.data() + sent, piece.size() - sent, MSG_DONTWAIT);
    if (n > 0)
      sent += static_cast<std::size_t>(n);
    else
      Pump(port, far, std::chrono::microseconds(200));
  }
}

} // namespace detail

// Options: bit 0 8K Zmodem blocks (Zmodem) or CRC-16 asked (Xmodem/Ymodem),
// bit 1 crash recovery, bit 2 honoured directories, bits 3-5 the Zmodem file
// option (with override), bit 6 a file of that name already received, bit 7
// skip files missing here.
inline void RunTransfer(const TTransferSetup& setup, const std::vector<std::string>& pieces) {
  using namespace vel;
  namespace fs = std::filesystem;
  static const std::string send_file = [] {
    const std::string path = ScratchDir() + "/send/data.bin";
    std::string bytes(5000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>(i * 7 + (i >> 8));
    fs::create_directories(ScratchDir() + "/send");
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }();
  const std::string rx_dir = ScratchDir() + "/rx";
  std::error_code ec;
  fs::remove_all(rx_dir, ec);
  fs::create_directories(rx_dir, ec);
  if (setup.Options & 0x40)
    std::ofstream(rx_dir + "/data.bin", std::ios::binary) << std::string(1500, 'r');

  plat::Application().Initialize();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    std::abort();
  const int far = sv[1];
  // One fake clock serves the port and everything else that reads time.
  static plat::TFakeClock& clock = []() -> plat::TFakeClock& {
    static plat::TFakeClock c;
    plat::SetClock(&c);
    return c;
  }();
  {
    plat::TCmComPort port(&clock);
    port.SetBaud(115200);
    port.OpenDevice(plat::AdoptDescriptor(sv[0], port.Settings()));
    TCmProtocol cp(&port);
    const uint8_t o = setup.Options;
    const bool zmodem = setup.Type == ptZmodem || setup.Type == ptZmodem8K;
    if (zmodem) {
      cp.SetZmodem8K(o & 1);
      cp.SetZmodemRecover(o & 2);
      cp.SetZmodemSkipNoFile(o & 0x80);
      if (o & 0x38) {
        cp.SetZmodemOptionOverride(true);
        cp.SetZmodemFileOption(TZmodemFileOptions((o >> 3) & 7));
      }
    }
    cp.SetProtocolType(zmodem && (o & 1) ? ptZmodem8K : setup.Type);
    if (!zmodem && (o & 1))
      cp.SetBlockCheckMethod(bcmCrc16);
    cp.SetHonorDirectory(o & 4);
    cp.SetAbortNoCarrier(true);
    cp.SetHandshakeRetry(3);
    bool done = false;
    bool given = false;
    cp.OnProtocolNextFile = [&](TCmCustomProtocol&, std::string& name) {
      name = given ? std::string() : send_file;
      given = true;
    };
    // VELTRIN_FUZZ_TRACE=1 shows how each session ended, to check a corpus.
    static const bool trace = std::getenv("VELTRIN_FUZZ_TRACE") != nullptr;
    cp.OnProtocolFinish = [&](TCmCustomProtocol& p, int code) {
      done = true;
      if (trace)
        std::fprintf(stderr, "finish %d after %lld bytes\n", code,
                     static_cast<long long>(p.GetBytesTransferred()));
    };
    const bool xmodem = setup.Type >= ptXmodem && setup.Type <= ptXmodem1KG;
    cp.SetDestinationDirectory(rx_dir);
    if (xmodem && !setup.Transmit)
      cp.SetFileName("data.bin");
    if (setup.Transmit)
      cp.StartTransmit();
    else
      cp.StartReceive();

    // Like a peer, the far end sends its next piece once the engine has
    // answered the last one, or has let a few seconds pass without a word.
    const auto quiet = std::chrono::microseconds(250);
    for (const std::string& piece : pieces) {
      if (done)
        break;
      if (trace)
        std::fprintf(stderr, " piece %zu bytes\n", piece.size());
      detail::Send(port, far, piece);
      for (int n = 0; n < 8 && !done && !detail::Pump(port, far, quiet); ++n)
        clock.Advance(n < 4 ? 2 : 20);
    }
    for (int n = 0; n < 40 && !done; ++n) {
      clock.Advance(n < 20 ? 40 : 1000);
      detail::Pump(port, far, quiet);
    }
    if (!done) {
      cp.CancelProtocol();
      for (int n = 0; n < 100 && !done; ++n) {
        clock.Advance(100);
        detail::Pump(port, far, quiet);
      }
    }
    // A transfer the cancel did not end ends as a call does: the other side
    // hangs up, and the engine sees the carrier go.  The port is closed only
    // once it has finished, as the line engine closes it.
    close(far);
    for (int n = 0; n < 2000 && !done; ++n) {
      plat::Application().ProcessMessages();
      clock.Advance(10);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    port.Close();
  }
}

} // namespace fuzz
