// Unit wdevice.
#include "line/callerio/device_layer.h"

#include <algorithm>
#include <bitset>
#include <functional>
#include <string>
#include <utility>

#include "files/protocols/protocol_component.h"
#include "foundation/helpers/time_slice.h"
#include "line/terminal/console.h"
#include "platform/application.h"
#include "platform/ports/com_port.h"

namespace vel {

plat::TCmComPort* ComPort = nullptr;

void BindComPort(plat::TCmComPort* port) {
  ComPort = port;
  if (port == nullptr)
    return;
  port->SetInputNotify([] { plat::Application().Wake(); });
  // What the session wrote is gathered by the port; once the session waits
  // for the caller there is nothing more to gather.
  plat::Application().OnWait = [] {
    PortSendGathered();
    if (PortIsOpen())
      ComPort->SendGatheredOutput();
  };
}

bool PortIsOpen() { return ComPort != nullptr && ComPort->IsOpen(); }
bool PortCarrier() { return PortIsOpen() && ComPort->CheckDCD(); }
bool PortHasModem() { return PortIsOpen() && ComPort->HasModem(); }
bool PortCharReady() { return PortIsOpen() && ComPort->CharReady(); }

namespace {
// The port's count of bytes read when its input was last found empty, and
// the port it was read from.
uint64_t g_in_count_when_empty = 0;
const plat::TCmComPort* g_in_count_port = nullptr;
} // namespace

bool PortInputMayWait() {
  if (ComPort == nullptr)
    return false;
  // The count is raised with the bytes put in the input ring under the
  // port's lock, so a byte that comes after the count was read here is
  // either seen by the look below or moves the count for the next time.
  const uint64_t in = ComPort->BytesIn();
  if (ComPort == g_in_count_port && in == g_in_count_when_empty)
    return false;
  if (PortCharReady())
    return true;
  g_in_count_port = ComPort;
  g_in_count_when_empty = in;
  return false;
}

uint8_t PortGetChar() {
  if (!PortIsOpen())
    return 0;
  const int c = ComPort->GetChar();
  return c < 0 ? 0 : static_cast<uint8_t>(c);
}

std::size_t PortGetBlock(void* buf, std::size_t max) {
  return PortIsOpen() ? ComPort->GetBlock(buf, max) : 0;
}

std::size_t PortDropPrintable() {
  static const std::bitset<256> printable = [] {
    std::bitset<256> s;
    for (int c = 32; c < 256; ++c)
      s.set(static_cast<std::size_t>(c), c != 127);
    return s;
  }();
  return PortDropWhile(printable);
}

std::size_t PortDropWhile(const std::bitset<256>& drop) {
  return PortIsOpen() ? ComPort->DropWhile(drop) : 0;
}

namespace {
// Output gathered for the line (see PortGatherOn) and how deep the
// gathering goes, for the thread that gathers (the session's): what other
// threads write goes as it comes.  A piece of kGatherPiece or more on an
// idle line goes to the socket from the session's thread in one send; the
// last kGatherPiece bytes are kept back until the end, so that the end of a
// long output goes that way too rather than being handed to the port's
// thread.
constexpr std::size_t kGatherPiece = 16384;
thread_local std::string g_gathered, g_sending;
thread_local int g_gather_depth = 0;
thread_local bool g_in_send = false;

void PutToPort(std::string_view s);

// Only a socket's line takes a large piece from the session's thread; on a
// serial line (a modem, slow) the port's own buffer is all the output a stop
// key cannot take back, and nothing is held beside it.
bool GatherHelps() {
  if (!PortIsOpen())
    return false;
  const plat::TPortBackend backend = ComPort->Backend();
  return backend == plat::TPortBackend::Socket || backend == plat::TPortBackend::VirtualModem;
}

// Sends all but the last `keep` bytes gathered.  What is written while the
// line makes the sender wait is gathered behind them.
void SendGatheredKeeping(std::size_t keep) {
  if (g_in_send || g_gathered.size() <= keep)
    return;
  struct Sending {
    Sending() { g_in_send = true; }
    ~Sending() {
      g_sending.clear();
      g_in_send = false;
    }
  } sending;
  const std::size_t n = g_gathered.size() - keep;
  g_sending.swap(g_gathered);
  g_gathered.assign(g_sending, n, std::string::npos);
  PutToPort(std::string_view(g_sending).substr(0, n));
}
} // namespace

void PortGatherOn() { ++g_gather_depth; }

void PortGatherOff() {
  if (g_gather_depth > 0 && --g_gather_depth == 0) {
    PortSendGathered();
    // The whole of it is written: a last piece left in the port need not
    // wait for more to join it.
    if (PortIsOpen())
      ComPort->SendGatheredOutput();
  }
}

void PortSendGathered() { SendGatheredKeeping(0); }

void PortGatherSuspended(const std::function<void()>& run) {
  PortSendGathered();
  const int depth = std::exchange(g_gather_depth, 0);
  struct Restore {
    int depth;
    ~Restore() {
      PortSendGathered();
      g_gather_depth = depth;
    }
  } restore{depth};
  run();
}

void PortPutString(std::string_view s) {
  if (g_gather_depth > 0 && GatherHelps()) {
    g_gathered.append(s);
    if (g_gathered.size() >= 2 * kGatherPiece)
      SendGatheredKeeping(kGatherPiece);
    return;
  }
  PutToPort(s);
}

namespace {
void PutToPort(std::string_view s) {
  if (!PortIsOpen())
    return;
  // Write what fits; while the buffer is full and the caller is there, let
  // the application run and wait for the line to take more.
  while (!s.empty()) {
    const std::size_t room = ComPort->OutBuffFree();
    if (room > 0) {
      const std::size_t n = std::min(room, s.size());
      if (ComPort->PutBlock(s.data(), n) != plat::ecOK)
        return; // the other side is gone: nothing more can be sent
      s.remove_prefix(n);
      continue;
    }
    if (!PortCarrier())
      return;
    GiveTimeSlice();
    // Room for the rest (or half the buffer) is enough: waiting for the whole
    // buffer to drain would leave the line idle between the pieces.
    ComPort->WaitOutputRoom(s.size(), 10);
  }
}
} // namespace

void PortPutChar(char c) { PortPutString(std::string_view(&c, 1)); }

void PortSetDtr(bool on) {
  if (PortIsOpen())
    ComPort->SetDTR(on);
}

void PortSetDtrRts(bool dtr, bool rts) {
  if (!PortIsOpen())
    return;
  ComPort->SetDTR(dtr);
  ComPort->SetRTS(rts);
}

uint16_t PortOutBuffUsed() {
  if (!PortIsOpen())
    return 0;
  return static_cast<uint16_t>(std::min<std::size_t>(ComPort->OutBuffUsed(), 0xFFFF));
}

void PortFlushInput() {
  if (PortIsOpen())
    ComPort->FlushInBuffer();
}

bool ProtocolInProgress() { return ProtocolComp != nullptr && ProtocolComp->GetInProgress(); }
int32_t ProtocolElapsedTicks() {
  return ProtocolComp ? static_cast<int32_t>(ProtocolComp->GetElapsedTicks()) : 0;
}
int32_t ProtocolFileLength() {
  return ProtocolComp ? static_cast<int32_t>(ProtocolComp->GetFileLength()) : 0;
}
int32_t ProtocolInitialPosition() {
  return ProtocolComp ? static_cast<int32_t>(ProtocolComp->GetInitialPosition()) : 0;
}
int32_t ProtocolBytesTransferred() {
  return ProtocolComp ? static_cast<int32_t>(ProtocolComp->GetBytesTransferred()) : 0;
}
std::string ProtocolFileName() {
  return ProtocolComp ? ProtocolComp->GetFileName() : std::string();
}
void ProtocolSetDestDir(const std::string& dir) {
  if (ProtocolComp)
    ProtocolComp->SetDestinationDirectory(dir);
}
void ProtocolSetFileMask(const std::string& mask) {
  if (ProtocolComp)
    ProtocolComp->SetFileMask(mask);
}
void ProtocolSetZmodemRecover(bool on) {
  if (ProtocolComp)
    ProtocolComp->SetZmodemRecover(on);
}

void ConsoleResetScreen() {
  if (TColorConsole* c = LocalConsole())
    c->ResetScreen();
}

void ConsoleGotoXY(int x, int y) {
  if (TColorConsole* c = LocalConsole()) {
    c->GotoXY(x - 1, y - 1);
    c->ShowCursor();
  }
}

int ConsoleWhereX() {
  TColorConsole* c = LocalConsole();
  return c ? c->WhereX() : 1;
}

int ConsoleWhereY() {
  TColorConsole* c = LocalConsole();
  return c ? c->WhereY() : 1;
}

void ConsoleClearEol() {
  if (TColorConsole* c = LocalConsole())
    c->ClrEol();
}

bool ConsoleKeyAvailable() {
  TColorConsole* c = LocalConsole();
  return c != nullptr && c->KeyPressed();
}

char ConsoleReadKey() {
  TColorConsole* c = LocalConsole();
  return c != nullptr ? c->ReadKey() : '\0';
}

void ConsoleShowCursor() {
  if (TColorConsole* c = LocalConsole())
    c->ShowCursor();
}

void ConsoleKeyWait(bool waiting) {
  if (TColorConsole* c = LocalConsole())
    c->SetKeyWait(waiting);
}

} // namespace vel
