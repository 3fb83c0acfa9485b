/*
 * Opens what a port setting names and wraps it in a device, so that serial lines,
 * pseudo-terminals, sockets and pipes are all worked through the same operations. ParsePortSpec
 * and ResolvePort produce the target; OpenPortDevice then opens a path, adopts an inherited
 * descriptor or calls the installed factory for "tcp:". Classify examines an open descriptor and
 * picks TSerialDevice, which drives the line through termios, or TStreamDevice, whose modem status
 * is made up from whether the other side is still there. Both devices own their descriptors and
 * put saved terminal settings back before closing them.
 */
#include "platform/ports/port_devices.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vel::plat {

namespace {

std::mutex g_factory_mu;
TPortDeviceFactory g_virtual_modem;

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0)
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

speed_t SpeedOf(int32_t baud) {
  struct Row {
    int32_t baud;
    speed_t speed;
  } rows[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},
              {150, B150},       {200, B200},       {300, B300},       {600, B600},
              {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
              {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
              {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600}};
  // A speed between two standard ones takes the next lower (a modem's
  // "CONNECT 28800" still opens the port at a speed the UART has).
  speed_t best = B300;
  // The rows must stay in ascending order, because the last one not above baud wins: 28800 ends at
  // B19200 and 1000000 at B921600. Below 50 no row matches and B300 remains.
  for (const auto& r : rows)
    if (r.baud <= baud)
      best = r.speed;
  return best;
}

// Raw bytes both ways.  VMIN 1 makes an empty non-blocking read say EAGAIN
// rather than 0, which would look like the end of the line.
void MakeRaw(struct termios& t) {
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

bool IsPtySlave(const struct stat& st) {
  // Unix98 pseudo-terminal slaves have majors 136 to 143.
  return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// The kernel answers TIOCGPTN only on the master side, so success tells a master from a slave or a
// serial line; the number itself is not used.
bool IsPtyMaster(int fd) {
  unsigned int n;
  return ioctl(fd, TIOCGPTN, &n) == 0;
}

// A line whose carrier is the other side being there: pty, socket, pipe.
class TStreamDevice final : public TPortDevice {
public:
  TStreamDevice(TPortBackend kind, int rfd, int wfd, bool restore_termios, bool has_modem = false)
      : kind_(kind), rfd_(rfd), wfd_(wfd), has_modem_(has_modem) {
    // Only a pseudo-terminal slave is made raw here. have_saved_ is set only when the old settings
    // were really read, so CloseFds never writes back an empty structure.
    if (restore_termios && tcgetattr(rfd_, &saved_) == 0) {
      have_saved_ = true;
      struct termios t = saved_;
      MakeRaw(t);
      tcsetattr(rfd_, TCSANOW, &t);
    }
    if (kind_ == TPortBackend::Socket)
      KeepUnsentOutputSmall(wfd_);
  }
  ~TStreamDevice() override { CloseFds(); }

  TPortBackend Kind() const override { return kind_; }
  bool HasModem() const override { return has_modem_; }
  int ReadFd() const override { return rfd_; }
  int WriteFd() const override { return wfd_; }

  ssize_t Write(const uint8_t* buf, size_t n) override {
    if (wfd_ < 0) {
      errno = EPIPE;
      return -1;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default end the process.
    if (kind_ == TPortBackend::Socket)
      return send(wfd_, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    return write(wfd_, buf, n);
  }
  ssize_t Read(uint8_t* buf, size_t n) override {
    // After CloseFds the descriptor is -1, and 0 tells the reader that the line has ended.
    if (rfd_ < 0)
      return 0;
    return read(rfd_, buf, n);
  }

  // There are no real modem lines to ask, so carrier, DSR and CTS are reported together until the
  // line is gone, and then all drop at once.
  uint8_t ModemStatus() override { return gone_ ? 0 : (msDCD | msDSR | msCTS); }
  void LineGone() override { gone_ = true; }

  void SetDtr(bool on) override {
    // Dropping DTR is hanging up: the other side must see the line close.
    if (!on && dtr_ && !gone_) {
      // shutdown ends the connection itself, even if another process still holds a copy of the
      // descriptor; close alone would leave it open then. DTR that was never raised cannot hang
      // up, since dtr_ starts false, and raising it after a hang-up does not bring the line back.
      if (kind_ == TPortBackend::Socket)
        shutdown(wfd_, SHUT_RDWR);
      CloseFds();
      gone_ = true;
    }
    dtr_ = on;
  }
  void SetRts(bool) override {}
  void SendBreak(int) override {
    if (kind_ == TPortBackend::PseudoTerminal && wfd_ >= 0)
      tcsendbreak(wfd_, 0);
  }
  void ApplySettings(const TLineSettings&) override {}
  void FlushKernel(bool input, bool output) override {
    if (kind_ == TPortBackend::PseudoTerminal) {
      if (input && rfd_ >= 0)
        tcflush(rfd_, TCIFLUSH);
      if (output && wfd_ >= 0)
        tcflush(wfd_, TCOFLUSH);
      return;
    }
    if (input && rfd_ >= 0) {
      // What has already arrived is dropped; what comes later is kept.
      int avail = 0;
      // The count is taken once, so a peer that keeps sending cannot hold the loop. With 10000
      // bytes waiting the reads ask for 4096, 4096 and 1808.
      if (ioctl(rfd_, FIONREAD, &avail) == 0) {
        uint8_t buf[4096];
        while (avail > 0) {
          ssize_t r = read(rfd_, buf, std::min<size_t>(sizeof buf, avail));
          if (r <= 0)
            break;
          avail -= static_cast<int>(r);
        }
      }
    }
  }

private:
  // Runs on hang-up and again from the destructor; setting the descriptors to -1 makes the second
  // run do nothing. The settings go back while rfd_ is still open, and a descriptor used both ways
  // is closed once.
  void CloseFds() {
    if (have_saved_ && rfd_ >= 0)
      tcsetattr(rfd_, TCSANOW, &saved_);
    have_saved_ = false;
    if (wfd_ >= 0 && wfd_ != rfd_)
      close(wfd_);
    if (rfd_ >= 0)
      close(rfd_);
    rfd_ = wfd_ = -1;
  }

  TPortBackend kind_;
  int rfd_;
  int wfd_;
  bool has_modem_;
  bool gone_ = false;
  bool dtr_ = false;
  bool have_saved_ = false;
  struct termios saved_ {};
};

// A serial device: line settings, modem lines and break through termios.
class TSerialDevice final : public TPortDevice {
public:
  TSerialDevice(int fd, const TLineSettings& settings) : fd_(fd) {
    // The settings must be saved before ApplySettings changes them, as the destructor restores
    // what was found here.
    have_saved_ = tcgetattr(fd_, &saved_) == 0;
    ApplySettings(settings);
  }
  ~TSerialDevice() override {
    if (fd_ >= 0) {
      if (have_saved_)
        tcsetattr(fd_, TCSANOW, &saved_);
      close(fd_);
    }
  }
  TPortBackend Kind() const override { return TPortBackend::SerialDevice; }
  bool HasModem() const override { return true; }
  int ReadFd() const override { return fd_; }
  int WriteFd() const override { return fd_; }
  ssize_t Read(uint8_t* buf, size_t n) override {
    ssize_t r = read(fd_, buf, n);
    if (r == 0) {
      errno = EAGAIN; // no data; a tty with CLOCAL has no end of file
      return -1;
    }
    return r;
  }
  bool PollsModemStatus() const override { return true; }
  uint8_t ModemStatus() override {
    // This test has to come before TIOCMGET: when that call fails the line is reported as
    // connected, which would hide the loss of the device.
    if (unplugged_)
      return 0;
    int bits = 0;
    if (ioctl(fd_, TIOCMGET, &bits) != 0)
      return msDCD | msDSR | msCTS; // no modem lines
    uint8_t s = 0;
    if (bits & TIOCM_CAR)
      s |= msDCD;
    if (bits & TIOCM_DSR)
      s |= msDSR;
    if (bits & TIOCM_CTS)
      s |= msCTS;
    if (bits & TIOCM_RNG)
      s |= msRI;
    return s;
  }
  void LineGone() override { unplugged_ = true; }
  void SetDtr(bool on) override { SetLine(TIOCM_DTR, on); }
  void SetRts(bool on) override { SetLine(TIOCM_RTS, on); }
  // The calling thread sleeps for the whole break, so no other I/O of this port runs meanwhile. A
  // break of 250 ms sleeps 250000 microseconds.
  void SendBreak(int ms) override {
    if (ioctl(fd_, TIOCSBRK) == 0) {
      usleep(static_cast<useconds_t>(ms) * 1000);
      ioctl(fd_, TIOCCBRK);
    }
  }
  void ApplySettings(const TLineSettings& s) override {
    struct termios t {};
    if (tcgetattr(fd_, &t) != 0)
      return;
    // MakeRaw has to come first, because cfmakeraw itself sets eight data bits and clears parity
    // and IXON; the steps below then build on that.
    MakeRaw(t);
    // CLOCAL keeps the terminal driver from acting on carrier loss, which is seen through
    // ModemStatus instead. HUPCL lowers the modem lines at the last close, so closing the port
    // hangs up.
    t.c_cflag |= CLOCAL | CREAD | HUPCL;
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
    switch (s.DataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
    }
    switch (s.Parity) {
    case TParity::None:
      break;
    case TParity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case TParity::Even:
      t.c_cflag |= PARENB;
      break;
    // CMSPAR fixes the parity bit instead of computing it: with PARODD it is always 1 (mark),
    // without it always 0 (space).
    case TParity::Mark:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case TParity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    }
    if (s.StopBits >= 2)
      t.c_cflag |= CSTOPB;
    // CRTSCTS covers both directions, so asking for either RTS or CTS flow control switches on the
    // pair.
    if (s.HwFlowUseRts || s.HwFlowRequireCts)
      t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.SwFlowOut)
      t.c_iflag |= IXON;
    if (s.SwFlowIn)
      t.c_iflag |= IXOFF;
    // The speed is set in both directions from the same value, after rounding down to one the
    // table has.
    cfsetispeed(&t, SpeedOf(s.Baud));
    cfsetospeed(&t, SpeedOf(s.Baud));
    tcsetattr(fd_, TCSANOW, &t);
  }
  void FlushKernel(bool input, bool output) override {
    if (input && output)
      tcflush(fd_, TCIOFLUSH);
    else if (input)
      tcflush(fd_, TCIFLUSH);
    else if (output)
      tcflush(fd_, TCOFLUSH);
  }

private:
  void SetLine(int bit, bool on) { ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bit); }
  int fd_;
  bool unplugged_ = false;
  bool have_saved_ = false;
  struct termios saved_ {};
};

// Decides what an open descriptor is; takes ownership of rfd and wfd.
// by_path: opened by its name rather than handed over.
std::unique_ptr<TPortDevice> Classify(int rfd, int wfd, const TLineSettings& settings,
                                      bool by_path = false) {
  struct stat st {};
  if (fstat(rfd, &st) != 0) {
    // errno is kept before close, which may overwrite it. The descriptors already belong to this
    // function, so they are closed before the throw.
    int e = errno;
    close(rfd);
    if (wfd != rfd)
      close(wfd);
    throw EComPortError(std::string("cannot examine the port descriptor: ") + strerror(e), e);
  }
  SetNonBlocking(rfd);
  if (wfd != rfd)
    SetNonBlocking(wfd);
  if (S_ISSOCK(st.st_mode))
    return std::make_unique<TStreamDevice>(TPortBackend::Socket, rfd, wfd, false);
  // isatty holds for both pty sides and for serial lines, so the pty tests come first and whatever
  // is left counts as a serial device. A pty has a modem only when opened by its path.
  if (isatty(rfd)) {
    if (IsPtyMaster(rfd))
      return std::make_unique<TStreamDevice>(TPortBackend::PseudoTerminal, rfd, wfd, false,
                                             by_path);
    if (IsPtySlave(st))
      return std::make_unique<TStreamDevice>(TPortBackend::PseudoTerminal, rfd, wfd, true, by_path);
    // TSerialDevice works on one descriptor, so a separate write descriptor would otherwise stay
    // open with no owner.
    if (wfd != rfd)
      close(wfd);
    return std::make_unique<TSerialDevice>(rfd, settings);
  }
  return std::make_unique<TStreamDevice>(TPortBackend::Descriptor, rfd, wfd, false);
}

} // namespace

void KeepUnsentOutputSmall(int fd) {
  // On TCP the kernel's buffer grows with the connection, for what is on
  // its way to the caller; what it has not sent yet is held to this.
  int unsent = static_cast<int>(kUnsentOutputMax);
  if (setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent) == 0)
    return;
  // A local socket has no such bound: its whole buffer is kept small.
  int size = 16384;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

ssize_t TPortDevice::Read(uint8_t* buf, size_t n) {
  int fd = ReadFd();
  if (fd < 0)
    return 0;
  return read(fd, buf, n);
}

ssize_t TPortDevice::Write(const uint8_t* buf, size_t n) {
  int fd = WriteFd();
  if (fd < 0) {
    errno = EPIPE;
    return -1;
  }
  return write(fd, buf, n);
}

const char* BackendName(TPortBackend backend) {
  switch (backend) {
  case TPortBackend::None:
    return "none";
  case TPortBackend::SerialDevice:
    return "serial device";
  case TPortBackend::PseudoTerminal:
    return "pseudo-terminal";
  case TPortBackend::Socket:
    return "socket";
  case TPortBackend::Descriptor:
    return "descriptor";
  case TPortBackend::VirtualModem:
    return "virtual modem";
  }
  return "?";
}

TPortTarget ParsePortSpec(std::string_view spec) {
  TPortTarget t;
  if (spec.empty())
    throw EComPortError("empty port name");
  if (spec.substr(0, 3) == "fd:") {
    std::string_view num = spec.substr(3);
    int fd = 0;
    // At most six digits are taken, so the number stays at or below 999999 and cannot overflow an
    // int. "fd:3" gives 3; "fd:" and "fd:1234567" are refused.
    if (num.empty() || num.size() > 6)
      throw EComPortError("bad descriptor in \"" + std::string(spec) + "\"");
    for (char c : num) {
      if (c < '0' || c > '9')
        throw EComPortError("bad descriptor in \"" + std::string(spec) + "\"");
      fd = fd * 10 + (c - '0');
    }
    t.Kind = TPortSpecKind::Descriptor;
    t.Fd = fd;
    return t;
  }
  if (spec.substr(0, 4) == "tcp:") {
    if (spec.size() == 4)
      throw EComPortError("no TCP port in \"" + std::string(spec) + "\"");
    t.Kind = TPortSpecKind::Tcp;
    // The text after "tcp:" is passed on unparsed: "tcp:2323" gives the Path "2323", which the
    // factory has to read.
    t.Path = std::string(spec.substr(4));
    return t;
  }
  t.Kind = TPortSpecKind::Path;
  t.Path = std::string(spec);
  return t;
}

TPortTarget ResolvePort(int port_number) {
  if (port_number < 1)
    throw EComPortError("no port " + std::to_string(port_number));
  std::string var = "VELTRIN_PORT" + std::to_string(port_number);
  const char* value = std::getenv(var.c_str());
  // A variable that is set but empty counts as unset. Port 1 then becomes /dev/ttyS0, with Kind
  // left at its default, Path.
  if (value && *value)
    return ParsePortSpec(value);
  TPortTarget t;
  t.Path = "/dev/ttyS" + std::to_string(port_number - 1);
  return t;
}

void SetVirtualModemFactory(TPortDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mu);
  g_virtual_modem = std::move(factory);
}

std::unique_ptr<TPortDevice> AdoptDescriptor(int fd, const TLineSettings& settings) {
  int rfd = fd;
  int wfd = fd;
  // The access mode decides whether one descriptor serves both ways; one open for reading and
  // writing, such as a socket, is used for both. On failure here nothing has been closed.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0) {
    int e = errno;
    throw EComPortError("descriptor " + std::to_string(fd) + " is not open", e);
  }
  // Under a plain pipe the caller's line is two descriptors.
  if (fd == 0 && (fl & O_ACCMODE) == O_RDONLY)
    wfd = 1;
  if (fd == 1 && (fl & O_ACCMODE) == O_WRONLY)
    rfd = 0;
  return Classify(rfd, wfd, settings);
}

std::unique_ptr<TPortDevice> OpenPortDevice(const TPortTarget& target,
                                            const TLineSettings& settings) {
  switch (target.Kind) {
  case TPortSpecKind::Descriptor:
    return AdoptDescriptor(target.Fd, settings);
  case TPortSpecKind::Tcp: {
    // The factory is copied under the lock and called after it is released, so a slow open does
    // not block SetVirtualModemFactory, and a factory that calls it does not deadlock.
    TPortDeviceFactory factory;
    {
      std::lock_guard<std::mutex> lock(g_factory_mu);
      factory = g_virtual_modem;
    }
    if (!factory)
      throw EComPortError("the virtual modem for tcp:" + target.Path + " is not present yet");
    return factory(target, settings);
  }
  case TPortSpecKind::Path:
    break;
  }
  // Without O_NONBLOCK, opening a serial line can wait for a carrier. O_NOCTTY keeps the line from
  // becoming the process's controlling terminal, whose hang-up would signal the process, and
  // O_CLOEXEC keeps the descriptor out of programs it starts.
  int fd = open(target.Path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw EComPortError("cannot open " + target.Path + ": " + strerror(e), e);
  }
  return Classify(fd, fd, settings, true);
}

} // namespace vel::plat
