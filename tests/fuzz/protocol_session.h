// One file transfer against the fuzzer's bytes, for the Zmodem, Xmodem and
// Ymodem targets.  The protocol component runs its engine on a port over a
// socket pair with a fake clock of its own, as a call does, but pumped: the
// port's I/O and dispatcher work runs on the fuzzer's thread, which plays
// the other side too.  The input is what the other side sends, in pieces
// split at "@@SPLIT@@".  A piece goes out once the engine has handled
// everything before it (a pump that moves nothing tells when); an engine
// that did not answer gets steps of the clock, so that its waits and
// retries run out at once.  After the last piece the clock runs on until
// the transfer ends (or is cancelled).  No real time is waited out and no
// thread is waited for, so a session takes a fraction of a millisecond and
// goes the same way every run.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "files/protocols/protocol_component.h"
#include "fuzz/fuzz_support.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"
#include "platform/ports/port_devices.h"

// Each session makes the engine's buffers afresh (a few hundred KB).  Held
// in the sanitizer's default quarantine of 256 MB, every input would be
// given fresh pages to fault in, which took most of a session's time; 16 MB
// still keeps what the last several dozen sessions freed poisoned.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace fuzz {

struct TTransferSetup {
  vel::TProtocolType Type = vel::ptZmodem;
  bool Transmit = false;
  uint8_t Options = 0; // engine options, one bit each; see RunTransfer
};

namespace detail {

// The far end of the line: it writes the fuzzer's pieces and reads (and
// drops) whatever the engine sends.  The port is pumped on this thread (no
// I/O or dispatcher thread: see TCmComPort::SetPumped), so nothing here waits
// on another thread or on real time, and the engine's time moves only when
// the session steps the fake clock.
class TFarEnd {
public:
  TFarEnd(vel::plat::TCmComPort& port, int fd)
      : port_(port), fd_(fd), sent_(port.BytesIn()), drained_(port.BytesOut()),
        settled_out_(port.BytesOut() + port.OutBuffUsed()) {}

  // Writes the piece; while the line is full the port takes what it can.
  // A port that takes nothing more (its input ring held full, the engine
  // not reading) gets the rest of the piece dropped, as an overrun drops it.
  void Send(const std::string& piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t n = send(fd_, piece.data() + done, piece.size() - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        sent_ += static_cast<uint64_t>(n);
        continue;
      }
      Drain();
      if (!Pump())
        return;
    }
  }

  // Lets the engine handle everything that came and everything the clock
  // made due, until a round of the port and of the main thread's messages
  // (the engine's notices) changes nothing.  True when the engine wrote
  // anything since the last settle.
  bool Settle() {
    for (int round = 0; round < 10000; ++round) {
      const bool moved = Pump();
      Drain();
      if (moved)
        continue;
      // The engine's notices posted meanwhile; handling them may have
      // given it more to do.
      vel::plat::Application().ProcessMessages();
      if (!Pump())
        break;
    }
    const uint64_t out = port_.BytesOut() + port_.OutBuffUsed();
    const bool wrote = out != settled_out_;
    settled_out_ = out;
    return wrote;
  }

  // Moves the clock on; the engine gets a settle only when the step makes
  // something of its due (a step that wakes nothing cannot change it).
  // True when it wrote anything.
  bool Step(vel::plat::TFakeClock& clock, int64_t ticks) {
    const int64_t wake = port_.NextWakeMs();
    clock.Advance(ticks);
    if (wake < 0 || wake > ticks * vel::plat::kTickMs)
      return false;
    return Settle();
  }

  // The other side hangs up: the port sees its carrier go.
  void HangUp() {
    close(fd_);
    fd_ = -1;
    hung_up_ = true;
    Pump();
  }

  // Reads what the engine sent since the last time.
  void Drain() {
    if (port_.BytesOut() != drained_) {
      drained_ = port_.BytesOut();
      Drain(fd_);
    }
  }

  // Reads and drops what waits on the far end of the line.
  static void Drain(int fd) {
    static const bool trace = std::getenv("VELTRIN_FUZZ_TRACE") != nullptr;
    if (fd < 0)
      return;
    char buf[8192];
    for (ssize_t r; (r = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      if (trace)
        std::fprintf(stderr, "  engine sent %zd bytes, %02x...\n", r,
                     static_cast<unsigned>(static_cast<uint8_t>(buf[0])));
  }

private:
  // The port reads the line only when something waits there: what this
  // side sent and it has not read yet, or the hang-up.
  bool Pump() { return port_.Pump(hung_up_ || port_.BytesIn() < sent_); }

  vel::plat::TCmComPort& port_;
  int fd_;
  bool hung_up_ = false;
  uint64_t sent_;
  uint64_t drained_;
  uint64_t settled_out_;
};

// The line the sessions run on: one pumped port, kept from input to input
// and opened afresh only after a session that lost its carrier.  Each
// session finds both rings and both sides of the socket empty.
struct TSessionLine {
  vel::plat::TFakeClock clock;
  std::unique_ptr<vel::plat::TCmComPort> port;
  int far = -1;

  TSessionLine() { vel::plat::SetClock(&clock); }

  vel::plat::TCmComPort& Ready() {
    if (port && far >= 0 && port->CheckDCD()) {
      char buf[8192];
      while (recv(far, buf, sizeof buf, MSG_DONTWAIT) > 0) {
      }
      // What the last session left unread or unsent.
      if (port->OutBuffUsed() > 0)
        port->FlushOutBuffer();
      if (port->InBuffUsed() > 0)
        port->FlushInBuffer();
      port->SetInputGathering(true);
      return *port;
    }
    if (port)
      port->Close();
    if (far >= 0)
      close(far);
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
      std::abort();
    far = sv[1];
    port = std::make_unique<vel::plat::TCmComPort>(&clock);
    port->SetPumped(true);
    // An engine that writes more than the line holds waits for the far end,
    // which reads on this same thread.
    port->SetLineFullHandler([this] { TFarEnd::Drain(far); });
    port->SetBaud(115200);
    port->OpenDevice(vel::plat::AdoptDescriptor(sv[0], port->Settings()));
    return *port;
  }
  // The far end hung up: the next session gets a new line.
  void Closed() { far = -1; }
};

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

  // One fake clock serves the port and everything else that reads time.
  static detail::TSessionLine* session_line = [] {
    plat::Application().Initialize();
    return new detail::TSessionLine();
  }();
  plat::TFakeClock& clock = session_line->clock;
  plat::TCmComPort& port = session_line->Ready();
  const int far = session_line->far;
  {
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
    detail::TFarEnd line(port, far);
    line.Settle();
    for (const std::string& piece : pieces) {
      if (done)
        break;
      if (trace)
        std::fprintf(stderr, " piece %zu bytes\n", piece.size());
      line.Send(piece);
      if (line.Settle())
        continue;
      for (int n = 0; n < 8 && !done; ++n)
        if (line.Step(clock, n < 4 ? 2 : 20))
          break;
    }
    for (int n = 0; n < 40 && !done; ++n)
      line.Step(clock, n < 20 ? 40 : 1000);
    if (!done) {
      cp.CancelProtocol();
      line.Settle();
      for (int n = 0; n < 100 && !done; ++n)
        line.Step(clock, 100);
    }
    // A transfer the cancel did not end ends as a call does: the other side
    // hangs up, and the engine sees the carrier go.  The port is closed only
    // once it has finished (the next session opens it again), as the line
    // engine closes it.
    if (!done) {
      line.HangUp();
      session_line->Closed();
      line.Settle();
    }
    for (int n = 0; n < 2000 && !done; ++n)
      line.Step(clock, 10);
  }
}

} // namespace fuzz
