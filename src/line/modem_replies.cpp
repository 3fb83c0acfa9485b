// Unit vModem.
#include "line/modem_replies.h"

#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "line/callerio/device_layer.h"
#include "platform/clock.h"
#include "platform/ports/com_port.h"

namespace vel {

std::string LastModemReply;
int32_t ConnectSpeed = 0;

namespace {
// The longest a hang-up waits for the caller's last screen to leave.
constexpr int kHangUpDrainMs = 3000;

std::string CleanLine(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != '\r' && c != '\n')
      out += c;
  return StripTrailing(StripLeading(out));
}

// ESC "[" row ";" column "R": a terminal's whole answer to "ESC [6n".
bool IsCursorReport(const std::string& a) {
  if (a.size() < 6 || a[0] != 27 || a[1] != '[' || a.back() != 'R')
    return false;
  int semicolons = 0;
  for (size_t i = 2; i + 1 < a.size(); ++i) {
    if (a[i] == ';')
      ++semicolons;
    else if (a[i] < '0' || a[i] > '9')
      return false;
  }
  return semicolons == 1 && a[2] != ';' && a[a.size() - 2] != ';';
}
} // namespace

int32_t ConnectSpeedOf(const std::string& reply, const std::string& connect_prefix) {
  const std::string rest =
      StripLeading(reply.size() > connect_prefix.size() ? reply.substr(connect_prefix.size()) : "");
  int64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9')
      break;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX)
      return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

int WaitModemResult(int mode, int32_t ticks, const std::function<bool()>& keep_waiting) {
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.Ticks() + ticks;
  const std::string connect = MainConfig.MODEM_CONNECT.str();
  std::string line;
  while (clock.Ticks() < end) {
    if (PortCharReady()) {
      const char c = static_cast<char>(PortGetChar());
      if (c == '\r') {
        if (line.empty())
          continue;
        if (PortCharReady())
          PortGetChar(); // the line feed
        line = CleanLine(line);
        if ((mode == 0 || mode == 1) && !connect.empty() && line.rfind(connect, 0) == 0) {
          LastModemReply = line.substr(0, 255);
          ConnectSpeed = ConnectSpeedOf(line, connect);
          return mrConnect;
        }
        if ((mode == 0 || mode == 2) && line == MainConfig.MODEM_RING.str()) {
          LastModemReply = line;
          return mrRing;
        }
        if (mode == 2 && line == MainConfig.MODEM_OK.str()) {
          LastModemReply = line;
          return mrOk;
        }
        if (mode == 1 && line == MainConfig.MODEM_NOCARRIER.str()) {
          LastModemReply = line;
          return mrNoCarrier;
        }
        LastModemReply = line.substr(0, 255);
        line.clear();
      } else if (c != '\n' && line.size() < 255) {
        line += c;
      }
      continue;
    }
    if (!keep_waiting())
      break;
  }
  LastModemReply = CleanLine(line).substr(0, 255);
  return mrTimeout;
}

void SetConnectSpeed(int32_t speed) { ConnectSpeed = speed; }
int32_t GetConnectSpeed() { return LocalMode ? 0 : ConnectSpeed; }
void InstallModemHooks() { HookTable.HookGetConnectSpeed = GetConnectSpeed; }

void SendModemString(const std::string& command) {
  plat::TClock& clock = plat::Clock();
  for (char c : command.substr(0, 255)) {
    switch (c) {
    case '\'':
      clock.SleepMs(100);
      break;
    case '~':
      clock.SleepMs(500);
      break;
    case '^':
      PortSetDtr(true);
      break;
    case 'v':
      PortSetDtr(false);
      break;
    case '|':
      PortPutChar('\r');
      break;
    default:
      PortPutChar(c);
    }
  }
}

void HangUp() {
  PortSetDtrRts(true, true);
  // Dropping DTR hangs up every line; the modem's own string is for a modem
  // only, or the caller reads it as the last line of the call.  Without it
  // nothing gives the caller's last screen time to leave, so that is waited
  // for.
  if (PortCarrier()) {
    if (PortHasModem())
      SendModemString(MainConfig.HANGUPSTRING.str());
    else
      ComPort->WaitOutputEmpty(kHangUpDrainMs);
  }
  PortSetDtrRts(false, false);
}

bool DetectAnsi() {
  PortPutString(std::string("\x1b[6n\r    \r", 10));
  plat::TClock& clock = plat::Clock();
  std::string answer;
  int64_t end = clock.MonotonicMs() + 2000;
  while (clock.MonotonicMs() < end) {
    if (PortCharReady()) {
      if (answer.size() < 20) {
        answer += static_cast<char>(PortGetChar());
        // A terminal that answered in full has said all it will: the caller
        // is not kept waiting for the silence after it.
        if (IsCursorReport(answer))
          break;
      } else {
        // No answer is that long: the rest only restarts the wait, and is
        // let go as it comes.
        char rest[4096];
        PortGetBlock(rest, sizeof rest);
      }
      end = clock.MonotonicMs() + 2000;
      continue;
    }
    GiveTimeSlice();
    clock.SleepMs(10);
  }
  return !answer.empty() && answer[0] == 27;
}

} // namespace vel
