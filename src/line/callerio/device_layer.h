// wdevice: the thin device layer through which every part of the system
// reaches the caller's serial port, the file-transfer component and the
// sysop's local console.  Each routine is safe to call when its component is
// missing (a local session has no open port, tests have no main window).
#pragma once
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel {
namespace plat {
class TCmComPort;
}
class TCmProtocol;

// The main form's serial port (set by the line engine; null until then).
extern plat::TCmComPort* ComPort;
// Sets ComPort and has bytes arriving on it wake the application's message
// loop, so that a wait for a key ends as soon as the caller types.
void BindComPort(plat::TCmComPort* port);

// The protocol component is the main form's CmProtocol, reached through
// ProtocolComp (files/protocols/protocol_component.h); null until the main form sets it.
extern TCmProtocol* ProtocolComp;

// ---- the port ----
bool PortIsOpen();
bool PortCarrier();
// A modem is there to take modem command strings (not so on a socket, a
// descriptor handed over or the virtual modem: there they reach the caller).
bool PortHasModem();
bool PortCharReady();
// PortCharReady, asking the port only when it has read bytes since it last
// had none waiting: the look of a listing's abort check, taken often.
bool PortInputMayWait();
uint8_t PortGetChar();                                // 0 when nothing waits
std::size_t PortGetBlock(void* buf, std::size_t max); // bytes taken
// Drops the printable characters waiting at the head of the caller's input
// (up to the first control byte, DEL among them); the count dropped.
std::size_t PortDropPrintable();
// Drops the waiting bytes up to the first one not in `drop`.
std::size_t PortDropWhile(const std::bitset<256>& drop);
// Output waits for room in the port's buffer while the caller is there
// (the application keeps running meanwhile); only without carrier is what
// does not fit dropped.
void PortPutChar(char c);
void PortPutString(std::string_view s);
// Between PortGatherOn and PortGatherOff (nested) what is written to a
// socket's line is gathered into large pieces: a screen file goes out in
// sends of 16 KB or more, each straight to the socket, rather than a
// hand-over to the port's thread every few kilobytes (a serial line is
// written as before).  What is gathered goes whenever the session
// waits (for a key, for time to pass), at the last PortGatherOff and with
// PortSendGathered.  PortGatherSuspended runs `run` (a script, which may
// wait in ways of its own) with nothing held back.
void PortGatherOn();
void PortGatherOff();
void PortSendGathered();
void PortGatherSuspended(const std::function<void()>& run);
void PortSetDtr(bool on);
void PortSetDtrRts(bool dtr, bool rts);
uint16_t PortOutBuffUsed();
void PortFlushInput();

// ---- the protocol component ----
bool ProtocolInProgress();
int32_t ProtocolElapsedTicks();
int32_t ProtocolFileLength();
int32_t ProtocolInitialPosition();
int32_t ProtocolBytesTransferred();
std::string ProtocolFileName();
void ProtocolSetDestDir(const std::string& dir);
void ProtocolSetFileMask(const std::string& mask);
void ProtocolSetZmodemRecover(bool on);

// ---- the local console (1-based positions) ----
void ConsoleResetScreen();
void ConsoleGotoXY(int x, int y);
int ConsoleWhereX();
int ConsoleWhereY();
void ConsoleClearEol();
bool ConsoleKeyAvailable();
char ConsoleReadKey();
void ConsoleShowCursor();
// While the session waits for a key the local caret shows at the cursor.
void ConsoleKeyWait(bool waiting);

inline void NoOpBegin() {}
inline void NoOpEnd() {}

} // namespace vel
