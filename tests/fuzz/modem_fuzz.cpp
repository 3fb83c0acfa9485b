// Modem result codes: the line engine's wait for a result (connect, ring,
// OK, no carrier, the connect speed) and the modem object's own reading of
// results, rings and the answer, both over the port.  The first byte picks
// the wait's mode and the result texts; the rest is what the modem says.
#include <cstdint>
#include <string>

#include "foundation/global_state.h"
#include "fuzz/port_line.h"
#include "line/callerio/device_layer.h"
#include "line/modem_replies.h"
#include "platform/clock.h"
#include "platform/ports/modem.h"

using namespace vel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::TPortLine* line = [] {
    static plat::TFakeClock clock;
    plat::SetClock(&clock);
    auto* l = new fuzz::TPortLine;
    BindComPort(&l->Port);
    return l;
  }();
  const uint8_t how = size ? data[0] : 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + (size ? 1 : 0),
                               size ? size - 1 : 0);
  MainConfig.MODEM_CONNECT = how & 4 ? "" : "CONNECT";
  MainConfig.MODEM_RING = "RING";
  MainConfig.MODEM_OK = "OK";
  MainConfig.MODEM_NOCARRIER = how & 8 ? "" : "NO CARRIER";
  line->Feed(bytes);
  // Every result in the bytes, until nothing is left to read.
  for (int n = 0; n < 1000 && PortCharReady(); ++n) {
    WaitModemResult(how % 3, 1000, [] { return false; });
    ConnectSpeedOf(LastModemReply, MainConfig.MODEM_CONNECT.str());
  }
  line->Feed(bytes);
  plat::TCmModem modem(&plat::Clock());
  modem.SetPort(&line->Port);
  modem.AutoAnswer(how >> 4);
  modem.OnConnected = [&] { modem.SetEnabled(false); };
  modem.SetEnabled(true);
  for (int n = 0; n < 4 && line->Port.InBuffUsed() > 0; ++n) {
    modem.Poll();
    modem.SetEnabled(true);
  }
  modem.CancelCall();
  return 0;
}
