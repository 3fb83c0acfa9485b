// Telnet: the outbound telnet client of the gateway.  One connection per
// process: connect with the caller told how it goes, a receive pump whose
// interpreter takes telnet commands out of the remote side's output and
// negotiates BINARY, ECHO and TERMINAL-TYPE (refusing every other option),
// and the caller's keys sent on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vel {

inline constexpr uint8_t kTelnetIac = 255, kTelnetDont = 254, kTelnetDo = 253, kTelnetWont = 252,
                         kTelnetWill = 251, kTelnetSb = 250, kTelnetGa = 249, kTelnetEl = 248,
                         kTelnetEc = 247, kTelnetAyt = 246, kTelnetSe = 240;
inline constexpr uint8_t kOptBinary = 0, kOptEcho = 1, kOptTerminalType = 24;
// Bits of LocalOptions and RemoteOptions.
inline constexpr uint8_t toTerminalType = 2, toBinary = 4, toEcho = 8;

// The remote side's byte stream: data for the caller, commands answered.
// The parts it drives are given as procedures so that it can be tried (and
// fuzzed) without a socket or a caller.
class TTelnetInterpreter {
public:
  static constexpr std::size_t kCollector = 64; // longest command sequence kept

  uint8_t LocalOptions = 0;                       // options this end agreed to perform
  uint8_t RemoteOptions = 0;                      // options the remote side performs
  std::function<void(std::string_view)> ToCaller; // remote data, raw
  std::function<void()> ClearEol;                 // EL
  std::function<void(std::string_view)> ToRemote; // answers

  void Feed(const uint8_t* data, std::size_t size);
  void Reset();

private:
  void Command(uint8_t b);
  void Negotiate(uint8_t command, uint8_t option);
  void Subnegotiation();
  void Send(std::initializer_list<uint8_t> bytes);
  void Flush();

  std::string text_;       // data gathered for the caller
  std::string seq_;        // the command being collected, from its IAC
  bool in_sb_iac_ = false; // an IAC inside a subnegotiation
  bool overflow_ = false;  // the subnegotiation outgrew the collector
};

// The connection failed or ended: the gateway stops relaying.
extern bool TelnetFinished;

// Connects to `host` on `service` (a service name or a port number).
void TelnetConnect(const std::string& host, const std::string& service = "telnet");
bool TelnetDataReady();
void TelnetReceive();
void TelnetSendKey(char key);
void TelnetDisconnect();
// Waits at most `ms` milliseconds for the remote side's data.
void TelnetWait(int ms);
// The interpreter of the open connection's options (for the relay's echo).
const TTelnetInterpreter& TelnetState();

} // namespace vel
