#include "platform/ports/virtual_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/ports/hunt_group.h"
#include "platform/ports/telnet_line.h"

namespace vel::plat {

TVirtualModemAddress ParseVirtualModemAddress(const std::string& text) {
  TVirtualModemAddress a;
  const auto bad = [&] { return EComPortError("bad virtual modem address \"" + text + "\""); };
  std::string port = text;
  bool v6 = false;
  if (!text.empty() && text[0] == '[') {
    // "[IPv6]:PORT": the brackets keep the address's colons from the port's.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw bad();
    a.Host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else if (const auto colon = text.find(':'); colon != std::string::npos) {
    a.Host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || a.Host.empty())
    throw bad();
  long n = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c)))
      throw bad();
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535)
    throw EComPortError("bad virtual modem port in \"" + text + "\"");
  a.Port = static_cast<uint16_t>(n);
  in6_addr probe6{};
  in_addr probe{};
  // Only a host in brackets (or the default) holds a colon.
  if (a.Host.find(':') != std::string::npos ? inet_pton(AF_INET6, a.Host.c_str(), &probe6) != 1
                                            : v6 || inet_pton(AF_INET, a.Host.c_str(), &probe) != 1)
    throw EComPortError("the virtual modem needs a numeric IPv4 host or a numeric IPv6 host in "
                        "brackets in \"" +
                        text + "\"");
  return a;
}

namespace {

constexpr int64_t kRingIntervalMs = 2000;
// How long output still waiting for a caller may hold up the hang-up.
constexpr int kHangupFlushMs = 2000;
// While output waits for room on the socket and nothing else is written, the
// device looks again this often.
constexpr int kPendingOutputMs = 10;
// How fast the caller is read.  Bytes the telnet layer takes in without a
// byte for the node (negotiation and subnegotiation, keys while the line
// still rings) are read at most at kTelnetOnlyBytesPerMs: no client needs
// more, and a caller who floods them costs next to nothing.  Outside a
// transfer, the caller's data is read at most at kKeysBytesPerMs, far more
// than any prompt has use for, so a paste is taken in seconds and a flood
// holds no core; in a transfer (the node asked for a binary line) the line
// is read as fast as the node takes it.  What is not read yet waits in the
// kernel, whose window holds the sender back.  A short burst (kPaceBurstUs
// of reading) goes at once; once the reading pauses, it pauses kPauseUs, so
// that a flood is read in a few large pieces, not one wake-up per piece.
constexpr int64_t kTelnetOnlyBytesPerMs = 512;
constexpr int64_t kKeysBytesPerMs = 3072;
constexpr int64_t kPaceBurstUs = 32000;
constexpr int64_t kPauseUs = 16000;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class TVirtualModem final : public TPortDevice {
public:
  TVirtualModem(TVirtualModemAddress addr, const TLineSettings& settings)
      : addr_(std::move(addr)), baud_(settings.Baud) {
    // Never readable and always writable: commands are written to it in
    // command mode, so the port's I/O thread hands them to Write.
    idle_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (idle_fd_ < 0)
      throw EComPortError("virtual modem: eventfd failed", errno);
    // One descriptor for the I/O thread to watch: the shared listener, the
    // other nodes' requests and the call.
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) {
      close(idle_fd_);
      throw EComPortError("virtual modem: epoll failed", errno);
    }
    try {
      group_ = std::make_unique<THuntGroup>(addr_.Host, addr_.Port);
    } catch (...) {
      close(epoll_fd_);
      close(idle_fd_);
      throw;
    }
    Watch(group_->ListenFd(), true);
    Watch(group_->RequestFd(), true);
  }
  ~TVirtualModem() override {
    // No more hand-offs to this node; callers already waiting are passed on
    // (or told the lines are busy) rather than cut off with the listener,
    // and so is one that rings here unanswered.
    const bool ringing = state_ == State::Ringing;
    state_ = State::Busy;
    group_->Leave();
    if (ringing)
      PassOnRinging();
    CloseCall();
    for (;;) {
      const int fd = accept4(group_->ListenFd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0)
        break;
      PassOn(fd);
    }
    group_.reset();
    close(epoll_fd_);
    close(idle_fd_);
  }

  TPortBackend Kind() const override { return TPortBackend::VirtualModem; }

  int ReadFd() const override { return epoll_fd_; }
  int WriteFd() const override { return state_ == State::Online ? call_fd_ : idle_fd_; }
  bool InputPending() const override {
    return !replies_.empty() || (state_ == State::Online && !telnet_->ToNode().empty());
  }

  ssize_t Read(uint8_t* buf, size_t n) override {
    if (replies_.empty())
      ServeEvents();
    if (!replies_.empty()) {
      const size_t k = std::min(n, replies_.size());
      std::memcpy(buf, replies_.data(), k);
      replies_.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if ((state_ == State::Online || state_ == State::Ringing) && telnet_->ToNode().empty())
      ReadCall(n);
    if (state_ == State::Online && !telnet_->ToNode().empty()) {
      std::string& in = telnet_->ToNode();
      const size_t k = std::min(n, in.size());
      std::memcpy(buf, in.data(), k);
      in.erase(0, k);
      return static_cast<ssize_t>(k);
    }
    if (!replies_.empty())
      return Read(buf, n);
    errno = EAGAIN;
    return -1;
  }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    if (state_ == State::Online) {
      // Online, every byte is the caller's: there is no escape to command
      // mode in the data (the echo of a caller's "+++" would be one).  The
      // node hangs up by dropping DTR.
      //
      // What is still escaped and unsent goes first; the port keeps the rest
      // in its ring, so its counts stay true.
      if (!FlushPeer()) {
        errno = EAGAIN;
        return -1;
      }
      if (state_ != State::Online)
        return static_cast<ssize_t>(n); // the bytes are lost with the call
      telnet_->Send(buf, n);
      FlushPeer();
      return static_cast<ssize_t>(n);
    }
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

  bool OutputHeld() const override {
    return state_ == State::Online && telnet_ && !telnet_->ToPeer().empty();
  }
  int TimerMs() const override {
    int ms = -1;
    const auto sooner = [&ms](int64_t v) {
      const int k = static_cast<int>(std::clamp<int64_t>(v, 0, 200));
      ms = ms < 0 ? k : std::min(ms, k);
    };
    if (telnet_ && !telnet_->ToPeer().empty())
      sooner(kPendingOutputMs);
    if (call_fd_ >= 0 && !call_watched_ && !holding_caller_)
      sooner((pause_until_us_ - NowUs() + 999) / 1000); // the pause ends
    if (state_ == State::Ringing)
      sooner(next_ring_ms_ - Clock().MonotonicMs());
    return ms;
  }
  void OnTimer() override {
    if (telnet_)
      FlushPeer();
    UpdateWatch();
    if (state_ != State::Ringing)
      return;
    const int64_t now = Clock().MonotonicMs();
    if (now >= next_ring_ms_) {
      Reply("RING");
      next_ring_ms_ = now + kRingIntervalMs;
      rang_again_ = false;
    }
  }

  uint8_t ModemStatus() override {
    uint8_t s = msCTS | msDSR;
    if (state_ == State::Online)
      s |= msDCD;
    if (state_ == State::Ringing)
      s |= msRI;
    return s;
  }
  void LineGone() override { DropCall(); }

  void SetDtr(bool on) override {
    if (!on && state_ == State::Online) {
      CloseCall();
      state_ = AfterCall();
      Reply("NO CARRIER");
    }
    dtr_ = on;
  }
  void SetRts(bool) override {}
  void SendBreak(int) override {}
  void ApplySettings(const TLineSettings& settings) override { baud_ = settings.Baud; }
  void FlushKernel(bool, bool) override {}

  void SetBinary(bool on) override {
    if (state_ != State::Online)
      return;
    transfer_ = on;
    telnet_->RequestBinary(on);
    FlushPeer();
  }
  bool Binary() const override { return telnet_ && telnet_->BinaryIn() && telnet_->BinaryOut(); }

private:
  enum class State { Idle, Ringing, Online, Busy };

  // A node serves one call: once its call was answered the node is ending,
  // and a caller given to it now would be cut off with the process, so the
  // line stays busy and new callers go to the other nodes.
  State AfterCall() const { return answered_ ? State::Busy : State::Idle; }

  void Reply(const char* text) {
    replies_ += "\r\n";
    replies_ += text;
    replies_ += "\r\n";
  }

  void Watch(int fd, bool on) {
    if (fd < 0)
      return;
    if (on) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = fd;
      epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    } else {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    }
  }
  void WatchCall(bool on) {
    if (on != call_watched_ && call_fd_ >= 0) {
      Watch(call_fd_, on);
      call_watched_ = on;
    }
  }
  // The call is read unless its answers wait to go or its reading pauses.
  void UpdateWatch() { WatchCall(!holding_caller_ && NowUs() >= pause_until_us_); }

  // New connections and the other nodes' requests.
  void ServeEvents() {
    epoll_event evs[4];
    const int n = epoll_wait(epoll_fd_, evs, 4, 0);
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.fd == group_->RequestFd())
        group_->ServeRequests(TakeFn());
      else if (evs[i].data.fd == group_->ListenFd())
        AcceptOne();
    }
  }

  THuntGroup::TTakeCall TakeFn() {
    return [this](int fd) {
      if (state_ != State::Idle)
        return false;
      if (fd >= 0)
        TakeCall(fd);
      return true;
    };
  }

  void AcceptOne() {
    const int fd = accept4(group_->ListenFd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    if (state_ == State::Idle)
      TakeCall(fd);
    else
      PassOn(fd);
  }

  // The caller ringing here goes to another node, or hears that every line
  // is busy.
  void PassOnRinging() {
    if (call_fd_ < 0)
      return;
    const int fd = call_fd_;
    WatchCall(false);
    call_fd_ = -1;
    holding_caller_ = false;
    telnet_.reset();
    PassOn(fd);
  }

  // This node has a call, rings or is busied out: an idle node takes the
  // caller, or the caller hears that every line is busy.
  void PassOn(int fd) { group_->PassOn(fd); }

  void TakeCall(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    KeepUnsentOutputSmall(fd);
    call_fd_ = fd;
    resume_us_ = pause_until_us_ = 0;
    transfer_ = false;
    telnet_ = std::make_unique<TTelnetLine>();
    // Negotiated while it rings, so the caller's client is in character mode
    // and silent before the first screen.
    telnet_->Start();
    FlushPeer();
    WatchCall(true);
    state_ = State::Ringing;
    rang_again_ = false;
    Reply("RING");
    next_ring_ms_ = Clock().MonotonicMs() + kRingIntervalMs;
  }

  // Reads from the caller into the telnet filter.  Before the answer their
  // keys go nowhere, as with a modem; their going ends the ringing.
  void ReadCall(size_t n) {
    if (!telnet_->MayReceive()) {
      // A caller who sends negotiation and never reads the answers would
      // have them pile up here: their input waits in the kernel (and their
      // sending stops) until the answers have gone.
      holding_caller_ = true;
      WatchCall(false);
      return;
    }
    const int64_t now = NowUs();
    if (now < pause_until_us_) {
      WatchCall(false);
      return;
    }
    uint8_t tmp[TTelnetLine::kReceiveMax];
    const ssize_t r = recv(call_fd_, tmp, std::min(n, sizeof tmp), MSG_DONTWAIT);
    if (r > 0) {
      telnet_->Receive(tmp, static_cast<size_t>(r));
      if (state_ == State::Ringing)
        telnet_->ToNode().clear();
      const bool telnet_only = telnet_->ToNode().empty();
      if (telnet_only || !transfer_) {
        const int64_t rate = telnet_only ? kTelnetOnlyBytesPerMs : kKeysBytesPerMs;
        resume_us_ = std::max(resume_us_, now - kPaceBurstUs) + r * 1000 / rate;
        if (resume_us_ > now) {
          pause_until_us_ = resume_us_ + kPauseUs;
          WatchCall(false);
        }
      }
      FlushPeer();
      return;
    }
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (state_ == State::Ringing) {
      // The caller gave up before the answer: the line is free again.
      CloseCall();
      state_ = State::Idle;
      return;
    }
    DropCall();
  }

  // Sends what the telnet layer holds for the caller; true when all went.
  bool FlushPeer() {
    if (!telnet_)
      return true;
    std::string& out = telnet_->ToPeer();
    while (!out.empty()) {
      const ssize_t w = send(call_fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w > 0) {
        out.erase(0, static_cast<size_t>(w));
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR))
        break;
      // The caller is gone; what was for them goes with them.
      out.clear();
      if (state_ == State::Ringing) {
        CloseCall();
        state_ = State::Idle;
      } else {
        DropCall();
      }
      return true;
    }
    if (holding_caller_ && telnet_->MayReceive()) {
      holding_caller_ = false;
      UpdateWatch();
    }
    return out.empty();
  }

  void CloseCall() {
    if (call_fd_ >= 0) {
      // The caller's last screen is still theirs to see.
      const int64_t end = Clock().MonotonicMs() + kHangupFlushMs;
      while (telnet_ && !telnet_->ToPeer().empty() && Clock().MonotonicMs() < end) {
        std::string& out = telnet_->ToPeer();
        const ssize_t w = send(call_fd_, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
          out.erase(0, static_cast<size_t>(w));
          continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EINTR)
          break;
        pollfd p{call_fd_, POLLOUT, 0};
        poll(&p, 1, 50);
      }
      WatchCall(false);
      shutdown(call_fd_, SHUT_RDWR);
      close(call_fd_);
    }
    call_fd_ = -1;
    call_watched_ = false;
    holding_caller_ = false;
    telnet_.reset();
  }

  // The caller went while online.
  void DropCall() {
    if (state_ != State::Online)
      return;
    if (telnet_)
      telnet_->ToPeer().clear();
    CloseCall();
    state_ = AfterCall();
    Reply("NO CARRIER");
  }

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
      if (state_ == State::Ringing) {
        state_ = State::Online;
        answered_ = true;
        Reply(("CONNECT " + std::to_string(baud_)).c_str());
      } else {
        Reply("NO CARRIER");
      }
      return;
    }
    if (body.rfind("H1", 0) == 0) {
      // Off hook: callers are passed to the other nodes, the one ringing too.
      if (state_ == State::Ringing)
        PassOnRinging();
      CloseCall();
      state_ = State::Busy;
      Reply("OK");
      return;
    }
    if ((body.rfind("H", 0) == 0 || body.rfind("Z", 0) == 0) && state_ == State::Ringing) {
      // On hook or reset while it rings, as a node starting up resets its
      // modem: the caller goes on ringing, as on a telephone line, and is
      // answered once the node is ready.
      Reply("OK");
      RingAgain();
      return;
    }
    if (body.rfind("H", 0) == 0 || body.rfind("Z", 0) == 0) {
      const bool had_call = state_ == State::Online;
      CloseCall();
      state_ = AfterCall();
      Reply(had_call ? "NO CARRIER" : "OK");
      return;
    }
    Reply("OK");
    RingAgain();
  }

  // A node that sends its modem a command while a caller rings (its start-up
  // initialisation) may have taken the ring before for the command's answer:
  // the next ring comes at once rather than a ring interval later.  Once
  // between two timed rings, so that a command sent on every ring does not
  // make them a storm.
  void RingAgain() {
    if (state_ != State::Ringing || rang_again_)
      return;
    rang_again_ = true;
    Reply("RING");
  }

  TVirtualModemAddress addr_;
  int32_t baud_;
  State state_ = State::Idle;
  std::unique_ptr<THuntGroup> group_;
  std::unique_ptr<TTelnetLine> telnet_; // while there is a call
  int call_fd_ = -1;
  bool call_watched_ = false;
  int idle_fd_ = -1;
  int epoll_fd_ = -1;
  bool dtr_ = true;
  bool answered_ = false; // this node's call was answered
  std::string replies_;
  std::string command_;
  int64_t next_ring_ms_ = 0;
  bool holding_caller_ = false; // their input waits until the replies to it left
  int64_t resume_us_ = 0;       // what was read is paid for then
  int64_t pause_until_us_ = 0;  // the caller's reading pauses until then
  bool transfer_ = false;       // the node asked for a binary line
  bool rang_again_ = false;     // a ring came early since the last timed one
};

} // namespace

std::unique_ptr<TPortDevice> OpenVirtualModem(const TPortTarget& target,
                                              const TLineSettings& settings) {
  return std::make_unique<TVirtualModem>(ParseVirtualModemAddress(target.Path), settings);
}

void InstallVirtualModem() { SetVirtualModemFactory(OpenVirtualModem); }

} // namespace vel::plat
