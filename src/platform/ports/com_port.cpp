#include "platform/ports/com_port.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vel::plat {

namespace {

std::mutex g_ports_mu;
std::map<uint16_t, TCmComPort*> g_ports;
uint16_t g_next_port = 1;

uint16_t RegisterPort(TCmComPort* port) {
  std::lock_guard<std::mutex> lock(g_ports_mu);
  while (g_next_port == 0 || g_ports.count(g_next_port))
    ++g_next_port;
  uint16_t h = g_next_port++;
  g_ports[h] = port;
  return h;
}

// A socket or pty line that is closed by dropping DTR gets this long to send
// what is still waiting (the caller's last screen), so hanging up loses nothing.
constexpr int kHangupDrainMs = 3000;
constexpr size_t kTraceLines = 2000;

bool IsStreamLine(TPortBackend b) {
  return b == TPortBackend::PseudoTerminal || b == TPortBackend::Socket ||
         b == TPortBackend::Descriptor;
}

// Input gathering: a read of at least kGatherBytes that emptied the line
// (the ring still has room) means a stream of small writes is coming in.
constexpr size_t kGatherBytes = 512;
constexpr auto kGatherTime = std::chrono::microseconds(120);
// Output held back after the line was found full.
constexpr auto kSendHoldTime = std::chrono::microseconds(60);
// Output gathering: the session's thread writes a screen, a scan's line
// for each area or a relayed stream in many small pieces.  What it writes
// goes kOutGatherMax after its first byte, when kOutGatherBytes wait, or as
// soon as the thread waits for a key or a reply (SendGatheredOutput, from
// the application's wait): one wake-up and one send for a good piece, not
// for each line, however slowly the lines come, and an echo or a prompt is
// not held.
constexpr auto kOutGatherMax = std::chrono::microseconds(1000);
constexpr size_t kOutGatherBytes = 16384;
// A write at least this large is a screenful or a relayed piece: it is
// sent at once when nothing waits before it.
constexpr size_t kDirectWriteMin = kOutGatherBytes;

} // namespace

size_t TCmComPort::Ring::put(const uint8_t* p, size_t n) {
  n = std::min(n, free());
  size_t tail = (head + used) % size();
  size_t first = std::min(n, size() - tail);
  std::memcpy(buf.data() + tail, p, first);
  std::memcpy(buf.data(), p + first, n - first);
  used += n;
  return n;
}

size_t TCmComPort::Ring::take(uint8_t* p, size_t n) {
  n = std::min(n, used);
  size_t first = std::min(n, size() - head);
  if (p) {
    std::memcpy(p, buf.data() + head, first);
    std::memcpy(p + first, buf.data(), n - first);
  }
  head = (head + n) % size();
  used -= n;
  return n;
}

int TCmComPort::Ring::peek(size_t index) const {
  if (index >= used)
    return -1;
  return buf[(head + index) % size()];
}

TCmComPort::TCmComPort(TClock* clock)
    : handle_(RegisterPort(this)), clock_(clock ? clock : &Clock()) {}

TCmComPort::~TCmComPort() {
  Close();
  std::lock_guard<std::mutex> lock(g_ports_mu);
  g_ports.erase(handle_);
}

TCmComPort* TCmComPort::FromHandle(uint16_t handle) {
  std::lock_guard<std::mutex> lock(g_ports_mu);
  auto it = g_ports.find(handle);
  return it == g_ports.end() ? nullptr : it->second;
}

// ---- settings ----

#define VEL_SETTING(setter, getter, type, field)                                                   \
  void TCmComPort::setter(type v) {                                                                \
    TLineSettings s;                                                                               \
    {                                                                                              \
      std::lock_guard<std::mutex> lock(mu_);                                                       \
      settings_.field = v;                                                                         \
      s = settings_;                                                                               \
    }                                                                                              \
    RunOnIo([s](TPortDevice& d) { d.ApplySettings(s); });                                          \
  }                                                                                                \
  type TCmComPort::getter() const {                                                                \
    std::lock_guard<std::mutex> lock(mu_);                                                         \
    return settings_.field;                                                                        \
  }
VEL_SETTING(SetBaud, Baud, int32_t, Baud)
VEL_SETTING(SetDataBits, DataBits, int, DataBits)
VEL_SETTING(SetParity, Parity, TParity, Parity)
VEL_SETTING(SetStopBits, StopBits, int, StopBits)
#undef VEL_SETTING

void TCmComPort::SetHWFlowOptions(bool use_rts, bool require_cts) {
  TLineSettings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.HwFlowUseRts = use_rts;
    settings_.HwFlowRequireCts = require_cts;
    s = settings_;
  }
  RunOnIo([s](TPortDevice& d) { d.ApplySettings(s); });
}

void TCmComPort::SetSWFlowOptions(bool in, bool out) {
  TLineSettings s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    settings_.SwFlowIn = in;
    settings_.SwFlowOut = out;
    s = settings_;
  }
  RunOnIo([s](TPortDevice& d) { d.ApplySettings(s); });
}

TLineSettings TCmComPort::Settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return settings_;
}

// ---- open and close ----

void TCmComPort::Open() { OpenTarget(ResolvePort(com_number_)); }

void TCmComPort::OpenTarget(const TPortTarget& target) {
  Close();
  OpenDevice(OpenPortDevice(target, Settings()));
}

void TCmComPort::OpenDevice(std::unique_ptr<TPortDevice> device) {
  if (!device)
    throw EComPortError("no device");
  Close();
  // A pumped port has no thread to wake.
  int wake = -1, line_wake = -1;
  if (!pumped_) {
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0)
      throw EComPortError("cannot create the port's wake-up descriptor", errno);
    line_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (line_wake < 0) {
      close(wake);
      throw EComPortError("cannot create the port's wake-up descriptor", errno);
    }
  }
  // The threads do not run yet: the device may be touched here.
  device->SetDtr(true);
  device->SetRts(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    device_ = std::move(device);
    backend_ = device_->Kind();
    has_modem_ = device_->HasModem();
    in_.clear();
    in_held_ = false;
    out_.clear();
    gone_ = false;
    read_eof_ = false;
    dtr_ = rts_ = true;
    status_ = device_->ModemStatus();
    data_seq_ = data_delivered_ = 0;
    io_commands_.clear();
    io_commands_done_ = io_commands_queued_ = 0;
    stop_ = false;
    open_ = true;
    wake_fd_ = wake;
    line_wake_fd_ = line_wake;
    line_interrupt_ = false;
    pumped_open_ = pumped_;
  }
  clock_listener_ = clock_->AddListener([this] {
    std::lock_guard<std::mutex> lock(mu_);
    disp_cv_.notify_all();
    WakeLineWait();
  });
  if (pumped_)
    return;
  io_thread_ = std::thread([this] { IoLoop(); });
  disp_thread_ = std::thread([this] { DispatchLoop(); });
}

void TCmComPort::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_)
      return;
    open_ = false;
    stop_ = true;
    room_cv_.notify_all();
    disp_cv_.notify_all();
    sync_cv_.notify_all();
    WakeLineWait();
  }
  WakeIo();
  if (io_thread_.joinable())
    io_thread_.join();
  if (disp_thread_.joinable()) {
    if (disp_thread_.get_id() == std::this_thread::get_id())
      disp_thread_.detach();
    else
      disp_thread_.join();
  }
  clock_->RemoveListener(clock_listener_);
  clock_listener_ = 0;
  std::unique_ptr<TPortDevice> dead;
  {
    std::lock_guard<std::mutex> lock(mu_);
    dead = std::move(device_);
    backend_ = TPortBackend::None;
    has_modem_ = false;
    in_.clear();
    in_held_ = false;
    out_.clear();
    status_ = 0;
    io_commands_done_ = io_commands_queued_;
    io_commands_.clear();
    if (wake_fd_ >= 0)
      close(wake_fd_);
    wake_fd_ = -1;
    if (line_wake_fd_ >= 0)
      close(line_wake_fd_);
    line_wake_fd_ = -1;
    pumped_open_ = false;
    sync_cv_.notify_all();
  }
}

bool TCmComPort::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

TPortBackend TCmComPort::Backend() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backend_;
}

// ---- the I/O thread ----

void TCmComPort::WakeIo() {
  // Called with or without mu_; the descriptor lives while the port is open.
  int fd = wake_fd_;
  if (fd < 0)
    return;
  uint64_t one = 1;
  ssize_t r = write(fd, &one, sizeof one);
  (void)r;
}

void TCmComPort::WakeLineWait() {
  if (!line_waiting_ || line_wake_fd_ < 0)
    return;
  uint64_t one = 1;
  ssize_t r = write(line_wake_fd_, &one, sizeof one);
  (void)r;
}

void TCmComPort::RunOnIo(std::function<void(TPortDevice&)> fn) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_)
    return;
  if (pumped_open_) {
    // No I/O thread: the command runs here, as that thread runs it.
    lock.unlock();
    fn(*device_);
    lock.lock();
    if (!open_)
      return;
    RefreshStatus();
    if (IsStreamLine(backend_) && !(status_ & msDCD))
      MarkGone();
    return;
  }
  io_commands_.push_back(std::move(fn));
  uint64_t id = ++io_commands_queued_;
  WakeIo();
  sync_cv_.wait(lock, [&] { return io_commands_done_ >= id || !open_; });
}

void TCmComPort::RefreshStatus() {
  uint8_t s = device_->ModemStatus();
  if (s != status_) {
    status_ = s;
    disp_cv_.notify_all();
    room_cv_.notify_all();
  }
}

void TCmComPort::MarkGone() {
  if (gone_)
    return;
  gone_ = true;
  device_->LineGone();
  out_.clear(); // nowhere left to send it
  status_ = device_->ModemStatus();
  room_cv_.notify_all();
  disp_cv_.notify_all();
}

// The descriptor is touched by the I/O thread, by the dispatcher on a line
// it holds and, with the lock held, by a writer's large piece on an idle
// line (WriteDirect); only the I/O thread fills the input ring and empties
// the output ring (flushes run on it too), so its system calls go without
// the lock: a reader or writer of the rings never waits behind a read() or
// write() of the line.
size_t TCmComPort::ReadAvailable(std::unique_lock<std::mutex>& lock, bool direct) {
  size_t total = 0;
  while (in_.free() > 0 && (direct || !line_taken_)) {
    // The free span after the tail: nobody else writes there.
    size_t tail = (in_.head + in_.used) % in_.size();
    size_t n = std::min(in_.free(), in_.size() - tail);
    uint8_t* dst = in_.buf.data() + tail;
    (direct ? disp_in_call_ : io_in_call_) = true;
    lock.unlock();
    ssize_t r = device_->Read(dst, n);
    int err = errno;
    lock.lock();
    (direct ? disp_in_call_ : io_in_call_) = false;
    io_idle_cv_.notify_all();
    if (r > 0) {
      // The line's state goes with its bytes: what a modem says as its call
      // drops ("NO CARRIER") is seen only with the carrier already gone, so
      // it is never taken for the caller's keys.
      RefreshStatus();
      bytes_in_ += static_cast<uint64_t>(r);
      in_.used += static_cast<size_t>(r);
      if (in_.free() == 0)
        in_held_ = true;
      total += static_cast<size_t>(r);
      ++data_seq_;
      disp_cv_.notify_all();
      if (input_notify_)
        input_notify_();
      // An answer in a block exchange is taken as it came: a short read
      // found the line empty, and asking again would only say so.  On a
      // pumped port nothing more can come until the pump returns.
      if ((direct || pumped_open_) && static_cast<size_t>(r) < n)
        break;
      continue;
    }
    if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
      break;
    // End of file, or an error such as EIO from a pty whose other side closed.
    read_eof_ = true;
    if (IsStreamLine(backend_) || r < 0)
      MarkGone();
    break;
  }
  return total;
}

bool TCmComPort::WriteAvailable(std::unique_lock<std::mutex>& lock, bool& wrote, bool direct) {
  wrote = false;
  while (out_.used > 0 && !gone_ && (direct || !line_taken_)) {
    size_t n = std::min(out_.used, out_.size() - out_.head);
    const uint8_t* src = out_.buf.data() + out_.head;
    (direct ? disp_in_call_ : io_in_call_) = true;
    lock.unlock();
    ssize_t r = device_->Write(src, n);
    int err = errno;
    lock.lock();
    (direct ? disp_in_call_ : io_in_call_) = false;
    io_idle_cv_.notify_all();
    if (r > 0) {
      bytes_out_ += static_cast<uint64_t>(r);
      out_.take(nullptr, static_cast<size_t>(r));
      wrote = true;
      room_cv_.notify_all();
      // The dispatcher is woken only for a trigger this made due, not for
      // every piece a slow line takes.
      if (OutputTriggerDue())
        disp_cv_.notify_all();
      continue;
    }
    if (r < 0 && (err == EAGAIN || err == EWOULDBLOCK))
      return true;
    if (r < 0 && err == EINTR)
      break;
    MarkGone();
    break;
  }
  return false;
}

void TCmComPort::IoLoop() {
  // A write to a closed pipe must come back as EPIPE, not end the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::unique_lock<std::mutex> lock(mu_);
  int64_t last_status_ms = clock_->MonotonicMs();
  std::chrono::steady_clock::time_point gather_until{}, send_hold_until{};
  for (;;) {
    if (!io_commands_.empty()) {
      // A flush must not meet a read or write the dispatcher makes on a
      // line it holds (the rings would move under it).
      io_idle_cv_.wait(lock, [&] { return !disp_in_call_; });
      auto cmds = std::move(io_commands_);
      io_commands_.clear();
      // A writer sending from its own thread waits for these too.
      io_in_call_ = true;
      lock.unlock();
      for (auto& c : cmds)
        c(*device_);
      lock.lock();
      io_in_call_ = false;
      io_idle_cv_.notify_all();
      io_commands_done_ += cmds.size();
      RefreshStatus();
      if (IsStreamLine(backend_) && !(status_ & msDCD))
        MarkGone();
      sync_cv_.notify_all();
      continue;
    }
    if (stop_)
      break;

    int rfd = device_->ReadFd();
    int wfd = device_->WriteFd();
    if (gone_ && rfd < 0)
      read_eof_ = true;
    if (!line_taken_ && device_->InputPending() && in_.free() > 0 && !in_held_) {
      ReadAvailable(lock);
      continue;
    }
    // Like a UART's receive FIFO, a stream of input is taken in gulps: after a
    // large read the next one waits a moment, so a sender writing small blocks
    // fast neither wakes us for each block nor pays for waking us.  Single
    // keys are read at once.
    const auto now = std::chrono::steady_clock::now();
    const bool gathering = now < gather_until;
    // While a handler exchanges blocks on the line itself, only the wake-up
    // is watched here.
    if (line_taken_)
      rfd = wfd = -1;
    bool want_read = !read_eof_ && rfd >= 0 && in_.free() > 0 && !in_held_ && !gathering;
    // The same the other way: when the line is full, it is given a moment to
    // take a good piece before the next write, rather than one per read of
    // the other side.
    const bool holding = now < send_hold_until;
    const auto gather_end = OutGatherEnd(now);
    const bool out_gathering = gather_end > now;
    bool want_write = !gone_ && wfd >= 0 && out_.used > 0 && !holding && !out_gathering;
    // What the device holds goes the moment the line takes more, not at its
    // next timer.
    const bool held_output = !gone_ && wfd >= 0 && !want_write && device_->OutputHeld();
    // Until the other side is known to be gone, its hang-up is watched even
    // while the input ring is full.
    bool watch_hup = !gone_ && rfd >= 0 && IsStreamLine(backend_);
    bool socket = backend_ == TPortBackend::Socket;

    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {wake_fd_, POLLIN, 0};
    int ri = -1, wi = -1;
    if (want_read || watch_hup) {
      short ev = want_read ? POLLIN : 0;
      if (socket && watch_hup)
        ev |= POLLRDHUP;
      ri = nfds;
      fds[nfds++] = {rfd, ev, 0};
    }
    if (want_write || held_output) {
      if (ri >= 0 && wfd == rfd) {
        fds[ri].events |= POLLOUT;
        wi = ri;
      } else {
        wi = nfds;
        fds[nfds++] = {wfd, POLLOUT, 0};
      }
    }
    int64_t timeout_us = -1;
    if (device_->PollsModemStatus())
      timeout_us = kTickMs * 1000;
    int dev_timer = device_->TimerMs();
    if (dev_timer >= 0 && (timeout_us < 0 || int64_t(dev_timer) * 1000 < timeout_us))
      timeout_us = int64_t(dev_timer) * 1000;
    for (auto until : {gathering ? gather_until : now, holding ? send_hold_until : now,
                       out_gathering ? gather_end : now}) {
      if (until <= now)
        continue;
      int64_t left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
      if (timeout_us < 0 || left < timeout_us)
        timeout_us = std::max<int64_t>(left, 1);
    }
    timespec ts{};
    ts.tv_sec = timeout_us / 1000000;
    ts.tv_nsec = (timeout_us % 1000000) * 1000;

    lock.unlock();
    int n = ppoll(fds, nfds, timeout_us < 0 ? nullptr : &ts, nullptr);
    lock.lock();
    if (n < 0)
      continue;
    if (fds[0].revents) {
      uint64_t v; // one read takes the whole count
      ssize_t r = read(wake_fd_, &v, sizeof v);
      (void)r;
    }
    if (stop_ || !io_commands_.empty() || line_taken_)
      continue;
    if (ri >= 0 && fds[ri].revents) {
      short re = fds[ri].revents;
      const bool hangup = (re & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
      // A hang-up ends any gathering: what the other side sent before it
      // is read before the line is given up.
      const bool last_bytes = hangup && !read_eof_ && in_.free() > 0 && !in_held_;
      if ((want_read && (re & POLLIN)) || (want_read && hangup) || last_bytes) {
        size_t got = ReadAvailable(lock);
        if (!hangup && got >= kGatherBytes && in_.free() > 0 && gathering_on_.load())
          gather_until = std::chrono::steady_clock::now() + kGatherTime;
      }
      if (hangup && IsStreamLine(backend_))
        MarkGone();
    }
    if (wi >= 0 && want_write && (fds[wi].revents & POLLOUT) && !gone_) {
      bool wrote = false;
      if (WriteAvailable(lock, wrote))
        send_hold_until = std::chrono::steady_clock::now() + kSendHoldTime;
      // An answer to the other side (an ACK, a position) ends the gathering:
      // its next bytes are what it sends on getting it.
      if (wrote)
        gather_until = {};
    }
    if (wi >= 0 && wi != ri && (fds[wi].revents & (POLLERR | POLLHUP)))
      MarkGone();
    if (dev_timer >= 0)
      device_->OnTimer();
    if (!device_->PollsModemStatus()) {
      RefreshStatus();
    } else {
      int64_t now = clock_->MonotonicMs();
      if (now - last_status_ms >= kTickMs || now < last_status_ms) {
        last_status_ms = now;
        RefreshStatus();
      }
    }
  }
}

// ---- input and output ----

bool TCmComPort::CharReady() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_.used > 0;
}

int TCmComPort::GetChar() {
  uint8_t c;
  return GetBlock(&c, 1) == 1 ? c : -1;
}

int TCmComPort::PeekChar(size_t index) const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_.peek(index);
}

size_t TCmComPort::GetBlock(void* buf, size_t max) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = in_.take(static_cast<uint8_t*>(buf), max);
  if (in_held_ && in_.free() >= in_.size() / 2) {
    in_held_ = false;
    if (open_)
      WakeIo(); // the I/O thread stopped reading
  }
  return n;
}

size_t TCmComPort::DropWhile(const std::bitset<256>& drop) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // The waiting bytes lie in at most two spans of the ring.
  for (bool more = true; more && in_.used > 0;) {
    const uint8_t* p = in_.buf.data() + in_.head;
    const size_t span = std::min(in_.used, in_.size() - in_.head);
    size_t k = 0;
    while (k < span && drop.test(p[k]))
      ++k;
    more = k == span;
    in_.take(nullptr, k);
    n += k;
  }
  if (in_held_ && in_.free() >= in_.size() / 2) {
    in_held_ = false;
    if (open_)
      WakeIo();
  }
  return n;
}

bool TCmComPort::WriterMayWait() const {
  if (!open_ || gone_)
    return false;
  if (IsStreamLine(backend_))
    return true;
  return (status_ & msDCD) != 0;
}

int TCmComPort::PutChar(uint8_t c) { return PutBlock(&c, 1); }

bool TCmComPort::MayWriteDirect() const {
  return open_ && !stop_ && !gone_ && device_ && !line_taken_ && !io_in_call_ && !disp_in_call_ &&
         io_commands_.empty() &&
         (backend_ == TPortBackend::Socket || backend_ == TPortBackend::VirtualModem) &&
         std::this_thread::get_id() != disp_thread_id_;
}

bool TCmComPort::SendRingDirect() {
  while (out_.used > 0) {
    const size_t n = std::min(out_.used, out_.size() - out_.head);
    const size_t k = WriteDirect(out_.buf.data() + out_.head, n);
    out_.take(nullptr, k);
    if (k < n)
      return false;
  }
  return true;
}

size_t TCmComPort::WriteDirect(const uint8_t* p, size_t n) {
  // The I/O thread touches the device only with the lock held or while it
  // says it is in a call: held here, the line is ours for this one send.
  const ssize_t r = device_->Write(p, n);
  if (r <= 0)
    return 0; // the I/O thread finds out what the line has to say
  bytes_out_ += static_cast<uint64_t>(r);
  if (OutputTriggerDue())
    disp_cv_.notify_all();
  // What the device could not pass on yet is the I/O thread's to send.
  if (device_->OutputHeld())
    WakeIo();
  return static_cast<size_t>(r);
}

int TCmComPort::PutBlock(const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::unique_lock<std::mutex> lock(mu_);
  // A large piece on an idle socket goes to the line from this thread: no
  // hand-over to the I/O thread and back for each screenful.  Small writes
  // are still gathered (see kOutGatherMax).
  bool line_full = false;
  if (n >= kDirectWriteMin && out_.used == 0 && MayWriteDirect()) {
    const size_t k = WriteDirect(p, n);
    p += k;
    n -= k;
    line_full = n > 0;
  }
  while (n > 0) {
    if (!open_)
      return ecNotOpen;
    if (gone_)
      return ecNoCarrier;
    bool was_empty = out_.used == 0;
    size_t k = out_.put(p, n);
    p += k;
    n -= k;
    if (k > 0) {
      // A handler's output goes out in one piece when its call returns.
      if (std::this_thread::get_id() == disp_thread_id_) {
        io_wake_deferred_ = true;
        out_gathering_ = false;
      } else if (line_full) {
        // The line took only part of it: nothing to gather, the rest goes
        // as soon as the line takes more.
        line_full = false;
        out_gathering_ = false;
        WakeIo();
      } else {
        if (was_empty) {
          out_first_put_ = std::chrono::steady_clock::now();
          out_gathering_ = true;
          WakeIo();
        } else if (out_gathering_ && out_.used >= kOutGatherBytes) {
          // A good piece has gathered: this thread sends it while the line
          // takes it, and the I/O thread only what the line leaves.
          out_gathering_ = false;
          if (!MayWriteDirect() || !SendRingDirect())
            WakeIo();
        }
      }
    }
    if (n == 0)
      break;
    if (out_.free() > 0)
      continue; // this thread made the room itself
    if (!WriterMayWait())
      return ecNoCarrier;
    if (pumped_open_) {
      PumpOutput(lock, 1);
      continue;
    }
    SendWaitingOutput();
    room_cv_.wait(lock);
  }
  return ecOK;
}

void TCmComPort::WakeDeferredIo() {
  if (io_wake_deferred_) {
    io_wake_deferred_ = false;
    WakeIo();
  }
}

void TCmComPort::SendWaitingOutput() {
  ReleaseLine();
  WakeDeferredIo();
  if (out_gathering_) {
    out_gathering_ = false;
    WakeIo();
  }
}

std::chrono::steady_clock::time_point
TCmComPort::OutGatherEnd(std::chrono::steady_clock::time_point now) {
  if (!out_gathering_)
    return {};
  const auto end = out_first_put_ + kOutGatherMax;
  if (end <= now || out_.used >= kOutGatherBytes || out_.used == 0)
    out_gathering_ = false;
  return out_gathering_ ? end : std::chrono::steady_clock::time_point{};
}

void TCmComPort::SendPendingOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  SendWaitingOutput();
}

void TCmComPort::SendGatheredOutput() {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_gathering_) {
    out_gathering_ = false;
    WakeIo();
  }
}

void TCmComPort::ReleaseLine() {
  if (!line_taken_)
    return;
  line_taken_ = false;
  WakeIo();
}

bool TCmComPort::AwaitLine(int timeout_us) {
  std::unique_lock<std::mutex> lock(mu_);
  if (in_.used > 0)
    return true;
  if (pumped_open_) {
    // In a pump nobody else can send meanwhile: the handler gets what the
    // line has now, and is called again when more comes.
    if (std::this_thread::get_id() != disp_thread_id_ || !open_ || gone_)
      return false;
    line_waits_.fetch_add(1);
    bool wrote = false;
    WriteAvailable(lock, wrote);
    if (!line_dry_ && !read_eof_ && in_.free() > 0 && !in_held_) {
      ReadAvailable(lock);
      line_dry_ = in_.free() > 0;
    }
    return in_.used > 0;
  }
  if (std::this_thread::get_id() != disp_thread_id_ || !open_ || stop_ || gone_ || !device_ ||
      backend_ == TPortBackend::VirtualModem || device_->ReadFd() < 0 || device_->WriteFd() < 0)
    return false;
  line_waits_.fetch_add(1);
  if (!line_taken_) {
    line_taken_ = true;
    io_idle_cv_.wait(lock, [&] { return !io_in_call_; });
  }
  // The handler's output goes out from here.
  io_wake_deferred_ = false;
  const int rfd = device_->ReadFd(), wfd = device_->WriteFd();
  // The wait is measured on the port's clock: a clock a test steps ends it
  // only when stepped past it (or when the answer comes).
  const int64_t deadline = clock_->MonotonicUs() + timeout_us;
  bool readable = false; // known to be: else the poll finds out first
  for (;;) {
    bool wrote = false;
    bool full = WriteAvailable(lock, wrote, true);
    if (wrote && OutputTriggerDue())
      disp_cv_.notify_all();
    if (gone_ || stop_)
      break;
    if (readable && in_.free() > 0 && ReadAvailable(lock, true) > 0)
      return true;
    if (gone_ || read_eof_ || stop_ || in_.free() == 0)
      break;
    if (line_interrupt_) {
      line_interrupt_ = false;
      break;
    }
    // A step of the clock or a Sync from here on wakes the poll below.
    line_waiting_ = true;
    const uint64_t request = sync_requested_;
    int64_t left = deadline - clock_->MonotonicUs();
    if (left <= 0) {
      line_waiting_ = false;
      return in_.used > 0;
    }
    line_deadline_us_ = deadline;
    // Nothing waits to be read and the wait has time left: for Sync, the
    // dispatcher has looked at everything at the present time.
    sync_done_ = std::max(sync_done_, request);
    sync_cv_.notify_all();
    // Close() is seen within a tick, and a clock a test steps is looked at
    // again as often.
    left = std::min<int64_t>(left, kTickMs * 1000);
    pollfd fds[3];
    int nfds = 0;
    fds[nfds++] = {rfd, POLLIN, 0};
    if (full && wfd == rfd)
      fds[0].events |= POLLOUT;
    else if (full)
      fds[nfds++] = {wfd, POLLOUT, 0};
    const int wake_index = nfds;
    fds[nfds++] = {line_wake_fd_, POLLIN, 0};
    timespec ts{};
    ts.tv_sec = left / 1000000;
    ts.tv_nsec = (left % 1000000) * 1000;
    lock.unlock();
    int n = ppoll(fds, nfds, &ts, nullptr);
    lock.lock();
    line_waiting_ = false;
    if (n > 0 && fds[wake_index].revents) {
      uint64_t v;
      ssize_t r = read(line_wake_fd_, &v, sizeof v);
      (void)r;
    }
    if (n < 0 && errno != EINTR)
      break;
    if (n > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(fds[0].revents & POLLIN))
      break; // the I/O thread sees to a line that went
    readable = n > 0 && (fds[0].revents & POLLIN);
  }
  // Anything unusual is the I/O thread's to handle.
  ReleaseLine();
  return in_.used > 0;
}

bool TCmComPort::WaitOutputEmpty(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (pumped_open_)
    PumpOutput(lock);
  SendWaitingOutput();
  room_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return out_.used == 0 || gone_ || !open_; });
  return out_.used == 0;
}

bool TCmComPort::WaitOutputRoom(size_t want, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  want = std::min(want, out_.size() / 2);
  if (pumped_open_)
    PumpOutput(lock, want);
  SendWaitingOutput();
  room_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return out_.free() >= want || gone_ || !open_; });
  return out_.free() >= want;
}

size_t TCmComPort::InBuffUsed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_.used;
}
size_t TCmComPort::InBuffFree() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_.free();
}
size_t TCmComPort::OutBuffUsed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.used;
}
size_t TCmComPort::OutBuffFree() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.free();
}

void TCmComPort::FlushInBuffer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) {
      in_.clear();
      in_held_ = false;
      return;
    }
  }
  // On the I/O thread, so that nothing read before the flush lands after it.
  RunOnIo([this](TPortDevice& d) {
    d.FlushKernel(true, false);
    std::lock_guard<std::mutex> lock(mu_);
    in_.clear();
    in_held_ = false;
  });
}

void TCmComPort::FlushOutBuffer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!open_) {
      out_.clear();
      return;
    }
  }
  RunOnIo([this](TPortDevice& d) {
    d.FlushKernel(false, true);
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    room_cv_.notify_all();
    disp_cv_.notify_all();
  });
}

// ---- modem lines ----

uint8_t TCmComPort::ModemStatus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

bool TCmComPort::DTR() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dtr_;
}

bool TCmComPort::RTS() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rts_;
}

void TCmComPort::SetDTR(bool on) {
  bool stream;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stream = open_ && IsStreamLine(backend_) && dtr_ && !on;
  }
  if (stream)
    WaitOutputEmpty(kHangupDrainMs);
  RunOnIo([on](TPortDevice& d) { d.SetDtr(on); });
  std::lock_guard<std::mutex> lock(mu_);
  dtr_ = on;
}

void TCmComPort::SetRTS(bool on) {
  RunOnIo([on](TPortDevice& d) { d.SetRts(on); });
  std::lock_guard<std::mutex> lock(mu_);
  rts_ = on;
}

void TCmComPort::SendBreak(int ms) {
  // The break follows what was written before it.
  WaitOutputEmpty(2000);
  RunOnIo([ms](TPortDevice& d) { d.SendBreak(ms); });
}

bool TCmComPort::HasModem() const {
  std::lock_guard<std::mutex> lock(mu_);
  return has_modem_;
}

void TCmComPort::SetBinaryLine(bool on) {
  RunOnIo([on](TPortDevice& d) { d.SetBinary(on); });
}

bool TCmComPort::BinaryLine() {
  bool on = false;
  RunOnIo([&on](TPortDevice& d) { on = d.Binary(); });
  return on;
}

void TCmComPort::SetInputNotify(std::function<void()> notify) {
  std::lock_guard<std::mutex> lock(mu_);
  input_notify_ = std::move(notify);
}

// ---- triggers ----

TCmComPort::Trigger* TCmComPort::FindTrigger(uint16_t handle) {
  for (auto& t : triggers_)
    if (t.handle == handle)
      return &t;
  return nullptr;
}

const TCmComPort::Trigger* TCmComPort::FindTrigger(uint16_t handle) const {
  for (const auto& t : triggers_)
    if (t.handle == handle)
      return &t;
  return nullptr;
}

int TCmComPort::AddTrigger(bool timer, TStatusTriggerKind kind) {
  std::lock_guard<std::mutex> lock(mu_);
  if (triggers_.size() >= MaxTriggers)
    return ecNoMoreTriggers;
  while (next_trigger_ == 0 || FindTrigger(next_trigger_))
    ++next_trigger_;
  Trigger t;
  t.handle = next_trigger_++;
  t.timer = timer;
  t.kind = kind;
  triggers_.push_back(t);
  return t.handle;
}

int TCmComPort::AddTimerTrigger() { return AddTrigger(true, TStatusTriggerKind::OutBuffFree); }

int TCmComPort::AddStatusTrigger(TStatusTriggerKind kind) { return AddTrigger(false, kind); }

int TCmComPort::RemoveTrigger(uint16_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(triggers_.begin(), triggers_.end(),
                         [handle](const Trigger& t) { return t.handle == handle; });
  if (it == triggers_.end())
    return ecBadTriggerHandle;
  triggers_.erase(it);
  return ecOK;
}

int TCmComPort::SetTimerTrigger(uint16_t handle, int32_t ticks, bool activate) {
  std::lock_guard<std::mutex> lock(mu_);
  Trigger* t = FindTrigger(handle);
  if (!t || !t->timer)
    return ecBadTriggerHandle;
  t->expiry = clock_->Ticks() + std::max(ticks, 0);
  t->active = activate;
  disp_cv_.notify_all();
  return ecOK;
}

int TCmComPort::SetStatusTrigger(uint16_t handle, uint32_t value, bool activate) {
  std::lock_guard<std::mutex> lock(mu_);
  Trigger* t = FindTrigger(handle);
  if (!t || t->timer)
    return ecBadTriggerHandle;
  // Room the ring can never have would leave the waiting engine to time out.
  if (t->kind == TStatusTriggerKind::OutBuffFree && value > out_.size())
    return ecOutputBufferTooSmall;
  t->value = value;
  t->armed_status = status_;
  t->active = activate;
  disp_cv_.notify_all();
  return ecOK;
}

int32_t TCmComPort::TimerTicksRemaining(uint16_t handle) const {
  std::lock_guard<std::mutex> lock(mu_);
  const Trigger* t = FindTrigger(handle);
  if (!t || !t->timer || !t->active)
    return 0;
  int64_t left = t->expiry - clock_->Ticks();
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

// ---- handlers and the dispatcher thread ----

void TCmComPort::RegisterHandler(TTriggerHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end())
    handlers_.push_back(handler);
  disp_cv_.notify_all();
}

void TCmComPort::WithdrawHandler(TTriggerHandler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(handlers_, handler);
  handler_data_.erase(handler);
}

void TCmComPort::WaitHandlerIdle(TTriggerHandler handler) {
  std::unique_lock<std::mutex> lock(mu_);
  if (std::this_thread::get_id() == disp_thread_id_)
    return;
  sync_cv_.wait(lock, [&] { return running_handler_ != handler; });
}

void TCmComPort::SetHandlerData(TTriggerHandler handler, void* data) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_data_[handler] = data;
}

void* TCmComPort::HandlerData(TTriggerHandler handler) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handler_data_.find(handler);
  return it == handler_data_.end() ? nullptr : it->second;
}

void TCmComPort::CollectEvents(std::vector<Event>& events) {
  if (handlers_.empty())
    return;
  if (data_seq_ != data_delivered_) {
    data_delivered_ = data_seq_;
    events.push_back({kTriggerAvail, 0});
  }
  int64_t now = clock_->Ticks();
  for (auto& t : triggers_) {
    if (!t.active)
      continue;
    bool fire = false;
    if (t.timer) {
      fire = now >= t.expiry;
    } else {
      switch (t.kind) {
      case TStatusTriggerKind::OutBuffFree:
        fire = out_.free() >= t.value;
        break;
      case TStatusTriggerKind::OutBuffUsed:
        fire = out_.used <= t.value;
        break;
      case TStatusTriggerKind::ModemStatus:
        fire = ((status_ ^ t.armed_status) & t.value) != 0;
        break;
      }
    }
    if (fire) {
      t.active = false;
      events.push_back({t.timer ? kTriggerTimer : kTriggerStatus, t.handle});
    }
  }
}

bool TCmComPort::OutputTriggerDue() const {
  for (const auto& t : triggers_) {
    if (!t.active || t.timer)
      continue;
    if ((t.kind == TStatusTriggerKind::OutBuffFree && out_.free() >= t.value) ||
        (t.kind == TStatusTriggerKind::OutBuffUsed && out_.used <= t.value))
      return true;
  }
  return false;
}

int64_t TCmComPort::NextExpiryMs() const {
  int64_t best = -1;
  for (const auto& t : triggers_)
    if (t.active && t.timer && (best < 0 || t.expiry < best))
      best = t.expiry;
  return best < 0 ? -1 : best * kTickMs;
}

bool TCmComPort::DispatchDue(std::unique_lock<std::mutex>& lock, std::vector<Event>& events) {
  events.clear();
  CollectEvents(events);
  if (events.empty())
    return false;
  const int32_t param = PortParam();
  for (const Event& ev : events) {
    auto handlers = handlers_;
    for (TTriggerHandler h : handlers) {
      // A handler withdrawn by an earlier call gets no further call.
      if (stop_ || std::find(handlers_.begin(), handlers_.end(), h) == handlers_.end())
        continue;
      running_handler_ = h;
      lock.unlock();
      h(ev.msg, ev.trigger, param);
      lock.lock();
      running_handler_ = nullptr;
      sync_cv_.notify_all();
      ReleaseLine();
      WakeDeferredIo();
    }
  }
  return true;
}

void TCmComPort::DispatchLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  disp_thread_id_ = std::this_thread::get_id();
  std::vector<Event> events;
  while (!stop_) {
    uint64_t request = sync_requested_;
    const bool called = DispatchDue(lock, events);
    sync_done_ = std::max(sync_done_, request);
    sync_cv_.notify_all();
    if (called || sync_requested_ != request)
      continue;
    // With no handler there is nothing to dispatch: an idle port sleeps
    // until a handler comes or the port closes (both notify).  Otherwise
    // sleep to the next timer's tick, waking at least once a tick.
    if (handlers_.empty()) {
      disp_cv_.wait(lock);
      continue;
    }
    int64_t wait_ms = kTickMs;
    int64_t next = NextExpiryMs();
    if (next >= 0)
      wait_ms = std::clamp<int64_t>(next - clock_->MonotonicMs(), 1, kTickMs);
    disp_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms));
  }
  sync_done_ = sync_requested_;
  sync_cv_.notify_all();
}

void TCmComPort::Sync() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_ || std::this_thread::get_id() == disp_thread_id_)
    return;
  if (pumped_open_) {
    lock.unlock();
    PumpUntilQuiet();
    return;
  }
  uint64_t id = ++sync_requested_;
  disp_cv_.notify_all();
  WakeLineWait();
  sync_cv_.wait(lock, [&] { return sync_done_ >= id || !open_; });
}

uint64_t TCmComPort::RequestSync() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!open_ || std::this_thread::get_id() == disp_thread_id_)
    return 0;
  if (pumped_open_) {
    lock.unlock();
    PumpUntilQuiet();
    return 0;
  }
  uint64_t id = ++sync_requested_;
  disp_cv_.notify_all();
  WakeLineWait();
  return id;
}

bool TCmComPort::Synced(uint64_t request) const {
  std::lock_guard<std::mutex> lock(mu_);
  return sync_done_ >= request || !open_;
}

void TCmComPort::InterruptLineWait() {
  std::lock_guard<std::mutex> lock(mu_);
  line_interrupt_ = true;
  WakeLineWait();
}

int64_t TCmComPort::NextWakeMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  int64_t next = NextExpiryMs();
  if (line_waiting_ && (next < 0 || line_deadline_us_ / 1000 < next))
    next = line_deadline_us_ / 1000;
  return next < 0 ? -1 : std::max<int64_t>(0, next - clock_->MonotonicMs());
}

// ---- a pumped port ----

void TCmComPort::SetPumped(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  pumped_ = on;
}

void TCmComPort::SetLineFullHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mu_);
  line_full_ = std::move(handler);
}

void TCmComPort::PumpOutput(std::unique_lock<std::mutex>& lock, size_t room) {
  const size_t want = room ? std::min(room, out_.size()) : out_.size();
  while (open_ && !gone_ && out_.free() < want) {
    bool wrote = false;
    const bool full = WriteAvailable(lock, wrote);
    if (wrote)
      continue;
    if (!full || gone_)
      break;
    // The other side reads on this thread: it is asked to, then the line
    // is waited for as a writer on a full line waits.
    const int wfd = device_->WriteFd();
    if (line_full_) {
      auto handler = line_full_;
      lock.unlock();
      handler();
      lock.lock();
    }
    if (!open_ || gone_)
      break;
    pollfd fd{wfd, POLLOUT, 0};
    lock.unlock();
    poll(&fd, 1, -1);
    lock.lock();
  }
}

void TCmComPort::PumpUntilQuiet() {
  // A round that moves nothing ends it; a handler that always has more to
  // do (and a line that always takes it) is given up on after a while.
  for (int round = 0; round < 10000 && Pump(); ++round) {
  }
}

bool TCmComPort::Pump(bool read_line) {
  std::unique_lock<std::mutex> lock(mu_);
  // A handler inside a pump gets no second one.
  if (!pumped_open_ || !open_ || std::this_thread::get_id() == disp_thread_id_)
    return false;
  const uint64_t in = bytes_in_.load(), out = bytes_out_.load();
  const uint8_t status = status_;
  // The I/O thread's part: what the line has, and whether it is still there.
  if (!read_line) {
    line_dry_ = true;
  } else if (!read_eof_ && in_.free() > 0 && !in_held_) {
    ReadAvailable(lock);
    // Read to the end unless the ring filled first.
    line_dry_ = in_.free() > 0;
  } else {
    // The ring is held full (or the line ended): only a hang-up is looked for.
    line_dry_ = false;
    pollfd fd{device_->ReadFd(), POLLRDHUP, 0};
    if (!gone_ && IsStreamLine(backend_) && fd.fd >= 0 && poll(&fd, 1, 0) > 0 &&
        (fd.revents & (POLLHUP | POLLERR | POLLRDHUP)))
      MarkGone();
  }
  bool wrote = false;
  if (!gone_)
    WriteAvailable(lock, wrote);
  if (!gone_)
    RefreshStatus();
  // The dispatcher's part, with this thread taken for its thread.
  disp_thread_id_ = std::this_thread::get_id();
  const bool called = DispatchDue(lock, pump_events_);
  disp_thread_id_ = {};
  // What the handlers wrote goes now.
  io_wake_deferred_ = false;
  out_gathering_ = false;
  if (!gone_)
    WriteAvailable(lock, wrote);
  return called || status != status_ || bytes_in_.load() != in || bytes_out_.load() != out;
}

// ---- trace ----

void TCmComPort::SetTracing(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  tracing_ = on;
}

bool TCmComPort::Tracing() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tracing_;
}

void TCmComPort::AddTrace(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!tracing_)
    return;
  trace_.emplace_back(text);
  if (trace_.size() > kTraceLines)
    trace_.pop_front();
}

std::vector<std::string> TCmComPort::TraceLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {trace_.begin(), trace_.end()};
}

} // namespace vel::plat
