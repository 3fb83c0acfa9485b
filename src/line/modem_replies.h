// vModem: the modem's replies as the line engine reads them (WaitModemResult
// and the connect speed of the call), and the three line operations on the
// port: modem command strings, hang-up and the ANSI detection.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace vel {

// Results of WaitModemResult.
inline constexpr int mrOk = 0, mrConnect = 1, mrNoCarrier = 2, mrTimeout = 4, mrRing = 5;

extern std::string LastModemReply; // up to 255
extern int32_t ConnectSpeed;

// Mode 0: connect or ring; 1: connect or no carrier; 2: OK or ring.  Waits
// `ticks` 55 ms ticks; keep_waiting is asked whenever no byte waits and
// ends the wait (result mrTimeout) by returning false.
int WaitModemResult(int mode, int32_t ticks, const std::function<bool()>& keep_waiting);
// The leading digits of the text after the connect prefix: "CONNECT 28800/ARQ" -> 28800.
int32_t ConnectSpeedOf(const std::string& reply, const std::string& connect_prefix);

void SetConnectSpeed(int32_t speed);
int32_t GetConnectSpeed(); // 0 in local mode
// Installs HookGetConnectSpeed.
void InstallModemHooks();

// "'" 100 ms, "~" 500 ms, "^" DTR on, "v" DTR off, "|" carriage return.
void SendModemString(const std::string& command);
void HangUp();
bool DetectAnsi();

} // namespace vel
