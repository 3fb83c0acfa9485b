/*
 * Acts as a modem on a TCP port: a waiting connection is a ringing phone, "ATA" answers it, and
 * from then on bytes pass between the port and the socket. The state decides which descriptor the
 * port watches and whether written bytes are commands or call data. The modem's own answers are
 * queued and read ahead of anything from the caller. Either the listener or a call is open, not
 * both, so each way of ending a call must close it, leave its state and listen again.
 */
#include "platform/virtualmodem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/clock.h"

namespace vel::plat {

TVirtualModemAddress ParseVirtualModemAddress(const std::string& text) {
  TVirtualModemAddress a;
  std::string port = text;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    a.Host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Text without a colon has no host and is refused here. Five digits at most keep n within 99999,
  // so the sum below cannot overflow.
  if (port.empty() || port.size() > 5 || a.Host.empty())
    throw EComPortError("bad virtual modem address \"" + text + "\"");
  long n = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      throw EComPortError("bad virtual modem address \"" + text + "\"");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535)
    throw EComPortError("bad virtual modem port in \"" + text + "\"");
  a.Port = static_cast<uint16_t>(n);
  in_addr probe{};
  // Only checks the form, without a name lookup. Listen converts the same text again and relies on
  // this check.
  if (inet_pton(AF_INET, a.Host.c_str(), &probe) != 1)
    throw EComPortError("the virtual modem needs a numeric IPv4 host in \"" + text + "\"");
  return a;
}

namespace {

constexpr int64_t kRingIntervalMs = 2000;
// A "+++" is an escape only after this much silence (the guard time).
constexpr int64_t kGuardMs = 900;

class TVirtualModem final : public TPortDevice {
public:
  TVirtualModem(TVirtualModemAddress addr, const TLineSettings& settings)
      : addr_(std::move(addr)), baud_(settings.Baud) {
    // Never readable and always writable: commands are written to it in
    // command mode, so the port's I/O thread hands them to Write.
    idle_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (idle_fd_ < 0)
      throw EComPortError("virtual modem: eventfd failed", errno);
    Listen();
  }
  ~TVirtualModem() override {
    CloseCall();
    StopListening();
    if (idle_fd_ >= 0)
      close(idle_fd_);
  }

  TPortBackend Kind() const override { return TPortBackend::VirtualModem; }

  // Readable means a caller waits when idle, and call data when online. In the other states
  // nothing is watched, so what the caller sends stays in the socket until the call is online.
  int ReadFd() const override {
    if (state_ == State::Online)
      return call_fd_;
    if (state_ == State::Idle && listen_fd_ >= 0)
      return listen_fd_;
    return -1;
  }
  int WriteFd() const override { return state_ == State::Online ? call_fd_ : idle_fd_; }
  // Queued answers lie in memory, where no descriptor can signal them, so the port has to ask.
  bool InputPending() const override { return !replies_.empty(); }

  ssize_t Read(uint8_t* buf, size_t n) override {
    // Answers go first, so that "CONNECT" is read before the caller's first byte.
    if (!replies_.empty()) {
      const size_t k = std::min(n, replies_.size());
      std::memcpy(buf, replies_.data(), k);
      replies_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (state_ == State::Online) {
      const ssize_t r = recv(call_fd_, buf, n, MSG_DONTWAIT);
      if (r > 0)
        return r;
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
        errno = EAGAIN;
        return -1;
      }
      // Zero bytes mean the caller closed the connection, and other errors end the call as well.
      // This read reports no data; the next one delivers the "NO CARRIER" that DropCall queued.
      DropCall();
      errno = EAGAIN;
      return -1;
    }
    if (state_ == State::Idle && listen_fd_ >= 0)
      Accept();
    errno = EAGAIN;
    return -1;
  }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    const int64_t now = Clock().MonotonicMs();
    if (state_ == State::Online) {
      const std::string_view text(reinterpret_cast<const char*>(buf), n);
      // The three characters must arrive as one write of their own, otherwise they are sent as
      // data. With the last write at 5000 ms, "+++" at 5900 escapes and at 5899 goes to the
      // caller.
      if (text == "+++" && now - last_write_ms_ >= kGuardMs) {
        state_ = State::OnlineCommand;
        last_write_ms_ = now;
        Reply("OK");
        return static_cast<ssize_t>(n);
      }
      last_write_ms_ = now;
      // Without MSG_NOSIGNAL, writing to a connection the caller has closed would raise SIGPIPE
      // and by default end the process.
      const ssize_t w = send(call_fd_, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w >= 0)
        return w;
      if (errno == EAGAIN || errno == EINTR) {
        errno = EAGAIN;
        return -1;
      }
      DropCall();
      return static_cast<ssize_t>(n); // the bytes are lost with the call
    }
    last_write_ms_ = now;
    // A command may come in pieces over several writes and runs at its carriage return. Characters
    // past the 80th are dropped, which bounds the buffer.
    for (size_t i = 0; i < n; ++i) {
      const char c = static_cast<char>(buf[i]);
      if (c == '\r') {
        Command(command_);
        command_.clear();
      } else if (c != '\n' && command_.size() < 80) {
        command_ += c;
      }
    }
    return static_cast<ssize_t>(n);
  }

  // Capped at 200 ms although rings are 2000 ms apart, so that OnTimer soon notices a caller who
  // gave up. With 1500 ms left it gives 200, with 120 left 120, and 0 once the ring is due.
  int TimerMs() const override {
    if (state_ != State::Ringing)
      return -1;
    const int64_t left = next_ring_ms_ - Clock().MonotonicMs();
    return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 200));
  }
  void OnTimer() override {
    if (state_ != State::Ringing)
      return;
    if (!PeerAlive()) {
      // The caller gave up before the answer: the line is free again.
      CloseCall();
      state_ = State::Idle;
      Listen();
      return;
    }
    const int64_t now = Clock().MonotonicMs();
    if (now >= next_ring_ms_) {
      Reply("RING");
      // Counted from now and not from the planned time, so a late timer gives one "RING" and no
      // burst to catch up.
      next_ring_ms_ = now + kRingIntervalMs;
    }
  }

  // Carrier stays on in OnlineCommand, since the call is still up while commands are typed.
  uint8_t ModemStatus() override {
    uint8_t s = msCTS | msDSR;
    if (state_ == State::Online || state_ == State::OnlineCommand)
      s |= msDCD;
    if (state_ == State::Ringing)
      s |= msRI;
    return s;
  }
  void LineGone() override { DropCall(); }

  // Dropping DTR hangs up an answered call; a ringing one is left alone.
  void SetDtr(bool on) override {
    if (!on && (state_ == State::Online || state_ == State::OnlineCommand)) {
      CloseCall();
      state_ = State::Idle;
      Reply("NO CARRIER");
      Listen();
    }
    dtr_ = on;
  }
  void SetRts(bool) override {}
  void SendBreak(int) override {}
  void ApplySettings(const TLineSettings& settings) override { baud_ = settings.Baud; }
  void FlushKernel(bool, bool) override {}

private:
  // Ringing holds an accepted but unanswered connection. OnlineCommand keeps the call while
  // written bytes are commands. Busy is off hook with neither a listener nor a call.
  enum class State { Idle, Ringing, Online, OnlineCommand, Busy };

  void Reply(const char* text) {
    replies_ += "\r\n";
    replies_ += text;
    replies_ += "\r\n";
  }

  // Does nothing when already listening or off hook, so a caller leaving Busy must set the state
  // first. Throws when the port cannot be bound.
  void Listen() {
    if (listen_fd_ >= 0 || state_ == State::Busy)
      return;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      throw EComPortError("virtual modem: socket failed", errno);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Lets several nodes listen on one port, with the system sharing out the callers. It has to be
    // set before bind.
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(addr_.Port);
    inet_pton(AF_INET, addr_.Host.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
      // Saved first, as close may overwrite errno.
      const int e = errno;
      close(fd);
      throw EComPortError("virtual modem: cannot listen on " + addr_.Host + ":" +
                              std::to_string(addr_.Port) + ": " + std::strerror(e),
                          e);
    }
    listen_fd_ = fd;
  }
  void StopListening() {
    if (listen_fd_ >= 0)
      close(listen_fd_);
    listen_fd_ = -1;
  }

  void Accept() {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The caller may be gone already; the listener stays open and the state Idle.
    if (fd < 0)
      return;
    int one = 1;
    // Sends single keystrokes at once and does not hold them back to fill a packet.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    call_fd_ = fd;
    // One call at a time: the next caller goes to another node's listener.
    StopListening();
    state_ = State::Ringing;
    Reply("RING");
    next_ring_ms_ = Clock().MonotonicMs() + kRingIntervalMs;
  }

  bool PeerAlive() const {
    if (call_fd_ < 0)
      return false;
    char c;
    // Peeks, so the byte stays for Read. No data yet counts as alive; zero bytes means the caller
    // closed the connection.
    const ssize_t r = recv(call_fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return r > 0 || (r < 0 && (errno == EAGAIN || errno == EINTR));
  }

  void CloseCall() {
    if (call_fd_ >= 0) {
      shutdown(call_fd_, SHUT_RDWR);
      close(call_fd_);
    }
    call_fd_ = -1;
  }

  // The caller went while online.
  void DropCall() {
    // Makes a second report of the same loss harmless: "NO CARRIER" is queued once per call.
    if (state_ != State::Online && state_ != State::OnlineCommand)
      return;
    CloseCall();
    state_ = State::Idle;
    Reply("NO CARRIER");
    Listen();
  }

  // Case and spaces do not matter: "at h 0" becomes "ATH0". Only the first command of a line is
  // acted on, and what follows its letter is ignored except in "H1" and "A/".
  void Command(std::string cmd) {
    for (auto& c : cmd)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string body;
    for (char c : cmd)
      if (c != ' ')
        body += c;
    if (body.empty())
      return;
    if (body.rfind("AT", 0) != 0) {
      Reply("ERROR");
      return;
    }
    body.erase(0, 2);
    if (body.rfind("A", 0) == 0 && body.rfind("A/", 0) != 0) {
      // The caller is checked again, as he may have left since the last timer check. If so, the
      // line is freed and listening resumes before "NO CARRIER".
      if (state_ == State::Ringing && PeerAlive()) {
        state_ = State::Online;
        Reply(("CONNECT " + std::to_string(baud_)).c_str());
      } else {
        if (state_ == State::Ringing) {
          CloseCall();
          state_ = State::Idle;
          Listen();
        }
        Reply("NO CARRIER");
      }
      return;
    }
    if (body.rfind("O", 0) == 0 && state_ == State::OnlineCommand) {
      state_ = State::Online;
      Reply(("CONNECT " + std::to_string(baud_)).c_str());
      return;
    }
    // Tested before the plain "H" below, which would match it too. The line stays off hook until
    // "ATH" or "ATZ" sets Idle.
    if (body.rfind("H1", 0) == 0) {
      // Off hook: callers find the line busy and go to another node.
      CloseCall();
      StopListening();
      state_ = State::Busy;
      Reply("OK");
      return;
    }
    if (body.rfind("H", 0) == 0 || body.rfind("Z", 0) == 0) {
      // Read before the state is overwritten: hanging up an answered call gives "NO CARRIER",
      // while turning away a ringing caller gives "OK".
      const bool had_call = state_ == State::Online || state_ == State::OnlineCommand;
      CloseCall();
      state_ = State::Idle;
      Listen();
      Reply(had_call ? "NO CARRIER" : "OK");
      return;
    }
    // Bare "AT" and commands not handled above, such as "ATE0", are accepted without effect, so a
    // setup string gets its "OK".
    Reply("OK");
  }

  TVirtualModemAddress addr_;
  // Only named in the "CONNECT" answer; it does not slow the socket.
  int32_t baud_;
  State state_ = State::Idle;
  int listen_fd_ = -1;
  int call_fd_ = -1;
  int idle_fd_ = -1;
  bool dtr_ = true;
  std::string replies_;
  std::string command_;
  // Meaningful only while Ringing; Accept sets it anew for each call.
  int64_t next_ring_ms_ = 0;
  int64_t last_write_ms_ = 0;
};

} // namespace

std::unique_ptr<TPortDevice> OpenVirtualModem(const TPortTarget& target,
                                              const TLineSettings& settings) {
  return std::make_unique<TVirtualModem>(ParseVirtualModemAddress(target.Path), settings);
}

// Registers the opener with the port code, which gets the modem only as a TPortDevice.
void InstallVirtualModem() { SetVirtualModemFactory(OpenVirtualModem); }

} // namespace vel::plat
