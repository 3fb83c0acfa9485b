/*
 * Fills the SysopServices slots with the session's lock-out, time, limit, show-file, status and
 * label routines, so the sysop's controls reach the current call once this has run.
 */
#include "session/sysopctl_session.h"

#include "line/sysopctl.h"
#include "session/vmainovr.h"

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
}

} // namespace vel
