// watchdog: the session watchdog of every wait of a call (watchdog.h).
#include "line/callerio/watchdog.h"

#include <algorithm>
#include <signal.h>

#include <cmath>
#include <random>

#include "foundation/config/language_files.h"
#include "foundation/config/security_limits.h"
#include "foundation/global_state.h"
#include "foundation/helpers/strings_and_dates.h"
#include "foundation/helpers/time_slice.h"
#include "foundation/log.h"
#include "foundation/messages_file.h"
#include "line/callerio/caller_io.h"
#include "line/callerio/device_layer.h"
#include "line/line_signals.h"
#include "line/multiline/last_callers.h"
#include "line/terminal/console.h"
#include "platform/application.h"
#include "platform/clock.h"

namespace vel {

int32_t LastTickSecs = 0;
int32_t LastWatchdogSecs = 0;
int32_t LastPollSecs = 0;
bool StatusLineFrozen = false;
bool NotifyUser = false;
bool CarrierLostSeen = false;
bool CallEnding = false;
bool EndingBegun = false;
uint8_t TransferDirection = 0;
int32_t ChatStartTime = 0;
uint16_t EventMinutes = 0;
int32_t EventBaseSecs = 0;
std::string StatusLineText;
TProcVar<bool()> TeleconferenceActiveProc{[] { return false; }};
TProcVar<void(const std::string& text)> StatusLineHook{[](const std::string&) {}};
TProcVar<bool()> CarrierDetectProc{PortCarrier};

namespace {

// The wall clock's year and second of the year at the previous tick: the
// daily time is renewed when the year turns, never when the clock is set back.
int g_last_year = 0;
int32_t g_last_year_secs = 0;

// Set while CarrierLost waits for the carrier to come back: the waits it
// gives time to (a transfer's progress) ask again, and are already answered.
bool g_carrier_wait = false;

int32_t WallSecsOfYear(const plat::TLocalTime& t) {
  return t.DayOfYear * 86400 + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

bool Terminating() { return plat::Application().Terminated(); }

bool Remote() { return !LocalMode; }

void EndCall() {
  EndingBegun = true;
  HookTable.HookRunScript("onexit");
  HookTable.HookNormExit();
}

void Pause(int64_t ms) {
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.MonotonicMs() + ms;
  while (clock.MonotonicMs() < end && !Terminating()) {
    GiveTimeSlice();
    clock.SleepMs(std::min<int64_t>(50, end - clock.MonotonicMs()));
  }
}

std::string Prompt(const char* key) { return GetPrompt(LangPromptSlot(key)); }

bool ChatSuspends() { return MainConfig.CHAT_TIME_SUSPEND != 0 && ChatActiveProc(); }

std::mt19937& Random() {
  static std::mt19937 gen(static_cast<uint32_t>(plat::Clock().MonotonicMs()));
  return gen;
}

int32_t VisibleLength(const std::string& text) {
  return static_cast<int32_t>(StripColorCodes(text, true).size());
}

} // namespace

int32_t SessionNow() { return static_cast<int32_t>(plat::Clock().MonotonicMs() / 1000); }

int32_t MinutesOnline() {
  return static_cast<int32_t>(std::lround((SessionNow() - SessionClockBase) / 60.0));
}

void ResetWatchdog() {
  LastTickSecs = LastWatchdogSecs = LastPollSecs = 0;
  CarrierLostSeen = false;
  CallEnding = false;
  EndingBegun = false;
  g_carrier_wait = false;
  g_last_year = 0;
  g_last_year_secs = 0;
}

void RunSessionTick() {
  const int32_t now = SessionNow();
  // Everything a tick does waits for the next second: asked again within the
  // second it ran in (every kilobyte of a screen), it returns at once.
  if (now == LastTickSecs && now == LastWatchdogSecs)
    return;
  const plat::TLocalTime wall = plat::Clock().LocalNow();
  const bool year_turned = g_last_year != 0 && wall.Year > g_last_year;
  g_last_year = wall.Year;
  g_last_year_secs = WallSecsOfYear(wall);
  if (year_turned && !LogonInProgress) {
    // A call past midnight of 31 December starts the new year's daily time.
    SessionClockBase = now;
    CurrentUser.SecondsLeft = TodayLimits.TimeLimit * 60;
    CurrentUser.SecondsToday = 0;
    CurrentUser.TodayKB = 0;
    CurrentUser.DLLimitKB = TodayLimits.KbLimit;
    if (!CurrentUser.Name.str().empty())
      SaveUser(CurrentUser);
    LastWatchdogSecs = 0;
    ChatStartTime = 0;
    SessionWatchdog();
  }
  LastTickSecs = now;
  if (now != LastWatchdogSecs) {
    LastWatchdogSecs = now;
    SessionWatchdog();
    if (TeleconferenceActiveProc() && now - LastPollSecs >= 7) {
      if (StuffedKeys.size() < 80)
        StuffedKeys += '\t';
      LastPollSecs = now;
    }
  }
}

bool MayEndCall() {
  if (LocalMode || !ProtocolInProgress())
    return true;
  if (TransferDirection == 0)
    return MainConfig.ABORT_PROTOCOL_DOWNLOAD != 0;
  return MainConfig.ABORT_PROTOCOL_UPLOAD != 0 && MainConfig.UPLOAD_TIME_PLUS == 0 &&
         MainConfig.UPLOAD_SIZE_PLUS == 0;
}

void SessionWatchdog() {
  plat::Application().ProcessMessages();
  if (!StatusLineFrozen)
    UpdateStatusLine();
  // A termination request ends the call here, where carrier loss does; so
  // does a hang-up of the sysop's own terminal in a local session.
  if (const int sig = PendingTermination(); sig != 0)
    EndCallBySignal(sig);
  if (!Remote() && HangUpSignalled())
    EndCallBySignal(SIGHUP);
  // Once the call has ended the missing carrier is no news: the waits of
  // the ending tick on and would log it again and again.
  if (Terminating())
    return;
  if (Remote() && !ProtocolInProgress() && !CarrierPresent())
    CarrierLost();
  if (Terminating())
    return;
  // An ending under way pauses and runs "onexit" with the watchdog ticking:
  // the limit that began it would otherwise end the call again inside it.
  if (EndingBegun) {
    plat::Application().ProcessMessages();
    return;
  }
  const int32_t online = MinutesOnline();
  const int32_t since_start = (SessionNow() - EventBaseSecs) / 60;
  if (EventMinutes != 0 && since_start >= EventMinutes && MayEndCall() && !ChatSuspends()) {
    EndingBegun = true;
    if (!ProtocolInProgress()) {
      HookTable.HookWriteLine("", 0);
      HookTable.HookWriteLine(Prompt("EVENT_EXIT"), 7);
      if (Remote())
        Pause(2000);
    }
    EndCall();
    return;
  }
  if (Remote()) {
    if (LogonInProgress) {
      if (MainConfig.REGISTER_TIME != 0 && online >= MainConfig.REGISTER_TIME && !ChatSuspends() &&
          MayEndCall()) {
        TimeIsUp();
        return;
      }
    } else if (TodayLimits.MaxSession != 0 && TimeRunning && online >= TodayLimits.MaxSession &&
               MayEndCall()) {
      EndCall();
      return;
    }
  }
  if (TimeRunning && CurrentUser.SecondsLeft - (SessionNow() - SessionClockBase) <= 0 &&
      MayEndCall()) {
    TimeIsUp();
    return;
  }
  if (NotifyUser) {
    static const int kEnd[] = {10, 29, 37, 49, 57, 66, 69, 72, 74, 77, 80, 97, 110, 112};
    const int r = static_cast<int>(Random()() % 120);
    for (int e : kEnd)
      if (r == e) {
        EndCall();
        return;
      }
    if (r == 31 || r == 102)
      HookTable.HookLineNoise();
  }
  plat::Application().ProcessMessages();
}

// A hang-up signal of the line's terminal takes the carrier for good.
bool CarrierPresent() { return !HangUpSignalled() && CarrierDetectProc(); }

void CarrierLost() {
  if (CallEnding || Terminating() || g_carrier_wait)
    return;
  LogWrite(lvExit, "Carrier lost");
  if (CarrierLostSeen) {
    // The carrier came back once already: this loss ends the call.
    EndCall();
    return;
  }
  CarrierLostSeen = true;
  LogWrite(lvExit, "LostCarrier now");
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.MonotonicMs() + MainConfig.CARRIER_LOST_DELAY * 1000LL;
  g_carrier_wait = true;
  while (clock.MonotonicMs() < end && !CallEnding && !Terminating()) {
    if (CarrierPresent())
      break;
    GiveTimeSlice();
    // A stop asked for meanwhile ends the call now, as it does at any other
    // wait: the service manager would not wait out the whole delay.
    if (const int sig = PendingTermination(); sig != 0)
      EndCallBySignal(sig);
    clock.SleepMs(std::min<int64_t>(100, end - clock.MonotonicMs()));
  }
  g_carrier_wait = false;
  // Back, or the call ended meanwhile by another way.
  if (CarrierPresent() || CallEnding || Terminating())
    return;
  LogWrite(lvExit, "Carrier lost, exiting...");
  EndCall();
}

void TimeIsUp() {
  EndingBegun = true;
  if (LocalMode || !ProtocolInProgress())
    HookTable.HookWriteLine(Prompt("TIME_EXEEDED"), 7);
  LogWrite(lvCall, GetMessageText(102));
  if (Remote())
    Pause(2000);
  EndCall();
}

void InactivityWarning() {
  const uint8_t saved = CurrentColorAttr;
  const std::string inactive = Prompt("INACTIVE");
  // In an input frame the warning goes on the row below it, and the cursor
  // comes back to where the caller types.
  const bool framed = InInputFrame();
  const int column = ConsoleWhereX();
  if (framed)
    HookTable.HookWriteStr(HookTable.HookCursorDownCode(2) + "\r", 0);
  HookTable.HookWriteStr(inactive, 5);
  HookTable.HookWriteStr(std::string(static_cast<size_t>(VisibleLength(inactive)), '\a'), 0);
  plat::TClock& clock = plat::Clock();
  const int64_t end = clock.MonotonicMs() + std::lround(MainConfig.INACTIVE_TIME / 2.0) * 1000LL;
  while (!KeyAvailable() && !Terminating()) {
    if (clock.MonotonicMs() >= end) {
      const std::string hangup = Prompt("HANGUPINACTIVE");
      HookTable.HookWriteStr(std::string(static_cast<size_t>(VisibleLength(inactive)), '\b') +
                                 hangup +
                                 std::string(static_cast<size_t>(VisibleLength(hangup)), '\b'),
                             7);
      HookTable.HookShowFile("~inactive");
      LogWrite(lvExit, "Caller inactive, hanging up");
      EndCall();
      return;
    }
    SessionTick();
    GiveTimeSlice();
    clock.SleepMs(50);
  }
  if (Terminating())
    return;
  if (framed) {
    HookTable.HookWriteStr("\r" + HookTable.HookColorCode(saved) + HookTable.HookClearEolCode() +
                               HookTable.HookCursorUpCode(2) +
                               (column > 1 ? HookTable.HookCursorRightCode(column - 1) : ""),
                           0);
    return;
  }
  // The warning goes again, and the cursor stands where the caller types.
  HookTable.HookWriteStr(std::string(static_cast<size_t>(VisibleLength(inactive)), '\b') +
                             HookTable.HookColorCode(saved) + HookTable.HookClearEolCode(),
                         0);
}

void UpdateStatusLine() {
  std::string text;
  if (TimeRunning) {
    const int32_t used = SessionNow() - SessionClockBase;
    int32_t allowed = static_cast<int32_t>(std::lround(CurrentUser.SecondsLeft / 60.0));
    // The event's minutes count from the start of the process, whatever the
    // logon or a recalculation did to the clock base.
    const int32_t event_left = EventMinutes - (SessionNow() - EventBaseSecs) / 60 + MinutesOnline();
    if (EventMinutes != 0 && event_left < allowed && !ChatSuspends())
      allowed = event_left;
    if (Remote()) {
      if (LogonInProgress) {
        if (MainConfig.REGISTER_TIME != 0 && MainConfig.REGISTER_TIME < allowed && !ChatSuspends())
          allowed = MainConfig.REGISTER_TIME;
      } else if (TodayLimits.MaxSession != 0 && TodayLimits.MaxSession < allowed) {
        allowed = TodayLimits.MaxSession;
      }
    }
    const int32_t left_secs = CurrentUser.SecondsLeft - used;
    const std::string left =
        left_secs > 0 ? NumToStr(std::lround(left_secs / 60.0)) : std::string("0");
    text = GetMessageText(192) + NumToStr(CurrentUser.Security) + " " + GetMessageText(88) + left +
           "(" + NumToStr(allowed - MinutesOnline()) + ") " + GetMessageText(193) +
           NumToStr(CurrentUser.DLLimitKB - CurrentUser.TodayKB - TaggedBytes / 1024) +
           GetMessageText(404) + "       ";
  }
  StatusLineText = StripTrailing(text);
  StatusLineHook(StatusLineText);
}

void RecalcLimits() {
  const int32_t extra_secs =
      std::max<int32_t>(0, CurrentUser.SecondsLeft - TodayLimits.TimeLimit * 60);
  const int32_t extra_kb = std::max<int32_t>(0, CurrentUser.DLLimitKB - TodayLimits.KbLimit);
  GetLimits(TodayLimits, CurrentUser.Security);
  const int32_t now = SessionNow();
  CurrentUser.SecondsLeft = TodayLimits.TimeLimit * 60 -
                            ((now - SessionClockBase) + CurrentUser.SecondsToday) + extra_secs;
  CurrentUser.DLLimitKB = TodayLimits.KbLimit + extra_kb;
  SessionClockBase = now;
}

void InstallWatchdogHooks() {
  SessionTickProc = RunSessionTick;
  InactivityWarningProc = InactivityWarning;
  HookTable.HookRecalcLimits = RecalcLimits;
  HookSessionTick = SessionTick;
  // A caller kept waiting by another line's lock is told so, and carrier,
  // time and signals are watched meanwhile.
  HookLockWaitTick = [](bool first) {
    if (Terminating())
      return;
    if (first)
      HookTable.HookWriteLine("Please wait, another line is using a shared file...", 0);
    SessionTick();
  };
  HookRefreshUserMacros = RefreshUserMacros;
  HookSecondsLeft = [] {
    return CurrentUser.SecondsLeft - (TimeRunning ? SessionNow() - SessionClockBase : 0);
  };
  HookSecondsToEvent = [] {
    if (EventMinutes == 0)
      return int32_t{-1};
    return std::max<int32_t>(0, EventMinutes * 60 - (SessionNow() - EventBaseSecs));
  };
}

} // namespace vel
