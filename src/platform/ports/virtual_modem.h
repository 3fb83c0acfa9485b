// The virtual modem: a port that listens on a TCP port and speaks the Hayes
// AT dialect, so that a caller reaches a waiting node with a plain telnet.
// "RING" every 2 seconds while a connection waits, "CONNECT <speed>" (the
// port's speed) on ATA, "NO CARRIER" when the caller goes or the line hangs
// up.  Towards the caller it is a telnet server (telnet_line.h).  The nodes on
// one port form a hunt group (hunt_group.h): only an idle node on hook takes
// a caller; one that has a call, rings or is busied out with ATH1 passes the
// caller on.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ports/port_devices.h"

namespace vel::plat {

// "PORT", "HOST:PORT" with a numeric IPv4 host, or "[HOST]:PORT" with a
// numeric IPv6 one.  A port alone, or the host "::", listens on every address
// of both families ("0.0.0.0" on IPv4 ones only, "127.0.0.1" or "::1" on that
// one only).
struct TVirtualModemAddress {
  std::string Host = "::";
  uint16_t Port = 0;
};
// Throws EComPortError on a malformed text.
TVirtualModemAddress ParseVirtualModemAddress(const std::string& text);

std::unique_ptr<TPortDevice> OpenVirtualModem(const TPortTarget& target,
                                              const TLineSettings& settings);
// Lets "tcp:" ports open through OpenVirtualModem.
void InstallVirtualModem();

} // namespace vel::plat
