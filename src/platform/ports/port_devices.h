// The backends behind the serial port: a termios serial device, a
// pseudo-terminal, a connected socket, an inherited descriptor, and (built
// with the line engine) a virtual modem on a TCP port.  The port's I/O thread
// is the only caller of a device, so a device needs no locking of its own.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vel::plat {

// What VELTRIN_PORT<N> names.
enum class TPortSpecKind {
  Path,       // a device path: a serial device or a pseudo-terminal
  Descriptor, // "fd:N", a descriptor the process inherited
  Tcp,        // "tcp:...", the virtual modem listening for callers
};

struct TPortTarget {
  TPortSpecKind Kind = TPortSpecKind::Path;
  std::string Path; // the device path, or the text after "tcp:"
  int Fd = -1;      // for "fd:N"
};

// Reads a value of VELTRIN_PORT<N>: "/dev/ttyUSB0", "fd:3", "tcp:2323".
// Throws EComPortError on a malformed value.
TPortTarget ParsePortSpec(std::string_view spec);
// The target of port N (1-based): VELTRIN_PORT<N> when set, else /dev/ttyS<N-1>.
TPortTarget ResolvePort(int port_number);

// What a device turned out to be once opened.
enum class TPortBackend {
  None,
  SerialDevice,   // termios device: carrier from TIOCM_CAR, DTR, RTS, break, flow control
  PseudoTerminal, // either side of a pty pair: carrier while the other side is open
  Socket,         // a connected socket: carrier while the peer has not closed
  Descriptor,     // a pipe or other descriptor: carrier until end of file
  VirtualModem,   // Hayes AT dialect over a TCP listener (the line engine's)
};
const char* BackendName(TPortBackend backend);

// Modem status lines, as the bits of a UART's modem status register.
constexpr uint8_t msCTS = 0x10;
constexpr uint8_t msDSR = 0x20;
constexpr uint8_t msRI = 0x40;
constexpr uint8_t msDCD = 0x80;

enum class TParity { None, Odd, Even, Mark, Space };

struct TLineSettings {
  int32_t Baud = 19200;
  int DataBits = 8;
  TParity Parity = TParity::None;
  int StopBits = 1;
  bool HwFlowUseRts = false;     // RTS follows our readiness to receive
  bool HwFlowRequireCts = false; // output waits for CTS
  bool SwFlowIn = false;         // we send XON/XOFF
  bool SwFlowOut = false;        // output obeys XON/XOFF
};

class EComPortError : public std::runtime_error {
public:
  EComPortError(const std::string& what, int error = 0) : std::runtime_error(what), Error(error) {}
  int Error; // errno, or 0
};

class TPortDevice {
public:
  virtual ~TPortDevice() = default;
  virtual TPortBackend Kind() const = 0;

  // Descriptors the I/O thread polls (may be the same; -1 when none).  A
  // device may change them between calls (a virtual modem accepting a call).
  virtual int ReadFd() const = 0;
  virtual int WriteFd() const = 0;
  // Non-blocking transfer: bytes moved, 0 for end of line (read only), or -1
  // with errno (EAGAIN: nothing now).  For a pty, socket or descriptor the end
  // of line or an error means the call is over for good.  A device that
  // outlives a call (the virtual modem) never reports either: its calls end
  // by its DCD going down, and it keeps taking commands.
  virtual ssize_t Read(uint8_t* buf, size_t n);
  virtual ssize_t Write(const uint8_t* buf, size_t n);
  // Bytes the device has for the reader without its descriptor being readable
  // (a virtual modem's own replies): the I/O thread then calls Read at once.
  virtual bool InputPending() const { return false; }
  // Milliseconds until the device wants OnTimer (-1: no timer).  OnTimer may
  // come early (after any I/O); the device checks its own time.
  virtual int TimerMs() const { return -1; }
  virtual void OnTimer() {}
  // Output the device took but its descriptor has not taken yet (a virtual
  // modem's escaped telnet text): the I/O thread watches the descriptor for
  // room, and OnTimer passes it on as soon as there is.
  virtual bool OutputHeld() const { return false; }

  // The modem status lines (msCTS, msDSR, msRI, msDCD).
  virtual uint8_t ModemStatus() = 0;
  // True when reading the lines costs a system call (a real device): they are
  // then read once a tick; otherwise after every round of I/O and command.
  virtual bool PollsModemStatus() const { return false; }
  // The I/O thread saw the other side go (hang-up, end of file, write error).
  virtual void LineGone() = 0;

  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  virtual void SendBreak(int ms) = 0;
  virtual void ApplySettings(const TLineSettings& settings) = 0;
  // A line that translates (the virtual modem's telnet) is asked to pass
  // every byte unchanged both ways, for a transfer, or to go back; Binary is
  // true while it does.  Other lines always pass bytes unchanged.
  virtual void SetBinary(bool) {}
  virtual bool Binary() const { return true; }
  // True when a modem takes the modem command strings (a serial device, or a
  // pseudo-terminal opened by its path, where a modem emulator may sit).  A
  // socket or descriptor handed over holds the caller and nothing else, and
  // the virtual modem hangs up on DTR.
  virtual bool HasModem() const { return false; }
  // Drops what the kernel holds in either direction.
  virtual void FlushKernel(bool input, bool output) = 0;
};

// Opens the device of a target (throws EComPortError).  A "tcp:" target goes
// to the virtual modem factory.
std::unique_ptr<TPortDevice> OpenPortDevice(const TPortTarget& target,
                                            const TLineSettings& settings);
// Wraps a descriptor that is already open (inherited, or a test's pair).  The
// device owns it from now on.  For "fd:0" on a read-only descriptor writes go
// to descriptor 1, and for "fd:1" on a write-only one reads come from 0.
std::unique_ptr<TPortDevice> AdoptDescriptor(int fd, const TLineSettings& settings);

// What a caller's socket may hold that it has not sent yet.  The port's own
// ring then counts nearly all that waits for the caller, so the caller's
// stop key stops a screen soon after it came, and a transfer's progress is
// what has left; the kernel's buffer for what is on its way is its own.
constexpr size_t kUnsentOutputMax = 16384;
void KeepUnsentOutputSmall(int fd);

// The virtual modem is built with the line engine; until it installs its
// factory, opening a "tcp:" port fails with a clear error.
using TPortDeviceFactory =
    std::function<std::unique_ptr<TPortDevice>(const TPortTarget&, const TLineSettings&)>;
void SetVirtualModemFactory(TPortDeviceFactory factory);

} // namespace vel::plat
