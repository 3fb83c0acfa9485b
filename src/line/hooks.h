// The line layer's procedure variables: the services of the session and of
// parts still to be built that the line engine, the caller I/O and the
// watchdog call.  Each starts with a default (procedure_variable.h); the line says who
// fills it and when.  Declared here, defined in main_window.cpp, caller_io.cpp and
// watchdog.cpp.
#pragma once
#include <string>

#include "foundation/helpers/procedure_variable.h"

namespace vel {

// ---- the session's entry points (vel32u) ----
// The session main.  Until the caller's session is built, the default shows
// the logo screen to the caller and hangs up (PlaceholderSessionMain); the
// session's hook installer puts the real one here.
extern TProcVar<void()> SessionMainProc;
// The session's hook installer: main() puts it here before ProgramMain, and
// the start-up runs it in its place in the order (after the caller I/O, modem
// and watchdog hooks, before the directory checks).  Nothing by default.
extern TProcVar<void()> SessionInstallerProc;
// The abnormal exit: filled by the session's hook installer; until then it
// hangs up and ends the run with exit code 1.
extern TProcVar<void()> AbnormalExitProc;
// The abnormal exit of a start-up that cannot go on, with the exit code that
// says why (line/startup.h).  Filled with AbnormalExitProc.
extern TProcVar<void(int code)> FatalExitProc;
// The process's exit code as the exits left it.  Filled by the session's hook
// installer; the line engine's own code until then.
extern TProcVar<int()> ExitCodeProc;

// ---- services of the caller I/O (maincomm) ----
// Filled at start-up (ProgramMain): the watchdog's by InstallWatchdogHooks,
// the macros by ProgramMain itself; each default logs once that it is not
// present yet.
extern TProcVar<void()> SessionTickProc;       // the once-a-second watchdog
extern TProcVar<void()> InactivityWarningProc; // half the inactivity time passed
// A sysop chat runs (default false).  For the sysop chat to fill when built.
extern TProcVar<bool()> ChatActiveProc;
extern TProcVar<void()> RefreshUserMacrosProc; // the user macros of MacroOut

// ---- services the watchdog asks (watchdog) ----
// A teleconference runs (default false).  For the teleconference to fill.
extern TProcVar<bool()> TeleconferenceActiveProc;
// Shows the sysop's status line.  For the main window to fill; nothing today.
extern TProcVar<void(const std::string& text)> StatusLineHook;
// The caller's carrier: the port's by default; tests put their own here.
extern TProcVar<bool()> CarrierDetectProc;

} // namespace vel
