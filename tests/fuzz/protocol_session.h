// One file transfer against the fuzzer's bytes, for the Zmodem, Xmodem and
// Ymodem targets.  The protocol component runs its engine on a fresh port
// (a socket pair, a fake clock of its own) exactly as a call does; the input
// is what the other side sends, in pieces split at "@@SPLIT@@".  A piece goes
// out once the engine has handled everything before it (the port's byte
// counts and its dispatcher tell when); an engine that did not answer gets
// steps of the clock, so that its waits and retries run out at once.  After
// the last piece the clock runs on until the transfer ends (or is
// cancelled).  No real time is waited out, so a session takes a fraction of
// a millisecond and goes the same way every run.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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

// The far end of the line: it writes the fuzzer's pieces and reads (and
// drops) whatever the engine sends.  Nothing here waits on real time: the
// far end waits for byte counts of the port and for the port's dispatcher
// (RequestSync), serving the main thread's messages meanwhile, and the
// engine's time moves only when the session steps the fake clock.
class TFarEnd {
public:
  TFarEnd(vel::plat::TCmComPort& port, int fd)
      : port_(port), fd_(fd), sent_(port.BytesIn()),
        settled_out_(port.BytesOut() + port.OutBuffUsed()) {}

  // Writes the piece without blocking on a full line.
  void Send(const std::string& piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t n = send(fd_, piece.data() + done, piece.size() - done, MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        sent_ += static_cast<uint64_t>(n);
      } else {
        Serve();
      }
    }
  }

  // Waits until the engine has handled everything that came and everything
  // the clock made due, and what it wrote is on the line: a round of the
  // dispatcher that changed nothing.  True when the engine wrote anything
  // since the last settle.
  bool Settle() {
    for (int round = 0; round < 1000; ++round) {
      // As the application's own wait does: what the main thread wrote (the
      // engine's first step runs there) goes now, not after its gathering.
      port_.SendGatheredOutput();
      WaitTaken();
      WaitUntil([&] { return port_.OutBuffUsed() == 0 || !port_.CheckDCD(); });
      const uint64_t in = port_.BytesIn(), out = port_.BytesOut() + port_.OutBuffUsed();
      const uint64_t ticket = port_.RequestSync();
      WaitUntil([&] { return port_.Synced(ticket); });
      WaitTaken();
      WaitUntil([&] { return port_.OutBuffUsed() == 0 || !port_.CheckDCD(); });
      if (port_.BytesIn() == in && port_.BytesOut() + port_.OutBuffUsed() == out)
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
    if (wake < 0 || wake > ticks * vel::plat::kTickMs) {
      Serve();
      return false;
    }
    return Settle();
  }

  // The other side hangs up: the port sees its carrier go.
  void HangUp() {
    close(fd_);
    fd_ = -1;
    WaitUntil([&] { return !port_.CheckDCD(); });
  }

private:
  // The port has read all that was sent, or can take no more.
  void WaitTaken() {
    WaitUntil([&] { return port_.BytesIn() >= sent_ || port_.InBuffFree() == 0 || fd_ < 0; });
  }

  // Reads what the engine sent, and runs the main thread's messages (the
  // engine's notices wait for them).
  void Serve() {
    static const bool trace = std::getenv("VELTRIN_FUZZ_TRACE") != nullptr;
    vel::plat::Application().ProcessMessages();
    if (fd_ < 0)
      return;
    char buf[8192];
    for (ssize_t r; (r = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0;)
      if (trace)
        std::fprintf(stderr, "  engine sent %zd bytes, %02x...\n", r,
                     static_cast<unsigned>(static_cast<uint8_t>(buf[0])));
  }

  // A few yields, then waits of the message loop, which a message ends.
  // A port that never gets there (its input ring held full) is given up on
  // after a while, so one odd input cannot hang the fuzzer.
  template <class F> void WaitUntil(F done) {
    using clock = std::chrono::steady_clock;
    clock::time_point give_up{};
    for (int n = 0;; ++n) {
      Serve();
      if (done())
        return;
      if (n < 200) {
        std::this_thread::yield();
        continue;
      }
      if (give_up == clock::time_point{})
        give_up = clock::now() + std::chrono::seconds(2);
      else if (clock::now() > give_up)
        return;
      vel::plat::Application().HandleMessage(0);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

  vel::plat::TCmComPort& port_;
  int fd_;
  uint64_t sent_;
  uint64_t settled_out_;
};

// The line the sessions run on: one port with its threads, kept from input
// to input (starting threads costs more than a whole session), and opened
// afresh only after a session that lost its carrier.  Each session finds
// both rings and both sides of the socket empty.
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
      // What the last session left unread or unsent (a flush is a round
      // trip to the port's I/O thread: only when there is something).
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
