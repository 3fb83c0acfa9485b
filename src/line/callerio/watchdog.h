// The session watchdog: every wait of a call runs SessionTick, which runs the
// once-a-second checks (carrier, the event time, the registration and
// per-call limits, time left, the bad-line simulation) and keeps the sysop's
// status line current; also the inactivity warning and the recalculation of
// the caller's limits.
//
// Time on line, inactivity and time left are counted in SessionNow(): whole
// seconds of the monotonic clock, so that a clock set back or put forward
// never ends or lengthens a call.  SessionClockBase and SessionStartTime are
// kept in the same seconds.
#pragma once
#include <cstdint>
#include <string>

#include "foundation/helpers/procedure_variable.h"
#include "line/hooks.h" // TeleconferenceActiveProc, StatusLineHook, CarrierDetectProc

namespace vel {

int32_t SessionNow();

extern int32_t LastTickSecs;
extern int32_t LastWatchdogSecs;
extern int32_t LastPollSecs;
extern bool StatusLineFrozen;
extern bool NotifyUser;
extern bool CarrierLostSeen;
// Set by the normal exit when it begins: from then on the call is ending,
// and the carrier it drops itself is no news.
extern bool CallEnding;
// Set when an ending of the call begins (a limit's or a refusal's), before
// its pause and its "onexit" script: from then on no limit ends it again.
extern bool EndingBegun;
extern uint8_t TransferDirection; // 0 sending to the caller, 1 receiving
extern int32_t ChatStartTime;
extern uint16_t EventMinutes;
// When the process started: the -E minutes count from here.
extern int32_t EventBaseSecs;
extern std::string StatusLineText; // the main window's status label

void RunSessionTick(); // installed as SessionTick's service
void SessionWatchdog();
bool MayEndCall();
// The caller's carrier, lost for good once the line's terminal hung up.
bool CarrierPresent();
void CarrierLost();
void TimeIsUp();
void InactivityWarning();
void UpdateStatusLine();
void RecalcLimits();
// Minutes online: round((now - SessionClockBase) / 60).
int32_t MinutesOnline();
// Forgets the watchdog's state (a new process or a test's new call).
void ResetWatchdog();
// Installs SessionTick's and the inactivity warning's services and
// HookRecalcLimits.
void InstallWatchdogHooks();

} // namespace vel
