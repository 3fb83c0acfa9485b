// The session's side of the sysop's controls, reached from the main window
// through procedure variables: the session fills them when the caller has
// logged on; until then each logs once that it is not there.
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "foundation/helpers/procedure_variable.h"

namespace vel {

struct TSysopServices {
  TProcVar<void()> Lockout;
  TProcVar<void()> IncreaseTime;
  TProcVar<void()> DecreaseTime;
  TProcVar<void()> IncreaseLimit;
  TProcVar<void()> DecreaseLimit;
  TProcVar<void(const std::string& name)> ShowFile;
  TProcVar<void()> RefreshCallerStatus;
  // The caller's status labels (Label1, Label2).
  TProcVar<std::pair<std::string, std::string>()> CallerLabels;
  TSysopServices();
};
extern TSysopServices SysopServices;

// Sends the tag list outside the file areas; false when nothing was sent.
// The transfer driver fills both at start-up.
extern TProcVar<bool()> ManualSendTransfer;
// The name of a protocol type for the transfer panel.
extern TProcVar<std::string(int type)> ProtocolNameProc;

// The bytes of the running batch's finished files (not kept yet: 0), and
// whether the running transfer receives.
extern TProcVar<int64_t()> BatchDoneBytes;
extern TProcVar<bool()> TransferReceiving;
// A manual send of the sysop is running.
extern bool ManualSendActive;

} // namespace vel
