// The telnet gateway's relay: 16 MiB from a loopback server through the
// telnet client (TelnetReceive, the interpreter and the caller's output) to
// a caller on a pseudo-terminal whose other side a reader drains, with the
// local console headless, beside socat relaying the same stream to the same
// kind of pty.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/global_state.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/telnet_client.h"
#include "line/terminal/console.h"
#include "platform/ports/com_port.h"
#include "showfile_screen.h"

namespace {

using namespace vel;

constexpr std::size_t kStream = 16u << 20;

using benchscreen::DrainedPty;

// Sends the stream to each connection, then closes it.  It holds no NUL and
// no IAC (telnet takes them out) and no ^A (raw output to the caller drops
// it), so every byte reaches the caller.
class StreamServer {
public:
  StreamServer() {
    data_.resize(kStream);
    for (std::size_t i = 0; i < kStream; ++i)
      data_[i] = static_cast<char>(2 + i % 253);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listen_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
          return;
        std::size_t done = 0;
        while (done < data_.size()) {
          const ssize_t n = send(fd, data_.data() + done, data_.size() - done, MSG_NOSIGNAL);
          if (n <= 0)
            break;
          done += static_cast<std::size_t>(n);
        }
        close(fd);
      }
    });
  }
  ~StreamServer() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
  }
  std::string Port() const { return std::to_string(port_); }

private:
  std::string data_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
};

StreamServer& Server() {
  static StreamServer s;
  return s;
}

void BM_TelnetRelay(benchmark::State& state) {
  StreamServer& server = Server();
  DrainedPty pty;
  plat::TCmComPort port;
  port.OpenTarget(plat::ParsePortSpec(pty.SlaveName()));
  BindComPort(&port);
  TColorConsole console;
  SetLocalConsole(&console);
  CurrentUser.Emulation = emAnsi;
  LocalMode = false;
  InstallCallerIoHooks();
  NewCallerOutput(nullptr);
  HookTable.HookPressEnter = [](const std::string&) {};
  for (auto _ : state) {
    TelnetConnect("127.0.0.1", server.Port());
    if (TelnetFinished) {
      state.SkipWithError("no connection");
      break;
    }
    while (!TelnetFinished) {
      if (TelnetDataReady())
        TelnetReceive();
      else
        TelnetWait(10);
    }
    TelnetDisconnect();
    if (!pty.WaitFor(kStream)) {
      state.SkipWithError(("the caller got " + std::to_string(pty.Count()) + " bytes").c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
  HookTable.HookPressEnter.Reset();
  BindComPort(nullptr);
  port.Close();
  SetLocalConsole(nullptr);
}
BENCHMARK(BM_TelnetRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocatRelay(benchmark::State& state) {
  StreamServer& server = Server();
  DrainedPty pty;
  const int slave = pty.OpenRawSlave();
  for (auto _ : state) {
    if (!veltrin_bench::RunTo(slave, {"socat", "-u", "TCP:127.0.0.1:" + server.Port(), "STDOUT"})) {
      state.SkipWithError("cannot start socat");
      break;
    }
    if (!pty.WaitFor(kStream)) {
      state.SkipWithError(("the caller got " + std::to_string(pty.Count()) + " bytes").c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStream));
  close(slave);
}
BENCHMARK(BM_SocatRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
