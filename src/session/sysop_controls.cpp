/*
 * Puts the session's routines into the function slots that the main window's controls call, so the
 * window acts on the current call without naming those routines; the slots must be filled before a
 * control uses them.
 */
#include "session/sysop_controls.h"

#include "line/window/sysop_controls.h"
#include <algorithm>

#include "session/session_main.h"
#include "session/transfers/transfer_driver.h"

namespace vel {

void InstallSysopServices() {
  SysopServices.Lockout = LockoutCaller;
  SysopServices.IncreaseTime = IncreaseTimeLeft;
  SysopServices.DecreaseTime = DecreaseTimeLeft;
  SysopServices.IncreaseLimit = IncreaseDownloadLimit;
  SysopServices.DecreaseLimit = DecreaseDownloadLimit;
  SysopServices.ShowFile = [](const std::string& name) { ShowFileLogged(name); };
  SysopServices.RefreshCallerStatus = UpdateCallerStatus;
  SysopServices.CallerLabels = [] {
    return std::pair<std::string, std::string>{StatusLabel1, StatusLabel2};
  };
  ManualSendTransfer = [] {
    // Files the sysop named, outside the file areas: no instructions, no
    // file_id.1, no CD-ROM copies.
    DirectTransfer = true;
    TransferFiles("", 0, 1);
    DirectTransfer = false;
    return true;
  };
  // Clamped to the index range of ProtocolNames: -1 gives None and 12 gives ZModem8K.
  ProtocolNameProc = [](int type) { return std::string(ProtocolNames[std::clamp(type, 0, 8)]); };
}

} // namespace vel
